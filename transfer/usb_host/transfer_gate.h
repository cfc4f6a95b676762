// Lets a close wait until no bulk transfer runs on the handle it is about to release:
// libusb must never have a handle closed under a transfer still running on it. Every
// transfer is bounded by its timeout, so the wait lasts one transfer call at most.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class TransferGate {
  public:
    // Counts one transfer in while `opened` holds; false (nothing counted) once it is clear.
    bool enter(const std::atomic<bool>& opened) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!opened.load()) return false;
        ++running_;
        return true;
    }

    // Counts the transfer out; false when a close has begun meanwhile (told here, where
    // no open can have come after it).
    bool leave(const std::atomic<bool>& opened) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
        return opened.load();
    }

    // Clears `opened`, so that no transfer enters any more, and waits for those inside.
    void closeAndDrain(std::atomic<bool>& opened) {
        std::unique_lock<std::mutex> lock(mutex_);
        opened.store(false);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};
