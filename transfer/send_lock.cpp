#include "send_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

// The calling thread's kernel id, 0 until it first takes a send lock: so a thread that
// never did is told apart without a system call, also inside a signal handler.
thread_local uint32_t t_thread_id = 0;

// A forked child's thread would otherwise keep its parent thread's number, which another
// thread of the child could come to carry.
void forget_thread_id() {
    t_thread_id = 0;
}

uint32_t this_thread_id() {
    if (t_thread_id == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, forget_thread_id);
        (void)registered;
        t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_thread_id;
}

uint32_t* futex_word(std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(&word);
}

// Where the calling thread stands in the send of the lock it holds. Only the thread
// itself writes and reads it (its signal handler included).
thread_local volatile SendPoint t_point = SendPoint::kBetweenFrames;

// A signal kept back until the thread's frame is whole; 0 for none.
thread_local volatile sig_atomic_t t_held_signal = 0;

}  // namespace

void SendLock::lock() {
    const uint32_t self = this_thread_id();
    uint32_t word = 0;
    if (owner_.compare_exchange_strong(word, self)) return;
    for (;;) {
        if (word == 0) {
            // Taken after a wait: others may still be waiting, so the next unlock wakes.
            if (owner_.compare_exchange_strong(word, self | kWaiters)) return;
            continue;
        }
        if ((word & kWaiters) == 0 && !owner_.compare_exchange_strong(word, word | kWaiters)) {
            continue;
        }
        // Sleeps only while the word still names the holder with waiters marked; an
        // unlock in between makes the call return at once.
        syscall(SYS_futex, futex_word(owner_), FUTEX_WAIT_PRIVATE, word | kWaiters, nullptr,
                nullptr, 0);
        word = owner_.load();
    }
}

void SendLock::unlock() {
    // The next lock taken starts between frames, even if stopped before it marks anything.
    t_point = SendPoint::kBetweenFrames;
    if ((owner_.exchange(0) & kWaiters) != 0) {
        syscall(SYS_futex, futex_word(owner_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

void SendLock::mark(SendPoint point) {
    // Ordered against this thread's own signal handler, which reads it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_point = point;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

SendPoint SendLock::pointOfCaller() const {
    const uint32_t self = t_thread_id;
    if (self == 0 || (owner_.load() & ~kWaiters) != self) return SendPoint::kOutside;
    return t_point;
}

bool hold_back_until_frame_end(int sig) {
    if (t_point != SendPoint::kInFrame) return false;
    t_held_signal = sig;
    return true;
}

void raise_held_back_signal() {
    const int sig = t_held_signal;
    if (sig == 0) return;
    t_held_signal = 0;
    raise(sig);
}
