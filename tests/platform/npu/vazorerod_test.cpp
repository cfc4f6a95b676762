// The call contracts of vazorerod.so, through dlopen as the server uses it.
#include <gtest/gtest.h>

#include "npu_test_util.h"

namespace qv_test {
namespace {

class VazorerodTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib_.loaded()) << vazorerodPath(); }
    NpuLibrary lib_{vazorerodPath()};
};

TEST_F(VazorerodTest, ExportsTheFullCallSetOnly) {
    EXPECT_TRUE(lib_.init && lib_.destroy && lib_.query && lib_.inputs_set && lib_.run &&
                lib_.outputs_get && lib_.outputs_release && lib_.set_core_mask &&
                lib_.set_input_shape);
    EXPECT_EQ(lib_.create_mem, nullptr);
    EXPECT_EQ(lib_.set_io_mem, nullptr);
    EXPECT_EQ(lib_.destroy_mem, nullptr);
}

TEST_F(VazorerodTest, FullyConnectedModelRunsFromBytes) {
    ScopedContext ctx(lib_, fcModel());
    ASSERT_EQ(ctx.rc(), QVNN_SUCC);
    ASSERT_NE(ctx.get(), 0u);

    IoCount count{};
    ASSERT_EQ(lib_.query(ctx.get(), QVNN_QUERY_IO_COUNT, &count, sizeof(count)), 0);
    EXPECT_EQ(count.n_input, 1u);
    EXPECT_EQ(count.n_output, 1u);

    TensorAttr in = queryAttr(lib_, ctx.get(), QVNN_QUERY_IN_ATTR, 0);
    EXPECT_STREQ(in.name, "x");
    EXPECT_EQ(in.n_dims, 2u);
    EXPECT_EQ(in.dims[1], 4u);
    EXPECT_EQ(in.n_elems, 4u);
    EXPECT_EQ(in.size, 16u);
    EXPECT_EQ(in.type, uint32_t(QVNN_TENSOR_FLOAT32));
    TensorAttr out = queryAttr(lib_, ctx.get(), QVNN_QUERY_OUT_ATTR, 0);
    EXPECT_STREQ(out.name, "y");
    EXPECT_EQ(out.size, 12u);

    std::vector<float> x = {1.0f, -2.0f, 3.0f, 0.5f};
    qvnn_input rec = floatInput(0, x);
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    qvnn_output o = outputRecord(0);
    ASSERT_EQ(lib_.outputs_get(ctx.get(), 1, &o, nullptr), 0);
    ASSERT_NE(o.buf, nullptr);
    EXPECT_EQ(o.size, 12u);
    std::vector<float> y = asFloats(o), want = fcExpected(x);
    for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(y[i], want[i]) << i;
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 1, &o), 0);
}

}  // namespace
}  // namespace qv_test
