// A cascade whose reconnect threads cannot be created fails its open and stays closed;
// the process goes on. A child process drops to an unused uid and caps its own thread
// count (RLIMIT_NPROC), so that thread creation fails for real.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cascade/cascade.h"
#include "test_transport.h"

namespace qvtest {
namespace {

constexpr uid_t kUnusedId = 61236;

// Runs in the child; the exit status says what went wrong (0: nothing).
int open_with_threads_allowed(rlim_t threads) {
    if (setgid(kUnusedId) != 0 || setuid(kUnusedId) != 0) return 10;
    TestTransport host(USB_HOST);
    TestTransport gadget(USB_DEVICE);
    CascadeDevice cascade;
    cascade.setTiming(CascadeTiming{3600 * 1000, 0});

    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    rlimit capped = limit;
    capped.rlim_cur = threads;  // this process counts as one
    if (setrlimit(RLIMIT_NPROC, &capped) != 0) return 11;
    if (cascade.open(nullptr) != -1) return 12;
    if (cascade.isOpened()) return 13;
    auto buffer = QV::TransferBuffer::create(255, 1);
    if (cascade.write(&buffer) != -1) return 14;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 15;

    // Nothing was left behind that would keep the next open from working.
    if (cascade.open(nullptr) != 0) return 16;
    if (cascade.close() != 0) return 17;
    return 0;
}

class CascadeThreadLimit : public ::testing::TestWithParam<rlim_t> {};

// 1: not even the host side's thread; 2: the host side's thread, not the device side's.
TEST_P(CascadeThreadLimit, OpenFailsAndTheProcessGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change uid";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit: no exit-time work that would itself need a thread.
    if (pid == 0) _exit(open_with_threads_allowed(GetParam()));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(Threads, CascadeThreadLimit, ::testing::Values(1, 2));

}  // namespace
}  // namespace qvtest
