/*
 * Checks the parts of the runtime context that need no model: element sizes by type code, the
 * starting state of a new context, the owned byte copy and the run lock. FakeRuntime stands in
 * wherever a context object is needed.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "fake_runtime.h"
#include "nn_runtime.h"

namespace {

TEST(NNRuntime, TypeSizes) {
    FakeRuntime rt;
    // Indexed by type code, so the order matters; 10 is the first code past the table and must
    // give -1.
    const int32_t sizes[] = {4, 2, 1, 1, 2, 2, 4, 4, 8, 1};
    for (uint32_t type = 0; type < 10; ++type) EXPECT_EQ(rt.typeSize(type), sizes[type]) << type;
    EXPECT_EQ(rt.typeSize(10), -1);
    EXPECT_EQ(rt.typeSize(0xFFFFFFFF), -1);
}

TEST(NNRuntime, NewContextStartsEmpty) {
    FakeRuntime rt;
    EXPECT_EQ(rt.client_fd, -1);
    EXPECT_EQ(rt.init_flags, 0u);
    EXPECT_EQ(rt.run_time_us, 0);
    EXPECT_EQ(rt.perf_detail.data, nullptr);
    EXPECT_EQ(rt.perf_detail.length, 0u);
    EXPECT_EQ(rt.mem_detail.data, nullptr);
    EXPECT_EQ(rt.precompile_data.length, 0u);
    EXPECT_EQ(rt.input_status, 0);
    EXPECT_TRUE(rt.input_buffers.empty());
    EXPECT_FALSE(rt.repeat_first_finish);
    EXPECT_TRUE(rt.first_finish_pending);
    EXPECT_EQ(rt.n_input, 0u);
    EXPECT_EQ(rt.n_output, 0u);
    for (int32_t size : rt.output_sizes) EXPECT_EQ(size, 0);
    EXPECT_TRUE(rt.output_attrs.empty());
    EXPECT_TRUE(rt.input_attrs.empty());
    EXPECT_TRUE(rt.mean_scales.empty());
    EXPECT_TRUE(rt.dump_dir.empty());
    EXPECT_FALSE(rt.has_shape_ranges);
    EXPECT_TRUE(rt.shape_ranges.empty());
    // A successful try takes the permit, so this check comes last.
    EXPECT_TRUE(rt.run_lock.try_acquire()) << "the run lock starts free";
}

TEST(OwnedBytes, CopiesAndTerminates) {
    OwnedBytes bytes;
    const char text[] = {'a', 'b', 'c'};
    // The source has three bytes and no terminator, so the string comparison below passes only if
    // assign adds one; length still counts 3.
    const char* copy = bytes.assign(text, sizeof(text));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "abc");
    EXPECT_EQ(bytes.length, 3u);
    // A null source empties the holder, whatever length is passed.
    EXPECT_EQ(bytes.assign(nullptr, 10), nullptr);
    EXPECT_EQ(bytes.length, 0u);
    EXPECT_EQ(bytes.data, nullptr);
}

// The permit is taken on one thread and given back on another, as MSG_RUN and its pool
// worker do; a second taker waits until then.
TEST(RunLock, OneThreadTakesAnotherGivesBack) {
    RunLock lock;
    lock.acquire();
    EXPECT_FALSE(lock.try_acquire());
    std::thread giver([&] { lock.release(); });
    lock.acquire();  // blocks until the giver has run
    giver.join();
    // The single release was used up by the second acquire, so no permit is left over.
    EXPECT_FALSE(lock.try_acquire());
    lock.release();
    EXPECT_TRUE(lock.try_acquire());
    lock.release();
}

}  // namespace
