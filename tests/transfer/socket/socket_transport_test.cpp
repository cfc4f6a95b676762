// The socket transports on real sockets: the framing and its result tables, the "fd:"
// rule of the pair end, opening rules, and the socket server carrying a local client's
// messages through its proxy.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "proxy_harness.h"
#include "qvclient.h"
#include "socket/socket_client.h"
#include "socket/socket_pair.h"
#include "socket/socket_server.h"
#include "socket_spec.h"
#include "transfer_context.h"
#include "transfer_header.h"
#include "transfer_server.h"

namespace qvtest {
namespace {

using Buffer = std::shared_ptr<QV::TransferBuffer>;

// Builds a buffer with a filled-in header and a payload whose pattern is seeded by its size, so
// messages of different sizes also differ in content. With size 0 the copy is skipped and data()
// is not touched.
Buffer message(size_t size, int handle = 3) {
    Buffer b = QV::TransferBuffer::create(255, size);
    std::vector<uint8_t> bytes = pattern(size, static_cast<uint32_t>(size));
    if (size) memcpy(b->data(), bytes.data(), size);
    auto* h = static_cast<TransferHeader*>(b->header());
    h->command = TRANSFER_CMD_SEND;
    h->handle_id = handle;
    h->peer_status = PEER_STATUS_READY;
    // data_length has to equal the payload size, because a reader takes from it how many bytes
    // follow the header block.
    h->data_length = static_cast<uint32_t>(size);
    // The magic is the bitwise complement of the command, so it must be set after the command and
    // again whenever the command changes.
    h->magic = ~h->command;
    return b;
}

// Reads everything until the writer closes its end.
std::vector<uint8_t> drain(int fd) {
    // Blocks until the other end is closed, so it belongs on a thread of its own while the writer
    // is still busy. A read error ends the loop just like the end of the stream, and what was read
    // so far is returned.
    std::vector<uint8_t> all;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        all.insert(all.end(), chunk, chunk + n);
    }
    return all;
}

// A pair end on one side of a fresh socket pair; the test holds the other side raw.
struct PairFixture {
    // SIGPIPE is ignored for the whole process: otherwise a write to a closed peer would kill the
    // test instead of returning an error.
    PairFixture() {
        signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // open returns the number of the descriptor it adopts. From here on `end` owns fds[0],
        // which is why the fixture itself closes only fds[1].
        EXPECT_EQ(fds[0], end.open(("fd:" + std::to_string(fds[0])).c_str()));
    }
    ~PairFixture() {
        if (fds[1] >= 0) close(fds[1]);
    }
    void closeRaw() {
        close(fds[1]);
        // The -1 keeps the destructor from closing the number again, which by then could belong to
        // another descriptor.
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
    SocketPairDevice end;
};

// A client device connected to a raw listening socket that the test accepts.
struct ClientFixture {
    // Opening and accepting can run one after the other on a single thread, since the kernel
    // completes the connection from the listen backlog before accept is called.
    ClientFixture() {
        signal(SIGPIPE, SIG_IGN);
        std::string spec = unique_abstract_spec("client");
        std::string error;
        listener = listen_socket_spec(spec, &error, nullptr);
        EXPECT_GE(listener, 0) << error;
        EXPECT_GE(device.open(spec.c_str()), 0);
        EXPECT_STREQ(spec.c_str(), device.name());
        raw = accept(listener, nullptr, nullptr);
        EXPECT_GE(raw, 0);
    }
    ~ClientFixture() {
        if (raw >= 0) close(raw);
        close(listener);
    }
    void closeRaw() {
        close(raw);
        // Marks the descriptor as closed, so the destructor skips it.
        raw = -1;
    }
    int listener = -1;
    int raw = -1;
    SocketClientDevice device;
};

// The sizes cover an empty payload, a single byte, both sides of the 1 MiB mark and a payload of
// several MiB. On the wire each is 1024 header bytes plus the payload, so size 1 gives 1025 bytes,
// with no padding.
TEST(SocketFraming, AMessageIsItsHeaderBlockAndExactlyItsPayload) {
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(1) << 20, (size_t(1) << 20) + 1,
                        size_t(3) << 20}) {
        SCOPED_TRACE(size);
        PairFixture f;
        Buffer sent = message(size);
        std::vector<uint8_t> wire;
        // The reader must run during the write: a payload of some MiB does not fit in the socket's
        // buffer, and write would wait forever for room.
        std::thread reader([&] { wire = drain(f.fds[1]); });
        EXPECT_EQ(static_cast<int>(size), f.end.write(&sent));
        // drain returns only at the end of the stream, so the end has to be closed before the
        // join.
        f.end.close();
        reader.join();
        ASSERT_EQ(1024 + size, wire.size());
        EXPECT_EQ(0, memcmp(wire.data(), sent->header(), 1024));
        if (size) {
            EXPECT_EQ(0, memcmp(wire.data() + 1024, sent->data(), size));
        }
    }
}

// Both devices get the same bytes, and each must stamp its own type on the buffer it creates.
// `got` starts out null, so the buffer found there afterwards is the one that read made.
TEST(SocketFraming, ReadingGivesANewBufferOfTheDeviceType) {
    for (size_t size : {size_t(0), size_t(1), size_t(1) << 20, (size_t(3) << 20) + 5}) {
        SCOPED_TRACE(size);
        PairFixture pair;
        ClientFixture client;
        Buffer sent = message(size);
        for (int raw : {pair.fds[1], client.raw}) {
            // Writes on a separate thread, because a payload larger than the socket's buffer goes
            // through only while the device is reading.
            std::thread writer([&] {
                write(raw, sent->header(), 1024);
                if (size) qvclient::write_exact(raw, sent->data(), size);
            });
            Buffer got;
            // The raw descriptor tells which device sits at the other side: the pair end for the
            // pair's, the client device for the accepted one.
            TransferInterface& device = raw == pair.fds[1]
                                            ? static_cast<TransferInterface&>(pair.end)
                                            : static_cast<TransferInterface&>(client.device);
            EXPECT_EQ(static_cast<int>(size), device.read(&got));
            writer.join();
            ASSERT_TRUE(got);
            EXPECT_EQ(device.type(), got->type());
            EXPECT_EQ(size, got->size());
            EXPECT_EQ(0, memcmp(got->header(), sent->header(), 1024));
            if (size) {
                EXPECT_EQ(0, memcmp(got->data(), sent->data(), size));
            }
        }
    }
}

// What a read returns when the peer closes at a given point: before any byte, half-way
// through the header block, or half-way through the payload. A message cut short is a
// failed read on every device; only a stream that ends between messages is the client's 0.
struct EofCase {
    const char* what;
    size_t bytes_before_close;
    int client_result;
    int pair_result;
};

// The pair end answers TRANSFER_PEER_CLOSED at all three points. The client tells them apart: 0
// when no byte came, TRANSFER_FAILED when 500 header bytes or 10 of the 100 payload bytes came.
TEST(SocketFraming, PeerClosedOnReadFollowsEachDevicesTable) {
    const EofCase cases[] = {
        {"before the header", 0, 0, TRANSFER_PEER_CLOSED},
        {"inside the header", 500, TRANSFER_FAILED, TRANSFER_PEER_CLOSED},
        {"inside the payload", 1024 + 10, TRANSFER_FAILED, TRANSFER_PEER_CLOSED},
    };
    Buffer sent = message(100);
    std::vector<uint8_t> wire(1024 + 100);
    memcpy(wire.data(), sent->header(), 1024);
    memcpy(wire.data() + 1024, sent->data(), 100);
    for (const EofCase& c : cases) {
        SCOPED_TRACE(c.what);
        PairFixture pair;
        ClientFixture client;
        // At most 1034 bytes go out, which the socket's buffer holds, so no writer thread is
        // needed. Bytes written before the close stay readable, and the device meets the end of
        // the stream after them.
        ASSERT_TRUE(qvclient::write_exact(pair.fds[1], wire.data(), c.bytes_before_close));
        ASSERT_TRUE(qvclient::write_exact(client.raw, wire.data(), c.bytes_before_close));
        pair.closeRaw();
        client.closeRaw();
        Buffer got;
        EXPECT_EQ(c.pair_result, pair.end.read(&got));
        // A buffer of its own, so the zero header checked below can only come from the client's
        // read.
        Buffer from_client;
        EXPECT_EQ(c.client_result, client.device.read(&from_client));
        if (c.bytes_before_close == 0) {
            // The client leaves an all-zero header block for the server's header check.
            ASSERT_TRUE(from_client);
            std::vector<uint8_t> zeros(1024, 0);
            EXPECT_EQ(0, memcmp(from_client->header(), zeros.data(), 1024));
        }
    }
}

// Through the link: a message cut short is a dead link, not a handle that closed.
TEST(SocketFraming, ClientLinkTakesACutShortMessageForAReadFailure) {
    signal(SIGPIPE, SIG_IGN);
    const std::string spec = unique_abstract_spec("cut-short");
    std::string error;
    const int listener = listen_socket_spec(spec, &error, nullptr);
    ASSERT_GE(listener, 0) << error;
    auto link = QV::TransferServer::create();
    ASSERT_GE(link->open(SOCKET_CLIENT, spec.c_str()), 0);
    const int raw = accept(listener, nullptr, nullptr);
    ASSERT_GE(raw, 0);
    // The header names handle 5 and announces 100 bytes, of which 40 follow. Taken for a closed
    // handle, this would come back as a result of 0 or more; a failed read must be negative.
    Buffer sent = message(100, 5);
    ASSERT_TRUE(qvclient::write_exact(raw, sent->header(), 1024));
    ASSERT_TRUE(qvclient::write_exact(raw, sent->data(), 40));
    close(raw);
    // The handle starts at -1, so finding -1 afterwards shows that recv reported no handle along
    // with the failure.
    QV::TransferMessage got(-1, nullptr);
    EXPECT_LT(link->recv(&got), 0);
    EXPECT_EQ(-1, got.first);
    close(listener);
}

// Both peers are fully closed before the first write, so that write already fails and no earlier
// one has to provoke the error.
TEST(SocketFraming, WritesToAGonePeerFail) {
    PairFixture pair;
    ClientFixture client;
    pair.closeRaw();
    client.closeRaw();
    // The kernel answers a write to a closed stream with EPIPE, which is the error
    // column of both tables.
    Buffer b = message(10);
    EXPECT_EQ(TRANSFER_FAILED, pair.end.write(&b));
    EXPECT_EQ(TRANSFER_FAILED, client.device.write(&b));
}

TEST(SocketFraming, APayloadThatCannotBeAllocatedIsLeftUnread) {
    PairFixture f;
    Buffer b = message(0);
    // 0x80000000 is 2147483648, one more than the largest int, so such a length could not even be
    // returned as a result.
    static_cast<TransferHeader*>(b->header())->data_length = 0x80000000u;
    ASSERT_EQ(1024, write(f.fds[1], b->header(), 1024));
    // These four bytes stand where the payload would begin. They must still be there after the
    // failed read, which may consume the 1024 header bytes and nothing more.
    ASSERT_EQ(4, write(f.fds[1], "next", 4));
    Buffer got;
    EXPECT_EQ(TRANSFER_NO_MEMORY, f.end.read(&got));
    char rest[4];
    // Reads straight from the device's descriptor, past the framing, to see what is left in the
    // stream.
    ASSERT_EQ(4, read(f.end.fd.load(), rest, 4));
    EXPECT_EQ(0, memcmp(rest, "next", 4));
}

// Reads and writes on a device without a connection return TRANSFER_FAILED at once. close, in
// contrast, succeeds with 0 even on a device that was not opened.
TEST(SocketDevices, ReadAndWriteBeforeOpenOrAfterCloseFail) {
    SocketPairDevice pair;
    SocketClientDevice client;
    SocketServerDevice server;
    Buffer b = message(4);
    for (TransferInterface* d : std::vector<TransferInterface*>{&pair, &client, &server}) {
        Buffer got;
        EXPECT_EQ(TRANSFER_FAILED, d->write(&b)) << d->type();
        EXPECT_EQ(TRANSFER_FAILED, d->read(&got)) << d->type();
        EXPECT_EQ(0, d->close());
        EXPECT_EQ(0, d->reserved());
    }
    PairFixture f;
    EXPECT_EQ(0, f.end.close());
    // After close the descriptor is -1, so a later write has no stale number it could send to.
    EXPECT_EQ(-1, f.end.fd.load());
    EXPECT_FALSE(f.end.isOpened());
    EXPECT_EQ(TRANSFER_FAILED, f.end.write(&b));
}

// Finding devices opens nothing: the entry has its id and default name, but isOpened is false.
// Each call creates its own objects, so a device opened from one list is not the one in the next.
TEST(SocketDevices, ContextsListOneDeviceNamedForHopwire) {
    struct Row {
        int type;
        int device_type;
    };
    for (Row row : {Row{SOCKET_CLIENT, SOCKET_CLIENT}, Row{SOCKET_SERVER, SOCKET_SERVER}}) {
        auto context = create_transfer_context(row.type);
        ASSERT_TRUE(context) << row.type;
        EXPECT_EQ(row.type, context->type());
        auto devices = context->findDevices();
        ASSERT_EQ(1u, devices.size());
        EXPECT_STREQ("0", devices[0]->id());
        EXPECT_STREQ("local:hopwire", devices[0]->name());
        EXPECT_EQ(row.device_type, devices[0]->type());
        EXPECT_FALSE(devices[0]->isOpened());
        // New objects on every call.
        EXPECT_NE(devices[0], context->findDevices()[0]);
    }
    // Pair ends have no context. The request yields a null pointer and an error in the log, so a
    // caller has to check the result before using it.
    LogCapture log;
    EXPECT_FALSE(create_transfer_context(SOCKET_PAIR));
    EXPECT_TRUE(log.has("Transfer Type:10 is not supported!", ANDROID_LOG_ERROR));
}

// The number must take up the whole rest of the text, so "fd:7x" counts as missing. "fd:-1" does
// parse, but is refused as a negative descriptor.
TEST(SocketDevices, PairEndsFollowTheFdRule) {
    struct Case {
        const char* spec;
        const char* error;
    };
    const Case cases[] = {
        {"tcp:1", "specification is not fd: 'tcp:1'"},
        {"fd:", "missing fd in specification: 'fd:'"},
        {"fd:7x", "missing fd in specification: 'fd:7x'"},
        {"fd:-1", "invalid pair fd: '-1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        LogCapture log;
        SocketPairDevice end;
        EXPECT_EQ(-1, end.open(c.spec));
        EXPECT_TRUE(log.has(c.error, ANDROID_LOG_ERROR));
        EXPECT_FALSE(end.isOpened());
    }
    // A hexadecimal number names the descriptor too, and it is adopted as it is.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // Moves one side to descriptor 119, the value of 0x77. Closing the original then leaves 0x77
    // as the only descriptor of that side, so the check at the end depends on the device alone.
    ASSERT_EQ(0x77, dup2(fds[0], 0x77));
    close(fds[0]);
    {
        SocketPairDevice end;
        EXPECT_EQ(0x77, end.open("fd:0x77"));
        EXPECT_EQ(0x77, end.fd.load());
        EXPECT_STREQ("SocketPair", end.name());
    }
    // Destroying the end closed the descriptor it adopted.
    EXPECT_EQ(-1, fcntl(0x77, F_GETFD));
    close(fds[1]);
}

// A repeated open returns 0 rather than the descriptor and leaves the connection and the name as
// they were. The new specification is not even reported as wrong; there is just a warning.
TEST(SocketDevices, ASecondOpenChangesNothing) {
    ClientFixture f;
    int fd = f.device.fd.load();
    {
        LogCapture log;
        EXPECT_EQ(0, f.device.open("localabstract:elsewhere"));
        EXPECT_TRUE(log.has("Socket Client has been opened!", ANDROID_LOG_WARN));
    }
    EXPECT_EQ(fd, f.device.fd.load());
    EXPECT_STRNE("localabstract:elsewhere", f.device.name());

    PairFixture p;
    {
        LogCapture log;
        // "fd:1" would name standard output. The device must not adopt it, or it would close it on
        // destruction.
        EXPECT_EQ(0, p.end.open("fd:1"));
        EXPECT_TRUE(log.has("Socket pair one has been opened!", ANDROID_LOG_WARN));
    }
    EXPECT_EQ(p.fds[0], p.end.fd.load());
}

// Nothing listens on the unique name, so the kernel refuses at once. The name is kept although
// open failed, so name() does not tell whether a device is connected; isOpened() does.
TEST(SocketDevices, AClientThatCannotConnectKeepsTheNewName) {
    LogCapture log;
    SocketClientDevice device;
    std::string spec = unique_abstract_spec("nobody");
    EXPECT_EQ(-1, device.open(spec.c_str()));
    EXPECT_STREQ(spec.c_str(), device.name());
    EXPECT_TRUE(log.has("Cannot connect to server: Connection refused", ANDROID_LOG_ERROR));
    EXPECT_FALSE(device.isOpened());
}

TEST(SocketServer, CarriesALocalClientThroughItsProxy) {
    signal(SIGPIPE, SIG_IGN);
    SocketServerDevice server;
    std::string spec = unique_abstract_spec("server");
    ASSERT_EQ(0, server.open(spec.c_str()));
    EXPECT_STREQ(spec.c_str(), server.name());
    EXPECT_TRUE(server.isOpened());
    {
        LogCapture log;
        // An open server answers 0 before the missing specification matters, so its name and
        // listener stay.
        EXPECT_EQ(0, server.open(nullptr));
        EXPECT_TRUE(log.has("SocketServer has been opened!", ANDROID_LOG_WARN));
    }

    qvclient::ProxyConnection client;
    std::string error;
    // Connecting is retried, so the test does not depend on the listener being ready the moment
    // open returns.
    ASSERT_TRUE(wait_until([&] { return client.connect(spec, &error) == 0; })) << error;
    client.setReceiveTimeout(kWaitMs);
    std::vector<uint8_t> request = pattern(5000, 1);
    ASSERT_EQ(0, client.sendMessage(request.data(), request.size()));

    Buffer got;
    ASSERT_EQ(5000, server.read(&got));
    // Every buffer the server delivers carries the pair end's type hint.
    EXPECT_EQ(SOCKET_PAIR, got->type());
    EXPECT_EQ(0, check_transfer_header(got->header()));
    // The first client of a fresh proxy has id 0, and the server sees it as the handle of the
    // message.
    EXPECT_EQ(0, header_of(got).handle_id);
    EXPECT_EQ(0, memcmp(got->data(), request.data(), request.size()));

    // The reply carries handle 0, by which the proxy finds the client that gets it.
    Buffer reply = message(300, 0);
    EXPECT_EQ(300, server.write(&reply));
    std::vector<uint8_t> back;
    ASSERT_EQ(300, client.recvMessage(&back));
    EXPECT_EQ(0, memcmp(back.data(), reply->data(), 300));

    // After close, both directions fail on the server, although `got` and `reply` still hold valid
    // buffers from before.
    EXPECT_EQ(0, server.close());
    EXPECT_FALSE(server.isOpened());
    EXPECT_EQ(TRANSFER_FAILED, server.read(&got));
    EXPECT_EQ(TRANSFER_FAILED, server.write(&reply));
    // The proxy closed the client with the link.
    EXPECT_EQ(-1, client.recvMessage(&back));
}

// Each open makes a new pair; the proxy, its listener and its ids outlive the reopen. The
// link is closed while no client is left, so each open follows the close at once.
TEST(SocketServer, AReopenedServerServesItsClientsThroughANewPair) {
    signal(SIGPIPE, SIG_IGN);
    SocketServerDevice server;
    std::string spec = unique_abstract_spec("reopen");
    // Ids go on counting across the reopens, so the round number is also the id expected: round 3
    // reads handle 3 and replies to handle 3. A proxy started anew would begin at 0 again and fail
    // in round 1.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, server.open(spec.c_str()));
        {
            // The inner scope ends the connection before the server closes, which is what produces
            // the notice read below.
            qvclient::ProxyConnection client;
            std::string error;
            ASSERT_TRUE(wait_until([&] { return client.connect(spec, &error) == 0; })) << error;
            client.setReceiveTimeout(kWaitMs);
            uint8_t byte = static_cast<uint8_t>(round);
            ASSERT_EQ(0, client.sendMessage(&byte, 1));
            Buffer got;
            ASSERT_EQ(1, server.read(&got));
            EXPECT_EQ(round, header_of(got).handle_id);
            Buffer reply = message(3, round);
            ASSERT_EQ(3, server.write(&reply));
            std::vector<uint8_t> back;
            ASSERT_EQ(3, client.recvMessage(&back));
        }
        // The notice of the client that left has no payload, so read returns 0, and its header
        // names the handle. Reading it first makes sure that the proxy has dealt with the
        // departure before the link closes.
        Buffer notice;
        ASSERT_EQ(0, server.read(&notice));
        EXPECT_EQ(round, header_of(notice).handle_id);
        ASSERT_EQ(0, server.close());
    }
}

TEST(SocketServer, AClosedLinkEndsAReadThatIsWaiting) {
    signal(SIGPIPE, SIG_IGN);
    SocketServerDevice server;
    ASSERT_EQ(0, server.open(unique_abstract_spec("closing").c_str()));
    // Starts at 0, which would fail the check below, so only an error returned by read can pass.
    int result = 0;
    std::thread reader([&] {
        Buffer got;
        result = server.read(&got);
    });
    // The reader may be inside read or not there yet; either way it must come back.
    std::this_thread::yield();
    // Called from another thread while read may be blocked; it has to wake that read, or the join
    // below would hang.
    server.close();
    // Joining first also makes it correct to look at the plain int that the reader wrote.
    reader.join();
    EXPECT_LT(result, 0);
}

}  // namespace
}  // namespace qvtest
