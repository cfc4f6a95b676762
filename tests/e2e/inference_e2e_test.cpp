// qvnn_server end to end, inference: inputs, runs and their MSG_FINISH from a pool worker,
// the IOCTL queries, many clients at once, and the crash report of a fatal signal. The
// real binary in a private mount namespace, the reference runtime, clients on
// "local:hopwire".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "attack_support.h"
#include "e2e_fixture.h"
#include "inference_calls.h"
#include "ioctl_records.h"
#include "model_builder.h"
#include "qv_test_model.h"

namespace e2e {
namespace {

using qvnn_client::IoctlReply;
using qvnn_client::ModelInfo;
using qvnn_client::RunResult;
using qvnn_client::TensorInput;

std::vector<uint8_t> bytesOf(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::vector<float> floatsOf(const std::vector<uint8_t>& b) {
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

float halfToFloat(uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const float mant = static_cast<float>(h & 0x3ff);
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exp == 0) return sign * std::ldexp(mant, -24);
    return sign * std::ldexp(1024.0f + mant, exp - 25);
}

TensorInput fp32(const std::vector<float>& v) {
    TensorInput in;
    in.data = bytesOf(v);
    in.type = qvnn::code::kFloat32;
    in.fmt = qvnn::code::kUndefinedLayout;
    return in;
}

// y = x copied, FP32 [1, n]: a model whose run takes measurable time for large n.
std::vector<uint8_t> copyModel(uint32_t n) {
    qvnn::ModelBuilder b;
    b.output("y", b.copy(b.input("x", {1, n})));
    return b.build();
}

class InferenceTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startServer(serverEnv());
        client = connect();
        ASSERT_TRUE(client);
    }

    // MSG_RUN that must be answered by MSG_FINISH.
    RunResult run(NNClient& c, int64_t ctx, const std::vector<uint32_t>& sizes = {}) {
        RunResult r;
        EXPECT_EQ(qvnn_client::runModel(c, ctx, sizes, &r), 0);
        return r;
    }
    IoctlReply ioctl(int64_t ctx, uint32_t sub) {
        IoctlReply r;
        EXPECT_EQ(qvnn_client::ioctl(*client, ctx, sub, &r), 0);
        EXPECT_EQ(r.reply.bytes.size(), 125 + r.payload.size());
        EXPECT_EQ(r.reply.hdr()->length, r.reply.bytes.size());
        EXPECT_EQ(r.sub, sub);
        return r;
    }
    std::string text(int64_t ctx, uint32_t sub) {
        IoctlReply r = ioctl(ctx, sub);
        std::string t;
        EXPECT_TRUE(qvnn_client::parseText(r, &t));
        EXPECT_EQ(r.payload.back(), 0);
        return t;
    }

    virtual ServerEnv serverEnv() const { return defaultEnv(); }

    std::unique_ptr<NNClient> client;
};

TEST_F(InferenceTest, SingleInputModelGivesItsOutputsAtFullAndAskedSizes) {
    const int64_t ctx = load(*client, qv_test::fcModel());
    const std::vector<float> x = {1.0f, -2.0f, 3.5f, 0.25f};
    const std::vector<float> y = qv_test::fcExpected(x);
    ASSERT_EQ(qvnn_client::sendInputs(*client, ctx, {fp32(x)}), 0);

    // n 0: every output at full size.
    RunResult all = run(*client, ctx);
    EXPECT_EQ(all.status, ACK_SUCCESS);
    ASSERT_EQ(all.outputs.size(), 1u);
    EXPECT_EQ(all.reply.bytes.size(), 1148u + 12);
    EXPECT_EQ(floatsOf(all.outputs[0]), y);

    // A larger slot: the output, then zeros. A smaller one: the output cut to it.
    RunResult larger = run(*client, ctx, {20});
    EXPECT_EQ(larger.status, ACK_SUCCESS);
    ASSERT_EQ(larger.outputs.size(), 1u);
    ASSERT_EQ(larger.outputs[0].size(), 20u);
    const std::vector<float> slot = floatsOf(larger.outputs[0]);
    EXPECT_EQ(std::vector<float>(slot.begin(), slot.begin() + 3), y);
    EXPECT_EQ(slot[3], 0.0f);
    EXPECT_EQ(slot[4], 0.0f);
    EXPECT_TRUE(server.waitLog('E',
                               "Output[0] size not match, query OUTPUT_ATTR size = 20, but "
                               "qvnn_outputs_get buffer size = 12"));
    RunResult smaller = run(*client, ctx, {8});
    ASSERT_EQ(smaller.outputs.size(), 1u);
    EXPECT_EQ(floatsOf(smaller.outputs[0]), std::vector<float>(y.begin(), y.begin() + 2));
    EXPECT_EQ(smaller.reply.bytes.size(), 1148u + 8);
}

TEST_F(InferenceTest, MultipleInputsAndOutputs) {
    const int64_t add = load(*client, addModel());
    const std::vector<float> a = {1, 2, 3, 4}, b = {0.5f, -2, 10, 100};
    ASSERT_EQ(qvnn_client::sendInputs(*client, add, {fp32(a), fp32(b)}), 0);
    RunResult sum = run(*client, add);
    ASSERT_EQ(sum.outputs.size(), 1u);
    EXPECT_EQ(floatsOf(sum.outputs[0]), (std::vector<float>{1.5f, 0, 13, 104}));

    // Three inputs, two outputs of other types: FP16 x0 * x1 and INT8 (scale 0.5, zp 1) x2.
    const int64_t multi = load(*client, qv_test::multiModel());
    ASSERT_EQ(
        qvnn_client::sendInputs(*client, multi, {fp32({2, 3}), fp32({4, -0.5f}), fp32({1.5f, -2})}),
        0);
    RunResult r = run(*client, multi);
    EXPECT_EQ(r.status, ACK_SUCCESS);
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_EQ(r.reply.u32(124), 4u);  // sizes 4 and 2, offsets 0 and 4
    EXPECT_EQ(r.reply.u32(128), 2u);
    EXPECT_EQ(r.reply.u32(636), 0u);
    EXPECT_EQ(r.reply.u32(640), 4u);
    uint16_t h[2];
    std::memcpy(h, r.outputs[0].data(), 4);
    EXPECT_EQ(halfToFloat(h[0]), 8.0f);
    EXPECT_EQ(halfToFloat(h[1]), -1.5f);
    EXPECT_EQ(static_cast<int8_t>(r.outputs[1][0]), 4);   // 1.5 / 0.5 + 1
    EXPECT_EQ(static_cast<int8_t>(r.outputs[1][1]), -3);  // -2 / 0.5 + 1
}

TEST_F(InferenceTest, RefusedInputDropsExactlyTheNextRun) {
    const int64_t ctx = load(*client, qv_test::fcModel());
    ASSERT_EQ(qvnn_client::sendInputs(*client, ctx, {fp32({1, 2, 3, 4})}), 0);
    ASSERT_EQ(run(*client, ctx).status, ACK_SUCCESS);

    // The runtime refuses an input of the wrong size: MSG_SET_INPUT_ACK with status 3.
    int64_t inputs_id = 0;
    ASSERT_EQ(qvnn_client::sendInputs(*client, ctx, {fp32({1, 2, 3})}, &inputs_id), 0);
    Message ack;
    ASSERT_EQ(client->receive(&ack), 1);
    EXPECT_EQ(ack.cmd(), MSG_SET_INPUT_ACK);
    EXPECT_EQ(ack.msgId(), inputs_id);
    EXPECT_EQ(ack.status(), ACK_INPUT_FAIL);
    EXPECT_EQ(ack.bytes.size(), 112u);
    // The next run is dropped without an answer; the one after runs on the inputs kept.
    expectNoReply(*client, qvnn_client::makeRun(ctx, {}, client->nextMsgId()));
    RunResult again = run(*client, ctx);
    EXPECT_EQ(again.status, ACK_SUCCESS);
    EXPECT_EQ(floatsOf(again.outputs[0]), qv_test::fcExpected({1, 2, 3, 4}));

    // MSG_INPUT: an index of 128 is taken, 129 is refused without effect; data that the
    // message does not hold is refused and drops the next run too.
    ASSERT_EQ(qvnn_client::sendInput(*client, ctx, 128, {1, 2, 3, 4}), 0);
    ASSERT_EQ(qvnn_client::sendInput(*client, ctx, 129, {1, 2, 3, 4}), 0);
    EXPECT_EQ(run(*client, ctx).status, ACK_SUCCESS);
    EXPECT_TRUE(server.waitLog('E', "Client 0: invalid runtime input index:129"));
    std::vector<uint8_t> beyond = qvnn_client::makeInput(ctx, 0, {1, 2, 3, 4}, client->nextMsgId());
    QV::putU32(beyond.data() + INPUT_LENGTH_OFFSET, 5);
    expectNoReply(*client, beyond);
    expectNoReply(*client, qvnn_client::makeRun(ctx, {}, client->nextMsgId()));
    EXPECT_EQ(run(*client, ctx).status, ACK_SUCCESS);
}

TEST_F(InferenceTest, FirstFinishComesTwiceWithTheFlag) {
    const int64_t ctx = load(*client, qv_test::fcModel(), qvnn_client::kInitRepeatFirstFinish);
    ASSERT_EQ(qvnn_client::sendInputs(*client, ctx, {fp32({1, 1, 1, 1})}), 0);
    RunResult first = run(*client, ctx);
    Message copy;
    ASSERT_EQ(client->receive(&copy), 1);
    EXPECT_EQ(copy.bytes, first.reply.bytes);
    RunResult second = run(*client, ctx);
    EXPECT_EQ(second.status, ACK_SUCCESS);
    // Nothing more: a request without reply, then MSG_VER, is all that comes back.
    expectNoReply(*client, qvnn_client::makeRequest(MSG_FAIL_ACK, 0, 0, client->nextMsgId()));
}

TEST_F(InferenceTest, BusyContextHoldsTheNextRunAndTheDeinit) {
    // A run long enough that the next requests arrive while its outputs are fetched.
    const uint32_t n = 4 << 20;
    const int64_t ctx = load(*client, copyModel(n));
    std::vector<float> x(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 977);
    ASSERT_EQ(qvnn_client::sendInputs(*client, ctx, {fp32(x)}), 0);
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(client->nextMsgId());
        ASSERT_EQ(client->send(qvnn_client::makeRun(ctx, {}, ids.back())), 0);
    }
    const int64_t deinit_id = client->nextMsgId();
    ASSERT_EQ(client->send(qvnn_client::makeRequest(MSG_DEINIT, ctx, 0, deinit_id)), 0);
    // Every run is answered in order with its whole output; the deinit waits for the
    // last worker and succeeds.
    size_t finishes = 0;
    bool deinit = false;
    while (finishes < ids.size() || !deinit) {
        Message m;
        ASSERT_EQ(client->receive(&m), 1);
        if (m.cmd() == MSG_DEINIT_ACK) {
            EXPECT_EQ(m.msgId(), deinit_id);
            EXPECT_EQ(m.status(), ACK_SUCCESS);
            deinit = true;
            continue;
        }
        RunResult r;
        ASSERT_TRUE(qvnn_client::parseFinish(m, &r));
        ASSERT_LT(finishes, ids.size());
        EXPECT_EQ(m.msgId(), ids[finishes]);
        EXPECT_EQ(r.status, ACK_SUCCESS);
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_TRUE(r.outputs[0] == bytesOf(x)) << "run " << finishes;
        ++finishes;
    }
    uint32_t status = 0;
    ASSERT_EQ(client->deinit(ctx, &status), 0);
    EXPECT_EQ(status, ACK_FAIL);  // gone
}

TEST_F(InferenceTest, IoctlModelInfoRunTimeAndTexts) {
    const int64_t ctx = load(*client, qv_test::multiModel());
    IoctlReply info = ioctl(ctx, IOCTL_CMD_MODEL_INFO);
    EXPECT_EQ(info.status, ACK_SUCCESS);
    ASSERT_EQ(info.payload.size(), 104985u);
    ModelInfo m;
    ASSERT_TRUE(qvnn_client::parseModelInfo(info, &m));
    ASSERT_EQ(m.inputs.size(), 3u);
    ASSERT_EQ(m.outputs.size(), 2u);
    EXPECT_EQ(m.inputs[2].name, "x2");
    EXPECT_EQ(m.inputs[0].dims, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(m.inputs[0].type, qvnn::code::kFloat32);
    EXPECT_EQ(m.outputs[0].name, "prod");
    EXPECT_EQ(m.outputs[0].type, qvnn::code::kFloat16);
    EXPECT_EQ(m.outputs[1].type, qvnn::code::kInt8);
    EXPECT_EQ(m.outputs[1].qnt_type, qvnn::code::kQntAffine);
    EXPECT_EQ(m.outputs[1].zp, 1);
    EXPECT_EQ(m.outputs[1].scale, 0.5f);
    // Slots beyond the counts and the reserved bytes are zero.
    for (size_t i = 4 + 3 * 346; i < 44309; ++i) ASSERT_EQ(info.payload[i], 0) << i;
    for (size_t i = 44313 + 2 * 346; i < 104985; ++i) ASSERT_EQ(info.payload[i], 0) << i;

    EXPECT_EQ(ioctl(ctx, IOCTL_CMD_PERF_RUN).payload, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(text(ctx, IOCTL_CMD_PERF_DETAIL), "");  // no INIT_FLAG_PERF_DETAIL
    EXPECT_EQ(text(ctx, IOCTL_CMD_MEMORY_DETAIL), "");
    EXPECT_EQ(text(ctx, IOCTL_CMD_QVNN_PRECOMPILE), "");
    EXPECT_EQ(text(ctx, IOCTL_CMD_DUMP), "");
    IoctlReply ms = ioctl(ctx, IOCTL_CMD_MEAN_SCALE);
    EXPECT_EQ(ms.payload, std::vector<uint8_t>(131584, 0));
    EXPECT_TRUE(server.waitLog('D', "input 2:"));
    IoctlReply unknown = ioctl(ctx, 8);
    EXPECT_EQ(unknown.status, ACK_IOCTL_UNKNOWN_CMD);
    EXPECT_TRUE(unknown.payload.empty());
    EXPECT_EQ(unknown.reply.bytes.size(), 125u);
    EXPECT_TRUE(server.waitLog('W', "ACK_IOCTL_UNKNOWN_CMD:8"));

    // The run time of the last run, in microseconds.
    const int64_t big = load(*client, copyModel(1 << 20));
    ASSERT_EQ(qvnn_client::sendInputs(*client, big, {fp32(std::vector<float>(1 << 20, 2))}), 0);
    ASSERT_EQ(run(*client, big).status, ACK_SUCCESS);
    uint64_t us = 0;
    ASSERT_TRUE(qvnn_client::parseRunTime(ioctl(big, IOCTL_CMD_PERF_RUN), &us));
    EXPECT_GT(us, 0u);
    EXPECT_LT(us, 60u * 1000 * 1000);
}

TEST_F(InferenceTest, IoctlMemoryAndPerfTextsWithTheirFlags) {
    const int64_t mem = load(*client, qv_test::fcModel(), qvnn_client::kInitMemoryInfo);
    IoctlReply m = ioctl(mem, IOCTL_CMD_MEMORY_DETAIL);
    EXPECT_EQ(m.payload.size(), 1033u);  // the whole 1024-byte memory block
    std::string t;
    ASSERT_TRUE(qvnn_client::parseText(m, &t));
    EXPECT_NE(t.find_first_not_of('\0'), std::string::npos);
    uint32_t status = 0;
    ASSERT_EQ(client->deinit(mem, &status), 0);

    // Perf detail is exclusive: the only context of the server.
    const int64_t perf = load(*client, qv_test::fcModel(), qvnn_client::kInitPerfDetail);
    EXPECT_EQ(text(perf, IOCTL_CMD_PERF_DETAIL), "");
    ASSERT_EQ(qvnn_client::sendInputs(*client, perf, {fp32({1, 2, 3, 4})}), 0);
    ASSERT_EQ(run(*client, perf).status, ACK_SUCCESS);
    const std::string first = text(perf, IOCTL_CMD_PERF_DETAIL);
    EXPECT_FALSE(first.empty());
    ASSERT_EQ(run(*client, perf).status, ACK_SUCCESS);
    EXPECT_FALSE(text(perf, IOCTL_CMD_PERF_DETAIL).empty());
}

// Dump mode writes to a directory of the test's own.
class DumpModeTest : public InferenceTest {
  protected:
    ServerEnv serverEnv() const override {
        ServerEnv env = defaultEnv();
        env.set("QVNN_DUMP_DIR", dumpDir());
        return env;
    }
    std::string dumpDir() const { return scratch.path() + "/dumps"; }
};

TEST_F(DumpModeTest, IoctlDumpDirectory) {
    const int64_t ctx = load(*client, qv_test::fcModel(), qvnn_client::kInitDump);
    EXPECT_EQ(text(ctx, IOCTL_CMD_DUMP), dumpDir());
    EXPECT_EQ(ioctl(ctx, IOCTL_CMD_DUMP).payload.size(), 9 + dumpDir().size());
    EXPECT_TRUE(server.waitLog('D', "IOCTL_CMD_DUMP, dump path: " + dumpDir()));
}

TEST_F(InferenceTest, IoctlShapeRanges) {
    const int64_t fixed = load(*client, qv_test::fcModel());
    IoctlReply none = ioctl(fixed, IOCTL_CMD_SHAPE_RANGE);
    EXPECT_EQ(none.reply.bytes.size(), 4228977u);
    EXPECT_EQ(none.payload, std::vector<uint8_t>(4228852, 0));

    const int64_t dyn = load(*client, dynamicModel());
    IoctlReply r = ioctl(dyn, IOCTL_CMD_SHAPE_RANGE);
    ASSERT_EQ(r.payload.size(), 4228852u);
    const uint8_t* p = r.payload.data();
    for (size_t i = 0; i < 108; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(QV::getU32(p + 108), 1u);
    EXPECT_EQ(QV::getU32(p + 112), 1u);
    const uint8_t* e = p + 116;
    EXPECT_EQ(QV::getU32(e), 0u);      // index
    EXPECT_EQ(QV::getU32(e + 4), 3u);  // rows 1, 2 and 4
    EXPECT_EQ(QV::getU32(e + 9), 2u);  // n_dims
    const uint32_t rows[] = {1, 2, 4};
    for (uint32_t row = 0; row < 3; ++row) {
        EXPECT_EQ(QV::getU32(e + 13 + 64 * row), rows[row]);
        EXPECT_EQ(QV::getU32(e + 13 + 64 * row + 4), 4u);
        for (uint32_t d = 2; d < 16; ++d) EXPECT_EQ(QV::getU32(e + 13 + 64 * row + 4 * d), 0u);
    }
    for (size_t i = 13 + 64 * 3; i < 32781; ++i) ASSERT_EQ(e[i], 0) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(e + 32781), "x");
    for (size_t i = 116 + 33037; i < r.payload.size(); ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST_F(InferenceTest, SixteenClientsRunAtOnce) {
    constexpr int kClients = 16;
    constexpr int kRuns = 20;
    std::vector<std::unique_ptr<NNClient>> clients;
    std::vector<int64_t> ctx;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back());
        ctx.push_back(load(*clients.back(), qv_test::fcModel()));
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            NNClient& cl = *clients[c];
            for (int k = 0; k < kRuns; ++k) {
                const std::vector<float> x = {float(c), float(k), float(c - k), 1.0f};
                if (qvnn_client::sendInputs(cl, ctx[c], {fp32(x)}) != 0) return;
                RunResult r;
                if (qvnn_client::runModel(cl, ctx[c], {}, &r) != 0) return;
                if (r.status == ACK_SUCCESS && r.outputs.size() == 1 &&
                    floatsOf(r.outputs[0]) == qv_test::fcExpected(x)) {
                    good++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kClients * kRuns);
}

// ---- crash report ------------------------------------------------------------------------

class CrashTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startServer();
        first = connect();  // client id 0, which the report goes to
        ASSERT_TRUE(first);
        std::string text;
        ASSERT_EQ(first->version(&text), 0);
        // The main thread is done with it, its log lines included: a signal that interrupts
        // a log line leaves the report's own lines waiting on the log.
        ASSERT_TRUE(server.waitLog('D', "send MSG_VER_ACK success!"));
    }

    // The MSG_FAIL_ACK that client 0 receives and the server's exit status 1. `release`,
    // when open, is closed once the report is in, before the exit is awaited.
    Message expectReport(const char* name, int release = -1) {
        Message m;
        EXPECT_EQ(first->receive(&m), 1);
        if (release >= 0) close(release);
        EXPECT_EQ(m.cmd(), MSG_FAIL_ACK);
        EXPECT_EQ(m.bytes.size(), MSG_FAIL_ACK_SIZE);
        if (m.bytes.size() != MSG_FAIL_ACK_SIZE) return m;
        EXPECT_EQ(m.hdr()->length, MSG_FAIL_ACK_SIZE);
        EXPECT_EQ(m.status(), 0u);
        const std::string text = m.text(MSG_HEADER_SIZE, MSG_FAIL_TEXT_SIZE);
        EXPECT_EQ(text.find(name), 0u) << text;
        EXPECT_NE(text.find("\n  # 0: 0x"), std::string::npos) << text;
        EXPECT_EQ(server.waitExit(), 1);
        EXPECT_TRUE(server.hasLine(std::string(name, strlen(name) - 1)));
        EXPECT_TRUE(server.hasLog('D', "send MSG_FAIL_ACK success!"));
        return m;
    }

    // The main thread is inside a dispatch that sends nothing yet: MSG_VER from another
    // client, whose version probe reads a runtime library file that is a FIFO nobody
    // writes. Then `sig` comes: the report repeats that request's header.
    void crashWhileDispatching(int sig, const char* name) {
        auto other = connect();
        ASSERT_TRUE(other);
        const std::string fifo = "/vendor/lib64/vazorerod.so";
        ASSERT_EQ(mkdir("/vendor/lib64", 0755), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::vector<uint8_t> r = qvnn_client::makeRequest(MSG_VER, 7, 0, other->nextMsgId());
        for (size_t i = 44; i < 108; ++i) r[i] = static_cast<uint8_t>(i * 3);
        qvnn_client::header(r)->flags = 0x5A5A;
        qvnn_client::header(r)->nn_type = 3;
        ASSERT_EQ(other->send(r), 0);
        // The probe command has the FIFO open once a writer can open it without waiting;
        // the write end stays open, so the probe then waits in its read, and the main
        // thread in MSG_VER, past the fork of the probe.
        int writer = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(writer, 0) << "the version probe never opened " << fifo;
        ASSERT_TRUE(server.waitMainThreadIn(SYS_read));
        ASSERT_EQ(kill(server.pid(), sig), 0);
        // The probe, which shares the server's output, ends once the FIFO is closed.
        Message m = expectReport(name, writer);
        ASSERT_EQ(m.bytes.size(), MSG_FAIL_ACK_SIZE);
        EXPECT_EQ(0, memcmp(m.bytes.data(), r.data(), 36));
        EXPECT_EQ(0, memcmp(m.bytes.data() + 44, r.data() + 44, 64));
        EXPECT_EQ(static_cast<int64_t>(m.hdr()->ctx_id), 7);
        Message nothing;
        EXPECT_NE(other->receive(&nothing, 200), 1);  // only client 0 hears of it
    }

    std::unique_ptr<NNClient> first;
};

TEST_F(CrashTest, SegvWhileIdle) {
    ASSERT_TRUE(server.waitMainThreadIn(SYS_futex));
    ASSERT_EQ(kill(server.pid(), SIGSEGV), 0);
    Message m = expectReport("Segmentation Fault\n");
    ASSERT_EQ(m.bytes.size(), MSG_FAIL_ACK_SIZE);
    EXPECT_EQ(m.hdr()->magic, MSG_MAGIC);
}

TEST_F(CrashTest, AbortWhileIdle) {
    ASSERT_TRUE(server.waitMainThreadIn(SYS_futex));
    ASSERT_EQ(kill(server.pid(), SIGABRT), 0);
    expectReport("Abort\n");
}

TEST_F(CrashTest, SegvWhileDispatching) {
    crashWhileDispatching(SIGSEGV, "Segmentation Fault\n");
}

TEST_F(CrashTest, AbortWhileDispatching) {
    crashWhileDispatching(SIGABRT, "Abort\n");
}

TEST_F(CrashTest, FailedSendStillExitsOne) {
    first->close();
    ASSERT_TRUE(server.waitLog('I', "Close client 0!"));
    ASSERT_TRUE(server.waitMainThreadIn(SYS_futex));
    ASSERT_EQ(kill(server.pid(), SIGSEGV), 0);
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_TRUE(server.hasLine("Segmentation Fault"));
    EXPECT_TRUE(server.waitLog('E', "send MSG_FAIL_ACK fail! ret=0"));
}

// A report counts once it has reached client 0. A fault on the proxy's receive thread or
// on client 0's dispatcher stops it on its way there: the log says so, and the server
// still ends with status 1.
class UndeliveredReportTest : public CrashTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(UndeliveredReportTest, IsLoggedAsNotDelivered) {
    const pid_t tid = findThread(server.pid(), GetParam());
    ASSERT_GT(tid, 0) << GetParam();
    ASSERT_EQ(syscall(SYS_tgkill, server.pid(), tid, SIGSEGV), 0);
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_TRUE(server.hasLine("Segmentation Fault"));
    EXPECT_TRUE(server.hasLog('E', "send MSG_FAIL_ACK fail! not delivered to client 0"));
    EXPECT_FALSE(server.hasLog('D', "send MSG_FAIL_ACK success!"));
    Message m;
    EXPECT_NE(first->receive(&m, 0), 1);
}

INSTANTIATE_TEST_SUITE_P(ProxyThreads, UndeliveredReportTest,
                         ::testing::Values("recv process", "dispatcher:"));

}  // namespace
}  // namespace e2e
