// Local apps that attack the server's link as a hostile app would, against the real
// qvnn_server: clients whose sockets are not ready, a client that stops reading, a client
// that uses up the server's descriptors, connection churn. In every case a second,
// well-behaved client keeps asking, and each of its replies must come within a generous
// bound; the attacker costs only itself.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "attack_support.h"
#include "inference_calls.h"

namespace e2e {
namespace {

constexpr int kStallMs = 2000;

class LinkAttackTest : public ServerTest {
  protected:
    // Short bounds for a client that makes no progress, so that each attack proves its
    // point within seconds.
    ServerEnv attackEnv() const {
        ServerEnv env = defaultEnv();
        env.set("TRANSFER_CLIENT_STALL_MS", std::to_string(kStallMs))
            .set("TRANSFER_CLIENT_MAX_BYTES", std::to_string(64 << 20));
        return env;
    }

    // The server with the victim (client 0) already asking.
    void startWithVictim() {
        startServer(attackEnv());
        victim = std::make_unique<Victim>(connect());
        victim->start();
        ASSERT_TRUE(victim->waitMoreAnswers(1));
    }

    std::unique_ptr<Victim> victim;
};

TEST_F(LinkAttackTest, SilentDrippingAndHalfSentClientsDelayNoOne) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim());

    // One connects and says nothing, one drips its request a byte at a time, one stops in
    // the middle of a message.
    const int silent = rawConnect();
    const int drip = rawConnect();
    ASSERT_GE(silent, 0);
    ASSERT_GE(drip, 0);
    std::thread dripper([drip] {
        ClientRequest request{};
        const auto* p = reinterpret_cast<const char*>(&request);
        for (size_t i = 0; i < sizeof(request); ++i) {
            if (send(drip, p + i, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    qvclient::ProxyConnection stalled;
    std::string error;
    ASSERT_EQ(stalled.connect(qvclient::kDefaultSpec, &error), 0) << error;  // client 1
    const int32_t length = 1000;
    ASSERT_TRUE(qvclient::write_exact(stalled.fd(), &length, sizeof(length)));
    ASSERT_TRUE(qvclient::write_exact(stalled.fd(), "0123456789", 10));

    EXPECT_TRUE(victim->waitMoreAnswers(20));
    // Each of them loses its own connection once it has made no progress for the bound.
    EXPECT_TRUE(waitClosedByPeer(silent));
    EXPECT_TRUE(waitClosedByPeer(drip));
    EXPECT_TRUE(waitClosedByPeer(stalled.fd()));
    EXPECT_TRUE(server.waitLog('I', "Close client 1!"));
    dripper.join();
    victim->expectAllAnswered("silent, dripping and half-sent clients");
    close(silent);
    close(drip);
}

TEST_F(LinkAttackTest, AClientThatStopsReadingCostsOnlyItself) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim());

    // Client 1 asks for forty 4 MiB replies and reads none of them.
    auto greedy = connect();
    ASSERT_TRUE(greedy);
    const int64_t ctx = load(*greedy, addModel());
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(greedy->send(qvnn_client::makeRun(ctx, {4u << 20}, greedy->nextMsgId())), 0);
    }
    EXPECT_TRUE(victim->waitMoreAnswers(20));
    // The proxy ended it and told the server, which dropped its context.
    EXPECT_TRUE(server.waitLog('I', "Close client 1!"));
    victim->expectAllAnswered("a client that stops reading");
}

TEST_F(LinkAttackTest, RunningOutOfDescriptorsPausesOnlyTheAccepting) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim());

    // The server may open only a few more descriptors; the attacker wants many more.
    rlimit old{};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors(server.pid()) + 16);
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
    // Connections until the server can take no more; the listener's backlog is short, so
    // a connect that finds it full is tried again.
    std::vector<int> held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (server.countTransferLog('E', "Cannot accept client fd = -1") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        const int fd = rawConnect(/*nonblocking=*/true);
        if (fd >= 0 && sendRequest(fd)) {
            held.push_back(fd);
        } else {
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_GT(server.countTransferLog('E', "Cannot accept client fd = -1"), 0);
    EXPECT_TRUE(victim->waitMoreAnswers(20));

    // Once the attacker lets go, new clients come in again.
    for (int fd : held) close(fd);
    auto later = connect();
    ASSERT_TRUE(later);
    std::string text;
    EXPECT_EQ(later->version(&text), 0);
    victim->expectAllAnswered("descriptors used up");
    EXPECT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &old, nullptr), 0) << strerror(errno);
}

TEST_F(LinkAttackTest, ConnectionChurnLeavesNoThreadsBehind) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim());
    const long before = procStatus(server.pid(), "Threads");

    constexpr int kChurners = 16;
    constexpr int kConnections = 150;
    std::atomic<int> done{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < kChurners; ++t) {
        churners.emplace_back([&] {
            for (int i = 0; i < kConnections; ++i) {
                qvclient::ProxyConnection c;
                std::string error;
                c.connect(qvclient::kDefaultSpec, &error);
            }
            ++done;
        });
    }
    long most = before;
    while (done.load() < kChurners) {
        most = std::max(most, procStatus(server.pid(), "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : churners) t.join();
    EXPECT_TRUE(victim->waitMoreAnswers(5));
    victim->expectAllAnswered("connection churn");
    printFigure("connection churn: server threads",
                std::to_string(before) + " before, at most " + std::to_string(most));
    // Each connection holds a dispatcher only while it is open, one per churner, plus the
    // few still ending on a loaded machine; threads piling up per closed client would
    // count in the thousands.
    EXPECT_LE(most, before + 8 * kChurners);
}

}  // namespace
}  // namespace e2e
