#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "proxy/client_request.h"
#include "qvclient.h"

namespace {

using qv_test::ProgramResult;
using qv_test::TempDir;

// Bound on any one run of the tool: far above every timeout a test asks for, far below
// the tool's default timeout of 30 s, which a --timeout that did not take would show.
constexpr int kRunLimitMs = 20000;

// A listening socket where a proxy would be. serveOne() takes one client as the proxy
// does (its 48-byte request, the reply 0) and then never says a word, reading what the
// client sends until it goes.
class SilentProxy {
  public:
    SilentProxy() : path_(dir_.path() + "/proxy") {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
    }
    ~SilentProxy() {
        shutdown(fd_, SHUT_RDWR);  // ends an accept that no client came to
        if (server_.joinable()) server_.join();
        close(fd_);
    }

    std::string spec() const { return "localfilesystem:" + path_; }

    void serveOne() {
        server_ = std::thread([this] {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ClientRequest request{};
            const int32_t accepted = 0;
            if (qvclient::read_exact(client, &request, sizeof(request)) &&
                qvclient::write_exact(client, &accepted, sizeof(accepted))) {
                char byte;
                while (read(client, &byte, 1) > 0) received_ = true;
            }
            close(client);
        });
    }
    // Once the client served has gone: true when its request message had reached it.
    bool received() {
        if (server_.joinable()) server_.join();
        return received_;
    }
    // True when a client connected and was not taken (a connection waits in the queue
    // even after its client ended).
    bool waitingClient() {
        const int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        fcntl(fd_, F_SETFL, flags);
        if (client < 0) return false;
        close(client);
        return true;
    }

  private:
    TempDir dir_{"qv-client-tool"};
    std::string path_;
    int fd_ = -1;
    std::thread server_;
    bool received_ = false;  // written by the server thread, read after it was joined
};

ProgramResult runTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QVNN_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return qv_test::run_program(argv, qv_test::sanitizer_env(), {}, kRunLimitMs);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --help, a call without steps and every usage error are answered from the command line
// alone: the tool never connects for them.
TEST(QvnnClientTool, HelpAndUsageErrorsAreAnsweredBeforeConnecting) {
    struct Case {
        std::vector<std::string> args;  // after --spec
        int status;
        const char* out;  // a text standard output holds, or ""
        const char* err;  // a text standard error holds, or ""
    };
    const Case cases[] = {
        {{"--help"}, 0, "  inputs V,V,../V,V,..", ""},
        {{"-h"}, 0, "  --timeout MS  how long each reply is waited for (default 30000)", ""},
        {{}, 2, "", "steps, run in order on one connection:"},
        {{"version", "bogus", "unload"}, 2, "", "qvnn_client: unknown step: bogus\n"},
        {{"version", "load"}, 2, "", "qvnn_client: load needs: MODEL\n"},
        {{"shape", "0"}, 2, "", "qvnn_client: shape needs: INDEX D0,D1,..\n"},
        {{"--timeout", "0", "version"}, 2, "", "qvnn_client: bad option: --timeout\n"},
        {{"--timeout", "soon", "version"}, 2, "", "qvnn_client: bad option: --timeout\n"},
        {{"--verbose", "version"}, 2, "", "qvnn_client: bad option: --verbose\n"},
    };
    SilentProxy proxy;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--spec", proxy.spec()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string call;
        for (const std::string& a : c.args) call += " " + a;
        SCOPED_TRACE("qvnn_client" + call);
        const ProgramResult r = runTool(args);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(proxy.waitingClient()) << "the tool connected";
    }
}

TEST(QvnnClientTool, ConnectErrorSaysOnceWhereItTried) {
    TempDir dir("qv-client-tool");
    const std::string spec = "localfilesystem:" + dir.path() + "/nobody";
    const ProgramResult r = runTool({"--spec", spec, "version"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "cannot connect to " + spec + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// A proxy that takes the client and never answers: the tool gives up after --timeout,
// says so, and fails; without the option it would wait its default 30 s.
TEST(QvnnClientTool, TimeoutEndsTheWaitForAReplyThatNeverComes) {
    SilentProxy proxy;
    proxy.serveOne();
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = runTool({"--spec", proxy.spec(), "--timeout", "300", "version"});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.killed) << "the tool was still waiting after " << kRunLimitMs << " ms";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "version: no reply from the server within 300 ms\n");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_TRUE(proxy.received());
}

}  // namespace
