// The call contracts of libqvnnmrt.so: memory bound to the tensors, native output layout.
#include <gtest/gtest.h>

#include <cstring>

#include "npu_test_util.h"

namespace qv_test {
namespace {

// image: UINT8 NHWC [1, 2, 3, 4] in rows padded to 4 positions; outputs
// feat = image as INT8 NHWC (native NC1HWC2) and score = FC(image) FP32 [1, 2, 3, 2].
std::vector<uint8_t> imageModel() {
    qvnn::ModelBuilder b;
    qvnn::TensorOptions img;
    img.type = QVNN_TENSOR_UINT8;
    img.fmt = QVNN_TENSOR_NHWC;
    // Rows hold 3 positions in the space of 4, so each row ends in 4 bytes of padding.
    img.w_stride = 4;
    const uint32_t x = b.input("image", {1, 2, 3, 4}, img);
    qvnn::TensorOptions feat;
    feat.type = QVNN_TENSOR_INT8;
    feat.fmt = QVNN_TENSOR_NHWC;
    b.output("feat", b.copy(x), feat);
    // The weights are two rows of 4, applied at each of the 6 positions: the first output is
    // channel 0, the second is the sum of channels 1 to 3 minus 1.
    b.output("score", b.fullyConnected(x, 2, {1, 0, 0, 0, 0, 1, 1, 1}, {0, -1}));
    return b.build();
}

// Gives every position and channel its own value, so a wrong layout shows. The largest is pixel(1,
// 2, 3) = 123, which fits INT8 without clamping.
uint8_t pixel(size_t h, size_t w, size_t c) {
    return uint8_t(h * 100 + w * 10 + c);
}

// The context keeps a reference to lib_, so ctx_ must stay declared after it: members are
// destroyed in reverse order, and destroy needs the loaded library.
class QvnnmrtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded()) << qvnnmrtPath();
        ctx_ = std::make_unique<ScopedContext>(lib_, imageModel());
        ASSERT_EQ(ctx_->rc(), 0);
    }
    qvnn_context ctx() const { return ctx_->get(); }

    NpuLibrary lib_{qvnnmrtPath()};
    std::unique_ptr<ScopedContext> ctx_;
};

TEST_F(QvnnmrtTest, ExportsTheZeroCopyCallSetOnly) {
    EXPECT_TRUE(lib_.init && lib_.destroy && lib_.query && lib_.run && lib_.set_input_shape &&
                lib_.create_mem && lib_.set_io_mem && lib_.destroy_mem);
    // Calls that this library does not export are left as null pointers, so a user of NpuLibrary
    // has to test them before use.
    EXPECT_EQ(lib_.inputs_set, nullptr);
    EXPECT_EQ(lib_.outputs_get, nullptr);
    EXPECT_EQ(lib_.outputs_release, nullptr);
    EXPECT_EQ(lib_.set_core_mask, nullptr);
}

TEST_F(QvnnmrtTest, AttributesShowPaddingAndTheNativeLayout) {
    TensorAttr in = queryAttr(lib_, ctx(), QVNN_QUERY_IN_ATTR, 0);
    EXPECT_EQ(in.w_stride, 4u);
    // The size counts the 2 * 3 * 4 = 24 real bytes; with the stride it is 2 * 4 * 4 = 32.
    EXPECT_EQ(in.size, 24u);
    EXPECT_EQ(in.size_with_stride, 32u);
    TensorAttr feat = queryAttr(lib_, ctx(), QVNN_QUERY_NATIVE_OUT_ATTR, 0);
    EXPECT_EQ(feat.fmt, uint32_t(QVNN_TENSOR_NC1HWC2));
    ASSERT_EQ(feat.n_dims, 5u);
    // The dims are N, C1, H, W, C2. Four channels fit in one block of 16, so the buffer takes 1 *
    // 1 * 2 * 3 * 16 = 96 bytes, while n_elems still counts the 24 real values.
    const uint32_t dims[5] = {1, 1, 2, 3, 16};
    EXPECT_EQ(0, std::memcmp(feat.dims, dims, sizeof(dims)));
    EXPECT_EQ(feat.n_elems, 24u);
    EXPECT_EQ(feat.size, 24u);
    EXPECT_EQ(feat.size_with_stride, 96u);
    TensorAttr plain = queryAttr(lib_, ctx(), QVNN_QUERY_OUT_ATTR, 0);
    EXPECT_EQ(plain.fmt, uint32_t(QVNN_TENSOR_NHWC));
    EXPECT_EQ(plain.size_with_stride, 24u);
    // An FP32 output has no blocked form.
    TensorAttr score = queryAttr(lib_, ctx(), QVNN_QUERY_NATIVE_OUT_ATTR, 1);
    EXPECT_EQ(score.fmt, uint32_t(QVNN_TENSOR_UNDEFINED));
    EXPECT_EQ(score.size_with_stride, 48u);  // 12 FP32 values
}

// The sequence of the zero-copy server runtime: memory of each input's size_with_stride
// bound with the attribute read as UINT8, native output memory, then runs.
TEST_F(QvnnmrtTest, RunReadsAndWritesTheBoundMemory) {
    TensorAttr in = queryAttr(lib_, ctx(), QVNN_QUERY_IN_ATTR, 0);
    in.type = QVNN_TENSOR_UINT8;
    IoMemory* in_mem = lib_.create_mem(ctx(), in.size_with_stride);
    ASSERT_NE(in_mem, nullptr);
    ASSERT_NE(in_mem->addr, nullptr);
    ASSERT_EQ(lib_.set_io_mem(ctx(), in_mem, &in), 0);
    IoMemory* out_mem[2];
    TensorAttr native[2];
    for (uint32_t o = 0; o < 2; ++o) {
        native[o] = queryAttr(lib_, ctx(), QVNN_QUERY_NATIVE_OUT_ATTR, o);
        // The native sizes are 96 bytes for feat and 48 for score. The plain size of feat, 24,
        // would be too small for its blocks.
        out_mem[o] = lib_.create_mem(ctx(), native[o].size_with_stride);
        ASSERT_NE(out_mem[o], nullptr);
        ASSERT_EQ(lib_.set_io_mem(ctx(), out_mem[o], &native[o]), 0) << o;
    }
    EXPECT_EQ(lib_.run(ctx(), nullptr), QVNN_SUCC);  // reads the zeroed memory

    auto* src = static_cast<uint8_t*>(in_mem->addr);
    // Fills all 32 bytes first; the pixels then overwrite 24 of them, and bytes 12 to 15 and 28 to
    // 31 keep 0xee. Were the padding read, it would turn up in the outputs.
    std::memset(src, 0xee, 32);  // the padding must not be read
    for (size_t h = 0; h < 2; ++h)
        for (size_t w = 0; w < 3; ++w)
            for (size_t c = 0; c < 4; ++c) src[(h * 4 + w) * 4 + c] = pixel(h, w, c);
    // Nothing is bound again: the run picks up what the bound memory holds at that moment.
    ASSERT_EQ(lib_.run(ctx(), nullptr), 0);

    const auto* feat = static_cast<const int8_t*>(out_mem[0]->addr);
    // Position k is h * 3 + w, without the row padding of the input. Each position owns 16 bytes,
    // of which channels 4 to 15 must be zero.
    for (size_t k = 0; k < 6; ++k) {
        for (size_t c = 0; c < 16; ++c) {
            const int want = c < 4 ? pixel(k / 3, k % 3, c) : 0;
            ASSERT_EQ(feat[k * 16 + c], int8_t(want > 127 ? 127 : want)) << k << " " << c;
        }
    }
    const auto* score = static_cast<const float*>(out_mem[1]->addr);
    for (size_t k = 0; k < 6; ++k) {
        const size_t h = k / 3, w = k % 3;
        // For k = 5 the position is h = 1, w = 2: score[10] is 120 and score[11] is 121 + 122 +
        // 123 - 1 = 365.
        EXPECT_FLOAT_EQ(score[k * 2], pixel(h, w, 0)) << k;
        EXPECT_FLOAT_EQ(score[k * 2 + 1],
                        float(pixel(h, w, 1)) + pixel(h, w, 2) + pixel(h, w, 3) - 1)
            << k;
    }

    // Unbound, the input has no data: runs are refused until memory is bound again.
    ASSERT_EQ(lib_.destroy_mem(ctx(), in_mem), 0);
    // The handle is dead after the first call, so a second destroy is refused and not carried out
    // twice.
    EXPECT_EQ(lib_.destroy_mem(ctx(), in_mem), QVNN_ERR_PARAM_INVALID);
    EXPECT_EQ(lib_.run(ctx(), nullptr), QVNN_ERR_NOT_READY);
}

TEST_F(QvnnmrtTest, BindingsThatDoNotFitAreRefused) {
    TensorAttr in = queryAttr(lib_, ctx(), QVNN_QUERY_IN_ATTR, 0);
    TensorAttr native = queryAttr(lib_, ctx(), QVNN_QUERY_NATIVE_OUT_ATTR, 0);
    // 31 bytes, one short of the padded size of 32. The other buffer is far larger than needed, so
    // its cases cannot fail on size.
    IoMemory* small = lib_.create_mem(ctx(), in.size_with_stride - 1);
    IoMemory* big = lib_.create_mem(ctx(), 4096);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(lib_.create_mem(ctx(), 0), nullptr);
    EXPECT_EQ(lib_.create_mem(0, 16), nullptr);

    // Each record below differs from a valid attribute in one respect, and the code tells the
    // kinds apart: parameter errors for an unknown tensor or memory, input or output errors for a
    // known tensor with unfitting data.
    struct Case {
        const char* what;
        IoMemory* mem;
        TensorAttr attr;
        int rc;
    };
    TensorAttr renamed = in;
    std::strcpy(renamed.name, "nope");
    TensorAttr reindexed = in;
    reindexed.index = 1;
    TensorAttr reshaped = in;
    // Three rows make 36 elements where the input has 24.
    reshaped.dims[1] = 3;
    TensorAttr blocks = native;
    blocks.dims[4] = 8;
    TensorAttr retyped = native;
    retyped.type = QVNN_TENSOR_FLOAT16;
    TensorAttr raw_other_type = in;
    raw_other_type.type = QVNN_TENSOR_FLOAT32;
    // With pass_through the bytes are taken as they are, so the type has to be the model's own
    // UINT8.
    raw_other_type.pass_through = 1;
    const Case cases[] = {
        {"memory too small", small, in, QVNN_ERR_INPUT_INVALID},
        {"unknown name", big, renamed, QVNN_ERR_PARAM_INVALID},
        {"name of another index", big, reindexed, QVNN_ERR_PARAM_INVALID},
        {"other element count", big, reshaped, QVNN_ERR_INPUT_INVALID},
        {"other native blocks", big, blocks, QVNN_ERR_OUTPUT_INVALID},
        {"other output type", big, retyped, QVNN_ERR_OUTPUT_INVALID},
        {"raw data of another type", big, raw_other_type, QVNN_ERR_INPUT_INVALID},
        {"memory of nobody", reinterpret_cast<IoMemory*>(&in), in, QVNN_ERR_PARAM_INVALID},
    };
    for (const Case& c : cases) {
        // The call takes a pointer to a mutable record, so it gets a copy of the constant case.
        TensorAttr a = c.attr;
        EXPECT_EQ(lib_.set_io_mem(ctx(), c.mem, &a), c.rc) << c.what;
    }
    EXPECT_EQ(lib_.set_io_mem(ctx(), big, nullptr), QVNN_ERR_PARAM_INVALID);

    // Memory of one context cannot be bound in another.
    ScopedContext other(lib_, imageModel());
    ASSERT_EQ(other.rc(), 0);
    EXPECT_EQ(lib_.set_io_mem(other.get(), big, &in), QVNN_ERR_PARAM_INVALID);
    // The other context cannot free the memory either; it remains with the context that created
    // it.
    EXPECT_EQ(lib_.destroy_mem(other.get(), big), QVNN_ERR_PARAM_INVALID);
}

TEST(QvnnmrtShapes, ABoundInputMustFitTheCurrentShape) {
    NpuLibrary lib(qvnnmrtPath());
    ASSERT_TRUE(lib.loaded());
    ScopedContext ctx(lib, dynamicModel());
    ASSERT_EQ(ctx.rc(), 0);
    TensorAttr in = queryAttr(lib, ctx.get(), QVNN_QUERY_IN_ATTR, 0);
    in.type = QVNN_TENSOR_UINT8;
    // 64 bytes hold the 4 by 4 values of the largest shape, so the refusal further down is about
    // the binding and not about the memory size.
    IoMemory* mem = lib.create_mem(ctx.get(), 64);
    ASSERT_EQ(lib.set_io_mem(ctx.get(), mem, &in), 0);
    ASSERT_EQ(lib.run(ctx.get(), nullptr), 0);
    TensorAttr shape = queryAttr(lib, ctx.get(), QVNN_QUERY_IN_ATTR, 0);
    shape.dims[0] = 4;
    ASSERT_EQ(lib.set_input_shape(ctx.get(), &shape), 0);
    // The memory was bound for one row and the input now has four. A shape change calls for a new
    // binding, even of the same memory.
    EXPECT_EQ(lib.run(ctx.get(), nullptr), QVNN_ERR_INPUT_INVALID);
    // The current attribute carries the new shape, whereas QVNN_QUERY_IN_ATTR goes on giving the
    // declared one.
    TensorAttr cur = queryAttr(lib, ctx.get(), QVNN_QUERY_CUR_IN_ATTR, 0);
    cur.type = QVNN_TENSOR_UINT8;
    ASSERT_EQ(lib.set_io_mem(ctx.get(), mem, &cur), 0);
    EXPECT_EQ(lib.run(ctx.get(), nullptr), 0);
}

}  // namespace
}  // namespace qv_test
