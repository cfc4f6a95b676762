#include "crash_report.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "nn_service.h"
#include "server_log.h"
#include "transfer_buffer.h"
#include "transfer_server.h"

namespace {

constexpr char kJobStart = 'S';
constexpr char kJobReady = 'J';
constexpr char kJobDone = 'D';

// The process's reporter. It has to be reachable from the signal handler without
// allocating, so it lives here rather than in the service. It is never destroyed: a fault
// during exit is still reported, and its pool buffer is never released after the pool.
// Read by the signal handler on whichever thread takes the signal.
std::atomic<CrashReporter*> g_reporter{nullptr};

// Set by the first fatal signal of the process, whose report ends the process; a thread
// that faults after it waits for that.
std::atomic<bool> g_report_claimed{false};

[[noreturn]] void wait_for_the_end() {
    for (;;) pause();
}

// The thread has named a signal that it held back; it is not named twice.
thread_local bool t_named = false;

// Sent by another process (kill, a debugger), not raised by a fault or by this process.
bool sent_from_elsewhere(const siginfo_t* info) {
    return info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
}

struct BacktraceState {
    void** next;
    void** end;
};

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// write(2) until done; async-signal-safe.
void write_fully(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Waits until `fd` is readable, at most until `deadline_ms`; async-signal-safe.
bool wait_readable(int fd, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void linger() {
    timespec left{0, kCrashLingerMs * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool read_byte(int fd, char* c) {
    for (;;) {
        ssize_t n = read(fd, c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

const char* signal_name(int sig) {
    switch (sig) {
        case SIGABRT:
            return "Abort\n";
        case SIGSEGV:
            return "Segmentation Fault\n";
        default:
            return "Unknown error\n";
    }
}

void ReportText::clear() {
    len_ = 0;
    buf_[0] = '\0';
}

void ReportText::append(const char* s, size_t n) {
    size_t room = kCapacity - len_;
    if (n > room) n = room;
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
}

void ReportText::append(const char* s) {
    append(s, std::strlen(s));
}

void ReportText::appendDecimal(long value, int width) {
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) digits[n++] = '-';
    for (int pad = width - n; pad > 0; --pad) append(" ", 1);
    while (n > 0) append(&digits[--n], 1);
}

void ReportText::appendPointer(const void* p) {
    char digits[2 * sizeof(uintptr_t)];
    int n = 0;
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    do {
        digits[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    append("0x", 2);
    while (n > 0) append(&digits[--n], 1);
}

_Unwind_Reason_Code backtrace_callback(struct _Unwind_Context* context, void* state) {
    auto* s = static_cast<BacktraceState*>(state);
    uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_NO_REASON;
    if (s->next == s->end) return _URC_END_OF_STACK;
    *s->next++ = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

// The unwinder of this toolchain finds frame tables through _dl_find_object, which takes
// no lock, so the walk is usable inside the handler.
int collect_backtrace(void** addrs, int n) {
    BacktraceState state{addrs, addrs + (n > 0 ? n : 0)};
    _Unwind_Backtrace(backtrace_callback, &state);
    return static_cast<int>(state.next - addrs);
}

void write_backtrace(ReportText& out, void* const* addrs, int count) {
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        const char* symbol = "";
        if (dladdr(addrs[i], &info) != 0 && info.dli_sname != nullptr) symbol = info.dli_sname;
        out.append("  #");
        out.appendDecimal(i, 2);
        out.append(": ");
        out.appendPointer(addrs[i]);
        out.append("  ");
        out.append(symbol);
        out.append("\n");
    }
}

CrashReporter::CrashReporter() {
    reply_ = QV::TransferBuffer::create(255, MSG_FAIL_ACK_SIZE);
    if (!reply_ || reply_->data() == nullptr || reply_->size() < MSG_FAIL_ACK_SIZE) return;
    reply_data_ = static_cast<uint8_t*>(reply_->data());
    // Without a request to copy from, the header says at least what it is.
    std::memset(reply_data_, 0, MSG_FAIL_ACK_SIZE);
    auto* h = reinterpret_cast<QV::MsgHeader*>(reply_data_);
    h->magic = MSG_MAGIC;
    h->version = MSG_HEADER_VERSION;
    if (pipe2(job_pipe_, O_CLOEXEC) != 0) return;
    if (pipe2(done_pipe_, O_CLOEXEC) != 0) return;
    // The sender must never take SIGSEGV or SIGABRT itself: in a handler it could not send
    // (sending allocates and locks) and nobody else would. It inherits the blocked mask, so
    // a signal sent to the process is given to another thread; a fault of its own ends the
    // process with the default action.
    sigset_t fatal, previous;
    sigemptyset(&fatal);
    sigaddset(&fatal, SIGSEGV);
    sigaddset(&fatal, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &fatal, &previous);
    try {
        sender_ = std::thread(&CrashReporter::senderMain, this);
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    prepared_.store(true);
}

CrashReporter::~CrashReporter() {
    // Closing the job pipe's write end ends the sender thread.
    if (job_pipe_[1] >= 0) close(job_pipe_[1]);
    if (sender_.joinable()) sender_.join();
    for (int fd : {job_pipe_[0], done_pipe_[0], done_pipe_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void CrashReporter::expect() {
    if (prepared_.load() && !used_.load()) write_fully(job_pipe_[1], &kJobStart, 1);
}

bool CrashReporter::report(int sig, const CrashItem* current, QV::TransferServer* link,
                           int wait_ms) {
    if (!prepared_.load() || used_.exchange(true)) return false;
    int64_t deadline = monotonic_ms() + wait_ms;
    // The sender starts its own clock now, in case this thread never gets further.
    write_fully(job_pipe_[1], &kJobStart, 1);

    sig_ = sig;
    n_frames_ = collect_backtrace(frames_, CRASH_MAX_FRAMES);
    link_ = link;
    // This thread may have been stopped inside a send of its own, holding the link's send
    // lock for good: the sender must not wait for that lock.
    send_point_ = link != nullptr ? link->sendPointOfCaller() : SendPoint::kOutside;
    if (current != nullptr && current->second != nullptr) {
        const QV::TransferBuffer* request = current->second.get();
        const void* data = const_cast<QV::TransferBuffer*>(request)->data();
        if (data != nullptr) {
            // A request shorter than the header gives what it has.
            size_t n = request->size() < MSG_ECHO_SIZE ? request->size() : MSG_ECHO_SIZE;
            std::memcpy(reply_data_, data, n);
        }
    }
    auto* h = reinterpret_cast<QV::MsgHeader*>(reply_data_);
    h->cmd = MSG_FAIL_ACK;
    h->length = MSG_FAIL_ACK_SIZE;
    h->param = 0;

    write_fully(job_pipe_[1], &kJobReady, 1);
    return wait_readable(done_pipe_[0], deadline);
}

void CrashReporter::senderMain() {
    prctl(PR_SET_NAME, "QVNNCrashReport", 0, 0, 0);
    char c = 0;
    while (read_byte(job_pipe_[0], &c)) {
        if (c != kJobStart) continue;
        // A reporting thread that cannot hand its job over within the bound (stuck in
        // the unwinder, or in a frame that never ends) must still end the process. A
        // second start, of the report that a held-back signal announced, keeps the clock.
        const int64_t deadline = monotonic_ms() + kCrashSendWaitMs;
        do {
            if (!wait_readable(job_pipe_[0], deadline) || !read_byte(job_pipe_[0], &c)) _exit(1);
        } while (c == kJobStart);
        if (c != kJobReady) _exit(1);
        sendJob();
        write_fully(done_pipe_[1], &kJobDone, 1);
    }
}

// The message goes out before any log line: the thread that received the signal may hold
// the log's lock, and then nothing written after the first line would happen.
void CrashReporter::sendJob() {
    text_.clear();
    text_.append(signal_name(sig_));
    write_backtrace(text_, frames_, n_frames_);
    std::memset(reply_data_ + MSG_HEADER_SIZE, 0, MSG_FAIL_TEXT_SIZE);
    std::memcpy(reply_data_ + MSG_HEADER_SIZE, text_.c_str(), text_.size());
    int ret = 0;
    if (link_ != nullptr) {
        reply_->sync();
        CrashItem item{0, reply_};
        ret = link_->sendInPlaceOf(send_point_, &item);
        // A send may only hand the message to threads of the link's own (the local proxy
        // forwards it from a socket pair); they get a moment to deliver it.
        if (ret == static_cast<int>(MSG_FAIL_ACK_SIZE)) linger();
    }
    const auto* h = reinterpret_cast<const QV::MsgHeader*>(reply_data_);
    SLOGD("nn type=%d, ctx_id=%ld, msg_id=%ld\n", h->nn_type, static_cast<long>(h->ctx_id),
          static_cast<long>(h->msg_id));
    SLOGD("Stack backtrace: %s", text_.c_str());
    if (link_ != nullptr) {
        if (ret == static_cast<int>(MSG_FAIL_ACK_SIZE)) {
            SLOGD("send %s success!\n", "MSG_FAIL_ACK");
        } else {
            SLOGE("send %s fail! ret=%d\n", "MSG_FAIL_ACK", ret);
        }
    }
    // exit() would flush standard output; _exit() does not.
    fflush(stdout);
}

void on_fatal_signal(int sig, siginfo_t* info, void* /*context*/) {
    if (sig != SIGABRT && sig != SIGSEGV) return;
    const char* name = signal_name(sig);
    // Sent from elsewhere (a debugger, kill) while this thread writes a frame of the link,
    // the signal comes back when the frame is whole: a report now would land inside it.
    // The reporter's clock starts at once, for a frame that never ends. A fault of this
    // thread, or this process's own raise or abort, cannot wait.
    if (sent_from_elsewhere(info) && hold_back_until_frame_end(sig)) {
        if (!std::exchange(t_named, true)) write_fully(STDERR_FILENO, name, std::strlen(name));
        if (CrashReporter* reporter = g_reporter.load()) reporter->expect();
        return;
    }
    if (!std::exchange(t_named, false)) write_fully(STDERR_FILENO, name, std::strlen(name));
    // Claimed before the service is looked up, so that a teardown that takes the service
    // away (withdraw_from_crash_report) either sees this report or is seen by it.
    if (g_report_claimed.exchange(true)) wait_for_the_end();
    NNService* service = service_instance.load();
    // Once the service is gone nothing can be sent; returning would run a faulting
    // instruction again, for ever.
    if (service == nullptr) _exit(1);
    service->handle_fatal_signal(sig);
}

void withdraw_from_crash_report(NNService* service) {
    NNService* expected = service;
    if (!service_instance.compare_exchange_strong(expected, nullptr)) return;
    // A report that found the service may still be sending over its link: the link has
    // to last until that report ends the process, which it does within its bound.
    if (g_report_claimed.load()) wait_for_the_end();
}

void NNService::handle_fatal_signal(int sig) {
    CrashReporter* reporter = g_reporter.load();
    if (reporter != nullptr) {
        reporter->report(sig, current_msg.load(), transfer_link.get(), kCrashSendWaitMs);
    }
    _exit(1);
}

int install_crash_report() {
    if (g_reporter.load() == nullptr) g_reporter.store(new CrashReporter());
    for (int sig : {SIGSEGV, SIGABRT}) {
        // As signal() would install it, but with the sender's details, which tell a
        // signal sent from elsewhere from a fault.
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, sig);
        sigaction(sig, &action, nullptr);
    }
    return g_reporter.load()->prepared() ? 0 : -1;
}

CrashReporter* crash_reporter() {
    return g_reporter.load();
}
