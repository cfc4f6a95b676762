// Runs the real udc_probe in a private mount namespace whose /sys/class is a tmpfs laid
// out by each test, with its own property store.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using qv_test::ProgramResult;

constexpr const char* kDetectedLine = "USB controller successfully detected: ";

enum class Kind { kLink, kDir, kFile };

struct Entry {
    std::string name;
    Kind kind;
};

// Returns 0 on success and -1 on failure, so the caller can give up before the probe runs on a
// half-built layout.
int make_entry(const Entry& entry) {
    std::string path = "/sys/class/udc/" + entry.name;
    switch (entry.kind) {
        case Kind::kLink:  // as the kernel shows controllers: links into the device tree
            // The target need not exist: symlink does not check it, and readdir lists the name of
            // a dangling link all the same.
            return symlink("../../devices/platform/usb", path.c_str());
        case Kind::kDir:
            return mkdir(path.c_str(), 0755);
        case Kind::kFile:
            // When creat fails, close gets -1 and fails as well, so one test covers both calls.
            return close(creat(path.c_str(), 0644)) == 0 ? 0 : -1;
    }
    return -1;
}

// Writes the names in the order readdir yields them, so a test knows which entry the
// program meets first.
int record_listing(const std::string& out_path) {
    // A directory that cannot be opened is not an error here; no listing is written and the probe
    // still runs.
    DIR* dir = opendir("/sys/class/udc");
    if (!dir) return 0;
    std::ofstream out(out_path);
    while (struct dirent* entry = readdir(dir)) out << entry->d_name << "\n";
    closedir(dir);
    return 0;
}

// The directory layout exists only inside the probe's mount namespace, while the property store
// and the listing live in a temporary directory that both processes can reach. That is how a test
// sees the probe's results after the namespace has gone.
class UdcProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running; TearDown still runs, and unsetting a
        // variable that was never set does no harm.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        props_ = tmp_.path() + "/props";
        // Set in the test process as well, so that its own property calls read and write the store
        // that the probe is given through its environment.
        setenv("QV_PROPERTY_DIR", props_.c_str(), 1);
    }
    void TearDown() override { unsetenv("QV_PROPERTY_DIR"); }

    // udc_dir: "dir" (a directory with `entries`), "none" (absent) or "file" (not a
    // directory at all).
    ProgramResult run_probe(const std::vector<Entry>& entries, const std::string& udc_dir = "dir",
                            const std::string& props_dir = "") {
        std::string listing = tmp_.path() + "/listing";
        // Has to run in the probe's process before the program starts: unshare affects only its
        // caller, and the mounts must not touch the test process. Any non-zero return means the
        // layout could not be built.
        auto prepare = [&]() -> int {
            if (unshare(CLONE_NEWNS) != 0) return -1;
            // A new namespace can inherit shared mounts, so without making everything private
            // first, the tmpfs below could spread back and cover the machine's real /sys/class.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
            // The tmpfs hides the real directory and is writable, which is what lets the test
            // create entries under /sys/class at all.
            if (mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) return -1;
            if (udc_dir == "file") return close(creat("/sys/class/udc", 0644));
            if (udc_dir == "none") return 0;
            if (mkdir("/sys/class/udc", 0755) != 0) return -1;
            for (const Entry& entry : entries) {
                if (make_entry(entry) != 0) return -1;
            }
            return record_listing(listing);
        };
        std::vector<std::string> env = qv_test::sanitizer_env();
        // An empty props_dir means the fixture's store. Passing another one redirects the probe
        // alone; controller() goes on reading the fixture's store.
        env.push_back("QV_PROPERTY_DIR=" + (props_dir.empty() ? props_ : props_dir));
        ProgramResult result = qv_test::run_program({UDC_PROBE_PATH}, env, prepare);
        // A test may run the probe several times, and names from an earlier run must not mix with
        // this one's.
        listing_.clear();
        std::ifstream in(listing);
        for (std::string name; std::getline(in, name);) listing_.push_back(name);
        return result;
    }

    std::string controller() {
        char value[PROP_VALUE_MAX];
        // A property that was never set reads as an empty string, so a caller cannot tell it from
        // one set to an empty value.
        __system_property_get("sys.usb.controller", value);
        return value;
    }

    static int count_detected(const std::string& err) {
        int count = 0;
        for (size_t pos = err.find(kDetectedLine); pos != std::string::npos;
             pos = err.find(kDetectedLine, pos + 1)) {
            ++count;
        }
        return count;
    }

    // The one info line under the program's tag, naming `name`.
    static void expect_detected(const std::string& err, const std::string& name) {
        EXPECT_EQ(count_detected(err), 1) << err;
        std::istringstream lines(err);
        std::string line;
        // The loop has no body: it stops with the first matching line still in `line`, and the
        // checks below work on that.
        while (std::getline(lines, line) && line.find(kDetectedLine) == std::string::npos) {
        }
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(line.rfind("QelvarAndroidUSB I ", 0), 0u) << line;
        // Compares only the tail, so whatever the logger puts between tag and text does not
        // matter, yet nothing may follow the name. For "fe800000.usb" that is the last 38 + 12 =
        // 50 characters.
        EXPECT_EQ(line.substr(line.size() - name.size() - strlen(kDetectedLine)),
                  kDetectedLine + name);
    }

    qv_test::TempDir tmp_;
    std::string props_;
    std::vector<std::string> listing_;
};

TEST_F(UdcProbeTest, NoSuitableEntryLeavesPropertyAndLogAlone) {
    // Covers an empty directory, the dummy controller and dotted names as link, directory and
    // file, so the name alone must rule an entry out.
    const std::vector<std::vector<Entry>> layouts = {
        {},
        {{"dummy_udc.0", Kind::kLink}},
        {{".hidden", Kind::kLink}},
        {{".fe800000.usb", Kind::kDir}, {"dummy_udc.0", Kind::kLink}, {"..x", Kind::kFile}},
    };
    for (const auto& entries : layouts) {
        SCOPED_TRACE(entries.size());
        // A known old value separates a property left alone from one overwritten with an empty
        // string.
        ASSERT_EQ(__system_property_set("sys.usb.controller", "previous"), 0);
        ProgramResult result = run_probe(entries);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(controller(), "previous");
    }
}

TEST_F(UdcProbeTest, RealControllerBesideDummyIsPublishedInAnyOrder) {
    // The dummy appears as a link and as a directory, before and after the real controller, so
    // neither its kind nor its position may decide the outcome.
    const std::vector<std::vector<Entry>> layouts = {
        {{"dummy_udc.0", Kind::kLink}, {"fe800000.usb", Kind::kLink}},
        {{"fe800000.usb", Kind::kLink}, {"dummy_udc.0", Kind::kLink}},
        {{".hidden", Kind::kLink}, {"fe800000.usb", Kind::kLink}, {"dummy_udc.0", Kind::kDir}},
    };
    for (const auto& entries : layouts) {
        SCOPED_TRACE(entries.front().name);
        ASSERT_EQ(__system_property_set("sys.usb.controller", "previous"), 0);
        ProgramResult result = run_probe(entries);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(controller(), "fe800000.usb");
        expect_detected(result.err, "fe800000.usb");
    }
}

TEST_F(UdcProbeTest, FirstOfTwoControllersInListingOrderIsPublished) {
    // Creating the entries in both orders does not fix the order in which readdir returns them, so
    // the expected name is taken from the recorded listing.
    for (const auto& entries :
         {std::vector<Entry>{{"a.usb", Kind::kLink}, {"b.usb", Kind::kDir}},
          std::vector<Entry>{{"b.usb", Kind::kDir}, {"a.usb", Kind::kLink}}}) {
        ProgramResult result = run_probe(entries);
        EXPECT_EQ(result.exit_status, 0);
        std::string first;
        // The listing also holds "." and "..", which are passed over here.
        for (const std::string& name : listing_) {
            if (name == "a.usb" || name == "b.usb") {
                first = name;
                break;
            }
        }
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(controller(), first);
        expect_detected(result.err, first);
    }
}

TEST_F(UdcProbeTest, ClassDirectoryThatCannotBeOpenedEndsSilently) {
    // opendir fails in both cases, once because nothing is there and once because the path is a
    // plain file; the probe must treat them alike.
    for (const char* layout : {"none", "file"}) {
        SCOPED_TRACE(layout);
        ASSERT_EQ(__system_property_set("sys.usb.controller", "previous"), 0);
        ProgramResult result = run_probe({}, layout);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(controller(), "previous");
    }
}

// The property's result is ignored: the line is written and the status stays 0 whether
// the store refuses the value or cannot be written at all.
TEST_F(UdcProbeTest, PropertyThatCannotBeSetStillLogsDetection) {
    // One character too long: a value needs room for its terminating zero within PROP_VALUE_MAX,
    // so at most PROP_VALUE_MAX - 1 characters fit. It is still a valid file name.
    std::string long_name(PROP_VALUE_MAX, 'u');
    ProgramResult refused = run_probe({{long_name, Kind::kLink}});
    EXPECT_EQ(refused.exit_status, 0);
    EXPECT_EQ(controller(), "");
    expect_detected(refused.err, long_name);

    // A plain file in place of the store's directory stops root too, whom permission bits would
    // not.
    std::string not_a_dir = tmp_.path() + "/plain-file";
    qv_test::write_file(not_a_dir, "");
    ProgramResult unwritable = run_probe({{"fe800000.usb", Kind::kLink}}, "dir", not_a_dir);
    EXPECT_EQ(unwritable.exit_status, 0);
    // Reads the fixture's store, not the unusable one, so an empty value shows that the probe did
    // not fall back to another place.
    EXPECT_EQ(controller(), "");
    expect_detected(unwritable.err, "fe800000.usb");
}

}  // namespace
