/*
 * Runs a real server process for a test and talks to it as a client, with the file system around
 * it prepared first. The sandbox is entered once for the binary, and its result is kept in a
 * shared string that each SetUp reads to decide whether to skip. After SetUp a test calls
 * startServer, then connect, then load, since each needs the one before. BlockedMainThread is used
 * in the order construct, block, release.
 */
#include "e2e_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "qv_test_model.h"

namespace e2e {

std::string serverPath() {
    return QV_SERVER_PATH;
}
std::string runtimeDir() {
    return qv_test::npuRuntimeDir();
}
std::string runtimeLibrary() {
    return qv_test::vazorerodPath();
}
std::string lsanSuppressions() {
    return QV_E2E_LSAN_SUPP;
}

namespace {

// Empty means the sandbox was entered. The initial text makes tests skip if the environment's
// SetUp never ran.
std::string& sandboxError() {
    static std::string error = "not entered";
    return error;
}

// Moves the whole test binary into its sandbox before the first test.
class SandboxEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string error;
        sandboxError() = enterSandbox(&error) ? "" : error;
    }
};

// Registered during static initialization, so it is in place before the tests run; googletest owns
// and deletes the object.
const auto* const sandbox_environment = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

}  // namespace

namespace {
constexpr const char* kFifoLibrary = "/vendor/lib64/vazorerod.so";
}  // namespace

BlockedMainThread::BlockedMainThread() {
    // The order matters: the FIFO needs its directory, and mkdir fails if one is left over. A
    // failed step leaves ok_ false, and block() then refuses to send.
    ok_ = resetVendor("") && mkdir("/vendor/lib64", 0755) == 0 && mkfifo(kFifoLibrary, 0600) == 0;
}

bool BlockedMainThread::block(NNClient& client, ServerProcess& server) {
    if (!ok_) return false;
    std::vector<uint8_t> r = qvnn_client::makeRequest(MSG_VER, 0, 0, client.nextMsgId());
    ver_msg_id_ = qvnn_client::header(r)->msg_id;
    return client.send(r) == 0 &&
           server.waitLog('D', std::string("vazorerod path = ") + kFifoLibrary);
}

// The probe starts after the log line, so its open of the FIFO may still be on the way: a
// writer's open without O_NONBLOCK would wait for ever if it never came, with it ENXIO says
// to retry.
bool BlockedMainThread::release() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const int fd = open(kFifoLibrary, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const char line[] = "vazorerod version: 9.9\n";
            // sizeof counts the terminating NUL, so 24 - 1 = 23 bytes are sent. Closing then gives
            // the reader its end of file.
            const bool written = write(fd, line, sizeof(line) - 1) == sizeof(line) - 1;
            close(fd);
            unlink(kFifoLibrary);
            return written;
        }
        // Only ENXIO is retried; another error, such as a FIFO that was never created, fails at
        // once.
        if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ServerTest::SetUp() {
    // Skipping or a failed ASSERT leaves only this function, so a derived SetUp must check for
    // both before it goes on.
    if (!sandboxError().empty()) GTEST_SKIP() << "no private mount namespace: " << sandboxError();
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_TRUE(freshSocketDir());
    ASSERT_TRUE(resetVendor(""));
    ASSERT_TRUE(setPcieDevice(false));
    ASSERT_EQ(mkdir((scratch.path() + "/props").c_str(), 0755), 0);
}

void ServerTest::TearDown() {
    if (!HasFailure()) return;
    server.kill();
    const auto lines = server.lines();
    // Avoids unsigned wraparound on short logs: 250 lines start at 50, 120 lines at 0.
    const size_t first = lines.size() > 200 ? lines.size() - 200 : 0;
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        if (!lines[i].empty()) out += "  | " + lines[i] + "\n";
    }
    std::cerr << "server output (last lines):\n" << out;
}

ServerEnv ServerTest::defaultEnv() const {
    ServerEnv env;
    env.set("QVNPU_RT_DIR", runtimeDir())
        .set("QV_PROPERTY_DIR", scratch.path() + "/props")
        .set("QVNN_SERVER_LOGLEVEL", "6");
    // The server leaves its registries' contents to the end of the process by design:
    // the leak checker is told about those two allocations only.
    std::string lsan = "suppressions=" + lsanSuppressions() + ":print_suppressions=0";
    // Options already in the environment are kept in front; for a repeated option the later one,
    // set here, wins.
    if (const char* v = getenv("LSAN_OPTIONS")) lsan = std::string(v) + ":" + lsan;
    env.set("LSAN_OPTIONS", lsan);
    return env;
}

void ServerTest::startServer(const ServerEnv& env) {
    ASSERT_TRUE(server.start(serverPath(), env));
    ASSERT_TRUE(
        server.waitLine("start qvnn server, version:1.5.0 (17e11b1 build: 2023-05-18 21:43:32)"));
}

std::unique_ptr<NNClient> ServerTest::connect() {
    auto client = std::make_unique<NNClient>();
    std::string error;
    // The listener comes up on its own thread shortly after the start line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (client->connect(qvclient::kDefaultSpec, &error) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // ADD_FAILURE because ASSERT cannot return a value; callers must check for nullptr.
            ADD_FAILURE() << "cannot connect: " << error;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client;
}

void ServerTest::expectNoReply(NNClient& client, const std::vector<uint8_t>& request) {
    ASSERT_EQ(client.send(request), 0);
    Message probe;
    ASSERT_EQ(client.call(qvnn_client::makeRequest(MSG_VER, 0, 0, client.nextMsgId()), MSG_VER_ACK,
                          &probe),
              0)
        << "the server stopped answering";
    Message extra;
    // Zero timeout: the MSG_VER answer is already in, so an earlier request's reply would have had
    // its turn.
    const int got = client.receive(&extra, 0);
    EXPECT_EQ(got, 0) << "unexpected reply, cmd " << extra.cmd() << ", msg_id " << extra.msgId();
}

int64_t ServerTest::load(NNClient& client, const std::vector<uint8_t>& model, uint32_t flags) {
    // Starting values that make an init which filled in nothing fail the status check.
    int64_t ctx = -1;
    uint32_t status = 0xFFFF;
    EXPECT_EQ(client.init(model, flags, &ctx, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
    return ctx;
}

void ServerTest::setProperty(const std::string& name, const std::string& value) {
    const std::string cmd = std::string(QV_SETPROP_PATH) + " '" + name + "' '" + value + "'";
    // The assignment prefix sets the variable for this one command, pointing it at the store that
    // defaultEnv() gives the server.
    const std::string full = "QV_PROPERTY_DIR='" + scratch.path() + "/props' " + cmd;
    ASSERT_EQ(system(full.c_str()), 0) << full;
}

}  // namespace e2e
