// A local client's messages through the proxy and the socket server, against a raw Unix
// socket pair carrying the same length-prefixed messages, in the same run. Round trip: the
// client sends one message and waits for its echo. Stream: the client writes messages
// back to back and the server side takes them in.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvclient.h"
#include "transfer_server.h"

namespace {

const std::vector<int64_t> kSizes = {64, 64 << 10, 4 << 20};

std::string bench_spec() {
    static int counter = 0;
    return "localabstract:qv-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The path under test: a client of the proxy on one side, a QV::TransferServer on the
// socket server transport on the other.
struct ProxyPath {
    ProxyPath() : server(QV::TransferServer::create()) {
        signal(SIGPIPE, SIG_IGN);
        spec = bench_spec();
        server->open(SOCKET_SERVER, spec.c_str());
        std::string error;
        while (client.connect(spec, &error) != 0) std::this_thread::yield();
    }
    // The server's side of one message: receive it and, for a round trip, echo it.
    bool serve(bool echo) {
        QV::TransferMessage m;
        int r = server->recv(&m);
        return r > 0 && (!echo || server->send(&m) == r);
    }
    std::shared_ptr<QV::TransferServer> server;
    std::string spec;
    qvclient::ProxyConnection client;
};

// The same messages over a plain socket pair: length, then bytes, each way.
struct RawPath {
    RawPath() {
        signal(SIGPIPE, SIG_IGN);
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    }
    ~RawPath() {
        close(fds[0]);
        close(fds[1]);
    }
    static bool send(int fd, const std::vector<uint8_t>& m) {
        int32_t length = static_cast<int32_t>(m.size());
        return qvclient::write_exact(fd, &length, 4) &&
               qvclient::write_exact(fd, m.data(), m.size());
    }
    static bool receive(int fd, std::vector<uint8_t>* m) {
        int32_t length = 0;
        if (!qvclient::read_exact(fd, &length, 4) || length < 0) return false;
        m->resize(static_cast<size_t>(length));
        return qvclient::read_exact(fd, m->data(), m->size());
    }
    bool serve(bool echo) {
        std::vector<uint8_t> m;
        return receive(fds[1], &m) && (!echo || send(fds[1], m));
    }
    int fds[2] = {-1, -1};
};

// Runs the server side on its own thread for `count` messages.
template <class Path>
std::thread serve_in_background(Path* path, int64_t count, bool echo, std::atomic<bool>* ok) {
    return std::thread([=] {
        for (int64_t i = 0; i < count; ++i) {
            if (!path->serve(echo)) {
                ok->store(false);
                return;
            }
        }
    });
}

bool client_send(ProxyPath& p, const std::vector<uint8_t>& m) {
    return p.client.sendMessage(m.data(), m.size()) == 0;
}
bool client_send(RawPath& p, const std::vector<uint8_t>& m) {
    return RawPath::send(p.fds[0], m);
}
bool client_receive(ProxyPath& p, std::vector<uint8_t>* m) {
    return p.client.recvMessage(m) >= 0;
}
bool client_receive(RawPath& p, std::vector<uint8_t>* m) {
    return RawPath::receive(p.fds[0], m);
}

template <class Path>
void round_trip(benchmark::State& state) {
    Path path;
    std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5a), echo;
    std::atomic<bool> ok{true};
    std::thread server = serve_in_background(&path, state.max_iterations, true, &ok);
    for (auto _ : state) {
        if (!client_send(path, message) || !client_receive(path, &echo)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    server.join();
    if (!ok) state.SkipWithError("server side failed");
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

template <class Path>
void stream(benchmark::State& state) {
    Path path;
    std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0xa5);
    std::atomic<bool> ok{true};
    std::thread server = serve_in_background(&path, state.max_iterations, false, &ok);
    benchmark::IterationCount sent = 0;
    for (auto _ : state) {
        if (!client_send(path, message)) {
            state.SkipWithError("send failed");
            break;
        }
        // The time runs until the last message has been taken in, not just written.
        if (++sent == state.max_iterations) server.join();
    }
    if (server.joinable()) server.join();
    if (!ok) state.SkipWithError("server side failed");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
    b->UseRealTime();
}

BENCHMARK_TEMPLATE(round_trip, ProxyPath)->Apply(sizes)->Name("RoundTrip/Proxy");
BENCHMARK_TEMPLATE(round_trip, RawPath)->Apply(sizes)->Name("RoundTrip/RawSocketPair");
BENCHMARK_TEMPLATE(stream, ProxyPath)->Apply(sizes)->Name("Stream/Proxy");
BENCHMARK_TEMPLATE(stream, RawPath)->Apply(sizes)->Name("Stream/RawSocketPair");

}  // namespace

BENCHMARK_MAIN();
