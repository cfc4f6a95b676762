#include "runtime_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "fake_runtime.h"
#include "thread_pool.h"

namespace {

// Sees the registry's issued-id counter, to reach the 32-bit key wrap.
class WrappingRegistry : public RuntimeManager {
  public:
    void setLastId(uint64_t id) { last_id = id; }
};

// The registry owns what it holds; tests hand it FakeRuntimes and remove them at the end.
class RuntimeManagerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (uint32_t key : keys) manager.removeRuntime(key);
    }
    FakeRuntime* add(int32_t client, int64_t expected_id) {
        auto* rt = new FakeRuntime(client, &destroyed);
        EXPECT_EQ(manager.addRuntime(rt), expected_id);
        keys.push_back(static_cast<uint32_t>(expected_id));
        return rt;
    }

    WrappingRegistry manager;
    std::atomic<int> destroyed{0};
    std::vector<uint32_t> keys;
};

TEST_F(RuntimeManagerTest, IdsStartAtOneAndAreNeverReissued) {
    FakeRuntime* first = add(3, 1);
    FakeRuntime* second = add(3, 2);
    EXPECT_EQ(manager.getRuntime(1), first);
    EXPECT_EQ(manager.getRuntime(2), second);
    EXPECT_EQ(manager.runtimeCount(), 2u);

    EXPECT_EQ(manager.removeRuntime(2u), 0);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(manager.getRuntime(2), nullptr);
    add(3, 3);
    EXPECT_EQ(manager.getRuntime(2), nullptr);
}

TEST_F(RuntimeManagerTest, NullRuntimeIsRefusedWithoutUsingAnId) {
    EXPECT_EQ(manager.addRuntime(nullptr), -1);
    add(1, 1);
    EXPECT_EQ(manager.runtimeCount(), 1u);
}

TEST_F(RuntimeManagerTest, UnknownIdsAndRuntimes) {
    add(1, 1);
    EXPECT_EQ(manager.getRuntime(0), nullptr);
    EXPECT_EQ(manager.getRuntime(7), nullptr);
    EXPECT_EQ(manager.removeRuntime(7u), -1);
    EXPECT_EQ(manager.removeRuntime(static_cast<NNRuntime*>(nullptr)), 0);

    FakeRuntime stranger(1);
    EXPECT_EQ(manager.removeRuntime(&stranger), -1);
    EXPECT_EQ(manager.runtimeCount(), 1u);
    EXPECT_EQ(destroyed.load(), 0);
}

TEST_F(RuntimeManagerTest, RemoveByPointerDestroysThatContext) {
    add(1, 1);
    FakeRuntime* second = add(1, 2);
    EXPECT_EQ(manager.removeRuntime(second), 0);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(manager.getRuntime(2), nullptr);
    EXPECT_NE(manager.getRuntime(1), nullptr);
}

// A closing client takes every context it owns, and only those.
TEST_F(RuntimeManagerTest, ClosingClientTakesAllItsContexts) {
    FakeRuntime* first = add(5, 1);
    add(7, 2);
    FakeRuntime* third = add(5, 3);
    add(7, 4);

    EXPECT_EQ(manager.removeClientRuntime(7), 0);
    EXPECT_EQ(manager.getRuntime(2), nullptr);
    EXPECT_EQ(manager.getRuntime(4), nullptr);
    EXPECT_EQ(manager.getRuntime(1), first);
    EXPECT_EQ(manager.getRuntime(3), third);
    EXPECT_EQ(manager.runtimeCount(), 2u);
    EXPECT_EQ(destroyed.load(), 2);

    EXPECT_EQ(manager.removeClientRuntime(9), -1);
    EXPECT_EQ(manager.removeClientRuntime(7), -1);
    EXPECT_EQ(manager.runtimeCount(), 2u);
}

// The key order is unsigned: after the wrap, key 0 (id 2^32) is among the client's.
TEST_F(RuntimeManagerTest, ClientContextsPastTheKeyWrapGoToo) {
    add(5, 1);
    manager.setLastId(0xFFFFFFFFull);
    add(5, 0x100000000ll);                       // key 0
    FakeRuntime* other = add(6, 0x100000002ll);  // key 1 is taken: key 2
    EXPECT_EQ(manager.removeClientRuntime(5), 0);
    EXPECT_EQ(manager.getRuntime(0), nullptr);
    EXPECT_EQ(manager.getRuntime(1), nullptr);
    EXPECT_EQ(manager.getRuntime(2), other);
    EXPECT_EQ(manager.runtimeCount(), 1u);
}

// After 2^32 ids a new id's key may still hold a live context: that key is skipped, the
// old context stays where it is, and the new one gets the next free key.
TEST_F(RuntimeManagerTest, WrappedKeyInUseIsSkippedNotReplaced) {
    FakeRuntime* one = add(1, 1);
    FakeRuntime* two = add(1, 2);
    manager.setLastId(0x100000000ull);  // next id 2^32 + 1, key 1
    auto* fresh = new FakeRuntime(1, &destroyed);
    EXPECT_EQ(manager.addRuntime(fresh), 0x100000003ll);
    keys.push_back(3);
    EXPECT_EQ(manager.getRuntime(1), one);
    EXPECT_EQ(manager.getRuntime(2), two);
    EXPECT_EQ(manager.getRuntime(3), fresh);
    EXPECT_EQ(manager.runtimeCount(), 3u);
    EXPECT_EQ(destroyed.load(), 0);
}

// The run in flight holds the permit until its pool worker has fetched the outputs; the
// removal on the main thread waits for the worker to give it back, and the context is
// destroyed only after that.
std::atomic<bool> permit_given_back{false};
std::atomic<bool> destroyed_before_give_back{false};

TEST_F(RuntimeManagerTest, RemovalWaitsForTheRunInFlight) {
    permit_given_back = false;
    destroyed_before_give_back = false;
    FakeRuntime* rt = add(1, 1);
    rt->on_destroy = [] {
        if (!permit_given_back.load()) destroyed_before_give_back = true;
    };

    ThreadPool pool(1);
    rt->run_lock.acquire();  // MSG_RUN on the main thread
    std::promise<void> removal_started;
    std::future<void> removal_started_f = removal_started.get_future();
    auto finish = pool.enqueue([&] {
        // The finish task: wait until the main thread is in its removal, then "fetch the
        // outputs" and give the permit back.
        removal_started_f.wait();
        permit_given_back = true;
        rt->run_lock.release();
    });
    removal_started.set_value();
    EXPECT_EQ(manager.removeRuntime(1u), 0);
    finish.get();
    EXPECT_TRUE(permit_given_back.load());
    EXPECT_FALSE(destroyed_before_give_back.load());
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(manager.runtimeCount(), 0u);
}

// Contexts still registered when the registry goes are not destroyed (no vendor release,
// no settings put back).
TEST(RuntimeManager, DestructorLeavesContextsAlive) {
    std::atomic<int> destroyed{0};
    {
        RuntimeManager manager;
        manager.addRuntime(new FakeRuntime(1, &destroyed));
    }
    EXPECT_EQ(destroyed.load(), 0);
}

}  // namespace
