// The model parser refuses every malformed file with an error text and accepts what the
// writer produces, unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "model_parser.h"
#include "model_writer.h"
#include "qv_test_model.h"
#include "qvnn_api.h"

namespace qvnn {
namespace {

// Feeds byte strings and damaged Model objects to parseModel for the target QVNN_TARGET_QV1 and
// checks the return code, and mostly the error text as well. The valid starting point for most
// tests is fullBuilder; each case takes a fresh copy of its result and applies one damage. Byte
// cases edit the finished file, while model cases edit the Model and then pass through
// serializeModelUnchecked, since serializeModel refuses them. The helper lends a scratch Model and
// string where the caller passes none, so parseModel gets non-null pointers either way.
int parse(const std::vector<uint8_t>& bytes, Model* m = nullptr, std::string* error = nullptr) {
    Model scratch;
    std::string text;
    return parseModel(bytes.data(), bytes.size(), QVNN_TARGET_QV1, m ? m : &scratch,
                      error ? error : &text);
}

// A model with one of every operation, a dynamic input and a padded NHWC input.
ModelBuilder fullBuilder() {
    ModelBuilder b;
    TensorOptions img;
    img.type = QVNN_TENSOR_UINT8;
    img.fmt = QVNN_TENSOR_NHWC;
    // Rows are 4 positions wide but stored 8 apart, so the stride has to survive the round trip
    // separately from the dims.
    img.w_stride = 8;
    const uint32_t x = b.input("x", {1, 2, 4, 3}, img);
    const uint32_t v = b.input("v", {2, 3});
    // Both rows keep the width 3, because the fully connected step below takes 3 features; only
    // the first dimension may vary.
    b.shapes(v, {{2, 3}, {5, 3}});
    // Six weights are 2 outputs times 3 inputs, with one bias for each output.
    const uint32_t fc = b.fullyConnected(v, 2, {1, 2, 3, 4, 5, 6}, {0.5f, -0.5f});
    TensorOptions q;
    q.type = QVNN_TENSOR_INT16;
    q.qnt_type = QVNN_TENSOR_QNT_DFP;
    q.fl = 3;
    b.output("fc", b.relu(fc), q);
    // Values are numbered inputs first, then results in the order the operations are added: x 0, v
    // 1, FC 2, relu 3, copy 4, mul 5, add 6. Adding an operation earlier shifts the numbers that
    // the tests below rely on.
    b.output("sq", b.mul(b.copy(x), x));
    b.output("x2", b.add(x, x));
    return b;
}

TEST(ModelParser, AcceptsWhatTheWriterWritesAndReadsItBack) {
    const ModelBuilder b = fullBuilder();
    std::string error;
    const std::vector<uint8_t> bytes = b.build(&error);
    ASSERT_FALSE(bytes.empty()) << error;
    Model m;
    ASSERT_EQ(parse(bytes, &m), QVNN_SUCC);
    // Writing the parsed model again must give the same bytes, which also covers the fields that
    // are not compared one by one below.
    EXPECT_EQ(serializeModelUnchecked(m), bytes);
    ASSERT_EQ(m.inputs.size(), 2u);
    EXPECT_EQ(m.inputs[0].w_stride, 8u);
    EXPECT_EQ(m.inputs[1].shapes, (std::vector<Dims>{{2, 3}, {5, 3}}));
    ASSERT_EQ(m.ops.size(), 5u);
    EXPECT_EQ(m.ops[0].code, OpCode::kFullyConnected);
    EXPECT_EQ(m.ops[0].weights, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(m.outputs.size(), 3u);
    EXPECT_EQ(m.outputs[0].dims, (Dims{2, 2}));
    EXPECT_EQ(m.outputs[0].fl, 3);
    // Source 5 is the mul result: two inputs, then FC 2, relu 3, copy 4, mul 5.
    EXPECT_EQ(m.outputs[1].source, 5u);
}

TEST(ModelParser, EveryTruncationIsRefused) {
    const std::vector<uint8_t> bytes = fullBuilder().build();
    // Starts at length 0, where data() of the empty vector may be null, and stops one byte short
    // of the full file.
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        std::string error;
        EXPECT_EQ(parse(cut, nullptr, &error), QVNN_ERR_MODEL_INVALID) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
}

TEST(ModelParser, AnotherTargetIsTold) {
    std::string error;
    // A well-formed model for other hardware has its own code, so a caller can tell it from a
    // damaged file.
    EXPECT_EQ(parse(qv_test::otherTargetModel(), nullptr, &error), QVNN_ERR_TARGET_MISMATCH);
    EXPECT_NE(error.find("target"), std::string::npos);
}

// One edit of the serialized file. The vector is passed by reference so that a case can also
// change its length.
struct ByteCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
};

TEST(ModelParser, DamagedBytesAreRefused) {
    // Copies through memcpy, so the offset needs no alignment.
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    // The cases write at fixed offsets: magic at 0, version at 4, a reserved byte at 6, the counts
    // of inputs, outputs and operations at 12, 16 and 20, and the first record's name length at
    // 24. The good file holds 2 inputs, 3 outputs and 5 operations, so an output count of 4 asks
    // for one record more than was written. A change of the header layout means changing these
    // offsets too.
    const std::vector<ByteCase> cases = {
        {"bad magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        {"version 2", [](std::vector<uint8_t>& b) { b[4] = 2; }},
        {"reserved set", [](std::vector<uint8_t>& b) { b[6] = 1; }},
        {"no inputs", [&](std::vector<uint8_t>& b) { put32(b, 12, 0); }},
        {"129 inputs", [&](std::vector<uint8_t>& b) { put32(b, 12, 129); }},
        {"huge input count", [&](std::vector<uint8_t>& b) { put32(b, 12, 0xffffffffu); }},
        {"no outputs", [&](std::vector<uint8_t>& b) { put32(b, 16, 0); }},
        {"more outputs than written", [&](std::vector<uint8_t>& b) { put32(b, 16, 4); }},
        {"1025 operations", [&](std::vector<uint8_t>& b) { put32(b, 20, 1025); }},
        {"trailing byte", [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"name length 0", [](std::vector<uint8_t>& b) { b[24] = 0; }},
        {"name length past the end", [](std::vector<uint8_t>& b) { b[24] = 255; }},
    };
    const std::vector<uint8_t> good = fullBuilder().build();
    for (const ByteCase& c : cases) {
        // A fresh copy for each case, so that damages do not add up.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        std::string error;
        EXPECT_EQ(parse(bytes, nullptr, &error), QVNN_ERR_MODEL_INVALID) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// One edit of the Model itself, for faults that are easier to express in fields than in byte
// offsets.
struct ModelCase {
    const char* what;
    std::function<void(Model&)> damage;
};

TEST(ModelParser, InconsistentModelsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Here inputs[0] is the padded image x and inputs[1] the dynamic v; the operations are FC,
    // relu, copy, mul and add. With values numbered 0 to 6, ops[2].a = 6 names the result of the
    // add, which is computed later, and source 7 is one past the last value.
    const std::vector<ModelCase> cases = {
        {"name with a zero byte", [](Model& m) { m.inputs[1].name = std::string("v\0w", 3); }},
        {"duplicate name", [](Model& m) { m.outputs[2].name = "x"; }},
        {"declared NC1HWC2", [](Model& m) { m.inputs[1].fmt = QVNN_TENSOR_NC1HWC2; }},
        {"layout 7", [](Model& m) { m.outputs[0].fmt = 7; }},
        {"type 10", [](Model& m) { m.inputs[1].type = 10; }},
        {"quantisation 3", [](Model& m) { m.outputs[0].qnt_type = 3; }},
        {"quantised FP32", [](Model& m) { m.outputs[1].qnt_type = QVNN_TENSOR_QNT_DFP; }},
        {"affine scale 0",
         [](Model& m) {
             m.outputs[0].qnt_type = QVNN_TENSOR_QNT_AFFINE;
             m.outputs[0].scale = 0;
         }},
        {"affine scale NaN",
         [nan](Model& m) {
             // NaN compares false with every number, so a test such as scale <= 0 would not catch
             // it.
             m.outputs[0].qnt_type = QVNN_TENSOR_QNT_AFFINE;
             m.outputs[0].scale = nan;
         }},
        {"17 dims", [](Model& m) { m.inputs[1].dims.assign(17, 1); }},
        {"no dims", [](Model& m) { m.inputs[1].dims.clear(); }},
        {"zero dim", [](Model& m) { m.inputs[0].dims[1] = 0; }},
        {"zero W under a w_stride", [](Model& m) { m.inputs[0].dims[2] = 0; }},
        {"too many elements",
         [](Model& m) {
             // 8192 * 4096 * 3 is 100,663,296 elements. That still fits in 32 bits, so the case
             // does not depend on an overflow, and the last dimension stays 3 to suit the FC.
             m.inputs[1].dims = {1u << 13, 1u << 12, 3};
         }},
        {"w_stride below W", [](Model& m) { m.inputs[0].w_stride = 3; }},
        {"w_stride on a 2-dim tensor", [](Model& m) { m.inputs[1].w_stride = 4; }},
        {"w_stride on an output", [](Model& m) { m.outputs[1].w_stride = 8; }},
        {"shape row that breaks the FC",
         [](Model& m) {
             m.inputs[1].shapes.push_back({2, 4});
         }},
        {"shape row with a zero",
         [](Model& m) {
             m.inputs[1].shapes.push_back({0, 3});
         }},
        {"513 shape rows",
         [](Model& m) {
             m.inputs[1].shapes.assign(513, {2, 3});
         }},
        {"unknown operation", [](Model& m) { m.ops[1].code = static_cast<OpCode>(9); }},
        {"forward reference", [](Model& m) { m.ops[2].a = 6; }},
        {"operand out of range", [](Model& m) { m.ops[3].b = 1000; }},
        {"add of different shapes", [](Model& m) { m.ops[4].b = 1; }},
        {"FC of the wrong width",
         [](Model& m) {
             // Four weights are right for 2 inputs and 2 outputs, so the layer agrees with itself
             // and clashes only with the width 3 of v.
             m.ops[0].in_features = 2;
             m.ops[0].weights.resize(4);
         }},
        {"FC without outputs",
         [](Model& m) {
             // Weights and bias are emptied as well, so their lengths match zero outputs and the
             // zero itself is what must be refused.
             m.ops[0].out_features = 0;
             m.ops[0].weights.clear();
             m.ops[0].bias.clear();
         }},
        {"output source out of range", [](Model& m) { m.outputs[0].source = 7; }},
        {"output dims differ",
         [](Model& m) {
             // The relu result is {2, 2}; the declared dims have to equal what the operations
             // compute.
             m.outputs[0].dims = {2, 3};
         }},
    };
    const Model good = fullBuilder().model();
    for (const ModelCase& c : cases) {
        Model m = good;
        c.damage(m);
        std::string error;
        // The same fault is checked three ways: on the Model directly, after a trip through bytes,
        // and in the checked writer, which returns no bytes.
        EXPECT_FALSE(validateModel(m, &error)) << c.what;
        EXPECT_EQ(parse(serializeModelUnchecked(m), nullptr, &error), QVNN_ERR_MODEL_INVALID)
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(serializeModel(m, nullptr).empty()) << c.what;
    }
}

TEST(ModelParser, FcWeightsLongerThanTheFileAreRefusedBeforeAllocating) {
    ModelBuilder b;
    const uint32_t x = b.input("x", {1, 2});
    b.output("y", b.fullyConnected(x, 1, {1, 1}, {0}));
    std::vector<uint8_t> bytes = b.build();
    // The operation follows the header and the 29-byte record of input "x"; its
    // in_features and out_features follow its code and operand.
    const size_t op_at = kHeaderSize + 29;
    // Guards the offset: if the input record changed its length, the writes below would hit other
    // fields.
    ASSERT_EQ(bytes[op_at], uint8_t(OpCode::kFullyConnected));
    // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits, so a product in that width would
    // seem to need no weights at all. As FP32 values they would take 16 GiB.
    const uint32_t huge = 0x10000;
    // One byte of code and four of operand come first, so in_features is at +5 and out_features at
    // +9.
    std::memcpy(&bytes[op_at + 5], &huge, 4);
    std::memcpy(&bytes[op_at + 9], &huge, 4);
    EXPECT_EQ(parse(bytes), QVNN_ERR_MODEL_INVALID);
}

}  // namespace
}  // namespace qvnn
