// The message queue between the receive thread and the main thread: a fixed ring of item
// pointers (ArrayLockFreeQueue) with the mutex and condition variable that guard and wake
// it, all in one object allocated once at start.
//
// The ring keeps one slot free to tell full from empty, so a ring of N slots holds at most
// N - 1 items. Indices run freely and wrap at 2^32, which N divides, so slot numbers stay
// continuous across the wrap.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

constexpr uint32_t MSG_QUEUE_SIZE = 256;

template <typename T, uint32_t N>
class ArrayLockFreeQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

  public:
    ArrayLockFreeQueue() = default;
    ArrayLockFreeQueue(const ArrayLockFreeQueue&) = delete;
    ArrayLockFreeQueue& operator=(const ArrayLockFreeQueue&) = delete;
    // Items still in the ring belong to whoever queued them; the ring does not free them.
    virtual ~ArrayLockFreeQueue() = default;

    // False when the ring is full; the caller keeps the item.
    bool push(const T& item) {
        uint32_t w;
        for (;;) {
            w = write_index.load();
            const uint32_t r = read_index.load();
            if (slot(w + 1) == slot(r)) return false;
            if (write_index.compare_exchange_strong(w, w + 1)) break;
        }
        items[slot(w)] = item;
        // Publish in write order: a writer that reserved an earlier slot goes first.
        for (uint32_t expected = w; !max_read_index.compare_exchange_strong(expected, w + 1);
             expected = w) {
            sched_yield();
        }
        ++count;
        return true;
    }

    // False when the ring is empty.
    bool pop(T& item) {
        for (;;) {
            uint32_t r = read_index.load();
            const uint32_t m = max_read_index.load();
            if (slot(r) == slot(m)) return false;
            T taken = items[slot(r)];
            if (read_index.compare_exchange_strong(r, r + 1)) {
                item = taken;
                --count;
                return true;
            }
        }
    }

    int32_t size() const { return count.load(); }
    static constexpr uint32_t capacity() { return N - 1; }

  protected:
    static constexpr uint32_t slot(uint32_t index) { return index % N; }

    T items[N];
    std::atomic<int32_t> count{0};
    std::atomic<uint32_t> write_index{0};
    std::atomic<uint32_t> read_index{0};
    std::atomic<uint32_t> max_read_index{0};
};

// The ring with queue_mutex and queue_cond beside it. push and pop run with queue_mutex
// held; queue_cond wakes the consumer after a push or a stop, room_cond a producer that
// waits for room after a pop.
template <typename T, uint32_t N>
struct LockedQueue {
    LockedQueue() {
        pthread_mutex_init(&queue_mutex, nullptr);
        pthread_cond_init(&queue_cond, nullptr);
        pthread_cond_init(&room_cond, nullptr);
    }
    ~LockedQueue() {
        pthread_cond_destroy(&room_cond);
        pthread_cond_destroy(&queue_cond);
        pthread_mutex_destroy(&queue_mutex);
    }
    LockedQueue(const LockedQueue&) = delete;
    LockedQueue& operator=(const LockedQueue&) = delete;

    ArrayLockFreeQueue<T, N> ring;
    pthread_mutex_t queue_mutex;
    pthread_cond_t queue_cond;
    pthread_cond_t room_cond;
};
