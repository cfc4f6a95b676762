// qvnn_server end to end over the USB gadget function: the real binary in the sandbox,
// where /dev/usb-ffs/ntb exists (ep0 a file, ep1 and ep2 FIFOs), so its AUTO open picks
// the USB device transport; the test is the USB host and speaks the USB framing on the
// FIFOs.
#include <cstring>

#include "e2e_fixture.h"
#include "gadget_layout.h"
#include "inference_calls.h"
#include "model_builder.h"
#include "test_transport.h"
#include "transfer_header.h"
#include "usb_device/usb_ffs_descriptors.h"
#include "usb_fifo_peer.h"

namespace e2e {
namespace {

using qvnn_client::RunResult;
using qvnn_client::TensorInput;

constexpr int kHandle = 3;

TensorInput fp32(const std::vector<float>& v) {
    TensorInput in;
    in.data.resize(v.size() * 4);
    std::memcpy(in.data.data(), v.data(), in.data.size());
    in.type = qvnn::code::kFloat32;
    in.fmt = qvnn::code::kUndefinedLayout;
    return in;
}

class UsbServerTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(qv_test::makeGadgetLayout(qv_test::GadgetLayout(), &error)) << error;
        ASSERT_TRUE(peer.open(qv_test::kFunctionDir));
        ServerEnv env = defaultEnv();
        env.set("TRANSFER_LOG_LEVEL", "2");
        startServer(env);
    }

    // Sends `request` on the test's handle and returns the next message from the server.
    Message call(const std::vector<uint8_t>& request) {
        EXPECT_EQ(static_cast<int>(request.size()), peer.send(kHandle, request));
        TransferHeader h{};
        Message reply;
        EXPECT_GT(peer.receive(&h, &reply.bytes), 0);
        EXPECT_EQ(kHandle, h.handle_id);
        EXPECT_EQ(TRANSFER_CMD_SEND, h.command);
        EXPECT_EQ(PEER_STATUS_READY, h.peer_status);
        return reply;
    }

    bool hasTransferLine(const std::string& text) const {
        for (const std::string& line : server.lines()) {
            if (line.rfind("DUVIdovirev", 0) == 0 && line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0) {
                return true;
            }
        }
        return false;
    }

    qv_test::UsbFifoPeer peer;
};

TEST_F(UsbServerTest, ServesVersionAndARunOverTheGadgetFunction) {
    Message version = call(qvnn_client::makeRequest(MSG_VER, 0, 0, 1));
    EXPECT_EQ(MSG_VER_ACK, version.cmd());
    EXPECT_EQ(ACK_SUCCESS, version.status());
    EXPECT_EQ(0u, version.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE).rfind("qvnn_server: ", 0));

    // The function was set up on the way: descriptors and strings in ep0, the gadget bound.
    std::string blocks(usb_ffs_descriptors_v2().begin(), usb_ffs_descriptors_v2().end());
    blocks.append(usb_ffs_strings().begin(), usb_ffs_strings().end());
    EXPECT_EQ(blocks, qv_test::readFile(qv_test::kEp0));
    EXPECT_EQ("fe800000.usb", qv_test::readFile(qv_test::kUdcFile));
    EXPECT_TRUE(hasTransferLine("functionfs successfully initialized"));

    const std::vector<uint8_t> model = addModel();
    std::vector<uint8_t> init =
        qvnn_client::makeRequest(MSG_INIT, 0, static_cast<uint32_t>(model.size()), 2, model.size());
    std::memcpy(init.data() + MSG_HEADER_SIZE, model.data(), model.size());
    Message loaded = call(init);
    ASSERT_EQ(MSG_INIT_ACK, loaded.cmd());
    ASSERT_EQ(ACK_SUCCESS, loaded.status());
    const int64_t ctx = loaded.hdr()->ctx_id;

    // The inputs are not answered; the run is, by MSG_FINISH from a pool worker.
    const std::vector<uint8_t> inputs =
        qvnn_client::makeInputs(ctx, {fp32({1, 2, 3, 4}), fp32({0.5f, -2, 10, 100})}, 3);
    ASSERT_EQ(static_cast<int>(inputs.size()), peer.send(kHandle, inputs));
    RunResult run;
    ASSERT_TRUE(qvnn_client::parseFinish(call(qvnn_client::makeRun(ctx, {}, 4)), &run));
    EXPECT_EQ(ACK_SUCCESS, run.status);
    ASSERT_EQ(1u, run.outputs.size());
    std::vector<float> sum(4);
    ASSERT_EQ(16u, run.outputs[0].size());
    std::memcpy(sum.data(), run.outputs[0].data(), 16);
    EXPECT_EQ((std::vector<float>{1.5f, 0, 13, 104}), sum);

    Message unloaded = call(qvnn_client::makeRequest(MSG_DEINIT, ctx, 0, 5));
    EXPECT_EQ(MSG_DEINIT_ACK, unloaded.cmd());
    EXPECT_EQ(ACK_SUCCESS, unloaded.status());

    // A frame that fails the header check is a dead link: the server ends with status 0.
    TransferHeader bad = qvtest::make_header(kHandle, 0);
    bad.magic = 0;
    ASSERT_EQ(0, peer.sendRaw(bad, {}));
    EXPECT_TRUE(server.waitLog('E', "transfer may error, restart server!"));
    EXPECT_EQ(0, server.waitExit());
}

}  // namespace
}  // namespace e2e
