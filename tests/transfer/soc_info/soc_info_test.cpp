// SoC identification over a folder that stands for the root: each case writes the source
// files it names and expects the chip number that the sources give in their order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "soc_info.h"
#include "soc_root.h"

namespace {

using qvtest::SocFiles;
using qvtest::SocRoot;

const std::string& kEfuse = qvtest::kSocEfuse;
const std::string& kOtp = qvtest::kSocOtp;
const std::string& kCompatible = qvtest::kSocCompatible;
const std::string& kSoc = qvtest::kSocCpuSoc;
const std::string& kSocId = qvtest::kSocCpuSocId;
const std::string& kCpuInfo = qvtest::kSocCpuInfo;

// The values are ints so that 0x95 or 0xff can stand in a braced list, where a char would be a
// narrowing error. push_back keeps zero bytes, so {'Q', 'V', 0, 0} gives a string of length 4.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// These lines have colons and digits but another key than Hardware, so a parser that took digits
// from the wrong line would return a number where the cases expect 9, 42 or 0.
const std::string kCpuInfoHead = "processor\t: 0\nBogoMIPS\t: 48.00\n";

// One row: the files to write, as path and content, and the number expected from them. A chip of 0
// means that no source named one; `what` is printed when the row fails.
struct Case {
    const char* what;
    SocFiles files;
    int chip;
};

// The efuse digits are nibbles, low one first: 0x21 0x43 reads 1, 2, 3, 4 and gives 1234, and 0x95
// 0x60 reads 5, 9, 0, 6 and gives 5906. Nibbles above 9 keep their weight, so 0xff 0xff is 15000 +
// 1500 + 150 + 15 = 16665. A source that yields 0 hands over to the next one.
TEST(ChipNumber, SourcesInOrder) {
    using namespace std::string_literals;
    // Contents with an embedded \0 need the s suffix: a plain literal would be cut at the first
    // NUL and lose the later strings. In the row where the last soc line decides, "none" replaces
    // the 12 read before it with 0, so socid supplies 77.
    const Case cases[] = {
        {"nothing readable", {}, 0},
        {"efuse digits, low nibble first", {{kEfuse, bytes({'Q', 'V', 0x21, 0x43})}}, 1234},
        {"efuse of the endpoint chip", {{kEfuse, bytes({'Q', 'V', 0x95, 0x60})}}, 5906},
        {"efuse nibbles above 9 count as they are",
         {{kEfuse, bytes({'Q', 'V', 0xff, 0xff})}},
         16665},
        {"efuse beats every later source",
         {{kEfuse, bytes({'Q', 'V', 0x21, 0x43})}, {kOtp, "TJ52"}, {kCompatible, "qv5906"}},
         1234},
        {"efuse digits 0 fall through to the OTP cell",
         {{kEfuse, bytes({'Q', 'V', 0, 0})}, {kOtp, "TJ52"}},
         5912},
        {"efuse without the vendor mark is skipped",
         {{kEfuse, bytes({'X', 'V', 0x21, 0x43})}, {kCompatible, "soc7"}},
         7},
        {"efuse cut short reads as zeros", {{kEfuse, "QV"}, {kSoc, "42"}}, 42},
        {"OTP magic, whatever the device tree says",
         {{kOtp, "TJ52"}, {kCompatible, "qv5971"}},
         5912},
        {"OTP magic compared byte by byte in file order", {{kOtp, "25JT"}}, 0},
        {"OTP cell cut short", {{kOtp, "TJ5"}}, 0},
        {"compatible: the digits of its first string",
         {{kCompatible, "q1v-2.3_4\0board9\0"s}},
         1234},
        {"compatible: a board revision", {{kCompatible, "rev-1.1\0qv5971\0"s}}, 11},
        {"compatible: a string without digits gives way to the next",
         {{kCompatible, "qelvar,board\0qelvar,qv5971x-npu\0"s}},
         5971},
        {"compatible: cut to four digits", {{kCompatible, "soc123456\0"s}}, 1234},
        {"compatible: an empty string ends the line", {{kCompatible, "board\0\0qv5971\0"s}}, 0},
        {"compatible before soc", {{kCompatible, "qv1"}, {kSoc, "2"}}, 1},
        {"soc when the compatible strings name nothing",
         {{kCompatible, "abc\0def\0"s}, {kSoc, "soc 5906\n"}},
         5906},
        {"soc before socid", {{kSoc, "qv3\n"}, {kSocId, "4\n"}}, 3},
        {"soc: the last line decides", {{kSoc, "qv12\nnone\n"}, {kSocId, "77\n"}}, 77},
        {"socid before cpuinfo",
         {{kSocId, "id: 42\n"}, {kCpuInfo, kCpuInfoHead + "Hardware\t: QV 9\n"}},
         42},
        {"cpuinfo: the digits of Hardware",
         {{kCpuInfo, kCpuInfoHead + "Hardware\t: Qelvar 9 board\nRevision\t: 0001\n"}},
         9},
        {"cpuinfo: Hardware digits are not cut", {{kCpuInfo, "Hardware : QV12345\n"}}, 12345},
        {"cpuinfo: the last Hardware line", {{kCpuInfo, "Hardware: 1\nHardware: 2\n"}}, 2},
        {"cpuinfo: Hardware without digits", {{kCpuInfo, "Hardware\t: Qelvar board\n"}}, 0},
        {"cpuinfo: Hardware with nothing after the colon", {{kCpuInfo, "Hardware:\n"}}, 0},
        {"cpuinfo: a line without a colon is no Hardware line", {{kCpuInfo, "Hardware 7\n"}}, 0},
        {"cpuinfo: no Hardware line", {{kCpuInfo, kCpuInfoHead}}, 0},
        {"cpuinfo: digits beyond an int name no chip",
         {{kCpuInfo, "Hardware: 99999999999999999999\n"}},
         0},
        {"cpuinfo: the largest int", {{kCpuInfo, "Hardware: 2147483647\n"}}, 2147483647},
    };
    // A new root per row keeps the sources of one case out of the next. EXPECT lets the remaining
    // rows run after a mismatch.
    for (const Case& c : cases) {
        SocRoot root(c.files);
        EXPECT_EQ(get_chip_number(root.path()), c.chip) << c.what;
    }
}

// A folder differs from a missing file: on Linux it can be opened for reading, and the failure
// shows up only at the read. Both must lead on to the next source, here soc with 5.
TEST(ChipNumber, AnEfusePathThatIsAFolderIsSkipped) {
    SocRoot root({{kSoc, "5"}});
    root.folder(kEfuse);
    EXPECT_EQ(get_chip_number(root.path()), 5);
}

// The wanted text may sit anywhere inside a string, so "qv-board" matches "qelvar,qv-board", and
// the second string is searched as well as the first. A null name matches nothing.
TEST(Compatible, MatchesWithinOneString) {
    using namespace std::string_literals;
    SocRoot root({{kCompatible, "qelvar,qv-board\0qelvar,qv5971x-npu\0"s}});
    EXPECT_TRUE(is_compatible("qv5971x-npu", root.path()));
    EXPECT_TRUE(is_compatible("qv-board", root.path()));
    EXPECT_FALSE(is_compatible("qv5906", root.path()));
    // Strings are searched one by one, never across the NUL between them.
    EXPECT_FALSE(is_compatible("boardqelvar", root.path()));
    EXPECT_FALSE(is_compatible(nullptr, root.path()));

    // With no compatible file under the root the answer is false, not an error.
    SocRoot empty;
    EXPECT_FALSE(is_compatible("qv5971x-npu", empty.path()));
}

// Lines through read_line from a file of `content`.
class LineReader {
  public:
    // fwrite takes the size from the string, so NUL bytes in the content reach the file. The
    // rewind is required between writing and reading the same stream, and it puts the first read
    // at the start.
    explicit LineReader(const std::string& content) {
        file_ = tmpfile();
        fwrite(content.data(), 1, content.size(), file_);
        rewind(file_);
    }
    // read_line allocates and grows one buffer across the calls, so it is freed once, here. If
    // nothing was read, line_ is still null and free does nothing.
    ~LineReader() {
        fclose(file_);
        free(line_);
    }
    // Passing the same pointer and capacity each time lets the buffer carry over, which is what
    // makes the growth visible in capacity().
    ssize_t next() { return read_line(&line_, &capacity_, file_); }
    // `length` must be a result of next() that is not -1: a negative value would turn into a huge
    // size. The explicit length also keeps NUL bytes that a plain C string would stop at.
    std::string line(ssize_t length) const { return std::string(line_, length); }
    size_t capacity() const { return capacity_; }
    bool terminated(ssize_t length) const { return line_[length] == '\0'; }

  private:
    FILE* file_;
    char* line_ = nullptr;
    size_t capacity_ = 0;
};

TEST(ReadLine, ReadsLinesAsGetlineDoes) {
    using namespace std::string_literals;
    // The line takes 300 characters, a newline and the terminator, 302 bytes in all. That is too
    // much for 128 and for 256, so the capacity ends at 512.
    const std::string long_line(300, 'x');
    LineReader reader("a\0b\n"s + long_line + "\nlast");

    ssize_t n = reader.next();
    ASSERT_EQ(n, 4);
    EXPECT_EQ(reader.line(n), "a\0b\n"s);  // NUL bytes are data, the newline stays
    EXPECT_TRUE(reader.terminated(n));
    EXPECT_EQ(reader.capacity(), 128u);

    n = reader.next();
    ASSERT_EQ(n, 301);
    EXPECT_EQ(reader.line(n), long_line + "\n");
    EXPECT_EQ(reader.capacity(), 512u);  // doubled twice

    // The last line has no newline and is still returned, with length 4; only the call after it
    // reports the end with -1. The buffer still holds the long line, so the terminator has to be
    // written afresh.
    n = reader.next();
    ASSERT_EQ(n, 4);
    EXPECT_EQ(reader.line(n), "last");
    EXPECT_TRUE(reader.terminated(n));

    EXPECT_EQ(reader.next(), -1);
}

TEST(ReadLine, MissingArguments) {
    char* line = nullptr;
    size_t capacity = 0;
    // Cleared first, so that an EINVAL left over from an earlier call cannot satisfy the check
    // below.
    errno = 0;
    EXPECT_EQ(read_line(&line, &capacity, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_line(nullptr, &capacity, stdin), -1);
    EXPECT_EQ(read_line(&line, nullptr, stdin), -1);
}

// An unreadable file gives the same 0 as a file without digits, so a caller cannot tell the two
// apart and can simply try its next source.
TEST(ChipDigits, UnreadableFileGivesZero) {
    EXPECT_EQ(read_chip_digits("/nonexistent/qv-soc"), 0);
    EXPECT_EQ(read_chip_digits(nullptr), 0);
    EXPECT_FALSE(file_contains("/nonexistent/qv-soc", "x"));
}

}  // namespace
