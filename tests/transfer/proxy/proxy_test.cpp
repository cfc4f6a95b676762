// The proxy's client protocol and routing, with real sockets and threads: the test is the
// transfer peer on one end of a socket pair and the local clients on the listener.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <set>

#include "log.h"
#include "proxy/proxy_name_hash.h"
#include "proxy_harness.h"
#include "socket_spec.h"

namespace qvtest {
namespace {

// The id the proxy gave a client, as the peer sees it on the client's first message.
int id_of(ProxyHarness& h, qvclient::ProxyConnection& client, uint8_t tag = 0x5a) {
    EXPECT_EQ(0, client.sendMessage(&tag, 1));
    PeerMessage m = h.readPeer();
    EXPECT_EQ(1, m.result);
    return m.result == 1 ? m.handle() : -1;
}

TEST(ProxyClients, IdsStartAtZeroAndAreNeverReused) {
    ProxyHarness h;
    qvclient::ProxyConnection a, b, c;
    ASSERT_EQ(0, h.connect(&a));
    ASSERT_EQ(0, h.connect(&b));
    EXPECT_EQ(0, id_of(h, a));
    EXPECT_EQ(1, id_of(h, b));

    a.close();
    PeerMessage notice = h.readPeer();
    ASSERT_EQ(0, notice.result);
    EXPECT_EQ(0, notice.handle());

    ASSERT_EQ(0, h.connect(&c));
    EXPECT_EQ(2, id_of(h, c));
}

TEST(ProxyClients, MessagesBecomeOneTransferMessageEachWayWithTheClientId) {
    ProxyHarness h;
    qvclient::ProxyConnection other, client;
    ASSERT_EQ(0, h.connect(&other));
    ASSERT_EQ(0, h.connect(&client));
    ASSERT_EQ(0, id_of(h, other));
    uint64_t last_seqnum = 0;
    bool first = true;
    for (size_t size : {size_t(1), size_t(1023), size_t(1024), size_t(1) << 20,
                        (size_t(1) << 20) + 1, size_t(16) << 20}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> sent = pattern(size, static_cast<uint32_t>(size));
        ASSERT_EQ(0, client.sendMessage(sent.data(), sent.size()));
        PeerMessage m = h.readPeer();
        ASSERT_EQ(static_cast<int>(size), m.result);
        const TransferHeader& hdr = header_of(m.buffer);
        EXPECT_EQ(TRANSFER_CMD_SEND, hdr.command);
        EXPECT_EQ(~TRANSFER_CMD_SEND, hdr.magic);
        EXPECT_EQ(PEER_STATUS_READY, hdr.peer_status);
        EXPECT_EQ(1, hdr.handle_id);
        EXPECT_EQ(size, hdr.data_length);
        // Above level 3 every message carries its byte sum (the checksums run of this test).
        uint32_t sum = get_transfer_log_level() > 3
                           ? payload_checksum(reinterpret_cast<const char*>(sent.data()),
                                              static_cast<int>(sent.size()))
                           : 0;
        EXPECT_EQ(sum, hdr.data_check);
        if (!first) {
            EXPECT_GT(hdr.seqnum, last_seqnum);
        }
        last_seqnum = hdr.seqnum;
        first = false;
        EXPECT_TRUE(m.bytes() == sent);

        std::vector<uint8_t> reply = pattern(size, static_cast<uint32_t>(size) + 7);
        ASSERT_EQ(static_cast<int>(size), h.writePeer(1, reply));
        std::vector<uint8_t> got;
        ASSERT_EQ(static_cast<int>(size), client.recvMessage(&got));
        EXPECT_TRUE(got == reply);
    }
}

enum class Ending { kDisconnect, kLengthZero, kNegativeLength };

class ProxyClientEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ProxyClientEnding, IsAnnouncedOnceAndLaterRepliesAreDropped) {
    ProxyHarness h;
    qvclient::ProxyConnection leaving, staying;
    ASSERT_EQ(0, h.connect(&leaving));
    ASSERT_EQ(0, h.connect(&staying));
    ASSERT_EQ(0, id_of(h, leaving));
    ASSERT_EQ(1, id_of(h, staying));

    int32_t length = GetParam() == Ending::kLengthZero ? 0 : -5;
    if (GetParam() == Ending::kDisconnect) {
        leaving.close();
    } else {
        ASSERT_TRUE(qvclient::write_exact(leaving.fd(), &length, sizeof(length)));
    }
    PeerMessage notice = h.readPeer();
    ASSERT_EQ(0, notice.result);
    EXPECT_EQ(0, notice.handle());
    EXPECT_EQ(0u, header_of(notice.buffer).data_length);
    if (GetParam() != Ending::kDisconnect) {
        // The proxy closed the connection.
        std::vector<uint8_t> none;
        EXPECT_EQ(-1, leaving.recvMessage(&none));
    }

    // A reply to the gone client goes nowhere; the live client still gets its own.
    ASSERT_EQ(3, h.writePeer(0, {1, 2, 3}));
    ASSERT_EQ(2, h.writePeer(1, {4, 5}));
    std::vector<uint8_t> got;
    ASSERT_EQ(2, staying.recvMessage(&got));
    EXPECT_EQ((std::vector<uint8_t>{4, 5}), got);

    // Exactly one notice: the next thing the peer sees is the live client's message.
    uint8_t sentinel = 0x77;
    ASSERT_EQ(0, staying.sendMessage(&sentinel, 1));
    PeerMessage next = h.readPeer();
    ASSERT_EQ(1, next.result);
    EXPECT_EQ(1, next.handle());
}

INSTANTIATE_TEST_SUITE_P(Endings, ProxyClientEnding,
                         ::testing::Values(Ending::kDisconnect, Ending::kLengthZero,
                                           Ending::kNegativeLength));

TEST(ProxyRouting, AnEmptyPeerMessageEndsThatClientAndIsAnswered) {
    ProxyHarness h;
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    ASSERT_EQ(0, id_of(h, client));

    ASSERT_EQ(0, h.writePeer(0, {}));
    std::vector<uint8_t> got{9};
    EXPECT_EQ(0, client.recvMessage(&got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(-1, client.recvMessage(&got));  // then the connection ends

    PeerMessage notice = h.readPeer();
    ASSERT_EQ(0, notice.result);
    EXPECT_EQ(0, notice.handle());
}

TEST(ProxyRouting, AMessageForNoClientIsDropped) {
    ProxyHarness h;
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    ASSERT_EQ(0, id_of(h, client));

    ASSERT_EQ(4, h.writePeer(99, {1, 1, 1, 1}));
    ASSERT_EQ(2, h.writePeer(0, {2, 2}));
    std::vector<uint8_t> got;
    ASSERT_EQ(2, client.recvMessage(&got));
    EXPECT_EQ((std::vector<uint8_t>{2, 2}), got);
}

std::vector<std::string> thread_names();

// The proxy's side of the only client's connection, from its dispatcher's name.
int dispatcher_fd() {
    int fd = -1;
    wait_until([&] {
        for (const auto& name : thread_names()) {
            if (name.rfind("dispatcher:", 0) == 0) fd = std::stoi(name.substr(11));
        }
        return fd >= 0;
    });
    return fd;
}

// Bytes that the reader of a Unix stream socket has not taken yet.
int unread_bytes(int fd) {
    int pending = -1;
    ioctl(fd, SIOCINQ, &pending);
    return pending;
}

TEST(ProxyRouting, MessagesArrivingWhileTheSendThreadIsStalledAllArrive) {
    ProxyHarness h;
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));

    // Nobody reads the peer end, so the send thread blocks writing the first, large message.
    std::vector<std::vector<uint8_t>> sent;
    sent.push_back(pattern(size_t(4) << 20, 1));
    for (uint32_t i = 0; i < 4; ++i) sent.push_back(pattern(1000 + i, 2 + i));
    for (const auto& m : sent) ASSERT_EQ(0, client.sendMessage(m.data(), m.size()));

    // Three small messages fill the send ring; the listener leaves the fourth in the socket.
    int proxy_side = dispatcher_fd();
    ASSERT_GE(proxy_side, 0);
    const int fourth = 4 + 1003;
    EXPECT_TRUE(wait_until([&] { return unread_bytes(proxy_side) == fourth; }))
        << unread_bytes(proxy_side);

    for (const auto& m : sent) {
        PeerMessage got = h.readPeer();
        ASSERT_EQ(static_cast<int>(m.size()), got.result);
        EXPECT_EQ(0, got.handle());
        EXPECT_TRUE(got.bytes() == m);
    }
}

TEST(ProxyRouting, AHeaderThatFailsTheCheckClosesTheProxy) {
    ProxyHarness h;
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    ASSERT_EQ(0, id_of(h, client));

    auto bad = QV::TransferBuffer::create(SOCKET_PAIR, 0);
    auto* hdr = static_cast<TransferHeader*>(bad->header());
    hdr->command = TRANSFER_CMD_SEND;
    hdr->magic = 0x12345678;
    hdr->peer_status = PEER_STATUS_READY;
    ASSERT_EQ(0, h.peer->write(&bad));

    // The transport end is closed: the peer sees its end close; the client's connection ends.
    PeerMessage m = h.readPeer();
    EXPECT_EQ(TRANSFER_PEER_CLOSED, m.result);
    std::vector<uint8_t> got;
    EXPECT_EQ(-1, client.recvMessage(&got));
}

TEST(ProxyRouting, ClosingTheProxyClosesClientsWithoutTellingThePeer) {
    ProxyHarness h;
    qvclient::ProxyConnection a, b;
    ASSERT_EQ(0, h.connect(&a));
    ASSERT_EQ(0, h.connect(&b));
    ASSERT_EQ(0, id_of(h, a));
    ASSERT_EQ(1, id_of(h, b));

    EXPECT_EQ(0, h.proxy->close());
    std::vector<uint8_t> got;
    EXPECT_EQ(-1, a.recvMessage(&got));
    EXPECT_EQ(-1, b.recvMessage(&got));
    // No closing notice, only the end of the transport.
    EXPECT_EQ(TRANSFER_PEER_CLOSED, h.readPeer().result);
    EXPECT_EQ(0, h.proxy->close());
}

TEST(ProxyDeviceList, AnswersACountAndUsesNoId) {
    ProxyHarness h;
    std::vector<DeviceRecord> devices{DeviceRecord{}};
    std::string error;
    ASSERT_TRUE(wait_until([&] { return qvclient::list_devices(h.spec, &devices, &error) >= 0; }))
        << error;
    // No /dev/pcie-dev here, and no USB host transport is built into this layer yet.
    EXPECT_TRUE(devices.empty());

    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    EXPECT_EQ(0, id_of(h, client));
}

TEST(ProxyClients, AClientThatLeavesBeforeItsRequestIsNotCounted) {
    ProxyHarness h;
    int raw = h.connectRaw();
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(qvclient::write_exact(raw, "abc", 3));
    close(raw);

    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    EXPECT_EQ(0, id_of(h, client));
}

TEST(ProxyClients, ARequestTextFillingAll32BytesIsAccepted) {
    ProxyHarness h;
    int raw = h.connectRaw();
    ASSERT_GE(raw, 0);
    ClientRequest request;
    memset(&request, 'x', sizeof(request));
    ASSERT_TRUE(qvclient::write_exact(raw, &request, sizeof(request)));
    int32_t reply = -1;
    ASSERT_TRUE(qvclient::read_exact(raw, &reply, sizeof(reply)));
    EXPECT_EQ(0, reply);
    close(raw);
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool is_socket(int fd) {
    char target[64] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 && std::string(target, n).rfind("socket:", 0) == 0;
}

TEST(ProxyThreads, AreNamedOnThemselves) {
    ProxyHarness h;
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    // Each thread names itself once it runs, so wait until every one of them has.
    std::string dispatcher;
    std::multiset<std::string> set;
    wait_until([&] {
        auto names = thread_names();
        set = std::multiset<std::string>(names.begin(), names.end());
        for (const auto& n : names) {
            if (n.rfind("dispatcher:", 0) == 0) dispatcher = n;
        }
        return !dispatcher.empty() && set.count("listener") && set.count("send process") &&
               set.count("recv process");
    });
    ASSERT_FALSE(dispatcher.empty());
    EXPECT_EQ(1u, set.count("listener"));
    EXPECT_EQ(1u, set.count("send process"));
    EXPECT_EQ(1u, set.count("recv process"));
    // The dispatcher is named after the client's socket on the proxy's side.
    std::string digits = dispatcher.substr(strlen("dispatcher:"));
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789"));
    EXPECT_TRUE(is_socket(std::stoi(digits)));
}

TEST(ProxyLimitsTest, AClientThatStopsReadingIsEndedAndTheOthersGoOn) {
    ProxyLimits limits;
    limits.route_wait_ms = 1000;
    ProxyHarness h(limits);
    qvclient::ProxyConnection stuck, reader;
    ASSERT_EQ(0, h.connect(&stuck));
    ASSERT_EQ(0, h.connect(&reader));
    ASSERT_EQ(0, id_of(h, stuck));
    ASSERT_EQ(1, id_of(h, reader));

    // More than the client's socket and its ring hold; the peer's writes would block
    // while the proxy is held up, so they run on their own thread.
    std::thread peer_writer([&] {
        std::vector<uint8_t> big = pattern(size_t(1) << 20, 3);
        for (int i = 0; i < 8; ++i) h.writePeer(0, big);
        h.writePeer(1, {42});
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(1, reader.recvMessage(&got));
    EXPECT_EQ((std::vector<uint8_t>{42}), got);
    peer_writer.join();

    PeerMessage notice = h.readPeer();
    ASSERT_EQ(0, notice.result);
    EXPECT_EQ(0, notice.handle());
}

TEST(ProxyLimitsTest, AClientThatStallsHalfWayDoesNotStopTheListener) {
    ProxyLimits limits;
    limits.client_read_timeout_ms = 1000;
    ProxyHarness h(limits);
    // One connection that never finishes its request, one that stops inside a message.
    int silent = h.connectRaw();
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(qvclient::write_exact(silent, "ab", 2));
    qvclient::ProxyConnection half;
    ASSERT_EQ(0, h.connect(&half));
    int32_t length = 100;
    ASSERT_TRUE(qvclient::write_exact(half.fd(), &length, sizeof(length)));
    ASSERT_TRUE(qvclient::write_exact(half.fd(), "xyz", 3));

    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    uint8_t byte = 1;
    ASSERT_EQ(0, client.sendMessage(&byte, 1));
    // The half-way client (id 0) was ended and announced; the new one (id 1) got through.
    // The two may reach the peer in either order.
    std::map<int, int> results;
    for (int i = 0; i < 2; ++i) {
        PeerMessage m = h.readPeer();
        ASSERT_GE(m.result, 0);
        results[m.handle()] = m.result;
    }
    EXPECT_EQ((std::map<int, int>{{0, 0}, {1, 1}}), results);
    close(silent);
}

TEST(ProxyClients, DescriptorsAbove1024AreServed) {
    rlimit old_limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_limit));
    rlimit raised = old_limit;
    raised.rlim_cur = std::max<rlim_t>(old_limit.rlim_cur, 4096);
    raised.rlim_max = std::max<rlim_t>(old_limit.rlim_max, 4096);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";

    ProxyHarness h;
    // Fill every descriptor number below 1100 so that both ends of the next connection
    // land above 1024.
    std::vector<int> fillers;
    for (;;) {
        int fd = dup(0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1100) break;
    }
    {
        qvclient::ProxyConnection client;
        ASSERT_EQ(0, h.connect(&client));
        EXPECT_GT(client.fd(), 1024);
        EXPECT_EQ(0, id_of(h, client));
        ASSERT_EQ(3, h.writePeer(0, {7, 8, 9}));
        std::vector<uint8_t> got;
        ASSERT_EQ(3, client.recvMessage(&got));
        EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), got);
    }
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_limit);
}

TEST(ProxyLifetime, DestructionWaitsForEveryThreadThatCanReachTheProxy) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto h = std::make_unique<ProxyHarness>();
        std::vector<std::unique_ptr<qvclient::ProxyConnection>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<qvclient::ProxyConnection>());
            ASSERT_EQ(0, h->connect(clients.back().get()));
        }
        for (int i = 0; i < 6; ++i) {
            uint8_t byte = static_cast<uint8_t>(i);
            ASSERT_EQ(0, clients[i]->sendMessage(&byte, 1));
        }
        // One client ends itself (its dispatcher lingers), the rest stay connected while
        // messages for them are still on their way.
        clients[0]->close();
        for (int i = 1; i < 6; ++i) h->writePeer(i, {1, 2, 3});
        h->proxy.reset();
    }
}

size_t threads_named(const char* name) {
    size_t n = 0;
    for (const auto& t : thread_names()) n += t == name;
    return n;
}

// A transport attached again right after a close (a reopened socket server): the threads
// of the old one must be gone before the new one runs, or an old send thread would write
// to the new transport alongside the new one, and an old thread's closing would close it.
TEST(ProxyLifetime, AReattachedTransportIsServedByOneSendAndOneReceiveThread) {
    ProxyHarness h;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        {
            qvclient::ProxyConnection client;
            ASSERT_EQ(0, h.connect(&client));
            EXPECT_EQ(round, id_of(h, client, static_cast<uint8_t>(round)));
        }
        // With no client left, close returns at once and the next attach follows it.
        PeerMessage notice = h.readPeer();
        ASSERT_EQ(0, notice.result);
        ASSERT_EQ(round, notice.handle());
        ASSERT_EQ(0, h.proxy->close());
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        auto end0 = std::make_shared<SocketPairDevice>();
        h.peer = std::make_shared<SocketPairDevice>();
        ASSERT_EQ(pair[0], end0->open(("fd:" + std::to_string(pair[0])).c_str()));
        ASSERT_EQ(pair[1], h.peer->open(("fd:" + std::to_string(pair[1])).c_str()));
        ASSERT_EQ(0, h.proxy->attach(end0));
        EXPECT_TRUE(wait_until([] {
            return threads_named("send process") == 1 && threads_named("recv process") == 1;
        })) << threads_named("send process")
            << " send, " << threads_named("recv process") << " recv threads";
    }
    // The last transport still carries messages both ways.
    qvclient::ProxyConnection client;
    ASSERT_EQ(0, h.connect(&client));
    ASSERT_EQ(20, id_of(h, client));
    ASSERT_EQ(1, h.writePeer(20, {5}));
    std::vector<uint8_t> got;
    ASSERT_EQ(1, client.recvMessage(&got));
}

TEST(ProxyStandAlone, TheFirstRequestOpensTheTransportItNamesAndLaterOnesShareIt) {
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    int port = 0;
    int link = listen_socket_spec("tcp:0", &error, &port);
    ASSERT_GE(link, 0) << error;
    TransferClientProxy proxy;
    std::string spec = unique_abstract_spec("alone");
    ASSERT_EQ(0, proxy.start(spec.c_str()));

    // A type without a transport is refused and uses up no id.
    qvclient::ProxyConnection refused;
    EXPECT_EQ(-1, connect_when_up(spec, &refused, SPI, "", &error));
    EXPECT_EQ("the proxy refused the client", error);

    const std::string target = "tcp:" + std::to_string(port);
    qvclient::ProxyConnection first, second;
    ASSERT_EQ(0, connect_when_up(spec, &first, SOCKET_CLIENT, target, &error)) << error;
    ASSERT_TRUE(wait_readable(link));
    int peer_fd = accept(link, nullptr, nullptr);
    ASSERT_GE(peer_fd, 0);
    ASSERT_EQ(0, connect_when_up(spec, &second, SOCKET_CLIENT, target, &error)) << error;

    // The peer speaks the socket framing over the transport the proxy opened.
    SocketPairDevice peer;
    ASSERT_EQ(peer_fd, peer.open(("fd:" + std::to_string(peer_fd)).c_str()));
    uint8_t byte = 9;
    ASSERT_EQ(0, second.sendMessage(&byte, 1));
    std::shared_ptr<QV::TransferBuffer> got;
    ASSERT_TRUE(wait_readable(peer_fd));
    ASSERT_EQ(1, peer.read(&got));
    EXPECT_EQ(1, header_of(got).handle_id);

    auto reply = QV::TransferBuffer::create(0, 2);
    memcpy(reply->data(), "hi", 2);
    auto* hdr = static_cast<TransferHeader*>(reply->header());
    *hdr = TransferHeader{TRANSFER_CMD_SEND, 0, PEER_STATUS_READY, 2, 0, ~TRANSFER_CMD_SEND, 0};
    ASSERT_EQ(2, peer.write(&reply));
    std::vector<uint8_t> text;
    ASSERT_EQ(2, first.recvMessage(&text));
    EXPECT_EQ((std::vector<uint8_t>{'h', 'i'}), text);
    close(link);
}

TEST(ProxyNameHash, KnownValues) {
    EXPECT_EQ(2351286382u, proxy_name_hash(0, "abc", 3));
    EXPECT_EQ(0x8c25c86eu, proxy_name_hash(0, "abc", 3));
    EXPECT_EQ(0u, proxy_name_hash(0, "", 0));
    // Four bytes make one whole group and leave no tail; the start value takes part.
    EXPECT_NE(proxy_name_hash(0, "abcd", 4), proxy_name_hash(0, "abcd", 3));
    EXPECT_NE(proxy_name_hash(1, "abc", 3), proxy_name_hash(0, "abc", 3));
}

}  // namespace
}  // namespace qvtest
