// The pieces the proxy serves one client with, on real socket pairs: reading its messages
// without ever waiting, holding the messages for it within a bound of bytes, and writing to
// it with a bound on progress rather than on time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "proxy/client_io.h"
#include "proxy/client_outbox.h"
#include "proxy/client_reader.h"
#include "qvclient.h"
#include "socket_utils.h"

namespace {

// Drives ClientReader, ClientOutbox and write_with_progress each on its own, with no proxy
// running. In the socket cases the test plays the client on end 1 of a Connection, and the code
// under test works on end 0. readSome gives kClientMore until a message is whole, so the longer
// cases call it in a loop with a poll between calls. A helper thread takes one side wherever both
// would otherwise block each other. The outbox cases need no socket and check the byte count
// through push, pop, done and clear.
constexpr uint64_t kPlenty = uint64_t(1) << 40;

// A socket pair whose end 0 is the proxy's side of a client's connection (non-blocking).
struct Connection {
    Connection() {
        // Without this, writing to an end whose peer is closed would kill the test process instead
        // of returning an error.
        signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // End 1 stays blocking, so a send larger than the socket buffer waits until end 0 is read.
        EXPECT_TRUE(set_nonblocking(fds[0]));
    }
    ~Connection() {
        for (int fd : fds) {
            // closePeer leaves -1 behind, so a descriptor is not closed twice.
            if (fd >= 0) close(fd);
        }
    }
    // A failed ASSERT only leaves this function; the calling test carries on.
    void send(const void* data, size_t n) { ASSERT_TRUE(qvclient::write_exact(fds[1], data, n)); }
    void sendLength(int32_t length) { send(&length, sizeof(length)); }
    void closePeer() {
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

using Buffer = std::shared_ptr<QV::TransferBuffer>;

std::vector<uint8_t> bytesOf(const Buffer& b) {
    const auto* p = static_cast<const uint8_t*>(b->data());
    return std::vector<uint8_t>(p, p + b->size());
}

TEST(ClientReader, AMessageCanComeAByteAtATime) {
    Connection c;
    ClientReader reader;
    Buffer out;
    EXPECT_EQ(kClientMore, reader.readSome(c.fds[0], kPlenty, &out));
    EXPECT_FALSE(reader.inMessage());
    const int32_t length = 3;
    const uint8_t message[] = {'a', 'b', 'c'};
    std::vector<uint8_t> wire(4 + 3);
    memcpy(wire.data(), &length, 4);
    memcpy(wire.data() + 4, message, 3);
    // Sends 6 of the 7 bytes: i = 0 to 3 are the length, 4 and 5 are 'a' and 'b'. A partial length
    // already counts as being inside a message.
    for (size_t i = 0; i + 1 < wire.size(); ++i) {
        c.send(&wire[i], 1);
        EXPECT_EQ(kClientMore, reader.readSome(c.fds[0], kPlenty, &out)) << i;
        EXPECT_TRUE(reader.inMessage()) << i;
    }
    c.send(&wire.back(), 1);
    ASSERT_EQ(kClientMessage, reader.readSome(c.fds[0], kPlenty, &out));
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c'}), bytesOf(out));
    EXPECT_FALSE(reader.inMessage());
}

TEST(ClientReader, TakesAboutOneChunkPerCallSoThatOthersGetTheirTurn) {
    Connection c;
    // Asks for room for 4 MiB so that much of the payload can be waiting at once; the kernel may
    // cap the size.
    int size = 4 << 20;
    ASSERT_EQ(0, setsockopt(c.fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
    std::vector<uint8_t> payload(3 * SOCKET_CHUNK_MAX, 0x5a);
    std::thread writer([&] {
        c.sendLength(static_cast<int32_t>(payload.size()));
        c.send(payload.data(), payload.size());
    });
    ClientReader reader;
    Buffer out;
    int calls = 0;
    int r = kClientMore;
    while ((r = reader.readSome(c.fds[0], kPlenty, &out)) == kClientMore) {
        ++calls;
        pollfd p{c.fds[0], POLLIN, 0};
        poll(&p, 1, 1000);
    }
    writer.join();
    ASSERT_EQ(kClientMessage, r);
    // A lower bound only, since a call that finds few bytes waiting also returns kClientMore.
    EXPECT_GE(calls, 2);
    EXPECT_EQ(payload, bytesOf(out));
}

TEST(ClientReader, EndingsAndLengthsItRefuses) {
    // In the last two rows the bound is 1048576. A length of 1047552 plus a 1024-byte header block
    // meets it exactly, and the reader waits for the payload; 1047553 gives 1048577 and is refused
    // on the length alone.
    struct Case {
        const char* what;
        int32_t length;
        bool close_after;
        uint64_t max_bytes;
        int want;
    } cases[] = {
        {"length 0", 0, false, kPlenty, kClientEnded},
        {"negative length", -7, false, kPlenty, kClientEnded},
        {"peer gone inside the payload", 10, true, kPlenty, kClientEnded},
        // The bound counts the header block the message travels with.
        {"one byte above the bound", 1024 * 1024 - 1023, false, 1 << 20, kClientTooLarge},
        {"at the bound", 1024 * 1024 - 1024, false, 1 << 20, kClientMore},
    };
    for (const Case& k : cases) {
        Connection c;
        ClientReader reader;
        Buffer out;
        c.sendLength(k.length);
        // Length, 3 of 10 bytes and the end of the stream are all waiting before the single
        // readSome below, which must report the ending at once.
        if (k.close_after) {
            c.send("abc", 3);
            c.closePeer();
        }
        EXPECT_EQ(k.want, reader.readSome(c.fds[0], k.max_bytes, &out)) << k.what;
        // The length stays readable after a refusal, even 0 or -7.
        EXPECT_EQ(k.length, reader.length()) << k.what;
    }
    Connection closed;
    closed.closePeer();
    ClientReader reader;
    Buffer out;
    EXPECT_EQ(kClientEnded, reader.readSome(closed.fds[0], kPlenty, &out));
}

// Storage for every message but the one the test names.
class StarvedReader : public ClientReader {
  public:
    explicit StarvedReader(size_t refused) : refused_(refused) {}

  protected:
    std::shared_ptr<QV::TransferBuffer> makeBuffer(size_t size) override {
        // An empty buffer, not a null one, stands for failed storage; the test below expects
        // kClientDropped from it.
        if (size == refused_) return QV::TransferBuffer::create(0, 0);
        return ClientReader::makeBuffer(size);
    }

  private:
    size_t refused_;
};

TEST(ClientReader, AMessageWithoutStorageIsReadPastAndTheNextComesWhole) {
    Connection c;
    StarvedReader reader(200000);
    std::vector<uint8_t> dropped(200000, 1);
    std::thread writer([&] {
        c.sendLength(static_cast<int32_t>(dropped.size()));
        c.send(dropped.data(), dropped.size());
        c.sendLength(2);
        c.send("ok", 2);
    });
    Buffer out;
    int r = kClientMore;
    bool saw_drop = false;
    // The reader must consume all 200000 bytes of the dropped message. If it stopped short, it
    // would take four payload bytes of value 1 as the next length and never reach "ok".
    while ((r = reader.readSome(c.fds[0], kPlenty, &out)) != kClientMessage) {
        ASSERT_TRUE(r == kClientMore || r == kClientDropped) << r;
        saw_drop = saw_drop || r == kClientDropped;
        pollfd p{c.fds[0], POLLIN, 0};
        poll(&p, 1, 1000);
    }
    writer.join();
    EXPECT_TRUE(saw_drop);
    EXPECT_EQ((std::vector<uint8_t>{'o', 'k'}), bytesOf(out));
}

BufferRecord record(int id, size_t size) {
    return BufferRecord{id, QV::TransferBuffer::create(0, size)};
}

TEST(ClientOutbox, HoldsMessagesInOrderWithinItsBytes) {
    const uint64_t one = ClientOutbox::heldBytes(record(0, 1000));
    EXPECT_EQ(one, 1000u + QV::TransferBuffer::kHeaderSize);
    ClientOutbox box;
    // The bound is inclusive: two messages of `one` bytes fill 2 * one exactly.
    EXPECT_TRUE(box.push(record(1, 1000), 2 * one));
    EXPECT_TRUE(box.push(record(2, 1000), 2 * one));
    EXPECT_FALSE(box.push(record(3, 1000), 2 * one));  // past the bound: nothing added
    EXPECT_EQ(2 * one, box.bytes());

    // A message being written still counts until it is done.
    BufferRecord out;
    ASSERT_TRUE(box.pop(&out));
    EXPECT_EQ(1, out.first);
    EXPECT_FALSE(box.push(record(3, 1000), 2 * one));
    box.done(out);
    // done gave back message 1's bytes, so messages 2 and 3 now fill the bound.
    EXPECT_TRUE(box.push(record(3, 1000), 2 * one));

    // Clearing drops what waits; the message in hand is given back later.
    ASSERT_TRUE(box.pop(&out));
    EXPECT_EQ(2, out.first);
    box.clear();
    // Message 3 is gone, while message 2, popped but not done, still counts.
    EXPECT_EQ(one, box.bytes());
    box.done(out);
    EXPECT_EQ(0u, box.bytes());
    EXPECT_FALSE(box.pop(&out));
    // An empty message from the peer holds its header block.
    EXPECT_TRUE(box.push(BufferRecord{4, nullptr}, kPlenty));
    // A null buffer is charged too, so empty messages also run into the bound.
    EXPECT_EQ(QV::TransferBuffer::kHeaderSize, box.bytes());
}

TEST(WriteWithProgress, AReaderThatTakesNothingStallsTheWrite) {
    Connection c;
    std::vector<uint8_t> big(8 << 20, 7);
    // Nobody reads end 1, so the socket buffer fills and 200 ms pass without progress.
    EXPECT_EQ(kWriteStalled, write_with_progress(c.fds[0], big.data(), big.size(), 200));
}

TEST(WriteWithProgress, AReaderThatTakesALittleAtATimeIsWaitedFor) {
    Connection c;
    std::vector<uint8_t> big(2 << 20, 9);
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        // At 32 KiB a read, 2 MiB takes at least 64 reads with a pause after each. Every pause is
        // far below the 5000 ms allowed without progress, however long the whole write lasts.
        std::vector<uint8_t> piece(32 << 10);
        while (got < big.size()) {
            ssize_t n = read(c.fds[1], piece.data(), piece.size());
            if (n <= 0) return;
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(static_cast<long>(big.size()),
              write_with_progress(c.fds[0], big.data(), big.size(), 5000));
    reader.join();
    EXPECT_EQ(big.size(), got.load());
}

TEST(WriteWithProgress, AShutDownConnectionEndsAWaitingWrite) {
    Connection c;
    std::vector<uint8_t> big(8 << 20, 3);
    std::thread closer([&] {
        // Once the writer waits for room: the socket buffer is full.
        for (int i = 0; i < 10000; ++i) {
            int pending = 0;
            // Unread bytes at end 1 show that the write has begun; the loop gives up after roughly
            // 10 s.
            if (ioctl(c.fds[1], FIONREAD, &pending) == 0 && pending > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // shutdown wakes the writer but keeps the descriptor valid while it is in use; the
        // destructor closes it.
        shutdown(c.fds[0], SHUT_RDWR);
    });
    // With ten minutes allowed without progress, a prompt -1 can only come from the shutdown, not
    // from a stall.
    EXPECT_EQ(-1, write_with_progress(c.fds[0], big.data(), big.size(), 600000));
    closer.join();
}

}  // namespace
