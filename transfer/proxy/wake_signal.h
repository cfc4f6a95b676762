// WakeSignal: lets a thread that polls a lock-free ring sleep until the other side has
// changed something, instead of for the whole polling pause. A waiter takes a ticket,
// looks at the ring, and only then waits: a notify that came after the ticket ends the
// wait at once, so no change is missed between the look and the wait. The pause stays the
// upper bound of every wait, so a waiter behaves as a poller that happens to be woken
// early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WakeSignal {
  public:
    WakeSignal() = default;

    uint64_t ticket() const { return changes_.load(std::memory_order_seq_cst); }

    // Returns after a notify() that followed `ticket`, or after `ms`.
    void wait(uint64_t ticket, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        cv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return changes_.load(std::memory_order_seq_cst) != ticket; });
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Cheap when nobody waits: the waiter either sees the new count before it blocks, or
    // is counted before the notifier looks.
    void notify() {
        changes_.fetch_add(1, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) == 0) return;
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
    }

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

  private:
    std::atomic<uint64_t> changes_{0};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};
