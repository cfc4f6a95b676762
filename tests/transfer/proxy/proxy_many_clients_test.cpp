// Many local clients at once through the socket server and its proxy, with a
// QV::TransferServer echoing every message: each message must come back once, intact and
// in order per client, while the clients write and read at the same time.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "qvclient.h"
#include "transfer_server.h"

namespace qvtest {
namespace {

constexpr int kClients = 64;
const std::vector<uint8_t> kStop = {'s', 't', 'o', 'p'};

// Message sizes of client `c`: 1 byte up to 16 MiB, the largest only for a few clients
// so that the run stays within memory under the sanitizers.
std::vector<size_t> sizes_for(int c) {
    std::vector<size_t> sizes = {1, 2, 1023, 1024, 1025, size_t(65536 + c), (size_t(1) << 20) + 1,
                                 7};
    if (c % 16 == 0) sizes.push_back(size_t(16) << 20);
    if (c % 8 == 1) sizes.push_back(size_t(4) << 20);
    return sizes;
}

uint32_t seed_of(int client, size_t index) {
    return static_cast<uint32_t>(client * 1000 + index);
}

struct EchoServer {
    explicit EchoServer(const std::string& spec) : server(QV::TransferServer::create()) {
        opened = server->open(SOCKET_SERVER, spec.c_str());
        if (opened == 0) thread = std::thread([this] { run(); });
    }
    ~EchoServer() {
        if (thread.joinable()) thread.join();
    }
    void run() {
        for (;;) {
            QV::TransferMessage m;
            int r = server->recv(&m);
            if (r < 0) return;
            std::lock_guard<std::mutex> lock(mutex);
            if (r == 0) {
                ++closed[m.first];
                continue;
            }
            ++messages[m.first];
            const auto* p = static_cast<const uint8_t*>(m.second->data());
            if (std::vector<uint8_t>(p, p + m.second->size()) == kStop) return;
            if (server->send(&m) != r) ++failed_sends;
        }
    }
    std::shared_ptr<QV::TransferServer> server;
    int opened = -1;
    std::thread thread;
    std::mutex mutex;
    std::map<int, int> messages;
    std::map<int, int> closed;
    int failed_sends = 0;
};

TEST(ProxyManyClients, EveryMessageComesBackOnceIntactAndInOrder) {
    signal(SIGPIPE, SIG_IGN);
    std::string spec = unique_abstract_spec("many");
    EchoServer echo(spec);
    ASSERT_EQ(0, echo.opened);

    std::vector<qvclient::ProxyConnection> clients(kClients);
    for (auto& client : clients) {
        std::string error;
        ASSERT_TRUE(wait_until([&] { return client.connect(spec, &error) == 0; })) << error;
        ASSERT_EQ(0, client.setReceiveTimeout(60000));
    }

    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        // A writer and a reader per client, so messages overlap in both directions.
        threads.emplace_back([&, c] {
            std::vector<size_t> sizes = sizes_for(c);
            for (size_t i = 0; i < sizes.size(); ++i) {
                std::vector<uint8_t> m = pattern(sizes[i], seed_of(c, i));
                if (clients[c].sendMessage(m.data(), m.size()) != 0) ++bad;
            }
        });
        threads.emplace_back([&, c] {
            std::vector<size_t> sizes = sizes_for(c);
            for (size_t i = 0; i < sizes.size(); ++i) {
                std::vector<uint8_t> got;
                int n = clients[c].recvMessage(&got);
                if (n != static_cast<int>(sizes[i]) || got != pattern(sizes[i], seed_of(c, i))) {
                    ++bad;
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());

    // Every client leaves; the server sees each id closed once.
    for (auto& client : clients) client.close();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(echo.mutex);
        return echo.closed.size() == static_cast<size_t>(kClients);
    }));

    qvclient::ProxyConnection stopper;
    std::string error;
    ASSERT_EQ(0, stopper.connect(spec, &error)) << error;
    ASSERT_EQ(0, stopper.sendMessage(kStop.data(), kStop.size()));
    echo.thread.join();

    std::lock_guard<std::mutex> lock(echo.mutex);
    EXPECT_EQ(0, echo.failed_sends);
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(static_cast<int>(sizes_for(c).size()), echo.messages[c]) << c;
        EXPECT_EQ(1, echo.closed[c]) << c;
    }
}

}  // namespace
}  // namespace qvtest
