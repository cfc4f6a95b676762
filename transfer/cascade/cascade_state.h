// What the cascade device shares with its two reconnect threads: the sides' connection
// flags and open transports, in the cascade's own field order, and the stop signal that
// cuts the threads' pauses short. The threads hold it by shared ownership and never touch
// the device itself.
//
// A connection flag hands its side over: while it is clear, only the side's reconnect
// thread stores the side; while it is set, only write (host side) or read (device side)
// uses and drops it. A close drops both at any moment, so the pointers are read and
// replaced atomically all the same, and a side dropped meanwhile reads as null.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "transfer_interface.h"

class CascadeState {
  public:
    // One side, as a view on the state's fields.
    struct Side {
        std::atomic<bool>& connected;
        std::shared_ptr<TransferInterface>& device;

        // The side, or null while it is away.
        std::shared_ptr<TransferInterface> get() const { return std::atomic_load(&device); }
        // Stores the side, then sets the flag.
        void connect(const std::shared_ptr<TransferInterface>& opened);
        // Drops `failed` unless another side (or none) has taken its place meanwhile.
        void dropIf(const std::shared_ptr<TransferInterface>& failed);
        void drop();
    };

    Side host() { return Side{host_connected, host_side}; }
    Side device() { return Side{device_connected, device_side}; }

    // Reconnect threads started from now on run until stop().
    void allowRunning();
    // Ends every current and later pause at once.
    void stop();
    // Waits `ms`; false once stopped.
    bool pause(int ms);

    std::atomic<bool> host_connected{false};
    std::atomic<bool> device_connected{false};
    std::shared_ptr<TransferInterface> host_side;
    std::shared_ptr<TransferInterface> device_side;

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};
