// send_all / recv_all on real socket pairs: whole messages larger than one chunk, the
// 1 MiB chunk bound itself, a slow and signal-interrupted peer, end of stream and errors,
// and the debug lines the loops write.
#include <android/log.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "socket_utils.h"

namespace {

// Pushes messages through connected socket pairs with send_all and recv_all and compares the
// bytes, return values, errno and captured log lines. Large transfers put one side on a second
// thread, because a message bigger than the socket buffers would block a single thread for good.
// Record-keeping pairs reveal the size of each system call, while stream pairs under a flood of
// signals test partial transfers and EINTR. The last tests check the small descriptor wrappers and
// the ownership rules of UniqueFd.
constexpr int MiB = 1 << 20;

std::vector<char> pattern(size_t size, unsigned seed) {
    std::vector<char> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the lowest bits of such a generator repeat quickly: the
        // lowest byte has a period of 256, so a chunk that was swapped or sent twice would look
        // right. The 32-bit arithmetic wraps by design, and the same seed gives the same bytes.
        c = static_cast<char>(x >> 16);
    }
    return data;
}

class Pair {
  public:
    explicit Pair(int type = SOCK_STREAM) {
        int fds[2];
        // If socketpair fails, both ends stay empty, which a test can detect with a.ok().
        if (socketpair(AF_UNIX, type, 0, fds) == 0) {
            a.reset(fds[0]);
            b.reset(fds[1]);
        }
    }
    UniqueFd a;
    UniqueFd b;
};

std::atomic<int> interruptions{0};
void on_signal(int) {
    // The handler may run at any point of the interrupted thread, so it does nothing beyond one
    // atomic increment.
    interruptions.fetch_add(1, std::memory_order_relaxed);
}

class TransferLoops : public testing::Test {
  protected:
    // Signal dispositions belong to the process, so setting them once covers the threads that the
    // tests start later.
    static void SetUpTestSuite() {
        // As create_transfer_context does for the whole process: a closed peer is an error.
        signal(SIGPIPE, SIG_IGN);
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = on_signal;  // no SA_RESTART: blocked calls fail with EINTR
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
    }
};

TEST_F(TransferLoops, NonPositiveLengthComesBackWithoutACall) {
    qvtest::LogCapture lines;
    char byte = 0;
    for (int length : {0, -1, -5, INT32_MIN}) {
        errno = 0;
        // The length itself comes back, negative values included. Any system call on descriptor -1
        // would set errno to EBADF, so an untouched errno shows that none was made.
        EXPECT_EQ(send_all(-1, &byte, length), length);
        EXPECT_EQ(recv_all(-1, &byte, length), length);
        EXPECT_EQ(errno, 0) << "a system call was made for length " << length;
    }
    EXPECT_EQ(lines.count(), 0u);
}

// A socket pair that keeps record boundaries shows the size of every single write and
// read the loops make.
class ChunkBound : public TransferLoops, public testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.a.ok());
        // Room for the largest record plus slack in one send buffer (root may exceed
        // wmem_max).
        int size = 8 * MiB;
        // A record has to fit into the send buffer as a whole, or the send fails with EMSGSIZE.
        // The FORCE variant needs administrative rights, so without them the test stops here with
        // the system's text.
        ASSERT_EQ(setsockopt(pair_.a.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)), 0)
            << strerror(errno);
        ASSERT_EQ(setsockopt(pair_.b.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)), 0);
    }
    Pair pair_{SOCK_SEQPACKET};
};

TEST_P(ChunkBound, SendWritesAtMostOneMiBPerCall) {
    const int length = GetParam();
    std::vector<char> data = pattern(length, 1);
    std::vector<int> records;
    std::vector<char> received;
    std::thread reader([&] {
        // Larger than the longest message of 2.5 MiB + 7, so a write beyond the 1 MiB bound would
        // appear as one oversized record and not be cut to the size of the buffer.
        std::vector<char> buffer(4 * MiB);
        while (static_cast<int>(received.size()) < length) {
            ssize_t n = recv(pair_.b.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            records.push_back(static_cast<int>(n));
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        }
    });
    EXPECT_EQ(send_all(pair_.a.get(), data.data(), length), length);
    // The reader thread fills records and received without a lock; they may be read only after the
    // join.
    reader.join();

    std::vector<int> expected;
    // Computes the record sizes to expect: 2.5 MiB + 7 gives 1048576, 1048576 and 524295.
    for (int left = length; left > 0; left -= std::min(left, MiB)) {
        expected.push_back(std::min(left, MiB));
    }
    EXPECT_EQ(records, expected);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(received == data);
}

TEST_P(ChunkBound, RecvReadsAtMostOneMiBPerCall) {
    const int length = GetParam();
    // Every record is larger than a chunk by 1000 bytes. A read of at most 1 MiB takes one
    // chunk of a record and the record's tail is dropped, so the bytes that arrive show
    // the size of each read.
    const int records = (length + MiB - 1) / MiB;
    std::vector<std::vector<char>> sent;
    std::thread writer([&] {
        for (int i = 0; i < records; ++i) {
            std::vector<char> record = pattern(MiB + 1000, 10 + i);
            ASSERT_EQ(send(pair_.a.get(), record.data(), record.size(), 0),
                      static_cast<ssize_t>(record.size()));
        }
    });
    std::vector<char> buffer(length);
    EXPECT_EQ(recv_all(pair_.b.get(), buffer.data(), length), length);
    writer.join();
    for (int i = 0; i < records; ++i) {
        std::vector<char> record = pattern(MiB + 1000, 10 + i);
        // The last read asks only for what is missing: with MiB + 1, take is 1048576 for the first
        // record and 1 for the second. A longer first read would have put tail bytes of record 0
        // where record 1 is expected.
        int take = std::min(MiB, length - i * MiB);
        ASSERT_EQ(memcmp(buffer.data() + i * MiB, record.data(), take), 0) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkBound,
                         testing::Values(1, MiB - 1, MiB, MiB + 1, 2 * MiB, 2 * MiB + MiB / 2 + 7));

// A peer that reads in small pieces while the sender is interrupted by signals: partial
// writes and EINTR must neither lose nor repeat a byte.
TEST_F(TransferLoops, WholeMessageThroughSlowReaderAndSignals) {
    Pair pair;
    ASSERT_TRUE(pair.a.ok());
    // Far more than a socket buffer holds, so the sender blocks again and again and the signals
    // hit it inside the system call.
    const int length = 6 * MiB + 12345;
    std::vector<char> data = pattern(length, 2);
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    interruptions = 0;

    std::thread sender([&] {
        result = send_all(pair.a.get(), data.data(), length);
        done = true;
    });
    std::thread signaller([&, target = sender.native_handle()] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::vector<char> received(length);
    int offset = 0;
    while (offset < length) {
        // Pieces vary between 4096 and 12014 bytes so that they do not line up with the sender's
        // chunks: the first three are 4096, 8192 and 8465.
        int piece = std::min(length - offset, 4096 + offset % 7919);
        int n = recv_all(pair.b.get(), received.data() + offset, piece);
        ASSERT_EQ(n, piece);
        offset += n;
    }
    // The signaller has to be joined first. A thread handle stays valid until its thread is
    // joined, so pthread_kill must have stopped before the sender is joined.
    signaller.join();
    sender.join();
    EXPECT_EQ(result.load(), length);
    EXPECT_TRUE(received == data);
}

// The reverse: the receiver is interrupted while a writer trickles the message in.
TEST_F(TransferLoops, RecvWaitsForEveryByteThroughSignals) {
    Pair pair;
    ASSERT_TRUE(pair.a.ok());
    const int length = 3 * MiB + 77;
    std::vector<char> data = pattern(length, 3);
    std::vector<char> received(length);
    std::atomic<bool> done{false};
    std::atomic<int> result{0};

    std::thread receiver([&] {
        result = recv_all(pair.b.get(), received.data(), length);
        done = true;
    });
    std::thread signaller([&, target = receiver.native_handle()] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int offset = 0; offset < length;) {
        int piece = std::min(length - offset, 30000);
        // The signals go to the receiver's thread alone, so this blocking write is not interrupted
        // and takes the whole piece. The message arrives as 104 pieces of 30000 bytes and one of
        // 25805.
        ASSERT_EQ(fd_write(pair.a.get(), data.data() + offset, piece), piece);
        offset += piece;
    }
    // As in the test above, the thread that sends signals is joined before its target.
    signaller.join();
    receiver.join();
    EXPECT_EQ(result.load(), length);
    EXPECT_TRUE(received == data);
}

TEST_F(TransferLoops, PeerClosingMidMessageGivesZero) {
    qvtest::LogCapture lines;
    Pair pair;
    std::vector<char> data = pattern(1000, 4);
    ASSERT_EQ(send_all(pair.a.get(), data.data(), 100), 100);
    // The 100 bytes stay readable after the close; the end of the stream follows them.
    pair.a.reset();
    std::vector<char> buffer(2 * MiB);
    int received = -1;
    // The return value 0 only says that the stream ended. How far the message got is told by the
    // last argument, here 100 of 2 MiB.
    EXPECT_EQ(recv_all(pair.b.get(), buffer.data(), static_cast<int>(buffer.size()), &received), 0);
    EXPECT_EQ(received, 100);
    EXPECT_EQ(memcmp(buffer.data(), data.data(), 100), 0);
    EXPECT_TRUE(lines.has(
        "The connection has been closed, socket read fd = " + std::to_string(pair.b.get()),
        ANDROID_LOG_DEBUG));
    // Again at once on a stream that has ended, now before any byte.
    EXPECT_EQ(recv_all(pair.b.get(), buffer.data(), 1, &received), 0);
    // The count is written anew on each call, so the 100 from before is gone.
    EXPECT_EQ(received, 0);
}

TEST_F(TransferLoops, SendToClosedPeerFails) {
    qvtest::LogCapture lines;
    Pair pair;
    pair.b.reset();
    char byte = 'x';
    errno = 0;
    EXPECT_EQ(send_all(pair.a.get(), &byte, 1), -1);
    // errno still names the cause although a debug line was written after the failed call.
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(lines.has(
        "ERROR: socket write fd = " + std::to_string(pair.a.get()) + ", n = -1: Broken pipe",
        ANDROID_LOG_DEBUG));
}

// The reader takes one chunk and goes away while the sender still has megabytes to go.
TEST_F(TransferLoops, PeerLeavingDuringLargeSendFails) {
    Pair pair;
    // Too much for the socket buffers, so send_all cannot finish before the reader has closed its
    // end.
    const int length = 16 * MiB;
    std::vector<char> data = pattern(length, 5);
    std::thread reader([&] {
        std::vector<char> buffer(MiB);
        recv_all(pair.b.get(), buffer.data(), MiB);
        pair.b.reset();
    });
    EXPECT_EQ(send_all(pair.a.get(), data.data(), length), -1);
    // Which error comes depends on whether unread bytes were pending at the close: Linux then
    // reports ECONNRESET first, else EPIPE.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    reader.join();
}

TEST_F(TransferLoops, BadDescriptorFailsWithTheSystemText) {
    qvtest::LogCapture lines;
    UniqueFd closed(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(closed.ok());
    // Keeps the number of a descriptor that is then closed. Nothing opens another one before the
    // two calls, so the number stays unused and both get EBADF.
    const int fd = closed.get();
    closed.reset();
    char buffer[16];
    EXPECT_EQ(recv_all(fd, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(send_all(fd, buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(
        lines.has("ERROR: socket read fd = " + std::to_string(fd) + ", n = -1: Bad file descriptor",
                  ANDROID_LOG_DEBUG));
    EXPECT_TRUE(lines.has(
        "ERROR: socket write fd = " + std::to_string(fd) + ", n = -1: Bad file descriptor",
        ANDROID_LOG_DEBUG));
}

TEST(DescriptorWrappers, SocketPairIsCloseOnExecStream) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(fd_socketpair(fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    for (int fd : fds) {
        // Both ends are checked, since the close-on-exec flag is kept per descriptor and a program
        // started by exec would inherit an end without it.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int type = 0;
        socklen_t len = sizeof(type);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_STREAM);
    }
    EXPECT_EQ(fd_write(a.get(), "ping", 4), 4);
    char text[4];
    EXPECT_EQ(fd_read(b.get(), text, 4), 4);
    EXPECT_EQ(memcmp(text, "ping", 4), 0);
}

TEST(DescriptorWrappers, ShutdownNegativeMeansBothDirections) {
    int fds[2];
    ASSERT_EQ(fd_socketpair(fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    ASSERT_EQ(fd_shutdown(a.get(), -1), 0);
    char byte;
    EXPECT_EQ(fd_read(b.get(), &byte, 1), 0);  // a's write side is shut
    EXPECT_EQ(fd_read(a.get(), &byte, 1), 0);  // and its read side
    int fds2[2];
    ASSERT_EQ(fd_socketpair(fds2), 0);
    UniqueFd c(fds2[0]), d(fds2[1]);
    // Shutting down only the write side contrasts with the case above: d reaches the end of the
    // stream but can still send to c.
    ASSERT_EQ(fd_shutdown(c.get(), SHUT_WR), 0);
    EXPECT_EQ(fd_read(d.get(), &byte, 1), 0);
    EXPECT_EQ(fd_write(d.get(), "z", 1), 1);  // c can still read
    EXPECT_EQ(fd_read(c.get(), &byte, 1), 1);
}

TEST(DescriptorWrappers, OpenAndAcceptSetCloseOnExec) {
    UniqueFd file(fd_open_cloexec("/dev/null", O_RDONLY));
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(fcntl(file.get(), F_GETFD) & FD_CLOEXEC);
    errno = 0;
    EXPECT_EQ(fd_open_cloexec("/nonexistent/qv", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    UniqueFd server(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(server.get(), 1), 0);
    socklen_t len = sizeof(address);
    // The address was bound with port 0; this call overwrites it with the port the system chose,
    // which the client then connects to.
    ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &len), 0);
    UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the connection in the listen queue, so the same thread can connect
    // first and accept afterwards.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    UniqueFd accepted(
        fd_accept_cloexec(server.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len));
    ASSERT_TRUE(accepted.ok());
    EXPECT_TRUE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(peer.ss_family, AF_INET);
    // peer_len went in as the size of the whole storage and comes back as the size of the address
    // that was stored.
    EXPECT_EQ(peer_len, sizeof(sockaddr_in));
    UniqueFd again(fd_accept_cloexec(client.get(), nullptr, nullptr));
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(errno, EINVAL);  // not a listening socket
}

TEST(UniqueFdTest, ClosesOnceAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(fd_socketpair(fds), 0);
    {
        UniqueFd a(fds[0]);
        UniqueFd moved(std::move(a));
        // The source of a move gives up its descriptor, otherwise both destructors would close the
        // same number.
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(moved.get(), fds[0]);
        // Set before the close to show that reset leaves errno alone, so an error path can close
        // its socket first and read the reason later.
        errno = EAGAIN;
        moved.reset();
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    }
    UniqueFd b(fds[1]);
    // release hands the descriptor to the caller without closing it, so it is still open on the
    // next lines and has to be closed by hand.
    int raw = b.release();
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(fcntl(raw, F_GETFD) >= 0, true);
    close(raw);
}

}  // namespace
