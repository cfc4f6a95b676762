// The inference server on a board that is the endpoint of a PCIe link: a real NNService
// (receive thread, main loop, pool, reference runtime) opens the endpoint side of the
// simulated driver; the test is the host on the root-complex side and speaks the
// application protocol through a transfer server of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "inference_calls.h"
#include "model_builder.h"
#include "msg_header.h"
#include "nn_client.h"
#include "nn_service.h"
#include "pcie_test_util.h"
#include "qv_test_model.h"
#include "transfer_server.h"

namespace pcietest {
namespace {

using qvnn_client::Message;
using qvnn_client::TensorInput;

class BoardService : public NNService {
  public:
    using NNService::setUp;
};

class Host {
  public:
    explicit Host(qvtest::PCIeSimulator& sim) : sim_(sim) {}

    bool open() { return link_->open(PCIE, nullptr) == 0; }

    void send(const std::vector<uint8_t>& request) {
        auto buffer = QV::TransferBuffer::create(AUTO, request.size());
        memcpy(buffer->data(), request.data(), request.size());
        QV::TransferMessage m{kClient, buffer};
        EXPECT_EQ(link_->send(&m), static_cast<int>(request.size()));
    }

    // The next message from the board; an empty one when none came in time (the host's
    // link is then broken, so that the receive ends).
    Message receive() {
        auto pending = std::async(std::launch::async, [this] {
            QV::TransferMessage m;
            Message out;
            if (link_->recv(&m) > 0 && m.first == kClient) {
                const auto* p = static_cast<const uint8_t*>(m.second->data());
                out.bytes.assign(p, p + m.second->size());
            }
            return out;
        });
        if (pending.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            sim_.failWaits(PCIeEnd::RC, ETIMEDOUT);
        }
        return pending.get();
    }

    Message call(const std::vector<uint8_t>& request) {
        send(request);
        return receive();
    }

    int64_t nextId() { return next_id_++; }

  private:
    static constexpr int kClient = 3;
    qvtest::PCIeSimulator& sim_;
    std::shared_ptr<QV::TransferServer> link_ = QV::TransferServer::create();
    int64_t next_id_ = 1;
};

TensorInput fp32(const std::vector<float>& values) {
    TensorInput in;
    in.data.resize(values.size() * sizeof(float));
    memcpy(in.data.data(), values.data(), in.data.size());
    in.type = qvnn::code::kFloat32;
    in.fmt = qvnn::code::kUndefinedLayout;
    return in;
}

std::vector<float> floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / sizeof(float));
    memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// y = x, FP32 [1, n].
std::vector<uint8_t> copy_model(uint32_t n) {
    qvnn::ModelBuilder b;
    b.output("y", b.copy(b.input("x", {1, n})));
    return b.build();
}

// Loads `model`, runs it on `inputs` and unloads it; the outputs of the run.
std::vector<std::vector<uint8_t>> run_model(Host& host, const std::vector<uint8_t>& model,
                                            const std::vector<TensorInput>& inputs) {
    std::vector<uint8_t> init = qvnn_client::makeRequest(
        MSG_INIT, 0, static_cast<uint32_t>(model.size()), host.nextId(), model.size());
    memcpy(init.data() + MSG_HEADER_SIZE, model.data(), model.size());
    Message loaded = host.call(init);
    EXPECT_EQ(loaded.cmd(), MSG_INIT_ACK);
    EXPECT_EQ(loaded.status(), ACK_SUCCESS);
    if (loaded.cmd() != MSG_INIT_ACK) return {};
    const int64_t ctx = loaded.hdr()->ctx_id;

    // Inputs are answered only when refused.
    host.send(qvnn_client::makeInputs(ctx, inputs, host.nextId()));
    Message finish = host.call(qvnn_client::makeRun(ctx, {}, host.nextId()));
    qvnn_client::RunResult run;
    EXPECT_TRUE(qvnn_client::parseFinish(finish, &run));
    EXPECT_EQ(run.status, ACK_SUCCESS);

    Message unloaded = host.call(qvnn_client::makeRequest(MSG_DEINIT, ctx, 0, host.nextId()));
    EXPECT_EQ(unloaded.cmd(), MSG_DEINIT_ACK);
    EXPECT_EQ(unloaded.status(), ACK_SUCCESS);
    return run.outputs;
}

TEST(PCIeService, AnswersAHostOnTheRootComplexSide) {
    setenv("QVNPU_RT_DIR", qv_test::npuRuntimeDir().c_str(), 1);
    qvtest::PCIeSimulator sim;
    // The board opens first and gets the endpoint; the host then gets the root complex.
    qvtest::PCIeSimTransport transport({sim.device(PCIeEnd::EP), sim.device(PCIeEnd::RC)});
    BoardService board;
    board.setUp(PCIE, nullptr, /*start_thread=*/true);
    std::thread main_loop([&] { board.run(); });
    Host host(sim);
    ASSERT_TRUE(host.open());

    Message version = host.call(qvnn_client::makeRequest(MSG_VER, 0, 0, host.nextId()));
    EXPECT_EQ(version.cmd(), MSG_VER_ACK);
    EXPECT_EQ(version.status(), ACK_SUCCESS);
    EXPECT_EQ(version.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE).rfind("qvnn_server", 0), 0u);

    const std::vector<float> a = {1, 2, 3, 4}, b = {0.5f, -2, 10, 0};
    auto sums = run_model(host, qv_test::addModel(), {fp32(a), fp32(b)});
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(floats(sums[0]), (std::vector<float>{1.5f, 0, 13, 4}));

    // An input and an output of several parts each.
    const uint32_t n = 3 * PCIE_PART_MAX / sizeof(float);
    std::vector<float> x(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 1000) - 500;
    auto copies = run_model(host, copy_model(n), {fp32(x)});
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(floats(copies[0]) == x);

    // A link that fails ends the board's receive thread, and with it the main loop.
    sim.failWaits(PCIeEnd::EP, EIO);
    main_loop.join();
    EXPECT_FALSE(board.is_running());
}

}  // namespace
}  // namespace pcietest
