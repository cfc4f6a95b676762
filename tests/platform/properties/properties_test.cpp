/*
 * Tests the Android property calls, both the __system_property_* functions and android::base, over
 * a store that keeps properties as files in the directory QV_PROPERTY_DIR names. The
 * PropertiesTest fixture points that variable into a new temporary directory, so each of its tests
 * starts without properties. Many tests write and read through the calls alone; others put files,
 * links or directories in place by hand to see how the calls treat them. The last two repeat
 * writes and reads across processes and threads.
 */
#include <android-base/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "property_store.h"

namespace {

using qv_test::TempDir;
using qv_test::write_file;

// The environment belongs to the whole process, so two tests on this fixture must not run at the
// same time in one process.
class PropertiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A store that does not exist yet: the first write creates it.
        store_ = tmp_.path() + "/store/props";
        setenv("QV_PROPERTY_DIR", store_.c_str(), 1);
    }
    void TearDown() override { unsetenv("QV_PROPERTY_DIR"); }

    // The buffer starts uninitialised, so this relies on the call ending it with a null even when
    // the name is missing or invalid. An empty result therefore does not tell a missing property
    // from an empty one.
    std::string get(const std::string& name) {
        char value[PROP_VALUE_MAX];
        __system_property_get(name.c_str(), value);
        return value;
    }

    TempDir tmp_;
    std::string store_;
};

// Uses no fixture because it sets the variable itself. An empty variable must count as unset, and
// each change must show on the next call.
TEST(PropertyStoreDirTest, FollowsVariableWithDefault) {
    unsetenv("QV_PROPERTY_DIR");
    EXPECT_EQ(qv::properties::store_dir(), "/tmp/qv-properties");
    setenv("QV_PROPERTY_DIR", "", 1);
    EXPECT_EQ(qv::properties::store_dir(), "/tmp/qv-properties");
    setenv("QV_PROPERTY_DIR", "/some/where", 1);
    EXPECT_EQ(qv::properties::store_dir(), "/some/where");
    unsetenv("QV_PROPERTY_DIR");
}

TEST_F(PropertiesTest, MissingPropertyReadsEmpty) {
    char value[PROP_VALUE_MAX];
    // Filled with junk so that an empty string can only come from the call itself.
    memset(value, 'x', sizeof(value));
    EXPECT_EQ(__system_property_get("persist.vendor.qvnn.server.log.level", value), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(__system_property_find("persist.vendor.qvnn.server.log.level"), nullptr);
    EXPECT_EQ(android::base::GetProperty("sys.usb.controller", "none"), "none");
}

TEST_F(PropertiesTest, SetValueReadsBackThroughEveryCall) {
    ASSERT_EQ(__system_property_set("persist.vendor.qvnn.server.log.level", "4"), 0);
    EXPECT_EQ(get("persist.vendor.qvnn.server.log.level"), "4");

    const prop_info* pi = __system_property_find("persist.vendor.qvnn.server.log.level");
    ASSERT_NE(pi, nullptr);
    // Looking a name up again must give the same handle, not a new one.
    EXPECT_EQ(__system_property_find("persist.vendor.qvnn.server.log.level"), pi);

    char value[PROP_VALUE_MAX];
    // The return value is the length of the value: 1 for "4" here, 2 for "-1" after the change
    // below.
    EXPECT_EQ(__system_property_read(pi, nullptr, value), 1);
    EXPECT_STREQ(value, "4");

    // A handle keeps reading the current value after the property changes.
    ASSERT_TRUE(android::base::SetProperty("persist.vendor.qvnn.server.log.level", "-1"));
    EXPECT_EQ(__system_property_read(pi, nullptr, value), 2);
    EXPECT_STREQ(value, "-1");
    EXPECT_EQ(android::base::GetProperty("persist.vendor.qvnn.server.log.level", "x"), "-1");
}

TEST_F(PropertiesTest, EmptyValueExistsButGetPropertyGivesDefault) {
    ASSERT_EQ(__system_property_set("persist.vendor.qvnn.dump.dir", ""), 0);
    // The handle shows that the property exists, yet GetProperty returns its default, as it does
    // for a missing one.
    const prop_info* pi = __system_property_find("persist.vendor.qvnn.dump.dir");
    ASSERT_NE(pi, nullptr);
    char value[PROP_VALUE_MAX] = "stale";
    EXPECT_EQ(__system_property_read(pi, nullptr, value), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(android::base::GetProperty("persist.vendor.qvnn.dump.dir", "dflt"), "dflt");
}

TEST_F(PropertiesTest, ValueLengthIsLimitedToTheValueBuffer) {
    ASSERT_EQ(__system_property_set("test.value", "before"), 0);
    struct Case {
        size_t length;
        bool accepted;
    };
    // PROP_VALUE_MAX counts the closing null, so the longest accepted value is one character
    // shorter. The cases sit on both sides of that limit.
    for (Case c : {Case{1, true}, Case{PROP_VALUE_MAX - 1, true}, Case{PROP_VALUE_MAX, false},
                   Case{300, false}}) {
        SCOPED_TRACE(c.length);
        std::string value(c.length, 'v');
        // Reset on each round: a refused value must leave "before" in place, not whatever the
        // previous round stored.
        ASSERT_EQ(__system_property_set("test.value", "before"), 0);
        EXPECT_EQ(__system_property_set("test.value", value.c_str()), c.accepted ? 0 : -1);
        EXPECT_EQ(android::base::SetProperty("test.value", value), c.accepted);
        EXPECT_EQ(get("test.value"), c.accepted ? value : "before");
    }
}

TEST_F(PropertiesTest, NamesAreCheckedOnEveryCall) {
    const char* valid[] = {"a", "sys.usb.controller", "persist.vendor.qvnn.server.log.level",
                           "x-y_z@1:2"};
    for (const char* name : valid) {
        SCOPED_TRACE(name);
        EXPECT_EQ(__system_property_set(name, "1"), 0);
        EXPECT_NE(__system_property_find(name), nullptr);
        EXPECT_EQ(get(name), "1");
    }
    // Covers empty names, dots at the start or end or in a row, slashes, white space and too great
    // a length. Writes must fail and reads must act as if the property were missing.
    const std::string invalid[] = {"",    ".",    "..",  ".hidden",   "trailing.",          "a..b",
                                   "a/b", "../x", "a b", "new\nline", std::string(300, 'n')};
    for (const std::string& name : invalid) {
        SCOPED_TRACE(name);
        EXPECT_EQ(__system_property_set(name.c_str(), "1"), -1);
        EXPECT_FALSE(android::base::SetProperty(name, "1"));
        EXPECT_EQ(__system_property_find(name.c_str()), nullptr);
        char value[PROP_VALUE_MAX] = "stale";
        EXPECT_EQ(__system_property_get(name.c_str(), value), 0);
        EXPECT_STREQ(value, "");
    }
    EXPECT_EQ(__system_property_set(nullptr, "1"), -1);
    EXPECT_EQ(__system_property_set("a", nullptr), -1);
    struct stat st;
    // The store is "store/props" under the temporary directory, so "../x" joined to it would have
    // created "store/x". lstat would notice even a dangling link there.
    EXPECT_NE(lstat((tmp_.path() + "/store/x").c_str(), &st), 0) << "a name escaped the store";
}

TEST_F(PropertiesTest, EmbeddedNulIsRefusedByTheStringCalls) {
    // The explicit length 3 keeps the null inside the string. Passed on as a C string it would
    // shrink to "a", and the lookup of "a" below would then find a property.
    EXPECT_FALSE(android::base::SetProperty(std::string("a\0b", 3), "1"));
    EXPECT_FALSE(android::base::SetProperty("a", std::string("1\0 2", 4)));
    EXPECT_EQ(__system_property_find("a"), nullptr);
    ASSERT_TRUE(android::base::SetProperty("a", "1"));
    // Now that "a" holds "1", a lookup that stopped at the null would return "1" instead of the
    // default.
    EXPECT_EQ(android::base::GetProperty(std::string("a\0b", 3), "dflt"), "dflt");
}

TEST_F(PropertiesTest, LongNameIsCutOnlyInTheNameBuffer) {
    const std::string name = "persist.vendor.qvnn.server.log.level";
    // Makes sure the name really is too long for the buffer. It has 36 characters, so with a
    // PROP_NAME_MAX of 32 the read below keeps the first 31 and a null.
    ASSERT_GT(name.size(), static_cast<size_t>(PROP_NAME_MAX - 1));
    ASSERT_EQ(__system_property_set(name.c_str(), "6"), 0);
    const prop_info* pi = __system_property_find(name.c_str());
    ASSERT_NE(pi, nullptr);
    auto name_buffer = std::make_unique<char[]>(PROP_NAME_MAX);
    auto value_buffer = std::make_unique<char[]>(PROP_VALUE_MAX);
    EXPECT_EQ(__system_property_read(pi, name_buffer.get(), value_buffer.get()), 1);
    EXPECT_EQ(std::string(name_buffer.get()), name.substr(0, PROP_NAME_MAX - 1));
    EXPECT_STREQ(value_buffer.get(), "6");

    std::pair<std::string, std::string> seen;
    // The callback has no fixed name buffer and must deliver the full name. A lambda passed as a
    // plain function pointer cannot capture, so the result travels through the cookie.
    __system_property_read_callback(
        pi,
        [](void* cookie, const char* n, const char* v, uint32_t) {
            *static_cast<std::pair<std::string, std::string>*>(cookie) = {n, v};
        },
        &seen);
    EXPECT_EQ(seen.first, name);
    EXPECT_EQ(seen.second, "6");
}

TEST_F(PropertiesTest, ReadOnlyPropertyIsSetOnce) {
    EXPECT_EQ(__system_property_set("ro.board.name", "first"), 0);
    EXPECT_EQ(__system_property_set("ro.board.name", "second"), -1);
    EXPECT_EQ(get("ro.board.name"), "first");
    // The dot is part of the "ro." prefix: "rox." starts with the same letters but stays writable.
    EXPECT_EQ(__system_property_set("rox.board.name", "a"), 0);
    EXPECT_EQ(__system_property_set("rox.board.name", "b"), 0);
}

TEST_F(PropertiesTest, OverlongFileIsCutToTheValueBuffer) {
    ASSERT_EQ(__system_property_set("test.long", "x"), 0);
    // Written straight to the file, because the set call would refuse a value this long. The
    // returned length must be the cut one, not 500.
    write_file(store_ + "/test.long", std::string(500, 'L'));
    // Exactly the platform's buffer size on the heap: ASan sees any write past it.
    auto value = std::make_unique<char[]>(PROP_VALUE_MAX);
    EXPECT_EQ(__system_property_get("test.long", value.get()), PROP_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value.get()), std::string(PROP_VALUE_MAX - 1, 'L'));
}

TEST_F(PropertiesTest, OnlyRegularFilesWithValidNamesAreProperties) {
    // These writes also create the store directory, which the mkdir, symlink and mkfifo calls
    // below need.
    ASSERT_EQ(__system_property_set("one", "1"), 0);
    ASSERT_EQ(__system_property_set("two", "2"), 0);
    ASSERT_EQ(mkdir((store_ + "/a.dir").c_str(), 0755), 0);
    // The link points to a real property in the same store, so it must be refused for being a link
    // and not for its target.
    ASSERT_EQ(symlink((store_ + "/one").c_str(), (store_ + "/a.link").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that did this
    // would hang the test.
    ASSERT_EQ(mkfifo((store_ + "/a.fifo").c_str(), 0644), 0);
    // The leading dot makes this an invalid name, so the listing below must leave it out although
    // it is a regular file.
    write_file(store_ + "/.tmp.1.1", "partial");
    for (const char* name : {"a.dir", "a.link", "a.fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(__system_property_find(name), nullptr);
        EXPECT_EQ(get(name), "");
    }
    std::set<std::string> names;
    ASSERT_EQ(__system_property_foreach(
                  [](const prop_info* pi, void* cookie) {
                      char name[PROP_NAME_MAX];
                      // A null value buffer asks for the name alone.
                      __system_property_read(pi, name, nullptr);
                      static_cast<std::set<std::string>*>(cookie)->insert(name);
                  },
                  &names),
              0);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
}

TEST_F(PropertiesTest, MissingStoreListsNothing) {
    int calls = 0;
    // SetUp only names the directory and nothing has been written, so it does not exist. That
    // counts as an empty store and returns 0, unlike the refused stores in the next test, which
    // return -1.
    EXPECT_EQ(__system_property_foreach([](const prop_info*, void* c) { ++*static_cast<int*>(c); },
                                        &calls),
              0);
    EXPECT_EQ(calls, 0);
}

TEST_F(PropertiesTest, StoreThatOthersCanChangeIsNotUsed) {
    std::string real = tmp_.path() + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    write_file(real + "/planted", "evil");
    std::string link = tmp_.path() + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string open_dir = tmp_.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    // mkdir applies the umask, which could drop the write bits for others, so chmod sets them
    // explicitly.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    write_file(open_dir + "/planted", "evil");
    for (const std::string& dir : {link, open_dir}) {
        SCOPED_TRACE(dir);
        // Replaces the fixture's setting for each round; TearDown unsets it whichever directory
        // was last.
        setenv("QV_PROPERTY_DIR", dir.c_str(), 1);
        EXPECT_EQ(__system_property_find("planted"), nullptr);
        EXPECT_EQ(__system_property_set("x", "1"), -1);
        EXPECT_EQ(__system_property_foreach([](const prop_info*, void*) {}, nullptr), -1);
    }
    struct stat st;
    // A write that followed the link would have landed in the real directory.
    EXPECT_NE(stat((real + "/x").c_str(), &st), 0);
}

// A writer process replaces a value over and over while this process reads it: every
// read must give one whole value, never a mix or a cut one.
TEST_F(PropertiesTest, ReaderInAnotherProcessNeverSeesPartOfAValue) {
    // The two values differ in length and share no letter, so a cut or mixed read matches neither.
    const std::string long_value(PROP_VALUE_MAX - 1, 'a');
    const std::string short_value = "b";
    ASSERT_EQ(__system_property_set("test.flip", short_value.c_str()), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 3000; ++i) {
            // Even rounds write the long value and odd ones the short. The last round is 2999, so
            // the short value must remain at the end.
            const std::string& value = i % 2 ? short_value : long_value;
            if (__system_property_set("test.flip", value.c_str()) != 0) _exit(1);
        }
        // _exit keeps the child from returning into the test runner and from running the fixture's
        // cleanup on the directory the parent still uses.
        _exit(0);
    }
    int reads = 0;
    int status = 0;
    bool done = false;
    while (!done) {
        // Polls without blocking, and before the read, so the final pass reads once more after the
        // writer has ended.
        done = waitpid(writer, &status, WNOHANG) == writer;
        std::string value = get("test.flip");
        ASSERT_TRUE(value == long_value || value == short_value) << value;
        ++reads;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(get("test.flip"), short_value);
}

TEST_F(PropertiesTest, ThreadsShareHandlesAndValues) {
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread writes only its own name, so it knows what it must read back, while all
            // of them use the same store and handle lookup at once.
            std::string own = "thread." + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                std::string value = std::to_string(i);
                if (!android::base::SetProperty(own, value)) ++failures;
                if (android::base::GetProperty(own, "") != value) ++failures;
                const prop_info* shared = __system_property_find(own.c_str());
                if (!shared || shared != __system_property_find(own.c_str())) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Checked after the joins, when no thread can still add to the count.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
