// Crash report: on SIGSEGV or SIGABRT the server names the signal on standard error, sends
// one MSG_FAIL_ACK with the signal's name and a backtrace to client id 0, and exits with
// status 1.
//
// A signal handler may interrupt the allocator, the log or a send that holds the link's
// send lock, so the handler itself only does what is safe there: it collects the return
// addresses, copies header bytes into a reply buffer made in advance and wakes a sender
// thread that waits for this one job. That thread resolves the symbols, formats the text,
// logs and sends; the handler waits for it at most kCrashSendWaitMs and then ends the
// process with _exit(1), so a send that can never finish does not keep a dead server up.
// When the signal stopped its thread inside a send of its own, the sender sends under
// that thread's send lock if the link is between frames there. A signal from elsewhere
// that lands inside a frame is held back until the frame is whole; only a fault or an
// abort inside a frame costs the report.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "msg_header.h"
#include "send_lock.h"

namespace QV {
class TransferBuffer;
class TransferServer;
}  // namespace QV
class NNService;

constexpr int CRASH_MAX_FRAMES = 20;
// Bound on the sender thread's work (symbols, log, send) once a report has started.
constexpr int kCrashSendWaitMs = 3000;
// Time left to the link's own threads to deliver a report that was sent.
constexpr int kCrashLingerMs = 500;

// "Abort\n", "Segmentation Fault\n" or "Unknown error\n".
const char* signal_name(int sig);

// Text of the report, at most the 4096 characters of the message's text field; longer
// text is cut. Fixed storage: appending never allocates.
class ReportText {
  public:
    static constexpr size_t kCapacity = MSG_FAIL_TEXT_SIZE;

    void clear();
    void append(const char* s);
    void append(const char* s, size_t n);
    // Decimal, right-aligned in `width` characters filled with spaces.
    void appendDecimal(long value, int width);
    // As a standard text stream prints a pointer: 0x and lowercase hexadecimal digits.
    void appendPointer(const void* p);

    const char* c_str() const { return buf_; }
    size_t size() const { return len_; }

  private:
    char buf_[kCapacity + 1] = {};
    size_t len_ = 0;
};

// Up to `n` return addresses of the calling thread, innermost first, zero addresses
// skipped. Returns the number stored.
int collect_backtrace(void** addrs, int n);
// Per-frame callback of _Unwind_Backtrace; `state` is the collection state.
_Unwind_Reason_Code backtrace_callback(struct _Unwind_Context* context, void* state);
// One line "  #<i>: <address>  <symbol>\n" per address.
void write_backtrace(ReportText& out, void* const* addrs, int count);

// The signal handler for SIGSEGV and SIGABRT: names the signal on standard error and
// has service_instance report it; without a service it ends the process with status 1
// all the same. Returns for another signal, which it ignores, and for one sent from
// elsewhere while its thread writes a frame, which comes back once the frame is whole.
void on_fatal_signal(int sig, siginfo_t* info, void* context);

// Takes `service`, when it is service_instance, out of the report's reach; its destructor
// calls this before it releases the link. When a report has already begun, the caller
// waits for that report to end the process.
void withdraw_from_crash_report(NNService* service);

using CrashItem = std::pair<int, std::shared_ptr<QV::TransferBuffer>>;

// The prepared MSG_FAIL_ACK and the thread that sends it.
class CrashReporter {
  public:
    CrashReporter();
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // The buffer, the pipes and the sender thread exist.
    bool prepared() const { return prepared_.load(); }

    // Safe inside a signal handler. A report is coming: the sender's bound starts now.
    void expect();
    // Safe inside a signal handler. Builds the report of `sig` for the calling thread,
    // with header bytes from `current` when it carries a buffer, and has the sender
    // thread send it over `link` (nothing is sent when `link` is null). Returns true when
    // the sender thread finished within `wait_ms`. Once per reporter.
    bool report(int sig, const CrashItem* current, QV::TransferServer* link, int wait_ms);

  private:
    void senderMain();
    void sendJob();

    // Set once the sender thread runs; read by the signal handler on another thread.
    std::atomic<bool> prepared_{false};
    std::atomic<bool> used_{false};
    std::shared_ptr<QV::TransferBuffer> reply_;
    uint8_t* reply_data_ = nullptr;
    int job_pipe_[2] = {-1, -1};
    int done_pipe_[2] = {-1, -1};
    std::thread sender_;

    // The job, written by the reporting thread before it wakes the sender.
    int sig_ = 0;
    void* frames_[CRASH_MAX_FRAMES] = {};
    int n_frames_ = 0;
    QV::TransferServer* link_ = nullptr;
    // Where the reporting thread stood in a send of link_.
    SendPoint send_point_ = SendPoint::kOutside;
    ReportText text_;
};

// Prepares the process's reporter and installs on_fatal_signal for SIGSEGV, then
// SIGABRT. main calls it once service_instance is set. Returns 0, or -1 when the reporter
// could not be prepared (the handlers are installed all the same; a report then sends
// nothing but still ends the process with status 1).
int install_crash_report();
// The reporter that install_crash_report prepared; null before.
CrashReporter* crash_reporter();
