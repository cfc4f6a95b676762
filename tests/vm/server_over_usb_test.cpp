// An app on the PC reaches the unchanged qvnn_server on the board the whole real way:
// client -> the PC's stand-alone proxy -> the USB host transport -> libusb -> dummy_hcd ->
// FunctionFS -> the USB device transport -> the server, and the replies back.
#include <cstring>

#include "inference_calls.h"
#include "model_builder.h"
#include "qv_test_model.h"
#include "transfer_context.h"
#include "vm_rig.h"

namespace vm {
namespace {

using qvnn_client::NNClient;
using qvnn_client::RunResult;
using qvnn_client::TensorInput;

TensorInput fp32(const std::vector<float>& values) {
    TensorInput in;
    in.data.resize(values.size() * sizeof(float));
    std::memcpy(in.data.data(), values.data(), in.data.size());
    in.type = qvnn::code::kFloat32;
    in.fmt = qvnn::code::kUndefinedLayout;
    return in;
}

std::vector<float> floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

using ServerOverUsb = UsbRig;

TEST_F(ServerOverUsb, AnswersVersionAndRunsAModelForAnAppOnThePc) {
    startServer();
    ASSERT_NO_FATAL_FAILURE(plugIntoPc());
    NNClient client;
    ASSERT_NO_FATAL_FAILURE(connectApp(&client));

    // The version text comes from the server and, through the board's shell tools, from
    // the runtime library's file.
    std::string version;
    ASSERT_EQ(client.version(&version), 0);
    EXPECT_EQ(version.rfind("qvnn_server: 1.5.0 ", 0), 0u) << version;
    EXPECT_NE(version.find("\nqvnnrt: 1.5.0 (reference cpu runtime, model format 1)"),
              std::string::npos)
        << version;

    int64_t ctx = 0;
    uint32_t status = UINT32_MAX;
    ASSERT_EQ(client.init(qv_test::fcModel(), 0, &ctx, &status), 0);
    ASSERT_EQ(status, ACK_SUCCESS);

    // Two runs with different inputs, so that the second answer cannot be the first's.
    for (const std::vector<float>& x :
         {std::vector<float>{1, 2, 3, 4}, std::vector<float>{-0.5f, 8, 0.25f, -3}}) {
        ASSERT_EQ(qvnn_client::sendInputs(client, ctx, {fp32(x)}), 0);
        RunResult run;
        ASSERT_EQ(qvnn_client::runModel(client, ctx, {}, &run), 0);
        EXPECT_EQ(run.status, ACK_SUCCESS);
        ASSERT_EQ(run.outputs.size(), 1u);
        const std::vector<float> y = floats(run.outputs[0]);
        const std::vector<float> expected = qv_test::fcExpected(x);
        ASSERT_EQ(y.size(), expected.size());
        for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], expected[i]) << i;
    }

    ASSERT_EQ(client.deinit(ctx, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
}

}  // namespace
}  // namespace vm
