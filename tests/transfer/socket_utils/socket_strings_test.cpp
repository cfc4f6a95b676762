// The string functions of the link layer: prefixes, formatting across the stack-buffer
// boundary, splitting and symbolic links of any length.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "socket_utils.h"
#include "temp_dir.h"

namespace {

// Every row runs through the three overloads, so they cannot drift apart. A text shorter than its
// prefix is false, as "tcp" against "tcp:", and an empty prefix matches anything.
TEST(StartsWith, AllOverloadsCompareOverThePrefixLength) {
    struct Case {
        const char* text;
        const char* prefix;
        bool expected;
    };
    const Case cases[] = {
        {"tcp:5555", "tcp:", true},
        {"tcp:", "tcp:", true},
        {"tcp", "tcp:", false},
        {"", "", true},
        {"abc", "", true},
        {"", "a", false},
        {"local:x", "localx", false},
        {"TCP:1", "tcp:", false},
        {"devid:7", "devid:", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(starts_with(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
        EXPECT_EQ(starts_with(std::string(c.text), c.prefix), c.expected) << c.text;
        EXPECT_EQ(starts_with(std::string(c.text), std::string(c.prefix)), c.expected) << c.text;
    }
}

TEST(StartsWith, NullCStringIsFalse) {
    // A typed variable, so that the calls pick the C string overloads; building a std::string from
    // a null pointer would be undefined.
    const char* none = nullptr;
    EXPECT_FALSE(starts_with(none, "a"));
    EXPECT_FALSE(starts_with("a", none));
    EXPECT_FALSE(starts_with(none, none));
    EXPECT_FALSE(starts_with(std::string("a"), none));
}

TEST(StringPrintf, FormatsAsPrintf) {
    EXPECT_EQ(string_printf("npu_hopwire_%x", 0xbeefu), "npu_hopwire_beef");
    EXPECT_EQ(string_printf("/proc/%ld/cmdline", 42L), "/proc/42/cmdline");
    EXPECT_EQ(string_printf("%s", ""), "");
    EXPECT_EQ(string_printf("[%s]:%d", "::1", 80), "[::1]:80");
}

// 1023 bytes fit the stack buffer with its terminator; 1024 take the second pass.
TEST(StringPrintf, SameTextOnBothSidesOfTheStackBuffer) {
    // The second format adds two bytes, so it crosses the boundary at other lengths: 1022 becomes
    // 1024 there, while the plain format still fits.
    for (size_t length : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 4096u, 1u << 20}) {
        std::string expected(length, 'x');
        // A running alphabet shows bytes lost, repeated or shifted where the passes meet, which
        // equal letters would not.
        for (size_t i = 0; i < length; ++i) expected[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(string_printf("%s", expected.c_str()), expected) << length;
        EXPECT_EQ(string_printf("<%s>", expected.c_str()), "<" + expected + ">") << length;
    }
}

// The attribute makes the compiler check the arguments against the format, parameter 2, from
// parameter 3 on.
void append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_formatted(out, format, args);
    va_end(args);
}

TEST(AppendFormatted, AppendsToExistingText) {
    std::string out = "head:";
    append(&out, "%d-%s", 7, "x");
    EXPECT_EQ(out, "head:7-x");
    std::string big(3000, 'q');
    // Too long for the stack buffer, so the second pass must also keep the text already in the
    // string.
    append(&out, "%s", big.c_str());
    EXPECT_EQ(out, "head:7-x" + big);
}

// Empty pieces are kept, so n delimiters give n + 1 pieces: "a:b:" gives three, the last one
// empty. The delimiters are a set of single characters, and ",;" splits at either.
TEST(SplitString, EveryDelimiterMakesOneMorePiece) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* delimiters;
        V pieces;
    };
    const Case cases[] = {
        {"a::b", ":", V{"a", "", "b"}},
        {"", ":", V{""}},
        {":", ":", V{"", ""}},
        {"localhost:80", ":", V{"localhost", "80"}},
        {"a:b:", ":", V{"a", "b", ""}},
        {"no-delimiter", ":", V{"no-delimiter"}},
        {"a,b;c", ",;", V{"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_string(c.text, c.delimiters), c.pieces) << c.text;
    }
}

using qv_test::TempDir;

TEST(ReadLink, TargetsOfEveryLength) {
    TempDir dir;
    // Linux keeps a link target below PATH_MAX (4096), so the longest one (4095 bytes) is
    // read in one call of the 4096-byte buffer.
    for (size_t length : {1u, 100u, 4094u, 4095u}) {
        std::string target(length, 't');
        target.front() = '/';
        std::string link = dir.path() + "/link" + std::to_string(length);
        // The target need not exist, since symlink stores its text without looking it up.
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << length;
        std::string read = "stale";
        ASSERT_TRUE(read_link(link, &read)) << length;
        EXPECT_EQ(read, target);
    }
}

TEST(ReadLink, FailsAndClearsForNoLink) {
    TempDir dir;
    std::string text = "stale";
    EXPECT_FALSE(read_link(dir.path() + "/missing", &text));
    EXPECT_EQ(text, "");
    // Set again because the first failure has already emptied it; otherwise the second check would
    // prove nothing.
    text = "stale";
    EXPECT_FALSE(read_link(dir.path(), &text));  // a directory, not a link
    EXPECT_EQ(text, "");
}

TEST(ExecutablePath, IsThisProgram) {
    char real[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", real, sizeof(real));
    // A failed readlink returns -1, which would turn into a huge size below. The length is needed
    // there because readlink adds no terminator.
    ASSERT_GT(n, 0);
    std::string path = executable_path();
    EXPECT_EQ(path, std::string(real, n));
    // Ties the test to its program's file name, so renaming the binary means changing this text.
    EXPECT_NE(path.find("socket_strings_test"), std::string::npos) << path;
}

}  // namespace
