#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server_log_capture.h"
#include "tensor_utils.h"

namespace {

using qv_test::ServerLogCapture;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path) {
    std::ofstream(path) << "data";
}

class RemovePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-remove-path-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string root_;
};

// Nothing exists at a missing name, nor at a path that goes through a regular file.
TEST_F(RemovePathTest, NothingThereIsZeroAndSilent) {
    write_file(root_ + "/f");
    for (const std::string& path : {root_ + "/missing", root_ + "/f/child"}) {
        SCOPED_TRACE(path);
        ServerLogCapture log;
        EXPECT_EQ(removePath(path.c_str()), 0);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(exists(root_ + "/f"));
}

TEST_F(RemovePathTest, NestedTreeGoesWhole) {
    std::string top = root_ + "/top";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/empty").c_str(), 0755), 0);
    write_file(top + "/f");
    write_file(top + "/a/g");
    write_file(top + "/a/b/h");
    EXPECT_EQ(removePath(top.c_str()), 0);
    EXPECT_FALSE(exists(top));
}

TEST_F(RemovePathTest, PlainFileGoes) {
    std::string file = root_ + "/f";
    write_file(file);
    EXPECT_EQ(removePath(file.c_str()), 0);
    EXPECT_FALSE(exists(file));
}

TEST_F(RemovePathTest, LinkToDirectoryGoesButNotItsTarget) {
    std::string target = root_ + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    write_file(target + "/keep");
    std::string link = root_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(removePath(link.c_str()), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(target + "/keep"));
}

// A link inside the tree is removed as a link: the tree it points to is not entered.
TEST_F(RemovePathTest, LinkInsideTheTreeIsNotFollowed) {
    std::string outside = root_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/keep");
    std::string top = root_ + "/top";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (top + "/escape").c_str()), 0);
    EXPECT_EQ(removePath(top.c_str()), 0);
    EXPECT_FALSE(exists(top));
    EXPECT_TRUE(exists(outside + "/keep"));
}

TEST_F(RemovePathTest, NamedPipeIsLeftWithAnError) {
    ServerLogCapture log;
    std::string fifo = root_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(removePath(fifo.c_str()), 0);
    EXPECT_TRUE(exists(fifo));
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "Unknow file type!"));
}

// The pipe inside stays, so the directory holding it cannot go; everything else does.
TEST_F(RemovePathTest, PipeInsideATreeKeepsItsDirectory) {
    std::string top = root_ + "/top";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0644), 0);
    write_file(top + "/f");
    EXPECT_EQ(removePath(top.c_str()), 0);
    EXPECT_TRUE(exists(top + "/fifo"));
    EXPECT_FALSE(exists(top + "/f"));
}

// A path whose lookup fails for another reason than "nothing there" has no readable
// status: a loop of links, and a path longer than the system takes.
TEST_F(RemovePathTest, UnreadableStatusIsMinusOne) {
    std::string loop = root_ + "/loop";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const std::string too_long = root_ + "/" + std::string(PATH_MAX, 'n');
    for (const std::string& path : {loop + "/child", too_long}) {
        SCOPED_TRACE(path.substr(0, 80));
        ServerLogCapture log;
        EXPECT_EQ(removePath(path.c_str()), -1);
        EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "get directory stat error"));
    }
    EXPECT_TRUE(exists(loop));
}

// Entries whose paths are far longer than 127 characters are removed like any other.
TEST_F(RemovePathTest, DeepLongNamedTreeGoesWhole) {
    std::string top = root_ + "/top";
    std::string dir = top;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string long_name(200, 'd');
    for (int i = 0; i < 5; ++i) {
        dir += "/" + long_name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size();
        write_file(dir + "/" + std::string(150, 'f'));
    }
    EXPECT_EQ(removePath(top.c_str()), 0);
    EXPECT_FALSE(exists(top));
}

}  // namespace
