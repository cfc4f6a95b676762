// The crash report: its pieces in-process, and real fatal signals in forked children whose
// report travels over a socket pair to the test.
#include "crash_report.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nn_service.h"
#include "one_device_link.h"
#include "thread_pool.h"
#include "transfer_header.h"
#include "transfer_interface.h"
#include "transfer_server.h"

namespace {

constexpr int kFdLinkType = CASCADE_DEVICE;  // replaced by the test seam
constexpr size_t kBlock = QV::TransferBuffer::kHeaderSize;

// The fd the device of the next opened link writes to, whether its write hangs and
// whether its close faults.
int g_link_fd = -1;
bool g_link_stuck = false;
bool g_link_close_faults = false;

// Where the device's next write stops its thread, after the header block only or after
// the whole frame, and how: waiting there, as under a debugger, for a signal that the
// test sends from outside (g_stopped_fd tells it the thread is there), or with an abort
// or a fault of the thread itself.
struct StopInWrite {
    enum Where { kNowhere, kAfterTheHeader, kAfterTheFrame } where = kNowhere;
    enum How { kWait, kWaitForever, kAbort, kFault } how = kWait;
};
StopInWrite g_stop_in_write;
int g_stopped_fd = -1;

extern "C" __attribute__((noinline)) void qv_test_faulting_function(volatile int* p);

// Writes to a page without access: a real fault, which the sanitizers do not intercept.
void fault_here() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    qv_test_faulting_function(static_cast<volatile int*>(page));
}

void stop_here(StopInWrite::How how) {
    switch (how) {
        case StopInWrite::kWait:
        case StopInWrite::kWaitForever: {
            int never[2];
            if (pipe(never) != 0) _exit(96);
            // The signal is let in only inside the wait, which it then ends (a poll is
            // never restarted); one that came before the wait would leave it waiting.
            sigset_t segv, outside;
            sigemptyset(&segv);
            sigaddset(&segv, SIGSEGV);
            pthread_sigmask(SIG_BLOCK, &segv, &outside);
            const char byte = 'S';
            if (::write(g_stopped_fd, &byte, 1) != 1) _exit(95);
            pollfd p{never[0], POLLIN, 0};
            do {
                ppoll(&p, 1, nullptr, &outside);
            } while (how == StopInWrite::kWaitForever);
            pthread_sigmask(SIG_SETMASK, &outside, nullptr);
            return;
        }
        case StopInWrite::kAbort:
            abort();
        case StopInWrite::kFault: {
            fault_here();
            return;
        }
    }
}

// A transport that writes each message (header block, then payload) to g_link_fd.
class FdDevice : public TransferInterface {
  public:
    FdDevice() : TransferInterface(kFdLinkType) {}
    int open(const char*) override { return g_link_fd; }
    int close() override {
        if (g_link_close_faults) {
            fault_here();
        }
        return 0;
    }
    int reserved() override { return 0; }
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override {
        if (g_link_stuck) {
            for (;;) pause();
        }
        QV::TransferBuffer& b = **buffer;
        const StopInWrite stop = std::exchange(g_stop_in_write, StopInWrite{});
        if (!write_all(b.header(), kBlock)) return -1;
        if (stop.where == StopInWrite::kAfterTheHeader) stop_here(stop.how);
        if (!write_all(b.data(), b.size())) return -1;
        if (stop.where == StopInWrite::kAfterTheFrame) stop_here(stop.how);
        return static_cast<int>(b.size());
    }
    int read(std::shared_ptr<QV::TransferBuffer>*) override { return TRANSFER_FAILED; }

  private:
    static bool write_all(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            ssize_t w = ::write(g_link_fd, c, n);
            if (w <= 0) return false;
            c += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
};

std::shared_ptr<QV::TransferServer> open_fd_link(int fd) {
    g_link_fd = fd;
    qvtest::useOneDeviceLink<kFdLinkType, FdDevice>();
    auto link = QV::TransferServer::create();
    link->open(kFdLinkType, nullptr);
    return link;
}

// The service as the crash report sees it: its link and the item being dispatched.
class ReportedService : public NNService {
  public:
    void setLink(std::shared_ptr<QV::TransferServer> link) { transfer_link = std::move(link); }
    void setDispatching(MsgItem* item) { current_msg.store(item); }
    QV::TransferServer* link() { return transfer_link.get(); }
    // A pool of one worker that runs `task`, as a finish task would.
    void startPool(std::function<void()> task) {
        worker_pool.reset(new ThreadPool(1));
        worker_pool->enqueue(std::move(task));
    }
};

// A request as a client sends it, with recognisable bytes in every echoed field.
MsgItem make_request(uint32_t cmd, int64_t ctx_id, int64_t msg_id, int32_t nn_type) {
    auto buf = QV::TransferBuffer::create(255, 1148);
    auto* bytes = static_cast<uint8_t*>(buf->data());
    std::memset(bytes, 0, buf->size());
    for (size_t i = 0; i < MSG_HEADER_SIZE; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    auto* h = static_cast<QV::MsgHeader*>(buf->data());
    h->magic = MSG_MAGIC;
    h->ctx_id = ctx_id;
    h->flags = 0x44;
    h->msg_id = msg_id;
    h->nn_type = nn_type;
    h->version = MSG_HEADER_VERSION;
    h->cmd = cmd;
    h->length = 1148;
    h->param = 0x1234;
    return MsgItem(3, buf);
}

struct Received {
    TransferHeader transfer{};
    std::vector<uint8_t> payload;
    const QV::MsgHeader* header() const {
        return reinterpret_cast<const QV::MsgHeader*>(payload.data());
    }
    std::string text() const {
        const char* t = reinterpret_cast<const char*>(payload.data()) + MSG_HEADER_SIZE;
        return std::string(t, strnlen(t, MSG_FAIL_TEXT_SIZE));
    }
};

bool read_exactly(int fd, void* dst, size_t n, int timeout_ms) {
    auto* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One framed message from the link's other end, or false when none comes.
bool receive(int fd, Received* out, int timeout_ms = 20000) {
    std::vector<uint8_t> block(kBlock);
    if (!read_exactly(fd, block.data(), kBlock, timeout_ms)) return false;
    std::memcpy(&out->transfer, block.data(), sizeof(out->transfer));
    out->payload.resize(out->transfer.data_length);
    return read_exactly(fd, out->payload.data(), out->payload.size(), timeout_ms);
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// A forked child that runs `body` with its standard error on a pipe; the test gets the
// link's other end, the child's standard error and its exit status.
struct Child {
    int link = -1;  // the test's end of the socket pair
    int err = -1;   // the child's standard error
    pid_t pid = -1;

    ~Child() {
        if (link >= 0) close(link);
        if (err >= 0) close(err);
    }
    // The exit status, or -1 when the child did not end normally within the bound.
    int wait(int timeout_s = 30) {
        for (int i = 0; i < timeout_s * 100; ++i) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
};

template <typename Body>
void start_child(Child* child, Body body) {
    int sv[2];
    int ep[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    ASSERT_EQ(0, pipe2(ep, O_CLOEXEC));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[0]);
        close(ep[0]);
        dup2(ep[1], STDERR_FILENO);
        body(sv[1]);
        _exit(99);  // the report ends the process before this
    }
    close(sv[1]);
    close(ep[1]);
    child->pid = pid;
    child->link = sv[0];
    child->err = ep[0];
}

// Sets up the served process: the service, its link on `fd` and the crash report.
ReportedService* serve(int fd, bool with_link = true) {
    auto* service = new ReportedService();
    service_instance.store(service);
    if (with_link) service->setLink(open_fd_link(fd));
    install_crash_report();
    return service;
}

// The child ended with status 1 and named the signal on standard error, and no report
// came over the link.
void expect_ended_unreported(Child& child, const char* name) {
    EXPECT_EQ(1, child.wait());
    EXPECT_NE(std::string::npos, read_all(child.err).find(name));
    Received msg;
    EXPECT_FALSE(receive(child.link, &msg, 100));
}

// Frame lines of a report text, after its first line.
std::vector<std::string> frame_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = text.find('\n') + 1;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const std::regex kFrameLine(R"(  #[ 1][0-9]: 0x[0-9a-f]+  [^\n]*)");

void expect_frames_numbered(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], kFrameLine)) << lines[i];
        char number[32];
        snprintf(number, sizeof(number), "  #%2zu: ", i);
        EXPECT_EQ(0u, lines[i].find(number)) << lines[i];
    }
}

// ---- pieces ----------------------------------------------------------------------------

TEST(CrashReportText, SignalNames) {
    EXPECT_STREQ("Abort\n", signal_name(SIGABRT));
    EXPECT_STREQ("Segmentation Fault\n", signal_name(SIGSEGV));
    for (int sig : {0, SIGBUS, SIGTERM, SIGUSR1, -1}) {
        EXPECT_STREQ("Unknown error\n", signal_name(sig)) << sig;
    }
}

TEST(CrashReportText, FormatsNumbersAndPointersAsAStream) {
    ReportText t;
    t.appendDecimal(0, 2);
    t.append("|");
    t.appendDecimal(7, 2);
    t.append("|");
    t.appendDecimal(19, 2);
    t.append("|");
    t.appendDecimal(123, 2);
    t.append("|");
    t.appendDecimal(-5, 0);
    t.append("|");
    t.appendPointer(reinterpret_cast<void*>(0x7f00dead0bc1));
    t.append("|");
    t.appendPointer(reinterpret_cast<void*>(0xa));
    EXPECT_STREQ(" 0| 7|19|123|-5|0x7f00dead0bc1|0xa", t.c_str());
}

TEST(CrashReportText, CutsAtTheFieldSize) {
    ReportText t;
    std::string chunk(1000, 'x');
    for (int i = 0; i < 5; ++i) t.append(chunk.c_str());
    EXPECT_EQ(MSG_FAIL_TEXT_SIZE, t.size());
    EXPECT_EQ(MSG_FAIL_TEXT_SIZE, strlen(t.c_str()));
    t.append("more");
    EXPECT_EQ(MSG_FAIL_TEXT_SIZE, t.size());
    t.clear();
    EXPECT_EQ(0u, t.size());
    EXPECT_STREQ("", t.c_str());
}

TEST(CrashReportText, FrameLinesWithAndWithoutSymbol) {
    int local = 0;
    void* addrs[2] = {reinterpret_cast<void*>(&collect_backtrace), &local};
    ReportText t;
    write_backtrace(t, addrs, 2);
    char expected[256];
    snprintf(expected, sizeof(expected), "  # 0: %p  _Z17collect_backtracePPvi\n  # 1: %p  \n",
             addrs[0], addrs[1]);
    EXPECT_STREQ(expected, t.c_str());
}

// Recurses `depth` times, then collects into `out`.
__attribute__((noinline)) int deep_collect(int depth, void** out, int n);
int (*volatile g_deep_collect)(int, void**, int) = deep_collect;

__attribute__((noinline)) int deep_collect(int depth, void** out, int n) {
    if (depth > 0) {
        int r = g_deep_collect(depth - 1, out, n);
        asm volatile("" ::: "memory");  // keeps the frame: no tail call
        return r;
    }
    return collect_backtrace(out, n);
}

TEST(CrashReportBacktrace, StartsInTheCollectorAndStopsWhenFull) {
    void* frames[CRASH_MAX_FRAMES] = {};
    EXPECT_EQ(CRASH_MAX_FRAMES, deep_collect(30, frames, CRASH_MAX_FRAMES));
    Dl_info info{};
    ASSERT_NE(0, dladdr(frames[0], &info));
    ASSERT_NE(nullptr, info.dli_sname);
    EXPECT_STREQ("_Z17collect_backtracePPvi", info.dli_sname);
    for (void* f : frames) EXPECT_NE(nullptr, f);

    void* few[3] = {};
    EXPECT_EQ(3, deep_collect(10, few, 3));
    EXPECT_EQ(frames[0], few[0]);
    EXPECT_EQ(0, collect_backtrace(few, 0));
}

// ---- the prepared report, in-process ---------------------------------------------------------

TEST(CrashReporterTest, SendsThePreparedReportOnceOverTheLink) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    {
        auto link = open_fd_link(sv[1]);
        MsgItem request = make_request(MSG_RUN, 7, 0x1122334455667788LL, 0);
        CrashReporter reporter;
        ASSERT_TRUE(reporter.prepared());
        EXPECT_TRUE(reporter.report(SIGSEGV, &request, link.get(), 10000));
        EXPECT_FALSE(reporter.report(SIGSEGV, &request, link.get(), 10000));

        Received msg;
        ASSERT_TRUE(receive(sv[0], &msg));
        EXPECT_EQ(0, msg.transfer.handle_id);
        ASSERT_EQ(MSG_FAIL_ACK_SIZE, msg.payload.size());
        const auto* sent = static_cast<const uint8_t*>(request.second->data());
        EXPECT_EQ(0, memcmp(sent, msg.payload.data(), 36));
        EXPECT_EQ(0, memcmp(sent + 44, msg.payload.data() + 44, 64));
        EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
        EXPECT_EQ(MSG_FAIL_ACK_SIZE, msg.header()->length);
        EXPECT_EQ(0u, msg.header()->param);
        EXPECT_EQ(7, static_cast<int64_t>(msg.header()->ctx_id));
        std::string text = msg.text();
        EXPECT_EQ(0u, text.find("Segmentation Fault\n"));
        auto lines = frame_lines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines[0].find("collect_backtrace"));
        expect_frames_numbered(lines);
        // Zero behind the text, up to the end of the field.
        for (size_t i = MSG_HEADER_SIZE + text.size(); i < msg.payload.size(); ++i) {
            ASSERT_EQ(0, msg.payload[i]) << i;
        }
    }
    close(sv[0]);
    close(sv[1]);
}

// ---- real signals in a child ----------------------------------------------------------------

TEST(CrashReportSignal, SegvWhileDispatchingARunOfContext7) {
    Child child;
    MsgItem request = make_request(MSG_RUN, 7, 0x0102030405060708LL, 0);
    start_child(&child, [&](int fd) {
        ReportedService* service = serve(fd);
        service->setDispatching(&request);
        raise(SIGSEGV);
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    EXPECT_NE(std::string::npos, read_all(child.err).find("Segmentation Fault\n"));

    EXPECT_EQ(0, msg.transfer.handle_id);
    ASSERT_EQ(MSG_FAIL_ACK_SIZE, msg.payload.size());
    const auto* sent = static_cast<const uint8_t*>(request.second->data());
    EXPECT_EQ(0, memcmp(sent, msg.payload.data(), 36));
    EXPECT_EQ(0, memcmp(sent + 44, msg.payload.data() + 44, 64));
    EXPECT_EQ(MSG_MAGIC, msg.header()->magic);
    EXPECT_EQ(7, static_cast<int64_t>(msg.header()->ctx_id));
    EXPECT_EQ(0x0102030405060708LL, static_cast<int64_t>(msg.header()->msg_id));
    EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
    EXPECT_EQ(MSG_FAIL_ACK_SIZE, msg.header()->length);
    EXPECT_EQ(0u, msg.header()->param);
    std::string text = msg.text();
    EXPECT_EQ(0u, text.find("Segmentation Fault\n"));
    auto lines = frame_lines(text);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_LE(lines.size(), size_t{CRASH_MAX_FRAMES});
    expect_frames_numbered(lines);
    EXPECT_NE(std::string::npos, lines[0].find("collect_backtrace"));
}

TEST(CrashReportSignal, AbortWithNothingDispatched) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        abort();
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    EXPECT_NE(std::string::npos, read_all(child.err).find("Abort\n"));
    ASSERT_EQ(MSG_FAIL_ACK_SIZE, msg.payload.size());
    // No request to copy from: the header still says what it is, the rest is zero.
    EXPECT_EQ(MSG_MAGIC, msg.header()->magic);
    EXPECT_EQ(MSG_HEADER_VERSION, msg.header()->version);
    EXPECT_EQ(0, static_cast<int64_t>(msg.header()->ctx_id));
    EXPECT_EQ(0, static_cast<int64_t>(msg.header()->msg_id));
    EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
    EXPECT_EQ(MSG_FAIL_ACK_SIZE, msg.header()->length);
    EXPECT_EQ(0u, msg.header()->param);
    EXPECT_EQ(0u, msg.text().find("Abort\n"));
}

TEST(CrashReportSignal, ClosingItemCarriesNoHeaderBytes) {
    Child child;
    MsgItem closing(5, nullptr);
    start_child(&child, [&](int fd) {
        serve(fd)->setDispatching(&closing);
        raise(SIGABRT);
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    EXPECT_EQ(MSG_MAGIC, msg.header()->magic);
    EXPECT_EQ(0, static_cast<int64_t>(msg.header()->ctx_id));
}

extern "C" __attribute__((noinline)) void qv_test_faulting_function(volatile int* p) {
    *p = 42;
    asm volatile("" ::: "memory");
}

TEST(CrashReportSignal, RealFaultNamesTheFaultingFunction) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        fault_here();
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    std::string text = msg.text();
    auto lines = frame_lines(text);
    expect_frames_numbered(lines);
    // The report's own frames, the signal return path, then the code that faulted.
    size_t faulting = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("qv_test_faulting_function") != std::string::npos) faulting = i;
    }
    ASSERT_LT(faulting, lines.size()) << text;
    EXPECT_GE(faulting, 3u);
    EXPECT_NE(std::string::npos, lines[0].find("collect_backtrace"));
}

__attribute__((noinline)) void recurse_then_raise(int depth);
// Called through a volatile pointer, so that no optimiser turns the recursion into a loop.
void (*volatile g_recurse_then_raise)(int) = recurse_then_raise;

__attribute__((noinline)) void recurse_then_raise(int depth) {
    if (depth > 0) {
        g_recurse_then_raise(depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    raise(SIGSEGV);
}

TEST(CrashReportSignal, DeepStackGivesExactlyTwentyFrames) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        recurse_then_raise(40);
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    auto lines = frame_lines(msg.text());
    ASSERT_EQ(size_t{CRASH_MAX_FRAMES}, lines.size());
    expect_frames_numbered(lines);
    EXPECT_EQ(0u, lines.back().find("  #19: "));
}

}  // namespace

// Symbols long enough that 20 frame lines overflow the 4096-byte field; outside the
// unnamed namespace, so that the dynamic symbol table holds them.
namespace a_namespace_whose_name_is_long_enough_to_make_every_frame_line_of_the_report_very_long_indeed_so_that_twenty_of_them_fill_more_than_the_whole_text_field_of_the_crash_message_aaaaaaaaaaaaaaaaaaaaaaaaa::
    and_a_second_namespace_with_a_long_name_too_so_that_each_mangled_symbol_is_far_longer_than_two_hundred_characters_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb {
__attribute__((noinline)) void recurse_long_then_raise(int depth);
void (*volatile g_recurse_long_then_raise)(int) = recurse_long_then_raise;

__attribute__((noinline)) void recurse_long_then_raise(int depth) {
    if (depth > 0) {
        g_recurse_long_then_raise(depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    raise(SIGSEGV);
}
}  // namespace
   // a_namespace_whose_name_is_long_enough_to_make_every_frame_line_of_the_report_very_long_indeed_so_that_twenty_of_them_fill_more_than_the_whole_text_field_of_the_crash_message_aaaaaaaaaaaaaaaaaaaaaaaaa::and_a_second_namespace_with_a_long_name_too_so_that_each_mangled_symbol_is_far_longer_than_two_hundred_characters_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
namespace long_names =
    a_namespace_whose_name_is_long_enough_to_make_every_frame_line_of_the_report_very_long_indeed_so_that_twenty_of_them_fill_more_than_the_whole_text_field_of_the_crash_message_aaaaaaaaaaaaaaaaaaaaaaaaa::
        and_a_second_namespace_with_a_long_name_too_so_that_each_mangled_symbol_is_far_longer_than_two_hundred_characters_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb;

namespace {

TEST(CrashReportSignal, LongTextFillsTheFieldWithoutTerminator) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        long_names::recurse_long_then_raise(30);
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    ASSERT_EQ(MSG_FAIL_ACK_SIZE, msg.payload.size());
    EXPECT_EQ(MSG_FAIL_TEXT_SIZE, msg.text().size()) << msg.text();
    EXPECT_NE(0, msg.payload.back());
}

TEST(CrashReportSignal, FaultOnAnotherThreadCarriesTheDispatchedHeader) {
    Child child;
    MsgItem request = make_request(MSG_IOCTL, 9, 77, 0);
    start_child(&child, [&](int fd) {
        serve(fd)->setDispatching(&request);
        std::thread([] { raise(SIGSEGV); }).join();
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    EXPECT_EQ(9, static_cast<int64_t>(msg.header()->ctx_id));
    EXPECT_EQ(77, static_cast<int64_t>(msg.header()->msg_id));
    EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
}

// The id of this process's thread named `name`, waiting (bounded) until it has named
// itself; 0 when it never does.
pid_t thread_named(const char* name) {
    for (int tries = 0; tries < 2000; ++tries) {
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) return 0;
        pid_t found = 0;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char path[300];
            snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
            char comm[32] = {};
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t n = read(fd, comm, sizeof(comm) - 1);
            close(fd);
            if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
            if (strcmp(comm, name) == 0) found = static_cast<pid_t>(atoi(e->d_name));
        }
        closedir(dir);
        if (found != 0) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// True when the thread's blocked mask in /proc holds both fatal signals.
bool blocks_fatal_signals(pid_t tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(tid));
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        auto bit = [](int sig) { return 1ull << (sig - 1); };
        return (mask & bit(SIGSEGV)) && (mask & bit(SIGABRT));
    }
    return false;
}

// A handler on the sender thread could not send (sending allocates and locks), so that
// thread never takes the signals; one sent to the process goes to another thread and is
// reported from there.
TEST(CrashReportSignal, SenderThreadNeverTakesTheSignalAndTheProcessSignalIsReported) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        pid_t sender = thread_named("QVNNCrashReport");
        if (sender == 0) _exit(98);
        if (!blocks_fatal_signals(sender)) _exit(97);
        kill(getpid(), SIGSEGV);
        for (;;) pause();
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
    EXPECT_EQ(0u, msg.text().find("Segmentation Fault\n"));
    EXPECT_NE(std::string::npos, read_all(child.err).find("Segmentation Fault\n"));
}

// A reply of the main thread to client 0, with recognisable payload bytes.
MsgItem make_reply() {
    auto buf = QV::TransferBuffer::create(255, 300);
    std::memset(buf->data(), 0x5A, buf->size());
    return MsgItem(0, buf);
}

// Sends the main thread's reply with its write stopped as `stop` says.
void send_stopped(int fd, StopInWrite stop) {
    ReportedService* service = serve(fd);
    MsgItem reply = make_reply();
    g_stop_in_write = stop;
    service->link()->send(&reply);
}

// Starts a child whose main thread stops inside its send as `stop` says and, once it is
// there, sends it SIGSEGV from this process, as a debugger or a loaded machine does.
void start_stopped_and_signal(Child* child, StopInWrite stop) {
    int stopped[2];
    ASSERT_EQ(0, pipe2(stopped, O_CLOEXEC));
    g_stopped_fd = stopped[1];
    start_child(child, [stop](int fd) { send_stopped(fd, stop); });
    close(stopped[1]);
    char byte = 0;
    const bool there = read_exactly(stopped[0], &byte, 1, 20000);
    close(stopped[0]);
    ASSERT_TRUE(there);
    ASSERT_EQ(0, syscall(SYS_tgkill, child->pid, child->pid, SIGSEGV));
}

// A signal sent while the main thread is stopped inside its own send, holding the send
// lock, in the middle of its frame or right after the frame went out: the frame is
// finished and the report follows it.
TEST(CrashReportSignal, SignalSentInsideTheMainThreadsSendIsReportedBehindItsFrame) {
    for (auto where : {StopInWrite::kAfterTheHeader, StopInWrite::kAfterTheFrame}) {
        SCOPED_TRACE(where == StopInWrite::kAfterTheHeader ? "after the header"
                                                           : "after the frame");
        Child child;
        start_stopped_and_signal(&child, {where, StopInWrite::kWait});

        Received frame;
        ASSERT_TRUE(receive(child.link, &frame));
        EXPECT_EQ(std::vector<uint8_t>(300, 0x5A), frame.payload);
        Received msg;
        ASSERT_TRUE(receive(child.link, &msg));
        EXPECT_EQ(1, child.wait());
        EXPECT_EQ(0, msg.transfer.handle_id);
        EXPECT_EQ(frame.transfer.seqnum + 1, msg.transfer.seqnum);
        ASSERT_EQ(MSG_FAIL_ACK_SIZE, msg.payload.size());
        EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
        EXPECT_EQ(0u, msg.text().find("Segmentation Fault\n"));
        const std::string err = read_all(child.err);
        EXPECT_EQ(err.find("Segmentation Fault\n"), err.rfind("Segmentation Fault\n")) << err;
    }
}

// A frame that never ends does not keep the process up: the held-back signal ends it
// within the report's bound.
TEST(CrashReportSignal, SignalHeldBackForAFrameThatNeverEndsStillEndsTheProcess) {
    Child child;
    start_stopped_and_signal(&child, {StopInWrite::kAfterTheHeader, StopInWrite::kWaitForever});
    EXPECT_EQ(1, child.wait());
    EXPECT_NE(std::string::npos, read_all(child.err).find("Segmentation Fault\n"));
}

// A fault or an abort of the thread itself cannot wait for its frame: the stream stays in
// the middle of a message, a report behind it would be read as the rest of that message,
// so none is sent; the process still ends with status 1.
TEST(CrashReportSignal, FaultInsideAFrameCostsOnlyTheReport) {
    struct Case {
        StopInWrite::How how;
        const char* name;
    } cases[] = {{StopInWrite::kAbort, "Abort\n"}, {StopInWrite::kFault, "Segmentation Fault\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        start_child(&child, [&c](int fd) {
            send_stopped(fd, {StopInWrite::kAfterTheHeader, c.how});
        });
        std::vector<uint8_t> block(kBlock);
        ASSERT_TRUE(read_exactly(child.link, block.data(), kBlock, 20000));
        EXPECT_EQ(1, child.wait());
        EXPECT_NE(std::string::npos, read_all(child.err).find(c.name));
        // Nothing follows the header block: the child is gone and its end closed.
        uint8_t byte = 0;
        EXPECT_FALSE(read_exactly(child.link, &byte, 1, 20000));
    }
}

TEST(CrashReportSignal, StuckSendStillEndsTheProcess) {
    Child child;
    start_child(&child, [](int fd) {
        g_link_stuck = true;
        serve(fd);
        raise(SIGSEGV);
    });
    EXPECT_EQ(1, child.wait());
    EXPECT_NE(std::string::npos, read_all(child.err).find("Segmentation Fault\n"));
}

TEST(CrashReportSignal, NoLinkYetSendsNothingAndExitsOne) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd, /*with_link=*/false);
        raise(SIGABRT);
    });
    expect_ended_unreported(child, "Abort\n");
}

TEST(CrashReportSignal, OtherSignalsAreIgnored) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        on_fatal_signal(SIGUSR1, nullptr, nullptr);
        on_fatal_signal(SIGBUS, nullptr, nullptr);
        _exit(7);
    });
    EXPECT_EQ(7, child.wait());
    std::string err = read_all(child.err);
    for (const char* name : {"Abort", "Segmentation Fault", "Unknown error"}) {
        EXPECT_EQ(std::string::npos, err.find(name)) << err;
    }
    Received msg;
    EXPECT_FALSE(receive(child.link, &msg, 100));
}

// Returning from the handler would run a faulting instruction again, for ever: without a
// service (main lets go of it when it tears the server down) the process still ends.
TEST(CrashReportSignal, FaultWithoutAServiceEndsTheProcess) {
    Child child;
    start_child(&child, [](int fd) {
        serve(fd);
        service_instance.store(nullptr);
        fault_here();
    });
    expect_ended_unreported(child, "Segmentation Fault\n");
}

// Deleting the service: while it still holds its link a fault is reported (here one in a
// finish task that the pool's shutdown waits for); once it lets go, the process ends all
// the same (here the link's own close faults).
TEST(CrashReportSignal, FaultDuringTeardownIsReportedWhileTheLinkLasts) {
    Child child;
    start_child(&child, [](int fd) {
        ReportedService* service = serve(fd);
        std::atomic<bool> tearing_down{false};
        service->startPool([&tearing_down] {
            while (!tearing_down.load()) std::this_thread::yield();
            raise(SIGSEGV);
        });
        tearing_down.store(true);
        delete service;
    });
    Received msg;
    ASSERT_TRUE(receive(child.link, &msg));
    EXPECT_EQ(1, child.wait());
    EXPECT_EQ(uint32_t{MSG_FAIL_ACK}, msg.header()->cmd);
    EXPECT_EQ(0u, msg.text().find("Segmentation Fault\n"));
}

TEST(CrashReportSignal, FaultOnceTheLinkIsBeingReleasedEndsTheProcess) {
    Child child;
    start_child(&child, [](int fd) {
        g_link_close_faults = true;
        delete serve(fd);
    });
    expect_ended_unreported(child, "Segmentation Fault\n");
}

}  // namespace
