// A client whose dispatcher thread cannot be created is refused, and the process goes on.
// A child process drops to an unused uid and caps its own thread count (RLIMIT_NPROC) at
// the threads it already has, so the next thread creation fails for real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "proxy_harness.h"
#include "qvclient.h"

namespace qvtest {
namespace {

constexpr uid_t kUnusedId = 61235;

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Runs in the child; the exit status tells the parent what went wrong (0: nothing).
int refuse_then_accept() {
    if (setgid(kUnusedId) != 0 || setuid(kUnusedId) != 0) return 10;
    ProxyHarness h;
    // The device list needs no thread: it shows that the listener is up.
    std::vector<DeviceRecord> devices;
    std::string error;
    if (!wait_until([&] { return qvclient::list_devices(h.spec, &devices, &error) == 0; })) {
        return 11;
    }

    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    rlimit capped = limit;
    capped.rlim_cur = static_cast<rlim_t>(thread_count());
    if (setrlimit(RLIMIT_NPROC, &capped) != 0) return 12;
    {
        qvclient::ProxyConnection refused;
        if (refused.connect(h.spec, &error) != -1) return 13;
        if (error != "the proxy refused the client") return 14;
    }
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 15;

    // The proxy still serves; the refused client used up id 0.
    qvclient::ProxyConnection client;
    if (h.connect(&client) != 0) return 16;
    uint8_t byte = 1;
    if (client.sendMessage(&byte, 1) != 0) return 17;
    PeerMessage m = h.readPeer();
    if (m.result != 1 || m.handle() != 1) return 18;
    return 0;
}

TEST(ProxyThreadLimit, AClientWithoutADispatcherIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change uid";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit: no leak check or other exit-time work that would itself need a thread.
        _exit(refuse_then_accept());
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace qvtest
