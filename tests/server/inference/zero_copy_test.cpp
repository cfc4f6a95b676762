// The service with a plug-in of runtime interface type 2: zero-copy contexts over this
// build's reference libqvnnmrt.so, driven by MSG_INIT, MSG_MULTI_INPUTS, MSG_SET_INPUT_SHAPE
// and MSG_RUN as a client sends them, answered by the MSG_FINISH of a pool worker.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "inference_fixture.h"
#include "nn_plugin.h"
#include "packed_tensor_attr.h"
#include "plugin_manager.h"
#include "qv_test_model.h"

namespace {

using inftest::expectFinish;
using inftest::kClient;
using svctest::Reply;
using svctest::Request;
using Bytes = std::vector<uint8_t>;

const std::vector<uint32_t> kOutputSizes = {24, 48, 48, 48, 96, 120};

class ZeroCopyServiceTest : public inftest::InferenceTest {
  protected:
    void SetUp() override {
        InferenceTest::SetUp();
        ASSERT_EQ(service.plugins()->reloadPlugins(RUNTIME_INTERFACE_ZERO_COPY), 0);
    }

    // MSG_MULTI_INPUTS with one dense UINT8 NHWC image.
    static Request image(int64_t id, const Bytes& pixels) {
        return multi(id, 1, {{pixels, QVNN_TENSOR_NHWC, QVNN_TENSOR_UINT8, 0}});
    }
    // MSG_SET_INPUT_SHAPE of input 0 of the dynamic model to [1, rows, 2, 16].
    Request shape(int64_t id, uint32_t rows) {
        Request r(MSG_SET_INPUT_SHAPE, id, 1, PACKED_TENSOR_ATTR_SIZE);
        TensorAttr attr =
            *service.registry()->getRuntime(static_cast<uint32_t>(id))->input_attrs[0];
        attr.dims[1] = rows;
        packTensorAttr(&attr, reinterpret_cast<PackedTensorAttr*>(r.payload()));
        return r;
    }
    // The inputs, a run for every output and its MSG_FINISH.
    Reply inputsAndRun(int64_t id, const Bytes& pixels) {
        Request in = image(id, pixels);
        EXPECT_TRUE(dispatch(kClient, in).empty());
        auto replies = runAndWait(id, {}, 1, 0);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies[0];
    }

    static Bytes slot(const Reply& f, uint32_t i) {
        const uint8_t* at = f.bytes.data() + 1148 + f.u32(636 + 4 * i);
        return Bytes(at, at + f.u32(124 + 4 * i));
    }
};

TEST_F(ZeroCopyServiceTest, RunsGiveNumericallyRightOutputs) {
    const int64_t id = initContext(kClient, qv_test::zeroCopyModel());
    ASSERT_GT(id, 0);
    for (uint32_t seed : {0u, 50u}) {
        const Bytes pixels = qv_test::zeroCopyImage(24, seed);
        Reply f = inputsAndRun(id, pixels);
        expectFinish(f, run(id, {}, 0), ACK_SUCCESS, kOutputSizes);
        for (uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(slot(f, i), qv_test::zeroCopyOutput(i, pixels)) << "output " << i;
        }
    }
}

// Slots larger than an output get it and zeros behind it, never the reply storage's old
// bytes; a slot too small for a conversion is left zero and the run answers status 4.
TEST_F(ZeroCopyServiceTest, SlotsOfOtherSizes) {
    const int64_t id = initContext(kClient, qv_test::zeroCopyModel());
    const Bytes pixels = qv_test::zeroCopyImage(24, 3);
    Request in = image(id, pixels);
    EXPECT_TRUE(dispatch(kClient, in).empty());

    const std::vector<uint32_t> sizes = {30, 40, 48, 48, 96, 120};
    uint32_t length = 1148;
    for (uint32_t s : sizes) length += s;
    {
        auto stale = QV::TransferBuffer::create(255, length);
        std::memset(stale->data(), 0xAB, length);
    }
    auto replies = runAndWait(id, sizes);
    ASSERT_EQ(replies.size(), 1u);
    expectFinish(replies[0], run(id, sizes), ACK_OUTPUT_FAIL, sizes);
    Bytes feat = qv_test::zeroCopyOutput(0, pixels);
    feat.resize(30, 0);
    EXPECT_EQ(slot(replies[0], 0), feat);
    EXPECT_EQ(slot(replies[0], 1), Bytes(40, 0));
    for (uint32_t i = 2; i < 6; ++i) {
        EXPECT_EQ(slot(replies[0], i), qv_test::zeroCopyOutput(i, pixels)) << i;
    }
    EXPECT_TRUE(logged("NC1HWC2_to_NCHW refused: 48 bytes beyond the destination of 40 bytes\n"));

    // A context fetches all of its outputs at once: fewer are refused.
    auto two = runAndWait(id, {24, 48});
    ASSERT_EQ(two.size(), 1u);
    expectFinish(two[0], run(id, {24, 48}), ACK_OUTPUT_FAIL, {24, 48});
    EXPECT_EQ(slot(two[0], 0), Bytes(24, 0));
    EXPECT_TRUE(logged("Output Number error: expect 6, but actual 2 "));
}

TEST_F(ZeroCopyServiceTest, InputShapeChangeThenRightRuns) {
    const int64_t id = initContext(kClient, qv_test::zeroCopyDynamicModel());
    ASSERT_GT(id, 0);
    for (uint32_t rows : {4u, 1u, 2u}) {
        SCOPED_TRACE(rows);
        Request s = shape(id, rows);
        auto ack = dispatch(kClient, s);
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0].status(), ACK_SUCCESS);
        const auto* in =
            reinterpret_cast<const PackedTensorAttr*>(&ack[0].bytes[SET_SHAPE_ACK_INPUTS]);
        EXPECT_EQ(+in->dims[1], rows);
        EXPECT_EQ(+in->type, uint32_t(QVNN_TENSOR_UINT8));

        const Bytes pixels = qv_test::zeroCopyImage(rows * 32, rows);
        Reply f = inputsAndRun(id, pixels);
        expectFinish(f, run(id, {}, 0), ACK_SUCCESS, {rows * 32, rows * 16});
        EXPECT_EQ(slot(f, 0), qv_test::zeroCopyDynamicOutput(0, pixels));
        EXPECT_EQ(slot(f, 1), qv_test::zeroCopyDynamicOutput(1, pixels));
    }
}

TEST_F(ZeroCopyServiceTest, LibraryWithoutSetInputShapeFailsInit) {
    setenv("QVNPU_RT_DIR", qv_test::noInputShapeRuntimeDir().c_str(), 1);
    Request r = Request::init(qv_test::zeroCopyModel());
    auto replies = dispatch(kClient, r);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), ACK_FAIL);
    bool refused = false;
    for (const std::string& line : capture.texts(svctest::kServerTag)) {
        refused |= line.rfind("dlsym qvnn_set_input_shape libqvnnmrt.so fail: ", 0) == 0;
    }
    EXPECT_TRUE(refused);
}

// The main thread changes the shape and copies new inputs while a worker still converts
// the outputs of the run before: every MSG_FINISH carries the outputs of its own run.
TEST_F(ZeroCopyServiceTest, ShapeChangesAndInputsBesideTheFetchOfTheRunBefore) {
    const int64_t id = initContext(kClient, qv_test::zeroCopyDynamicModel());
    ASSERT_GT(id, 0);
    constexpr uint32_t kRuns = 24;
    const uint32_t rows_of[] = {1, 4, 2};
    std::map<uint32_t, Bytes> image_of;
    const size_t before = link->written().size();
    for (uint32_t k = 0; k < kRuns; ++k) {
        const uint32_t rows = rows_of[k % 3];
        Request s = shape(id, rows);
        dispatch(kClient, s);
        image_of[k] = qv_test::zeroCopyImage(rows * 32, k);
        Request in = image(id, image_of[k]);
        dispatch(kClient, in);
        Request r = run(id, {}, 0);
        r.hdr()->param = k;
        dispatch(kClient, r);
    }
    auto replies = waitReplies(before, 2 * kRuns);
    ASSERT_EQ(replies.size(), 2 * kRuns);
    uint32_t finishes = 0;
    for (const Reply& reply : replies) {
        if (reply.hdr()->cmd == MSG_SET_INPUT_SHAPE_ACK) {
            EXPECT_EQ(reply.status(), ACK_SUCCESS);
            continue;
        }
        ASSERT_EQ(reply.hdr()->cmd, uint32_t{MSG_FINISH});
        ++finishes;
        const uint32_t k = reply.status();  // the echoed param
        ASSERT_LT(k, kRuns);
        SCOPED_TRACE(k);
        EXPECT_EQ(reply.u32(116), uint32_t{ACK_SUCCESS});
        EXPECT_EQ(slot(reply, 0), qv_test::zeroCopyDynamicOutput(0, image_of[k]));
        EXPECT_EQ(slot(reply, 1), qv_test::zeroCopyDynamicOutput(1, image_of[k]));
    }
    EXPECT_EQ(finishes, kRuns);
}

}  // namespace
