// Requests to the whole inference server through the local proxy, against a raw Unix
// socket pair that carries requests and replies of the same sizes, in the same run.
//
// Server path: an NNService in this process (message thread, main loop, handlers, pool,
// reference runtime) on the socket server transport with its proxy; the client speaks the
// proxy protocol. Raw path: a responder thread that reads each length-prefixed request
// and writes a reply of the size the server would send, doing nothing else.
//
//   Latency/Version    MSG_VER and its 368-byte MSG_VER_ACK
//   Latency/SmallRun   MSG_RUN of a [1, 4] model and its MSG_FINISH
//   Throughput/Input16M  MSG_INPUT of 16 MiB, no reply (a MSG_VER every 16 keeps pace)
//   Throughput/Run16M    MSG_RUN whose MSG_FINISH carries a 16 MiB output
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_builder.h"
#include "msg_header.h"
#include "nn_service.h"
#include "qvclient.h"
#include "transfer_interface.h"

namespace {

constexpr uint32_t k16M = 16u << 20;

std::vector<uint8_t> request(uint32_t cmd, int64_t ctx, uint32_t param, size_t payload) {
    std::vector<uint8_t> r(MSG_HEADER_SIZE + payload, 0);
    auto* h = reinterpret_cast<QV::MsgHeader*>(r.data());
    h->magic = MSG_MAGIC;
    h->version = MSG_HEADER_VERSION;
    h->ctx_id = ctx;
    h->cmd = cmd;
    h->param = param;
    h->length = static_cast<uint32_t>(r.size());
    return r;
}

std::vector<uint8_t> run_request(int64_t ctx) {
    return request(MSG_RUN, ctx, 0, RUN_SIZES_OFFSET + 4 * MSG_MAX_TENSORS - MSG_HEADER_SIZE);
}

std::vector<uint8_t> input_request(int64_t ctx, uint32_t size) {
    std::vector<uint8_t> r = request(MSG_INPUT, ctx, 0, 4 + size);
    QV::putU32(r.data() + INPUT_LENGTH_OFFSET, size);
    return r;
}

std::vector<uint8_t> inputs_request(int64_t ctx, uint32_t size) {
    std::vector<uint8_t> r = request(MSG_MULTI_INPUTS, ctx, 1, MULTI_DATA_OFFSET - 112 + size);
    QV::putU32(r.data() + MULTI_SIZES_OFFSET, size);
    float* data = reinterpret_cast<float*>(r.data() + MULTI_DATA_OFFSET);
    for (uint32_t i = 0; i < size / 4; ++i) data[i] = static_cast<float>(i % 1000);
    return r;
}

std::vector<uint8_t> model(uint32_t elements) {
    qvnn::ModelBuilder b;
    b.output("y", b.copy(b.input("x", {1, elements})));
    return b.build();
}

class BenchService : public NNService {
  public:
    using NNService::setUp;
};

// The server path: one service for the whole run, its main loop on a thread.
struct Server {
    Server() {
        spec = "localabstract:qv-inference-bench-" + std::to_string(getpid());
        service = new BenchService();
        service->setUp(SOCKET_SERVER, spec.c_str(), true);
        loop = std::thread([this] { service->run(); });
        loop.detach();  // serves until the process ends
    }
    std::string spec;
    BenchService* service;
    std::thread loop;
};

Server& server() {
    static Server* s = new Server();
    return *s;
}

struct ProxyPath {
    ProxyPath() {
        std::string error;
        while (client.connect(server().spec, &error) != 0) std::this_thread::yield();
    }
    bool call(const std::vector<uint8_t>& req, uint32_t reply_cmd) {
        if (client.sendMessage(req.data(), req.size()) != 0) return false;
        return receive(reply_cmd);
    }
    bool send(const std::vector<uint8_t>& req) {
        return client.sendMessage(req.data(), req.size()) == 0;
    }
    bool receive(uint32_t reply_cmd) {
        if (client.recvMessage(&reply) < static_cast<int>(MSG_HEADER_SIZE)) return false;
        return reinterpret_cast<const QV::MsgHeader*>(reply.data())->cmd == reply_cmd;
    }
    // A model loaded for this client; its context id.
    int64_t load(const std::vector<uint8_t>& m) {
        std::vector<uint8_t> r = request(MSG_INIT, 0, static_cast<uint32_t>(m.size()), m.size());
        std::memcpy(r.data() + MSG_HEADER_SIZE, m.data(), m.size());
        if (!call(r, MSG_INIT_ACK)) return -1;
        const auto* h = reinterpret_cast<const QV::MsgHeader*>(reply.data());
        return h->param == ACK_SUCCESS ? static_cast<int64_t>(h->ctx_id) : -1;
    }
    qvclient::ProxyConnection client;
    std::vector<uint8_t> reply;
};

// Length-prefixed messages over a socket pair; the responder answers a request of size
// `request_size` with `reply_size` bytes (a request without answer: reply size 0).
struct RawPath {
    struct Rule {
        size_t request_size;
        size_t reply_size;
    };
    explicit RawPath(std::vector<Rule> rules) : rules_(std::move(rules)) {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        responder = std::thread([this] { respond(); });
    }
    ~RawPath() {
        shutdown(fds[0], SHUT_RDWR);
        responder.join();
        close(fds[0]);
        close(fds[1]);
    }
    bool send(const std::vector<uint8_t>& m) { return write_message(fds[0], m.data(), m.size()); }
    bool receive(uint32_t) { return read_message(fds[0], &reply); }
    bool call(const std::vector<uint8_t>& m, uint32_t cmd) { return send(m) && receive(cmd); }

    int fds[2] = {-1, -1};
    std::vector<uint8_t> reply;

  private:
    static bool write_message(int fd, const void* data, size_t n) {
        int32_t length = static_cast<int32_t>(n);
        return qvclient::write_exact(fd, &length, 4) && qvclient::write_exact(fd, data, n);
    }
    static bool read_message(int fd, std::vector<uint8_t>* m) {
        int32_t length = 0;
        if (!qvclient::read_exact(fd, &length, 4) || length < 0) return false;
        m->resize(static_cast<size_t>(length));
        return qvclient::read_exact(fd, m->data(), m->size());
    }
    void respond() {
        std::vector<uint8_t> in, out;
        while (read_message(fds[1], &in)) {
            for (const Rule& r : rules_) {
                if (r.request_size != in.size() || r.reply_size == 0) continue;
                out.resize(r.reply_size);
                if (!write_message(fds[1], out.data(), out.size())) return;
            }
        }
    }
    std::vector<Rule> rules_;
    std::thread responder;
};

void version(benchmark::State& state, bool raw) {
    const std::vector<uint8_t> ver = request(MSG_VER, 0, 0, 0);
    std::unique_ptr<ProxyPath> proxy;
    std::unique_ptr<RawPath> socket;
    if (raw) {
        socket.reset(new RawPath({{ver.size(), MSG_VER_ACK_SIZE}}));
    } else {
        proxy.reset(new ProxyPath());
    }
    for (auto _ : state) {
        if (!(raw ? socket->call(ver, MSG_VER_ACK) : proxy->call(ver, MSG_VER_ACK))) {
            state.SkipWithError("MSG_VER failed");
            break;
        }
    }
}

// MSG_RUN of a model with a `bytes` output; `elements` FP32 input values set once.
void run(benchmark::State& state, bool raw, uint32_t bytes) {
    std::unique_ptr<ProxyPath> proxy;
    std::unique_ptr<RawPath> socket;
    int64_t ctx = 0;
    const uint32_t finish = MSG_FINISH_BASE_SIZE + bytes;
    if (raw) {
        socket.reset(new RawPath({{run_request(0).size(), finish}}));
    } else {
        proxy.reset(new ProxyPath());
        ctx = proxy->load(model(bytes / 4));
        if (ctx < 0 || !proxy->send(inputs_request(ctx, bytes))) {
            state.SkipWithError("model not loaded");
            return;
        }
    }
    const std::vector<uint8_t> r = run_request(ctx);
    for (auto _ : state) {
        const bool ok = raw ? socket->call(r, MSG_FINISH) : proxy->call(r, MSG_FINISH);
        const std::vector<uint8_t>& reply = raw ? socket->reply : proxy->reply;
        if (!ok || reply.size() != finish || (!raw && QV::getU32(reply.data() + 116) != 0)) {
            state.SkipWithError("MSG_RUN failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * finish);
    if (proxy) {
        proxy->call(request(MSG_DEINIT, ctx, 0, 0), MSG_DEINIT_ACK);
    }
}

void input16m(benchmark::State& state, bool raw) {
    std::unique_ptr<ProxyPath> proxy;
    std::unique_ptr<RawPath> socket;
    int64_t ctx = 0;
    const std::vector<uint8_t> ver = request(MSG_VER, 0, 0, 0);
    if (raw) {
        socket.reset(new RawPath({{ver.size(), MSG_VER_ACK_SIZE}}));
    } else {
        proxy.reset(new ProxyPath());
        ctx = proxy->load(model(k16M / 4));
        if (ctx < 0) {
            state.SkipWithError("model not loaded");
            return;
        }
    }
    const std::vector<uint8_t> in = input_request(ctx, k16M);
    int64_t sent = 0;
    for (auto _ : state) {
        bool ok = raw ? socket->send(in) : proxy->send(in);
        // A reply to MSG_VER means every input before it was handled.
        if (ok && (++sent % 16 == 0 || sent == static_cast<int64_t>(state.max_iterations))) {
            ok = raw ? socket->call(ver, MSG_VER_ACK) : proxy->call(ver, MSG_VER_ACK);
        }
        if (!ok) {
            state.SkipWithError("MSG_INPUT failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
    if (proxy) {
        proxy->call(request(MSG_DEINIT, ctx, 0, 0), MSG_DEINIT_ACK);
    }
}

void BM_Version_Server(benchmark::State& s) {
    version(s, false);
}
void BM_Version_RawSocketPair(benchmark::State& s) {
    version(s, true);
}
void BM_SmallRun_Server(benchmark::State& s) {
    run(s, false, 16);
}
void BM_SmallRun_RawSocketPair(benchmark::State& s) {
    run(s, true, 16);
}
void BM_Input16M_Server(benchmark::State& s) {
    input16m(s, false);
}
void BM_Input16M_RawSocketPair(benchmark::State& s) {
    input16m(s, true);
}
void BM_Run16M_Server(benchmark::State& s) {
    run(s, false, k16M);
}
void BM_Run16M_RawSocketPair(benchmark::State& s) {
    run(s, true, k16M);
}

BENCHMARK(BM_Version_Server)->Name("Latency/Version/Server")->UseRealTime();
BENCHMARK(BM_Version_RawSocketPair)->Name("Latency/Version/RawSocketPair")->UseRealTime();
BENCHMARK(BM_SmallRun_Server)->Name("Latency/SmallRun/Server")->UseRealTime();
BENCHMARK(BM_SmallRun_RawSocketPair)->Name("Latency/SmallRun/RawSocketPair")->UseRealTime();
BENCHMARK(BM_Input16M_Server)->Name("Throughput/Input16M/Server")->UseRealTime();
BENCHMARK(BM_Input16M_RawSocketPair)->Name("Throughput/Input16M/RawSocketPair")->UseRealTime();
BENCHMARK(BM_Run16M_Server)->Name("Throughput/Run16M/Server")->UseRealTime();
BENCHMARK(BM_Run16M_RawSocketPair)->Name("Throughput/Run16M/RawSocketPair")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // The reference runtime of this build, unless the caller names another.
    setenv("QVNPU_RT_DIR", QV_NPU_RUNTIME_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The service serves until the process ends; it is not torn down.
    fflush(stdout);
    _exit(0);
}
