// Local apps that load the server as a greedy app would, against the real qvnn_server: a
// flood of requests, clients that leave their contexts behind, a message the server cannot
// allocate, a client that asks for more memory than it may hold, and 200 ordinary clients
// at once. A second, well-behaved client keeps asking meanwhile, and each of its replies
// must come within a generous bound; nothing is dropped without a word.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "attack_support.h"
#include "inference_calls.h"
#include "model_builder.h"

namespace e2e {
namespace {

constexpr uint64_t kClientBytes = 64 << 20;

class LoadAttackTest : public ServerTest {
  protected:
    ServerEnv attackEnv() const {
        ServerEnv env = defaultEnv();
        env.set("TRANSFER_CLIENT_STALL_MS", "2000")
            .set("TRANSFER_CLIENT_MAX_BYTES", std::to_string(kClientBytes));
        return env;
    }

    void startWithVictim(const ServerEnv& env) {
        startServer(env);
        victim = std::make_unique<Victim>(connect());
        victim->start();
        ASSERT_TRUE(victim->waitMoreAnswers(1));
    }

    std::unique_ptr<Victim> victim;
};

// y = fc(x), FP32 [1, 1024] -> [1, 1024]: a context that holds 4 MiB of weights.
std::vector<uint8_t> heavyModel() {
    qvnn::ModelBuilder b;
    const uint32_t x = b.input("x", {1, 1024});
    b.output("y", b.fullyConnected(x, 1024, std::vector<float>(1024 * 1024, 0.001f),
                                   std::vector<float>(1024, 0.0f)));
    return b.build();
}

// Sends a message of `size` zero bytes after its length, 1 MiB at a time.
bool sendZeros(int fd, uint32_t size, uint32_t stop_after = UINT32_MAX) {
    const int32_t length = static_cast<int32_t>(size);
    if (!qvclient::write_exact(fd, &length, sizeof(length))) return false;
    std::vector<uint8_t> chunk(1 << 20, 0);
    for (uint32_t sent = 0; sent < size && sent < stop_after;) {
        const uint32_t n = std::min<uint32_t>(chunk.size(), size - sent);
        if (!qvclient::write_exact(fd, chunk.data(), n)) return false;
        sent += n;
    }
    return true;
}

TEST_F(LoadAttackTest, AFloodIsAnsweredInFullAndNoClosingNoticeIsLost) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim(attackEnv()));
    victim->stop();
    NNClient& v = victim->client();

    // Ten clients with a context each, which will leave while the queue is full.
    std::vector<std::unique_ptr<NNClient>> leaving;
    for (int i = 0; i < 10; ++i) {
        leaving.push_back(connect());
        ASSERT_TRUE(leaving.back());
        load(*leaving.back(), addModel());
    }
    auto flooder = connect();
    ASSERT_TRUE(flooder);

    // The main thread is held; the flood is more than the queue holds.
    BlockedMainThread busy;
    ASSERT_TRUE(busy.block(v, server));
    // Its own thread: once the server's queue and the link behind it are full, the
    // flooder's writes wait, as they should.
    constexpr int kFlood = 600;
    std::atomic<int> sent{0};
    std::thread flood([&] {
        for (int i = 0; i < kFlood; ++i) {
            if (flooder->send(qvnn_client::makeRequest(MSG_DEINIT, 9999, 0, 1 + i)) != 0) return;
            ++sent;
        }
    });
    const bool full = server.waitLog('I', "Recv a msg, client id=11, type=0, cmd=2", 255);
    for (auto& c : leaving) c->close();
    ASSERT_TRUE(busy.release());
    flood.join();
    ASSERT_TRUE(full);
    ASSERT_EQ(sent.load(), kFlood);
    Victim other(connect());
    other.start();

    // Every request of the flood is answered, in order.
    for (int i = 0; i < kFlood; ++i) {
        Message m;
        ASSERT_EQ(flooder->receive(&m, kReplyBoundMs), 1) << "reply " << i << " never came";
        ASSERT_EQ(m.cmd(), MSG_DEINIT_ACK);
        ASSERT_EQ(m.msgId(), 1 + i);
    }
    Message ver;
    ASSERT_EQ(v.receive(&ver, kReplyBoundMs), 1);
    EXPECT_EQ(ver.cmd(), MSG_VER_ACK);
    // Every leaving client's notice arrived: no context is left, so an exclusive init goes.
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(server.waitLog('I', "Close client " + std::to_string(i) + "!"));
    }
    int64_t ctx = 0;
    uint32_t status = 0xFFFF;
    ASSERT_EQ(v.init(addModel(), qvnn_client::kInitPerfDetail, &ctx, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
    other.expectAllAnswered("a flood of requests");
}

TEST_F(LoadAttackTest, ClosingClientsTakeAllTheirContextsWithThem) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim(attackEnv()));
    const long before = procStatus(server.pid(), "VmRSS");

    const std::vector<uint8_t> model = heavyModel();
    constexpr int kClients = 10;
    long loaded = 0;
    {
        std::vector<std::unique_ptr<NNClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(connect());
            ASSERT_TRUE(clients.back());
            for (int k = 0; k < 3; ++k) load(*clients.back(), model);
        }
        loaded = procStatus(server.pid(), "VmRSS");
    }
    for (int i = 1; i <= kClients; ++i) {
        ASSERT_TRUE(server.waitLog('I', "Close client " + std::to_string(i) + "!"));
    }
    const long after = procStatus(server.pid(), "VmRSS");
    victim->expectAllAnswered("clients leaving three 4 MiB contexts each");
    printFigure("clients leaving three 4 MiB contexts each: server memory",
                std::to_string(before / 1024) + " MiB before, " + std::to_string(loaded / 1024) +
                    " MiB loaded, " + std::to_string(after / 1024) + " MiB after they left");

    // No context is left: an exclusive init is accepted.
    int64_t ctx = 0;
    uint32_t status = 0xFFFF;
    ASSERT_EQ(victim->client().init(addModel(), qvnn_client::kInitPerfDetail, &ctx, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
}

TEST_F(LoadAttackTest, AMessageThatCannotBeAllocatedIsDrainedAndDroppedAlone) {
    ServerEnv env = defaultEnv();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator cannot live under an address-space limit; it refuses the
    // large allocation itself instead.
    const char* asan = getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                ":allocator_may_return_null=1:max_allocation_size_mb=512");
#endif
    ASSERT_NO_FATAL_FAILURE(startWithVictim(env));
    auto attacker = connect();
    ASSERT_TRUE(attacker);
#if !defined(__SANITIZE_ADDRESS__)
    // Room for one copy of the message, not for two: the proxy takes it in, the server's
    // side cannot.
    const rlim_t vm = static_cast<rlim_t>(procStatus(server.pid(), "VmSize")) * 1024;
    const rlimit limit{vm + (900u << 20), vm + (900u << 20)};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
#endif
    // A raw connection of the attacker's own carries the 600 MiB message.
    qvclient::ProxyConnection raw;
    std::string error;
    ASSERT_EQ(raw.connect(qvclient::kDefaultSpec, &error), 0) << error;
    ASSERT_TRUE(sendZeros(raw.fd(), 600u << 20));
    EXPECT_TRUE(server.waitTransferLog('E', "Alloc buffer failed!, size = 629145600"));
    // The stream goes on: the same connection's next request is answered.
    std::vector<uint8_t> ver = qvnn_client::makeRequest(MSG_VER, 0, 0, 77);
    ASSERT_EQ(raw.sendMessage(ver.data(), ver.size()), 0);
    std::vector<uint8_t> reply;
    raw.setReceiveTimeout(kReplyBoundMs);
    ASSERT_GT(raw.recvMessage(&reply), 0);
    std::string text;
    EXPECT_EQ(attacker->version(&text), 0);
    victim->expectAllAnswered("a message that cannot be allocated");
}

TEST_F(LoadAttackTest, AGreedyClientLosesItsConnectionAtItsBound) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim(attackEnv()));
    const long before = procStatus(server.pid(), "VmHWM");

    // Client 1 asks for a reply far above what a client may hold.
    auto huge_reply = connect();
    ASSERT_TRUE(huge_reply);
    const int64_t ctx = load(*huge_reply, addModel());
    ASSERT_EQ(huge_reply->send(qvnn_client::makeRun(ctx, {3u << 29}, huge_reply->nextMsgId())), 0);
    EXPECT_TRUE(server.waitLog('I', "Close client 1!"));

    // Client 2 announces a message above the bound and sends a little of it.
    qvclient::ProxyConnection huge_message;
    std::string error;
    ASSERT_EQ(huge_message.connect(qvclient::kDefaultSpec, &error), 0) << error;
    // The proxy may end it as soon as the length is in, so the writes may fail.
    sendZeros(huge_message.fd(), 1u << 30, 1u << 20);
    EXPECT_TRUE(waitClosedByPeer(huge_message.fd()));
    EXPECT_TRUE(server.waitLog('I', "Close client 2!"));

    // Client 3 asks for 8 MiB replies without reading them.
    auto hoarder = connect();
    ASSERT_TRUE(hoarder);
    const int64_t ctx3 = load(*hoarder, addModel());
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(hoarder->send(qvnn_client::makeRun(ctx3, {8u << 20}, hoarder->nextMsgId())), 0);
    }
    EXPECT_TRUE(server.waitLog('I', "Close client 3!"));

    const long after = procStatus(server.pid(), "VmHWM");
    victim->expectAllAnswered("a greedy client");
    printFigure("a greedy client: server peak memory",
                std::to_string(before / 1024) + " MiB before, " + std::to_string(after / 1024) +
                    " MiB after");
    EXPECT_LT(after - before, 1L << 20) << "kB";
}

TEST_F(LoadAttackTest, TwoHundredClientsLoadRunAndUnloadWithEveryRequestAnswered) {
    ASSERT_NO_FATAL_FAILURE(startWithVictim(defaultEnv()));
    constexpr int kClients = 200;
    std::vector<std::unique_ptr<NNClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back());
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            NNClient& c = *clients[i];
            int64_t ctx = 0;
            uint32_t status = 0xFFFF;
            if (c.init(qv_test::fcModel(), 0, &ctx, &status) != 0 || status != ACK_SUCCESS) return;
            for (int k = 0; k < 2; ++k) {
                qvnn_client::TensorInput in;
                const std::vector<float> x = {float(i), float(k), 1.0f, -1.0f};
                in.data.resize(16);
                std::memcpy(in.data.data(), x.data(), 16);
                in.type = qvnn::code::kFloat32;
                in.fmt = qvnn::code::kUndefinedLayout;
                qvnn_client::RunResult r;
                if (qvnn_client::sendInputs(c, ctx, {in}) != 0 ||
                    qvnn_client::runModel(c, ctx, {}, &r) != 0 || r.status != ACK_SUCCESS) {
                    return;
                }
            }
            if (c.deinit(ctx, &status) != 0 || status != ACK_SUCCESS) return;
            ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kClients);
    victim->expectAllAnswered("200 clients loading, running and unloading");
}

}  // namespace
}  // namespace e2e
