// send_all / recv_all against the plain write / read loops that they replace, moving
// messages of one size over a Unix stream socket pair to a receiver thread. Compare the
// two rows of a size: their ratio is the cost of the 1 MiB chunking and the wrappers.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "socket_utils.h"

namespace {

// The loop every caller would otherwise write: one system call for all that is left.
template <typename Char, typename Io>
int plain_loop(int fd, Char* bytes, int length, Io io) {
    int done = 0;
    while (done < length) {
        ssize_t n = io(fd, bytes + done, length - done);
        if (n <= 0) return static_cast<int>(n);
        done += static_cast<int>(n);
    }
    return length;
}

int plain_write(int fd, const char* data, int length) {
    return plain_loop(fd, data, length, ::write);
}

int plain_read(int fd, char* buffer, int length) {
    return plain_loop(fd, buffer, length, ::read);
}

template <int (*Send)(int, const char*, int), int (*Recv)(int, char*, int)>
void run(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    int fds[2];
    if (fd_socketpair(fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd sender(fds[0]);
    UniqueFd receiver(fds[1]);
    std::thread drain([&] {
        std::vector<char> buffer(size);
        while (Recv(receiver.get(), buffer.data(), size) == size) {
        }
    });
    std::vector<char> data(size, 'x');
    for (auto _ : state) {
        if (Send(sender.get(), data.data(), size) != size) {
            state.SkipWithError("send failed");
            break;
        }
    }
    fd_shutdown(sender.get(), SHUT_WR);
    drain.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

int loop_send(int fd, const char* data, int length) {
    return send_all(fd, data, length);
}
int loop_recv(int fd, char* buffer, int length) {
    return recv_all(fd, buffer, length);
}

void BM_SendRecvAll(benchmark::State& state) {
    run<loop_send, loop_recv>(state);
}
void BM_PlainWriteRead(benchmark::State& state) {
    run<plain_write, plain_read>(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {4 << 10, 64 << 10, 1 << 20, (1 << 20) + 1, 4 << 20, 16 << 20}) {
        b->Arg(size);
    }
    b->UseRealTime();
}

BENCHMARK(BM_SendRecvAll)->Apply(sizes);
BENCHMARK(BM_PlainWriteRead)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
