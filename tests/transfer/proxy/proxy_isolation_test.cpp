// One local client that stops reading, reads slowly, sends slowly, stops half-way, or holds
// more than it may costs only itself: the other clients are served meanwhile, and only a
// client that makes no progress at all for the bound, or goes past its bytes, loses its
// connection, the peer being told by one empty message.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "log_capture.h"
#include "proxy_harness.h"

namespace qvtest {
namespace {

// Bounds far beyond any test's run: what they cut off, no timing can reach.
constexpr int kForever = 600000;
constexpr uint64_t kPlenty = uint64_t(1) << 40;

ClientLimits limits(int stall_ms, uint64_t max_bytes) {
    ClientLimits l;
    l.stall_ms = stall_ms;
    l.max_bytes = max_bytes;
    return l;
}

void expectNotice(ProxyHarness& h, int id) {
    PeerMessage notice = h.readPeer();
    ASSERT_EQ(0, notice.result);
    EXPECT_EQ(id, notice.handle());
}

bool logged_with_prefix(const LogCapture& capture, const std::string& prefix) {
    for (const auto& text : capture.texts()) {
        if (text.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Peer messages for the clients, written on a thread of their own: were the proxy held up
// by one client, these writes would block.
class PeerWriter {
  public:
    PeerWriter(ProxyHarness& h, std::vector<std::pair<int, std::vector<uint8_t>>> messages)
        : thread_([&h, messages = std::move(messages), this] {
              for (const auto& m : messages) {
                  if (h.writePeer(m.first, m.second) < 0) return;
              }
              done_ = true;
          }) {}
    ~PeerWriter() { join(); }
    bool join() {
        if (thread_.joinable()) thread_.join();
        return done_;
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::vector<std::pair<int, std::vector<uint8_t>>> big_then_small(int big_to, int n, int small_to) {
    std::vector<std::pair<int, std::vector<uint8_t>>> messages;
    for (int i = 0; i < n; ++i) messages.emplace_back(big_to, pattern(size_t(1) << 20, i));
    messages.emplace_back(small_to, std::vector<uint8_t>{42});
    return messages;
}

// Client 0 reads nothing, client 1 reads: the peer sends client 0 `n` messages of 1 MiB,
// far more than its socket holds, then one byte to client 1, which must get it.
struct StuckAndReader {
    StuckAndReader(const ClientLimits& l, int n) : h(l) {
        EXPECT_EQ(0, h.connect(&stuck));
        EXPECT_EQ(0, h.connect(&reader));
        writer = std::make_unique<PeerWriter>(h, big_then_small(0, n, 1));
        std::vector<uint8_t> got;
        EXPECT_EQ(1, reader.recvMessage(&got));
        EXPECT_EQ((std::vector<uint8_t>{42}), got);
    }
    ProxyHarness h;
    qvclient::ProxyConnection stuck, reader;
    std::unique_ptr<PeerWriter> writer;
};

TEST(ProxyIsolation, AClientThatStopsReadingHoldsUpNoOtherClient) {
    StuckAndReader t(limits(kForever, kPlenty), 16);
    EXPECT_TRUE(t.writer->join());
    // The stuck client is still connected: nothing was announced.
    EXPECT_TRUE(t.h.peerQuiet(0));
    t.stuck.close();
    expectNotice(t.h, 0);
}

TEST(ProxyIsolation, AClientThatTakesNothingForTheBoundIsEndedAndThePeerTold) {
    LogCapture capture;
    StuckAndReader t(limits(500, kPlenty), 4);
    expectNotice(t.h, 0);
    EXPECT_TRUE(logged_with_prefix(capture, "Client stopped reading, closing it, id = 0, fd = "));
    EXPECT_TRUE(t.writer->join());
}

TEST(ProxyIsolation, AClientThatReadsSlowlyKeepsItsConnection) {
    // Far longer than one pause of the reader, far shorter than the whole read.
    ProxyHarness h(limits(2000, kPlenty));
    qvclient::ProxyConnection slow;
    ASSERT_EQ(0, h.connect(&slow));

    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::pair<int, std::vector<uint8_t>>> messages;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(pattern((size_t(1) << 20) + i, 100 + i));
        messages.emplace_back(0, sent.back());
    }
    PeerWriter writer(h, messages);

    // 16 KiB at a time with a pause between: every byte comes, however long it takes.
    std::vector<uint8_t> stream;
    size_t expected = 0;
    for (const auto& m : sent) expected += 4 + m.size();
    std::vector<uint8_t> piece(16 << 10);
    while (stream.size() < expected) {
        ASSERT_TRUE(wait_readable(slow.fd()));
        ssize_t n = recv(slow.fd(), piece.data(), piece.size(), 0);
        ASSERT_GT(n, 0);
        stream.insert(stream.end(), piece.begin(), piece.begin() + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t at = 0;
    for (const auto& m : sent) {
        int32_t length = 0;
        memcpy(&length, stream.data() + at, 4);
        ASSERT_EQ(static_cast<int32_t>(m.size()), length);
        EXPECT_TRUE(std::equal(m.begin(), m.end(), stream.begin() + at + 4));
        at += 4 + m.size();
    }
    EXPECT_TRUE(writer.join());
    // Still connected: its next message reaches the peer, and nothing else came first.
    uint8_t byte = 5;
    ASSERT_EQ(0, slow.sendMessage(&byte, 1));
    PeerMessage m = h.readPeer();
    ASSERT_EQ(1, m.result);
    EXPECT_EQ(0, m.handle());
}

TEST(ProxyIsolation, UnreadBytesBeyondTheBoundEndOnlyThatClient) {
    LogCapture capture;
    StuckAndReader t(limits(kForever, 4 << 20), 12);
    expectNotice(t.h, 0);
    EXPECT_TRUE(
        logged_with_prefix(capture, "Client holds too many unread bytes, closing it, id = 0"));
    EXPECT_TRUE(t.writer->join());
    // The hoarder gets what its socket held, then the end of its connection.
    std::vector<uint8_t> first;
    while (t.stuck.recvMessage(&first) > 0) {
    }
}

// A connection that sent 2 bytes of its request, and client 0, which sent 3 bytes of a
// 100-byte message.
struct HalfWay {
    explicit HalfWay(ProxyHarness& h) : silent(h.connectRaw()) {
        EXPECT_GE(silent, 0);
        EXPECT_TRUE(qvclient::write_exact(silent, "ab", 2));
        EXPECT_EQ(0, h.connect(&half));
        const int32_t length = 100;
        EXPECT_TRUE(qvclient::write_exact(half.fd(), &length, sizeof(length)));
        EXPECT_TRUE(qvclient::write_exact(half.fd(), "xyz", 3));
    }
    ~HalfWay() { close(silent); }
    int silent;
    qvclient::ProxyConnection half;
};

TEST(ProxyIsolation, ClientsThatSendSlowlyOrStopHalfWayHoldUpNoOne) {
    ProxyHarness h(limits(kForever, kPlenty));
    HalfWay stalled(h);
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));  // id 1
    uint8_t byte = 1;
    ASSERT_EQ(0, client.sendMessage(&byte, 1));
    PeerMessage m = h.readPeer();
    ASSERT_EQ(1, m.result);
    EXPECT_EQ(1, m.handle());

    // The half message is finished later and goes through whole.
    ASSERT_TRUE(qvclient::write_exact(stalled.half.fd(), std::string(97, 'q').data(), 97));
    PeerMessage rest = h.readPeer();
    ASSERT_EQ(100, rest.result);
    EXPECT_EQ(0, rest.handle());
}

TEST(ProxyIsolation, ClientsThatMakeNoProgressAreEndedAfterTheBound) {
    LogCapture capture;
    ProxyHarness h(limits(300, kPlenty));
    HalfWay stalled(h);
    // The connection without a whole request is dropped, the half-way client ended.
    char c;
    ASSERT_TRUE(wait_readable(stalled.silent));
    EXPECT_EQ(0, recv(stalled.silent, &c, 1, 0));
    expectNotice(h, 0);
    EXPECT_TRUE(logged_with_prefix(capture, "Client stopped sending, closing it, id = 0, fd = "));
    EXPECT_TRUE(capture.has("Create client failed!, ret = -1"));
}

TEST(ProxyIsolation, AMessageAboveTheBoundEndsItsClientBeforeItsPayload) {
    constexpr uint64_t kBound = 1 << 20;
    ProxyHarness h(limits(kForever, kBound));
    // The bound counts the message's header block too.
    qvclient::ProxyConnection fits, too_large;
    ASSERT_EQ(0, h.connect(&fits));
    ASSERT_EQ(0, h.connect(&too_large));
    std::vector<uint8_t> largest = pattern(kBound - QV::TransferBuffer::kHeaderSize, 9);
    ASSERT_EQ(0, fits.sendMessage(largest.data(), largest.size()));
    PeerMessage m = h.readPeer();
    ASSERT_EQ(static_cast<int>(largest.size()), m.result);

    int32_t length = static_cast<int32_t>(largest.size() + 1);
    ASSERT_TRUE(qvclient::write_exact(too_large.fd(), &length, sizeof(length)));
    expectNotice(h, 1);
    std::vector<uint8_t> none;
    EXPECT_EQ(-1, too_large.recvMessage(&none));
}

size_t dispatchers() {
    size_t n = 0;
    for (const auto& name : thread_names()) n += name.rfind("dispatcher:", 0) == 0;
    return n;
}

TEST(ProxyIsolation, AClosedClientsDispatcherEndsWithIt) {
    ProxyHarness h(limits(kForever, kPlenty));
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
        qvclient::ProxyConnection c;
        ASSERT_EQ(0, h.connect(&c));
        c.close();
        most = std::max(most, dispatchers());
    }
    // Each has ended, or is about to, by the time the next one connects: none lingers.
    EXPECT_LE(most, 8u);
    EXPECT_TRUE(wait_until([] { return dispatchers() == 0; }));
}

}  // namespace
}  // namespace qvtest
