// The link's send lock. Its holder is recorded by the same atomic step that takes it, and
// each thread marks where in a send it stands, so that a signal handler can tell whether
// its own thread holds the lock and whether the stream is at a frame boundary there. A
// crash report can then go out in place of a holder that will never run again, instead
// of waiting for a lock that will never come back.
#pragma once

#include <atomic>
#include <cstdint>

// Where a thread stands in a send.
enum class SendPoint : int {
    kOutside,        // not holding the send lock
    kBetweenFrames,  // holding it, at a frame boundary
    kInHandleMap,    // holding it, and maybe the handle map's lock too
    kInFrame,        // holding it while a frame is being written
};

class SendLock {
  public:
    SendLock() = default;
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;

    // Blocks until the lock is free. Not recursive.
    void lock();
    void unlock();

    // For the holder: where the calling thread stands now.
    static void mark(SendPoint point);

    // Where the calling thread stands. Async-signal-safe.
    SendPoint pointOfCaller() const;

  private:
    // Marks a held lock that others may be waiting for; kernel thread ids stay below it.
    static constexpr uint32_t kWaiters = 0x80000000u;

    // Kernel id of the holding thread (with kWaiters), 0 while free; the futex word.
    std::atomic<uint32_t> owner_{0};
};

// For a signal handler, async-signal-safe: when the calling thread is writing a frame,
// keeps `sig` for it and answers true; its send raises the signal again on the thread
// once the frame is whole and the lock is free, so that nothing the handler would send
// lands inside the frame. False, and nothing kept, anywhere else.
bool hold_back_until_frame_end(int sig);
// Raises what hold_back_until_frame_end kept for the calling thread, if anything.
void raise_held_back_signal();
