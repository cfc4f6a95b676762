// Many local clients at once through the socket server and its proxy, with a
// QV::TransferServer echoing every message: each message must come back once, intact and
// in order per client, while the clients write and read at the same time.
//
// The machine may be loaded (sanitizers, other builds): nothing here waits for a fixed
// total time. Each wait lasts as long as the run as a whole makes progress and fails only
// after a generous while in which no byte moved anywhere; readers check what they read as
// it comes, so a slow machine never makes a reader stop reading.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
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
// How long the whole run may make no progress at all before a wait gives up.
constexpr int kNoProgressMs = 120000;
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

// The bytes of pattern(size, seed), one after the other, without holding them all.
class PatternStream {
  public:
    explicit PatternStream(uint32_t seed) : x_(seed * 2654435761u + 1) {}
    uint8_t next() {
        x_ = x_ * 1103515245u + 12345u;
        return static_cast<uint8_t>(x_ >> 16);
    }

  private:
    uint32_t x_;
};

// When any byte last moved, for every wait of the run.
class Progress {
  public:
    void note() { last_ms_.store(nowMs()); }
    bool stuck() const { return nowMs() - last_ms_.load() > kNoProgressMs; }
    // Polls `done` until it holds; false once nothing moved for kNoProgressMs.
    template <class Pred>
    bool waitFor(Pred done) const {
        while (!done()) {
            if (stuck()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

  private:
    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<int64_t> last_ms_{nowMs()};
};

// Reads exactly `n` bytes, waiting in slices for as long as the run makes progress.
bool read_exactly(int fd, void* data, size_t n, Progress& progress) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) == 0) {
            if (progress.stuck()) return false;
            continue;
        }
        const ssize_t got = recv(fd, p, std::min<size_t>(n, 1 << 16), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        progress.note();
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Reads one message and checks it against pattern(size, seed) piece by piece.
bool read_and_check(int fd, size_t size, uint32_t seed, Progress& progress) {
    int32_t length = -1;
    if (!read_exactly(fd, &length, sizeof(length), progress)) return false;
    if (length != static_cast<int32_t>(size)) return false;
    PatternStream want(seed);
    std::vector<uint8_t> piece(1 << 16);
    for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, piece.size());
        if (!read_exactly(fd, piece.data(), n, progress)) return false;
        for (size_t i = 0; i < n; ++i) {
            if (piece[i] != want.next()) return false;
        }
        left -= n;
    }
    return true;
}

struct EchoServer {
    explicit EchoServer(const std::string& spec, Progress& progress)
        : server(QV::TransferServer::create()), progress(progress) {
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
            progress.note();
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
    size_t closedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed.size();
    }
    std::shared_ptr<QV::TransferServer> server;
    Progress& progress;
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
    Progress progress;
    EchoServer echo(spec, progress);
    ASSERT_EQ(0, echo.opened);

    std::vector<qvclient::ProxyConnection> clients(kClients);
    for (auto& client : clients) {
        std::string error;
        ASSERT_TRUE(wait_until([&] { return client.connect(spec, &error) == 0; })) << error;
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
                progress.note();
            }
        });
        threads.emplace_back([&, c] {
            std::vector<size_t> sizes = sizes_for(c);
            for (size_t i = 0; i < sizes.size(); ++i) {
                if (!read_and_check(clients[c].fd(), sizes[i], seed_of(c, i), progress)) {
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
    ASSERT_TRUE(progress.waitFor([&] { return echo.closedCount() == size_t(kClients); }));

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
