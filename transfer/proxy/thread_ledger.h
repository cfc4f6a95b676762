// Keeps count of the detached threads that still use their owner, so that the owner's
// destruction can wait until none of them can reach it any more, and gives those threads
// pauses that end early once the owner starts to go away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

class ThreadLedger {
  public:
    ThreadLedger() = default;
    ~ThreadLedger() { waitAll(); }

    // Starts `body` on a detached thread that the ledger counts until `body` has returned.
    // A thread that cannot be created raises std::system_error and is not counted.
    template <class Body>
    void startDetached(Body&& body) {
        enter();
        try {
            std::thread([this, body = std::forward<Body>(body)]() mutable {
                body();
                leave();  // the last touch of the owner
            }).detach();
        } catch (...) {
            leave();
            throw;
        }
    }

    // Pauses for `ms` or until stop(); false once stopped.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped(); });
        return !stopped();
    }

    // Ends every current and later pause at once.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_.store(true, std::memory_order_release);
        stop_cv_.notify_all();
    }

    // Lock-free: the listener asks on every pass.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // Blocks until no counted thread runs.
    void waitAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return running_ == 0; });
    }

    ThreadLedger(const ThreadLedger&) = delete;
    ThreadLedger& operator=(const ThreadLedger&) = delete;

  private:
    void enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        cv_.notify_all();
    }

    std::mutex mutex_;
    // Threads leaving wake only the owner waiting for them, not the pauses.
    std::condition_variable cv_;
    std::condition_variable stop_cv_;
    int running_ = 0;
    std::atomic<bool> stopped_{false};
};
