/*
 * Checks the ring's capacity, order and full and empty answers on one thread, then its use by
 * several threads behind LockedQueue's mutex. The ring holds pointers, so the tests push addresses
 * of elements that outlive it and compare or read them after the pop. In the threaded test the
 * consumer keeps the mutex while it drains and lets producers in through pthread_cond_wait.
 */
#include "lock_free_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using Ring = ArrayLockFreeQueue<int*, MSG_QUEUE_SIZE>;

// Starts the free-running indices just below 2^32, so a test crosses the wrap.
class WrappingRing : public Ring {
  public:
    explicit WrappingRing(uint32_t start) {
        write_index = start;
        read_index = start;
        max_read_index = start;
    }
};

// Never resized, so the addresses item() hands out stay valid; i must be below 300.
std::vector<int> values(300);
int* item(int i) {
    return &values[i];
}

TEST(ArrayLockFreeQueue, HoldsCapacityLessOneAndDropsTheNext) {
    Ring ring;
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(ring.push(item(i))) << i;
    EXPECT_EQ(ring.size(), 255);
    EXPECT_FALSE(ring.push(item(255)));
    EXPECT_EQ(ring.size(), 255);

    int* out = nullptr;
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out, item(0));
    EXPECT_TRUE(ring.push(item(255)));  // room again after one pop
    EXPECT_FALSE(ring.push(item(256)));
}

TEST(ArrayLockFreeQueue, PopsInPushOrderAndReportsEmpty) {
    Ring ring;
    int* out = nullptr;
    // A failed pop must leave the caller's pointer untouched.
    EXPECT_FALSE(ring.pop(out));
    EXPECT_EQ(out, nullptr);
    for (int round = 0; round < 3; ++round) {  // several laps around the slots
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(ring.push(item(i)));
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(ring.pop(out));
            ASSERT_EQ(out, item(i));
        }
        EXPECT_FALSE(ring.pop(out));
        EXPECT_EQ(ring.size(), 0);
    }
}

TEST(ArrayLockFreeQueue, KeepsOrderAndBoundsAcrossIndexWrap) {
    // This start is 128 below 2^32, so the first 128 pushes use up the range and the other 127 run
    // with the write index wrapped to 0 and up.
    WrappingRing ring(0xFFFFFF80u);
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(ring.push(item(i))) << i;
    EXPECT_FALSE(ring.push(item(255)));
    int* out = nullptr;
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(ring.pop(out));
        ASSERT_EQ(out, item(i));
    }
    EXPECT_FALSE(ring.pop(out));
}

// Producers and a consumer under the queue mutex, as the service uses it: nothing lost,
// nothing duplicated, each producer's items in its own order.
TEST(LockedQueue, ProducersAndConsumerUnderTheMutexLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    std::vector<std::vector<int>> data(kProducers, std::vector<int>(kPerProducer));
    LockedQueue<int*, MSG_QUEUE_SIZE> q;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer;) {
                // Written before the lock is taken, so the mutex makes the value visible to the
                // consumer; a retry after a full ring rewrites the same value.
                data[p][i] = p * kPerProducer + i;
                pthread_mutex_lock(&q.queue_mutex);
                const bool pushed = q.ring.push(&data[p][i]);
                pthread_mutex_unlock(&q.queue_mutex);
                pthread_cond_broadcast(&q.queue_cond);
                if (pushed) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }

    std::vector<int> last(kProducers, -1);
    int received = 0;
    pthread_mutex_lock(&q.queue_mutex);
    while (received < kProducers * kPerProducer) {
        int* out = nullptr;
        // The wait releases the mutex, without which no producer could push; size is checked again
        // after each wake-up.
        if (!q.ring.pop(out)) {
            while (q.ring.size() == 0) pthread_cond_wait(&q.queue_cond, &q.queue_mutex);
            continue;
        }
        const int v = *out;
        const int p = v / kPerProducer;
        // Value 12345 is item 2345 of producer 2. Strictly rising items, 20000 in total, leave no
        // room for a loss or a duplicate.
        ASSERT_GT(v % kPerProducer, last[p]);
        last[p] = v % kPerProducer;
        ++received;
    }
    pthread_mutex_unlock(&q.queue_mutex);
    for (auto& t : producers) t.join();
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kPerProducer - 1);
}

}  // namespace
