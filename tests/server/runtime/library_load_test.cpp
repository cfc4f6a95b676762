// Loading the vendor library: the search order, the missing-entry refusals, and the
// context that is left when nothing loaded.
#include <android/log.h>
#include <dlfcn.h>
#include <unistd.h>

#include "qvnpu_runtime.h"
#include "runtime_fixture.h"

namespace {

// The bare-name attempt finds a library that is still resident under its soname, so each
// test starts with none loaded; a context's destruction must have unloaded its library.
class LibraryLoadTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_FALSE(resident("vazorerod.so")) << "vazorerod.so stayed loaded after its context";
    }
};

TEST_F(LibraryLoadTest, FoundThroughTheDirectoryVariable) {
    QVNPURuntime rt(0);
    EXPECT_TRUE(rt.libraryLoaded());
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Create QVNN runtime!\n"));
    EXPECT_EQ(log_.countPrefix("try to dlopen vazorerod.so fail: "), 1u);
    std::string path = rt_test::runtimeDir() + "/vazorerod.so";
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "dlopen " + path + " successfully!\n"));
}

// Without QVNPU_RT_DIR the second attempt is ./vazorerod.so, in the working directory.
TEST_F(LibraryLoadTest, FoundInTheWorkingDirectory) {
    unsetenv("QVNPU_RT_DIR");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(rt_test::runtimeDir().c_str()), 0);
    {
        QVNPURuntime rt(0);
        EXPECT_TRUE(rt.libraryLoaded());
    }
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_WARN, "get env QVNPU_RT_DIR failed, use CWD path\n"));
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "dlopen ./vazorerod.so successfully!\n"));
}

TEST_F(LibraryLoadTest, NotFoundAnywhereWarnsTwiceThenGivesUp) {
    unsetenv("QVNPU_RT_DIR");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmp_.c_str()), 0);
    QVNPURuntime rt(0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(rt.libraryLoaded());
    EXPECT_EQ(log_.countPrefix("try to dlopen vazorerod.so fail: "), 1u);
    EXPECT_TRUE(log_.hasPrefix("try to dlopen ./vazorerod.so fail: "));
    auto lines = log_.lines();
    for (const auto& line : lines) {
        if (line.text.rfind("try to dlopen", 0) == 0) {
            EXPECT_EQ(line.priority, ANDROID_LOG_WARN);
        }
    }
}

// A directory too long for the 1024-byte path is not tried and overruns nothing.
TEST_F(LibraryLoadTest, OverlongDirectoryIsRefused) {
    std::string dir = "/" + std::string(2000, 'd');
    setenv("QVNPU_RT_DIR", dir.c_str(), 1);
    QVNPURuntime rt(0);
    EXPECT_FALSE(rt.libraryLoaded());
    EXPECT_TRUE(log_.hasPrefix("try to dlopen /ddd"));
    EXPECT_EQ(rt.init("x", 1), -1);
}

// A directory that exactly fills the buffer with "/vazorerod.so" and its NUL still loads.
TEST_F(LibraryLoadTest, DirectoryThatJustFitsIsTried) {
    std::string dir = rt_test::runtimeDir();
    std::string padded = dir;
    size_t budget = 1024 - 1 - strlen("/vazorerod.so");
    ASSERT_LT(dir.size(), budget);
    padded.insert(0, budget - dir.size(), '/');  // "////.../dir": the same directory
    ASSERT_EQ(padded.size() + strlen("/vazorerod.so"), 1023u);
    setenv("QVNPU_RT_DIR", padded.c_str(), 1);
    QVNPURuntime rt(0);
    EXPECT_TRUE(rt.libraryLoaded());
}

TEST_F(LibraryLoadTest, LibraryWithoutSetInputShapeIsRefused) {
    setenv("QVNPU_RT_DIR", rt_test::noInputShapeRuntimeDir().c_str(), 1);
    QVNPURuntime rt(0);
    EXPECT_FALSE(rt.libraryLoaded());
    EXPECT_TRUE(log_.hasPrefix("dlsym qvnn_set_input_shape vazorerod.so fail: "));
    bool found = false;
    for (const auto& line : log_.lines()) {
        if (line.text.rfind("dlsym qvnn_set_input_shape", 0) != 0) continue;
        found = true;
        EXPECT_EQ(line.priority, ANDROID_LOG_ERROR);
        const std::string tail = ", reuqired vazorerod.so >= 1.4.4!";
        ASSERT_GE(line.text.size(), tail.size());
        EXPECT_EQ(line.text.substr(line.text.size() - tail.size()), tail);
    }
    EXPECT_TRUE(found);
    std::vector<uint8_t> model = rt_test::fcModel();
    EXPECT_EQ(rt.init(model.data(), static_cast<int32_t>(model.size())), -1);
}

// A file that is no library at all fails the open the same way.
TEST_F(LibraryLoadTest, FileThatIsNoLibraryFailsTheOpen) {
    rt_test::writeFile(tmp_ + "/vazorerod.so", {'n', 'o', 't', ' ', 'e', 'l', 'f'});
    setenv("QVNPU_RT_DIR", tmp_.c_str(), 1);
    QVNPURuntime rt(0);
    EXPECT_FALSE(rt.libraryLoaded());
    EXPECT_TRUE(log_.hasPrefix("try to dlopen " + tmp_ + "/vazorerod.so fail: "));
}

// The context without library is still usable: everything that needs the vendor context
// answers -1 or null and calls nothing (there is nothing to call).
TEST_F(LibraryLoadTest, ContextWithoutLibraryRefusesEverything) {
    setenv("QVNPU_RT_DIR", tmp_.c_str(), 1);
    QVNPURuntime rt(INIT_FLAG_DUMP | INIT_FLAG_MEMORY_INFO);
    ASSERT_FALSE(rt.libraryLoaded());
    std::vector<uint8_t> model = rt_test::fcModel();
    EXPECT_EQ(rt.init(model.data(), static_cast<int32_t>(model.size())), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Init QVNN runtime!\n"));
    // Dump mode was not entered: the init stopped before it.
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "<unset>");
    EXPECT_TRUE(rt.dump_dir.empty());

    expectEveryVendorOperationRefused(rt);
    EXPECT_EQ(rt.setCoreMask(3), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "QVNN Set Core Mask: mask = 3!\n"));
    EXPECT_EQ(rt.setInput(0, "x", 1), 0);
    EXPECT_EQ(rt.bindOutput(0, nullptr, 0), 0);
    EXPECT_EQ(rt.reserved(), 0);
    EXPECT_EQ(rt.prepareIoMemory(), 0);
    EXPECT_EQ(rt.deinit(), 0);
    EXPECT_EQ(rt.n_input, 0u);
    EXPECT_EQ(rt.n_output, 0u);
}

}  // namespace
