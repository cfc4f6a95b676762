// BufferRing: capacity, order, the index wrap, drain, slot references and concurrent
// consumers.
#include "buffer_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using QV::TransferBuffer;

BufferRecord record(int id) {
    return {id, TransferBuffer::create(255, 0)};
}

TEST(BufferRing, NewRingIsEmptyAndPopLeavesTheRecord) {
    BufferRing ring;
    EXPECT_FALSE(ring.isFull());
    BufferRecord out = record(42);
    auto kept = out.second;
    EXPECT_FALSE(ring.pop(&out));
    EXPECT_EQ(out.first, 42);
    EXPECT_EQ(out.second, kept);
}

TEST(BufferRing, HoldsThreeRecords) {
    BufferRing ring;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.push(record(i)));
    EXPECT_TRUE(ring.isFull());
    BufferRecord extra = record(3);
    EXPECT_FALSE(ring.push(extra));
    EXPECT_EQ(extra.second.use_count(), 1);  // not stored
    BufferRecord out;
    ASSERT_TRUE(ring.pop(&out));
    EXPECT_EQ(out.first, 0);
    EXPECT_FALSE(ring.isFull());
    EXPECT_TRUE(ring.push(extra));
    EXPECT_TRUE(ring.isFull());
}

// Rings starting before and across the sign change and the 2^32 wrap of the indices.
class RingOrder : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RingOrder, FirstInFirstOutAcrossManyPasses) {
    BufferRing ring(GetParam());
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 200; ++round) {
        int burst = 1 + round % 3;
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(ring.push(record(next_in++)));
        EXPECT_EQ(ring.isFull(), burst == 3);
        BufferRecord out;
        for (int i = 0; i < burst; ++i) {
            ASSERT_TRUE(ring.pop(&out));
            ASSERT_EQ(out.first, next_out++);
        }
        EXPECT_FALSE(ring.pop(&out));
        EXPECT_FALSE(ring.isFull());
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, RingOrder,
                         ::testing::Values(0u, 0x7FFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFFu));

TEST(BufferRing, DrainEmptiesButSlotsKeepTheirReferences) {
    BufferRing ring;
    ring.drain();
    BufferRecord a = record(1), b = record(2);
    ring.push(a);
    ring.push(b);
    ring.drain();
    BufferRecord out;
    EXPECT_FALSE(ring.pop(&out));
    EXPECT_EQ(a.second.use_count(), 2);
    EXPECT_EQ(b.second.use_count(), 2);
}

TEST(BufferRing, PoppedBufferStaysReferencedUntilItsSlotIsReused) {
    BufferRing ring;
    std::weak_ptr<TransferBuffer> watched;
    {
        BufferRecord in = record(7);
        watched = in.second;
        ring.push(in);
    }
    BufferRecord out;
    ASSERT_TRUE(ring.pop(&out));
    EXPECT_EQ(out.second.use_count(), 2);  // ours and the slot's
    out.second.reset();
    EXPECT_FALSE(watched.expired());
    // Three more pushes reach slot 0 again on the fourth.
    for (int i = 0; i < 4; ++i) {
        ring.push(record(i));
        ring.pop(&out);
    }
    EXPECT_TRUE(watched.expired());
}

TEST(BufferRing, DestructionReleasesEverySlot) {
    std::weak_ptr<TransferBuffer> watched[3];
    {
        BufferRing ring;
        for (int i = 0; i < 3; ++i) {
            BufferRecord in = record(i);
            watched[i] = in.second;
            ring.push(in);
        }
    }
    for (auto& w : watched) EXPECT_TRUE(w.expired());
}

// One producer, two consumers: every record reaches exactly one of them. Under TSan this
// also shows that a slow consumer's copy never overlaps the producer refilling its slot.
TEST(BufferRingThreads, TwoConsumersGetEveryRecordOnce) {
    constexpr int kRecords = 20000;
    BufferRing ring;
    std::vector<std::atomic<int>> seen(kRecords);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};

    auto consumer = [&] {
        BufferRecord out;
        while (!done.load() || taken.load() < kRecords) {
            if (ring.pop(&out)) {
                ASSERT_NE(out.second, nullptr);
                ASSERT_EQ(out.second->type(), out.first % 200);
                seen[out.first].fetch_add(1);
                taken.fetch_add(1);
            } else if (done.load() && taken.load() >= kRecords) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
    };
    std::thread first(consumer), second(consumer);
    for (int i = 0; i < kRecords; ++i) {
        BufferRecord in{i, TransferBuffer::create(i % 200, 0)};
        while (!ring.push(in)) std::this_thread::yield();
    }
    done.store(true);
    first.join();
    second.join();
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

// The proxy's pattern: its listener tests isFull before it reads a message, then pushes;
// a consumer and a concurrent drain only free slots, so the push never fails.
TEST(BufferRingThreads, PushAfterNotFullSucceedsWhileOthersPopAndDrain) {
    constexpr int kRecords = 20000;
    BufferRing ring;
    std::atomic<bool> done{false};
    std::atomic<int> failed_pushes{0};
    auto popper = [&] {
        BufferRecord out;
        while (!done.load()) {
            if (!ring.pop(&out)) std::this_thread::yield();
        }
    };
    std::thread consumer(popper);
    std::thread drainer([&] {
        while (!done.load()) {
            ring.drain();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < kRecords; ++i) {
        while (ring.isFull()) std::this_thread::yield();
        if (!ring.push(record(i))) failed_pushes.fetch_add(1);
    }
    done.store(true);
    consumer.join();
    drainer.join();
    EXPECT_EQ(failed_pushes.load(), 0);
}

}  // namespace
