/*
 * Checks how a plug-in manager registers plug-ins under keys, creates runtimes through them, and
 * replaces or clears them. A request names a key; the manager finds the plug-in and passes the
 * flags on, and the plug-in makes the runtime, which the test then owns. Unknown keys and refused
 * types give null. Tests that check messages start their log capture before the calls that produce
 * them.
 */
#include "plugin_manager.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <memory>

#include "fake_runtime.h"
#include "nn_plugin.h"
#include "qvnpu_plugin.h"
#include "qvnpu_runtime.h"
#include "qvnpu_zc_runtime.h"
#include "server_log_capture.h"

namespace {

using qv_test::ServerLogCapture;

// Records the flags it is called with, so a test can tell that this very plug-in was reached and
// what it was given.
class CountingPlugin : public NNPlugin {
  public:
    explicit CountingPlugin(uint32_t key) : NNPlugin(RUNTIME_INTERFACE_FULL, key, "counting") {}
    NNRuntime* createRuntime(uint32_t flags) override {
        last_flags = flags;
        return new FakeRuntime(-1);
    }
    uint32_t last_flags = 0;
};

TEST(PluginManager, LoadRegistersQvnpuUnderKeyZero) {
    ServerLogCapture log;
    PluginManager manager;
    EXPECT_EQ(manager.loadPlugins(RUNTIME_INTERFACE_FULL), 0);
    NNPlugin* plugin = manager.findPlugin(0);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->plugin_name, "qvnpu");
    EXPECT_EQ(plugin->plugin_key, 0u);
    EXPECT_EQ(plugin->runtime_interface, RUNTIME_INTERFACE_FULL);
    // The name is only a string, so the cast checks the concrete class as well.
    EXPECT_NE(dynamic_cast<QVNPUPlugin*>(plugin), nullptr);
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "loadPlugins\n"));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "registerPlugin: qvnpu!\n"));
    EXPECT_EQ(manager.findPlugin(1), nullptr);
}

TEST(PluginManager, CreatesFullRuntimesOnlyForKeyZero) {
    PluginManager manager;
    manager.loadPlugins(RUNTIME_INTERFACE_FULL);
    EXPECT_EQ(manager.createRuntime(1, 0), nullptr);
    std::unique_ptr<NNRuntime> rt(manager.createRuntime(0, 0));
    EXPECT_NE(dynamic_cast<QVNPURuntime*>(rt.get()), nullptr);
    EXPECT_FALSE(rt->writesOutputsInPlace());
}

// Type 2 makes zero-copy contexts, which write their outputs in place.
TEST(PluginManager, ZeroCopyPluginCreatesZeroCopyRuntimes) {
    PluginManager manager;
    manager.loadPlugins(RUNTIME_INTERFACE_ZERO_COPY);
    std::unique_ptr<NNRuntime> rt(manager.createRuntime(0, 0));
    EXPECT_NE(dynamic_cast<QVNPUZCRuntime*>(rt.get()), nullptr);
    EXPECT_TRUE(rt->writesOutputsInPlace());
}

TEST(PluginManager, TakenKeyIsRefusedAndTheFirstStays) {
    ServerLogCapture log;
    PluginManager manager;
    // The first plug-in is on the heap and not deleted here, because the manager takes it over
    // once registration succeeds. The second is on the stack: a refused plug-in stays with its
    // caller, and a manager that deleted it would free stack memory.
    auto* first = new CountingPlugin(4);
    EXPECT_EQ(manager.registerPlugin(4, first), 0);
    CountingPlugin second(4);
    EXPECT_EQ(manager.registerPlugin(4, &second), -1);
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "plugin has exist!\n"));
    EXPECT_EQ(manager.findPlugin(4), first);

    std::unique_ptr<NNRuntime> rt(manager.createRuntime(4, 0x20000010));
    EXPECT_NE(rt, nullptr);
    // The field starts at 0, so finding 0x20000010 shows both that the first plug-in was called
    // and that the flags arrived unchanged.
    EXPECT_EQ(first->last_flags, 0x20000010u);
}

// A second load finds key 0 taken: the first plug-in stays and the new one is not kept
// (nothing leaks, which the sanitizer build checks).
TEST(PluginManager, SecondLoadKeepsTheFirstPlugin) {
    ServerLogCapture log;
    PluginManager manager;
    manager.loadPlugins(RUNTIME_INTERFACE_FULL);
    NNPlugin* first = manager.findPlugin(0);
    // The load reports 0 even though its registration is refused; only the log and the unchanged
    // pointer show the refusal.
    EXPECT_EQ(manager.loadPlugins(RUNTIME_INTERFACE_ZERO_COPY), 0);
    EXPECT_EQ(manager.findPlugin(0), first);
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "plugin has exist!\n"));
}

TEST(PluginManager, ReloadReplacesThePlugin) {
    PluginManager manager;
    // Type 7 can be registered because the type is checked when a runtime is created, not at load.
    // Here it only tells the old plug-in from the new one.
    manager.loadPlugins(7);
    EXPECT_EQ(manager.findPlugin(0)->runtime_interface, 7);
    EXPECT_EQ(manager.reloadPlugins(RUNTIME_INTERFACE_FULL), 0);
    // The plug-in is looked up again because a pointer taken before the reload would refer to the
    // replaced object.
    EXPECT_EQ(manager.findPlugin(0)->runtime_interface, RUNTIME_INTERFACE_FULL);
    EXPECT_EQ(manager.clearPlugins(), 0);
    EXPECT_EQ(manager.findPlugin(0), nullptr);
    EXPECT_EQ(manager.createRuntime(0, 0), nullptr);
}

TEST(QVNPUPlugin, OtherInterfaceTypesCreateNothing) {
    ServerLogCapture log;
    // These values lie on both sides of the accepted 1 and 2. The capture is shared by all three
    // rounds, but each message contains its own type, so an earlier round cannot satisfy a later
    // check.
    for (int32_t type : {0, 3, -1}) {
        QVNPUPlugin plugin(type);
        EXPECT_EQ(plugin.createRuntime(0), nullptr) << type;
        EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "Invalid Runtime Interface type: " +
                                                   std::to_string(type) + "\n, expected: [1|2]"))
            << type;
    }
}

}  // namespace
