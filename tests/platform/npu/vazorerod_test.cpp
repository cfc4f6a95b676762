// The call contracts of vazorerod.so, through dlopen as the server uses it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "npu_test_util.h"

namespace qv_test {
namespace {

// Exercises the runtime library through the function pointers of NpuLibrary: loading, queries,
// conversion of inputs and outputs, shapes, core masks, dumps and use from several threads. The
// usual path is init, inputs_set, run, outputs_get, outputs_release, and runFloat walks the part
// after init for the tests that only need values. A context remembers its inputs, its current
// shapes and the results of its last run, and many tests check which of these a call may change.
// Refused calls must leave that state as it was.
class VazorerodTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib_.loaded()) << vazorerodPath(); }

    // Sets the inputs, runs, and returns output `index` as FP32 values.
    std::vector<float> runFloat(qvnn_context ctx, std::vector<std::vector<float>>& inputs,
                                uint32_t index = 0) {
        std::vector<qvnn_input> recs;
        // The position in the list becomes the input index. The records point into the caller's
        // vectors, which therefore must live until inputs_set returns.
        for (uint32_t i = 0; i < inputs.size(); ++i) recs.push_back(floatInput(i, inputs[i]));
        // The checks are EXPECT because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(lib_.inputs_set(ctx, static_cast<uint32_t>(recs.size()), recs.data()), 0);
        EXPECT_EQ(lib_.run(ctx, nullptr), 0);
        return fetchFloat(ctx, index);
    }
    std::vector<float> fetchFloat(qvnn_context ctx, uint32_t index) {
        qvnn_output o = outputRecord(index);
        // Asks the runtime to convert to FP32, whatever type the output is declared with.
        o.as_float = 1;
        EXPECT_EQ(lib_.outputs_get(ctx, 1, &o, nullptr), 0);
        // Copies the values before the release, which takes the buffer away from the record.
        std::vector<float> v = asFloats(o);
        EXPECT_EQ(lib_.outputs_release(ctx, 1, &o), 0);
        return v;
    }

    NpuLibrary lib_{vazorerodPath()};
};

TEST_F(VazorerodTest, ExportsTheFullCallSetOnly) {
    EXPECT_TRUE(lib_.init && lib_.destroy && lib_.query && lib_.inputs_set && lib_.run &&
                lib_.outputs_get && lib_.outputs_release && lib_.set_core_mask &&
                lib_.set_input_shape);
    // The bound-memory calls are not exported here, so their pointers stay null.
    EXPECT_EQ(lib_.create_mem, nullptr);
    EXPECT_EQ(lib_.set_io_mem, nullptr);
    EXPECT_EQ(lib_.destroy_mem, nullptr);
    // A runtime without set_input_shape must still load, with just that pointer null; callers have
    // to test it before they set a shape.
    NpuLibrary old(noInputShapeRuntimeDir() + "/vazorerod.so");
    ASSERT_TRUE(old.loaded());
    EXPECT_NE(old.init, nullptr);
    EXPECT_EQ(old.set_input_shape, nullptr);
}

// The version probe of the server reads the library file through the shell.
TEST_F(VazorerodTest, VersionTextIsFoundInTheLibraryFile) {
    // The text has to stand in the binary as one printable string, because strings and grep look
    // for it there without loading the library. The awk step keeps what follows "version: ".
    const std::string cmd = "strings " + vazorerodPath() +
                            "|grep \"vazorerod version\"|awk -F 'version: ' '{print $2}'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool got = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(got);
    // fgets keeps the line end, hence the newline in the expected text.
    EXPECT_STREQ(line, "1.5.0 (reference cpu runtime, model format 1)\n");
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
    // Four FP32 values take 16 bytes, and without padding both sizes agree. The three outputs
    // below take 12.
    EXPECT_EQ(in.size, 16u);
    EXPECT_EQ(in.size_with_stride, 16u);
    EXPECT_EQ(in.type, uint32_t(QVNN_TENSOR_FLOAT32));
    TensorAttr out = queryAttr(lib_, ctx.get(), QVNN_QUERY_OUT_ATTR, 0);
    EXPECT_STREQ(out.name, "y");
    EXPECT_EQ(out.size, 12u);

    std::vector<float> x = {1.0f, -2.0f, 3.0f, 0.5f};
    qvnn_input rec = floatInput(0, x);
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    x.assign(4, 99.0f);  // the runtime has taken its own copy
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    qvnn_output o = outputRecord(0);
    ASSERT_EQ(lib_.outputs_get(ctx.get(), 1, &o, nullptr), 0);
    ASSERT_NE(o.buf, nullptr);
    EXPECT_EQ(o.size, 12u);
    // The expectation uses the original numbers, since x was overwritten after inputs_set.
    std::vector<float> y = asFloats(o), want = fcExpected({1.0f, -2.0f, 3.0f, 0.5f});
    for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(y[i], want[i]) << i;
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 1, &o), 0);
    // Release clears the pointer in the record, so a stale buffer cannot be read by mistake.
    EXPECT_EQ(o.buf, nullptr);
}

TEST_F(VazorerodTest, InitRefusals) {
    std::vector<uint8_t> fc = fcModel();
    // Starts from a nonzero value so that the checks for 0 prove that a failed init writes the
    // handle.
    qvnn_context ctx = 77;
    EXPECT_EQ(lib_.init(nullptr, fc.data(), uint32_t(fc.size()), 0, nullptr),
              QVNN_ERR_PARAM_INVALID);
    EXPECT_EQ(lib_.init(&ctx, nullptr, 16, 0, nullptr), QVNN_ERR_PARAM_INVALID);
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(lib_.init(&ctx, fc.data(), 0, 0, nullptr), QVNN_ERR_PARAM_INVALID);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int rc;
    };
    // Only the last byte is missing, so the damage lies at the very end of the file.
    std::vector<uint8_t> cut(fc.begin(), fc.end() - 1);
    std::vector<uint8_t> other = otherTargetModel();
    // 20 bytes do not even cover the header. A file cut there counts as invalid, although it was
    // written for another target.
    std::vector<uint8_t> other_cut(other.begin(), other.begin() + 20);
    const Case cases[] = {
        {"another target", other, QVNN_ERR_TARGET_MISMATCH},
        {"another target, cut header", other_cut, QVNN_ERR_MODEL_INVALID},
        {"truncated", cut, QVNN_ERR_MODEL_INVALID},
        {"not a model", std::vector<uint8_t>(64, 0x5a), QVNN_ERR_MODEL_INVALID},
    };
    for (const Case& c : cases) {
        ctx = 77;
        // init takes a pointer to mutable bytes, and the cases are constant.
        std::vector<uint8_t> bytes = c.bytes;
        EXPECT_EQ(lib_.init(&ctx, bytes.data(), uint32_t(bytes.size()), 0, nullptr), c.rc)
            << c.what;
        EXPECT_EQ(ctx, 0u) << c.what;
    }
}

TEST_F(VazorerodTest, QueriesDescribeEveryTensorAndCheckTheirRecords) {
    ScopedContext ctx(lib_, multiModel());
    ASSERT_EQ(ctx.rc(), 0);
    IoCount count{};
    ASSERT_EQ(lib_.query(ctx.get(), QVNN_QUERY_IO_COUNT, &count, sizeof(count)), 0);
    EXPECT_EQ(count.n_input, 3u);
    EXPECT_EQ(count.n_output, 2u);
    const char* names[] = {"x0", "x1", "x2"};
    for (uint32_t i = 0; i < 3; ++i) {
        // Until a shape is set, the current attributes equal the declared ones.
        for (uint32_t cmd : {QVNN_QUERY_IN_ATTR, QVNN_QUERY_CUR_IN_ATTR}) {
            // Starts from a value that is not success, so the check proves that the code was
            // written.
            int rc = -100;
            TensorAttr a = queryAttr(lib_, ctx.get(), cmd, i, &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(a.index, i);
            EXPECT_STREQ(a.name, names[i]);
            EXPECT_EQ(a.size, 8u);
        }
    }
    TensorAttr prod = queryAttr(lib_, ctx.get(), QVNN_QUERY_OUT_ATTR, 0);
    EXPECT_EQ(prod.type, uint32_t(QVNN_TENSOR_FLOAT16));
    // Two FLOAT16 values of 2 bytes each.
    EXPECT_EQ(prod.size, 4u);
    TensorAttr copy = queryAttr(lib_, ctx.get(), QVNN_QUERY_CUR_OUT_ATTR, 1);
    EXPECT_EQ(copy.type, uint32_t(QVNN_TENSOR_INT8));
    EXPECT_EQ(copy.qnt_type, uint32_t(QVNN_TENSOR_QNT_AFFINE));
    EXPECT_FLOAT_EQ(copy.scale, 0.5f);
    EXPECT_EQ(copy.zp, 1);
    // Two INT8 values of 1 byte each; scale and zero point travel in the same record.
    EXPECT_EQ(copy.size, 2u);
    // A 2-dim output has no blocked native form.
    TensorAttr native = queryAttr(lib_, ctx.get(), QVNN_QUERY_NATIVE_OUT_ATTR, 1);
    EXPECT_EQ(native.fmt, copy.fmt);
    EXPECT_EQ(native.size_with_stride, copy.size);

    int rc = 0;
    // Three inputs and two outputs make 3 and 2 the first indices past the end.
    queryAttr(lib_, ctx.get(), QVNN_QUERY_IN_ATTR, 3, &rc);
    EXPECT_EQ(rc, QVNN_ERR_PARAM_INVALID);
    queryAttr(lib_, ctx.get(), QVNN_QUERY_OUT_ATTR, 2, &rc);
    EXPECT_EQ(rc, QVNN_ERR_PARAM_INVALID);
    TensorAttr a{};
    // A record one byte too short is refused, so that the runtime never writes past the caller's
    // memory. The count query needs room for both of its numbers, and 4 bytes hold only one.
    EXPECT_EQ(lib_.query(ctx.get(), QVNN_QUERY_IN_ATTR, &a, sizeof(a) - 1), QVNN_ERR_PARAM_INVALID);
    EXPECT_EQ(lib_.query(ctx.get(), QVNN_QUERY_IO_COUNT, &count, 4), QVNN_ERR_PARAM_INVALID);
    EXPECT_EQ(lib_.query(ctx.get(), QVNN_QUERY_IO_COUNT, nullptr, 8), QVNN_ERR_PARAM_INVALID);
    EXPECT_EQ(lib_.query(ctx.get(), 4, &a, sizeof(a)), QVNN_ERR_PARAM_INVALID);
    auto range = std::make_unique<ShapeRange>();
    range->index = 0;
    // This input has no list of shapes to report; the test asks only for a negative code.
    EXPECT_LT(lib_.query(ctx.get(), QVNN_QUERY_SHAPE_RANGE, range.get(), sizeof(ShapeRange)), 0);
}

TEST_F(VazorerodTest, OutputsCarryTheirOwnTypesAndQuantisation) {
    ScopedContext ctx(lib_, multiModel());
    ASSERT_EQ(ctx.rc(), 0);
    // The first output is the product of the first two inputs: 1.5 * 2.0 = 3.0 and 2.0 * -0.25 =
    // -0.5. The second carries the third input as INT8.
    std::vector<std::vector<float>> in = {{1.5f, 2.0f}, {2.0f, -0.25f}, {1.0f, -2.6f}};
    std::vector<qvnn_input> recs;
    for (uint32_t i = 0; i < 3; ++i) recs.push_back(floatInput(i, in[i]));
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 3, recs.data()), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    qvnn_output o[2] = {outputRecord(0), outputRecord(1)};
    ASSERT_EQ(lib_.outputs_get(ctx.get(), 2, o, nullptr), 0);
    ASSERT_EQ(o[0].size, 4u);
    const uint16_t* half = static_cast<const uint16_t*>(o[0].buf);
    EXPECT_EQ(half[0], 0x4200);  // 3.0
    EXPECT_EQ(half[1], 0xb800);  // -0.5
    ASSERT_EQ(o[1].size, 2u);
    // With scale 0.5 and zero point 1, -2.6 / 0.5 is -5.2, which rounds to -5 and is stored as -4.
    // Reading it back gives (-4 - 1) * 0.5 = -2.5, so the rounding loss shows in the FP32 values
    // below.
    const int8_t* q = static_cast<const int8_t*>(o[1].buf);
    EXPECT_EQ(q[0], 3);   // 1.0 / 0.5 + 1
    EXPECT_EQ(q[1], -4);  // round(-5.2) + 1
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 2, o), 0);
    // As FP32: the values that the INT8 output can carry.
    EXPECT_EQ(fetchFloat(ctx.get(), 1), (std::vector<float>{1.0f, -2.5f}));
}

TEST_F(VazorerodTest, InputsAreConvertedOrRefusedAsAWhole) {
    ScopedContext ctx(lib_, fcModel());
    ASSERT_EQ(ctx.rc(), 0);
    uint8_t u8[4] = {1, 2, 3, 4};
    qvnn_input rec{};
    rec.index = 0;
    rec.buf = u8;
    // The size is counted in the type of the given data: four UINT8 values are 4 bytes, though the
    // model holds them as 16 bytes of FP32.
    rec.size = 4;
    rec.type = QVNN_TENSOR_UINT8;
    rec.fmt = QVNN_TENSOR_NHWC;
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    const std::vector<float> want = fcExpected({1, 2, 3, 4});
    EXPECT_EQ(fetchFloat(ctx.get(), 0), want);

    std::vector<float> f(4, 1.0f);
    struct Case {
        const char* what;
        qvnn_input rec;
        uint32_t n;
        int rc;
    };
    qvnn_input wrong_size = floatInput(0, f);
    // 12 bytes are three FP32 values where the input has four.
    wrong_size.size = 12;
    qvnn_input bad_type = floatInput(0, f);
    bad_type.type = 10;
    qvnn_input no_buf = floatInput(0, f);
    no_buf.buf = nullptr;
    // The model has one input, so index 1 is the first invalid one.
    qvnn_input bad_index = floatInput(1, f);
    qvnn_input raw_short = floatInput(0, f);
    raw_short.pass_through = 1;
    // Raw data must have exactly the 16 bytes of the model's own form.
    raw_short.size = 15;
    const Case cases[] = {
        {"wrong size", wrong_size, 1, QVNN_ERR_INPUT_INVALID},
        {"type 10", bad_type, 1, QVNN_ERR_INPUT_INVALID},
        {"no data", no_buf, 1, QVNN_ERR_INPUT_INVALID},
        {"index past the inputs", bad_index, 1, QVNN_ERR_INPUT_INVALID},
        {"raw data of the wrong size", raw_short, 1, QVNN_ERR_INPUT_INVALID},
        {"no records", floatInput(0, f), 0, QVNN_ERR_PARAM_INVALID},
        {"more records than inputs", floatInput(0, f), 2, QVNN_ERR_PARAM_INVALID},
    };
    for (const Case& c : cases) {
        // Two records are always supplied, so the case with n = 2 reads valid memory and is
        // refused for its count alone.
        std::vector<qvnn_input> recs(2, c.rec);
        EXPECT_EQ(lib_.inputs_set(ctx.get(), c.n, recs.data()), c.rc) << c.what;
    }
    // Nothing refused changed the input: the next run computes the same.
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    EXPECT_EQ(fetchFloat(ctx.get(), 0), want);

    std::vector<float> raw = {0.5f, 0.5f, 0.5f, 0.5f};
    qvnn_input pass = floatInput(0, raw);
    // The data is taken without conversion, as the model's own FP32 bytes.
    pass.pass_through = 1;
    pass.type = 99;  // not read for data in the model's own form
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &pass), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    EXPECT_EQ(fetchFloat(ctx.get(), 0), fcExpected(raw));
}

TEST_F(VazorerodTest, NchwDataFeedsAnNhwcInput) {
    qvnn::ModelBuilder b;
    qvnn::TensorOptions nhwc;
    nhwc.fmt = QVNN_TENSOR_NHWC;
    const uint32_t x = b.input("x", {1, 2, 2, 3}, nhwc);
    b.output("y", b.copy(x), nhwc);
    ScopedContext ctx(lib_, b.build());
    ASSERT_EQ(ctx.rc(), 0);
    std::vector<std::vector<float>> in(1, std::vector<float>(12));
    // Each channel is a plane of 4 values, and k = h * 2 + w counts within it.
    for (size_t i = 0; i < 12; ++i) in[0][i] = float(i);  // NCHW: channel c at c*4 + k
    in[0].resize(12);
    qvnn_input rec = floatInput(0, in[0]);
    rec.fmt = QVNN_TENSOR_NCHW;
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    std::vector<float> y = fetchFloat(ctx.get(), 0);
    ASSERT_EQ(y.size(), 12u);
    // The output is NHWC, so channel c of position k is at k * 3 + c. For k = 1 and c = 2, y[5]
    // must be 2 * 4 + 1 = 9.
    for (size_t k = 0; k < 4; ++k)
        for (size_t c = 0; c < 3; ++c) EXPECT_EQ(y[k * 3 + c], float(c * 4 + k)) << k << c;
    // The same record with the blocked layout is refused: that form is not accepted for input
    // data.
    rec.fmt = QVNN_TENSOR_NC1HWC2;
    EXPECT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), QVNN_ERR_INPUT_INVALID);
}

TEST_F(VazorerodTest, RunNeedsInputsAndOutputsNeedARun) {
    ScopedContext ctx(lib_, addModel());
    ASSERT_EQ(ctx.rc(), 0);
    qvnn_output o = outputRecord(0);
    // Before any run there is nothing to fetch, which is a matter of state and so gives NOT_READY
    // and not a parameter error.
    EXPECT_EQ(lib_.outputs_get(ctx.get(), 1, &o, nullptr), QVNN_ERR_NOT_READY);
    EXPECT_EQ(lib_.run(ctx.get(), nullptr), QVNN_ERR_NOT_READY);
    std::vector<float> a = {1, 2, 3, 4};
    qvnn_input rec = floatInput(0, a);
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    EXPECT_EQ(lib_.run(ctx.get(), nullptr), QVNN_ERR_NOT_READY);  // input 1 still missing
    // Inputs may arrive in separate calls, and the first one is kept. The record still points at
    // a, so both operands are the same and the sum doubles it.
    rec.index = 1;
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    ASSERT_EQ(lib_.run(ctx.get(), nullptr), 0);
    EXPECT_EQ(fetchFloat(ctx.get(), 0), (std::vector<float>{2, 4, 6, 8}));
}

TEST_F(VazorerodTest, FetchedOutputsBelongToTheirRun) {
    // The output is the input itself: new inputs must not show through before a run.
    qvnn::ModelBuilder b;
    const uint32_t x = b.input("x", {1, 2});
    // The output names the input value directly, with no operation between, so a runtime that kept
    // no results of its own would hand out the new input.
    b.output("y", x);
    ScopedContext ctx(lib_, b.build());
    ASSERT_EQ(ctx.rc(), 0);
    std::vector<std::vector<float>> in = {{1, 2}};
    EXPECT_EQ(runFloat(ctx.get(), in), (std::vector<float>{1, 2}));
    std::vector<float> next = {5, 6};
    qvnn_input rec = floatInput(0, next);
    ASSERT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), 0);
    // The new input was accepted but not run; the fetch must still give the results of the earlier
    // run.
    EXPECT_EQ(fetchFloat(ctx.get(), 0), (std::vector<float>{1, 2}));
}

TEST_F(VazorerodTest, OutputRecordsAreServedOneByOne) {
    ScopedContext ctx(lib_, fcModel());
    ASSERT_EQ(ctx.rc(), 0);
    std::vector<std::vector<float>> in = {{1, 1, 1, 1}};
    runFloat(ctx.get(), in);
    // Index 5 does not exist. The call as a whole reports an error, yet the valid record is filled
    // and the bad one is left with no buffer and size 0.
    qvnn_output o[2] = {outputRecord(0), outputRecord(5)};
    EXPECT_EQ(lib_.outputs_get(ctx.get(), 2, o, nullptr), QVNN_ERR_OUTPUT_INVALID);
    EXPECT_NE(o[0].buf, nullptr);
    EXPECT_EQ(o[0].size, 12u);
    EXPECT_EQ(o[1].buf, nullptr);
    EXPECT_EQ(o[1].size, 0u);
    // The filled record still has to be released after a failed call, and the empty one beside it
    // does no harm.
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 2, o), 0);

    float mine[3] = {};
    qvnn_output own = outputRecord(0);
    // The caller lends its own memory; the runtime writes there instead of handing out a buffer.
    own.caller_buf = 1;
    own.buf = mine;
    own.size = 8;  // too small
    EXPECT_EQ(lib_.outputs_get(ctx.get(), 1, &own, nullptr), QVNN_ERR_OUTPUT_INVALID);
    // The size is the capacity on the way in and the number of bytes written on the way out, so it
    // is set again before the retry.
    own.size = sizeof(mine);
    ASSERT_EQ(lib_.outputs_get(ctx.get(), 1, &own, nullptr), 0);
    EXPECT_EQ(own.buf, mine);
    EXPECT_EQ(own.size, 12u);
    EXPECT_FLOAT_EQ(mine[1], fcExpected({1, 1, 1, 1})[1]);
    // Releasing such a record succeeds; the memory is an array on the stack and remains the
    // caller's.
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 1, &own), 0);

    qvnn_output foreign = outputRecord(0);
    // The record claims a runtime buffer, as caller_buf is 0, but the address was not handed out
    // by outputs_get. It must be refused and not freed.
    foreign.buf = mine;
    EXPECT_EQ(lib_.outputs_release(ctx.get(), 1, &foreign), QVNN_ERR_PARAM_INVALID);
}

TEST_F(VazorerodTest, CoreMaskNamesOnlyCoresTheDeviceHas) {
    ScopedContext ctx(lib_, fcModel());
    ASSERT_EQ(ctx.rc(), 0);
    // Bits 0 to 2 name the three cores, and 0 is accepted as well.
    for (uint32_t mask : {0u, 1u, 2u, 4u, 3u, 7u})
        EXPECT_EQ(lib_.set_core_mask(ctx.get(), mask), 0) << mask;
    // 9 is bit 0 together with bit 3: a single bit outside the device spoils the whole mask.
    for (uint32_t mask : {8u, 9u, 0x10u, 0xffffu, 0x80000000u})
        EXPECT_EQ(lib_.set_core_mask(ctx.get(), mask), QVNN_ERR_DEVICE_UNAVAILABLE) << mask;
}

TEST_F(VazorerodTest, PerfDetailAndMemoryTexts) {
    ScopedContext ctx(lib_, fcModel());
    ASSERT_EQ(ctx.rc(), 0);
    PerfDetail perf{};
    // There are no timings before the first run, so the query fails.
    EXPECT_LT(lib_.query(ctx.get(), QVNN_QUERY_PERF_DETAIL, &perf, sizeof(perf)), 0);
    // The mask is set before the run so that it can be found in the text of that run.
    ASSERT_EQ(lib_.set_core_mask(ctx.get(), 2), 0);
    std::vector<std::vector<float>> in = {{1, 2, 3, 4}};
    runFloat(ctx.get(), in);
    ASSERT_EQ(lib_.query(ctx.get(), QVNN_QUERY_PERF_DETAIL, &perf, sizeof(perf)), 0);
    ASSERT_NE(perf.text, nullptr);
    // Takes the length from the record and does not count on a terminator.
    const std::string text(perf.text, perf.text_len);
    EXPECT_NE(text.find("FullyConnected"), std::string::npos) << text;
    EXPECT_NE(text.find("Relu"), std::string::npos) << text;
    EXPECT_NE(text.find("Total Operator Elapsed Time(us): "), std::string::npos) << text;
    EXPECT_NE(text.find("core mask 0x2"), std::string::npos) << text;

    MemoryInfo mem;
    // Filled with ones beforehand, so a field that the query leaves out would fail its check.
    std::memset(&mem, 0xff, sizeof(mem));
    ASSERT_EQ(lib_.query(ctx.get(), QVNN_QUERY_MEMORY, &mem, sizeof(mem)), 0);
    // 4 inputs times 3 outputs are 12 weights, plus 3 biases, at 4 bytes each: 60 bytes.
    EXPECT_EQ(mem.weight_size, (12u + 3u) * 4u);
    EXPECT_EQ(mem.internal_size, (3u + 3u) * 4u);  // FC and relu results
    EXPECT_EQ(mem.input_size, 16u);
    EXPECT_EQ(mem.output_size, 12u);
    // The total is the sum of the four parts, 112 bytes.
    EXPECT_EQ(mem.total_size, 60u + 24u + 16u + 12u);
}

TEST_F(VazorerodTest, DynamicInputShapes) {
    ScopedContext ctx(lib_, dynamicModel());
    ASSERT_EQ(ctx.rc(), 0);
    auto range = std::make_unique<ShapeRange>();
    std::memset(range.get(), 0, sizeof(ShapeRange));
    ASSERT_EQ(lib_.query(ctx.get(), QVNN_QUERY_SHAPE_RANGE, range.get(), sizeof(ShapeRange)), 0);
    // The three listed shapes have 1, 2 and 4 rows, each of width 4, and the first is the declared
    // one.
    EXPECT_EQ(range->shape_number, 3u);
    EXPECT_EQ(range->n_dims, 2u);
    EXPECT_STREQ(range->name, "x");
    EXPECT_EQ(range->range[1][0], 2u);
    EXPECT_EQ(range->range[2][0], 4u);
    EXPECT_EQ(range->range[2][1], 4u);

    TensorAttr shape = queryAttr(lib_, ctx.get(), QVNN_QUERY_IN_ATTR, 0);
    shape.dims[0] = 2;
    ASSERT_EQ(lib_.set_input_shape(ctx.get(), &shape), 0);
    EXPECT_EQ(queryAttr(lib_, ctx.get(), QVNN_QUERY_CUR_IN_ATTR, 0).dims[0], 2u);
    // Setting a shape changes only the current attributes; the declared ones stay at one row.
    EXPECT_EQ(queryAttr(lib_, ctx.get(), QVNN_QUERY_IN_ATTR, 0).dims[0], 1u);
    TensorAttr out = queryAttr(lib_, ctx.get(), QVNN_QUERY_CUR_OUT_ATTR, 0);
    EXPECT_EQ(out.dims[0], 2u);
    // Two rows with two FP32 results each make 16 bytes, so the output shape follows the input.
    EXPECT_EQ(out.size, 16u);
    EXPECT_EQ(lib_.run(ctx.get(), nullptr), QVNN_ERR_NOT_READY);  // no data at the new shape

    std::vector<float> one_row = {1, 2, 3, 4};
    qvnn_input rec = floatInput(0, one_row);
    // One row is 16 bytes, while the current shape needs 32; data is measured against the shape
    // that was set last.
    EXPECT_EQ(lib_.inputs_set(ctx.get(), 1, &rec), QVNN_ERR_INPUT_INVALID);
    std::vector<std::vector<float>> two_rows = {{1, 2, 3, 4, 10, 20, 30, 50}};
    // Row {1, 2, 3, 4} gives 3 and -1, row {10, 20, 30, 50} gives 30 and -20. The second row is
    // not a plain multiple of the first, so mixed-up rows would show.
    EXPECT_EQ(runFloat(ctx.get(), two_rows), (std::vector<float>{3, -1, 30, -20}));

    struct Case {
        const char* what;
        uint32_t n_dims, d0, d1;
        uint32_t index;
    };
    const Case refused[] = {
        {"a shape not in the range", 2, 3, 4, 0},
        {"another width", 2, 2, 5, 0},
        {"another rank", 3, 2, 4, 0},
        {"no such input", 2, 2, 4, 1},
    };
    for (const Case& c : refused) {
        // Starts from the accepted shape {2, 4} and changes one thing at a time.
        TensorAttr a = shape;
        a.n_dims = c.n_dims;
        a.dims[0] = c.d0;
        a.dims[1] = c.d1;
        // The extra dimension is 1, so the rank 3 case has the same 8 elements and is refused for
        // its rank alone.
        a.dims[2] = 1;
        a.index = c.index;
        EXPECT_LT(lib_.set_input_shape(ctx.get(), &a), 0) << c.what;
    }
    EXPECT_LT(lib_.set_input_shape(ctx.get(), nullptr), 0);
    // The refusals left the last accepted shape in place.
    EXPECT_EQ(queryAttr(lib_, ctx.get(), QVNN_QUERY_CUR_IN_ATTR, 0).dims[0], 2u);
}

TEST_F(VazorerodTest, StaticInputAcceptsOnlyItsOwnShape) {
    ScopedContext ctx(lib_, fcModel());
    ASSERT_EQ(ctx.rc(), 0);
    TensorAttr a = queryAttr(lib_, ctx.get(), QVNN_QUERY_IN_ATTR, 0);
    // Setting the declared shape succeeds, so a caller can set shapes without first finding out
    // whether an input is dynamic.
    EXPECT_EQ(lib_.set_input_shape(ctx.get(), &a), 0);
    a.dims[0] = 2;
    EXPECT_LT(lib_.set_input_shape(ctx.get(), &a), 0);
}

TEST_F(VazorerodTest, DeadHandlesAreRefused) {
    qvnn_context ctx = 0;
    std::vector<uint8_t> m = fcModel();
    ASSERT_EQ(lib_.init(&ctx, m.data(), uint32_t(m.size()), 0, nullptr), 0);
    ASSERT_EQ(lib_.destroy(ctx), 0);
    // Covers a handle that has been destroyed, the value 0 that a failed init leaves, and one that
    // was never given out.
    for (qvnn_context h : {ctx, qvnn_context(0), qvnn_context(0xdeadbeef)}) {
        IoCount count{};
        TensorAttr a{};
        // The records are well formed for the most part, and still the handle is what gets
        // reported. A runtime that looked up the handle last might complain about the zeroed
        // attribute instead.
        std::vector<float> x(4);
        qvnn_input in = floatInput(0, x);
        qvnn_output out = outputRecord(0);
        EXPECT_EQ(lib_.query(h, QVNN_QUERY_IO_COUNT, &count, sizeof(count)), QVNN_ERR_CTX_INVALID);
        EXPECT_EQ(lib_.inputs_set(h, 1, &in), QVNN_ERR_CTX_INVALID);
        EXPECT_EQ(lib_.run(h, nullptr), QVNN_ERR_CTX_INVALID);
        EXPECT_EQ(lib_.outputs_get(h, 1, &out, nullptr), QVNN_ERR_CTX_INVALID);
        EXPECT_EQ(lib_.outputs_release(h, 1, &out), QVNN_ERR_CTX_INVALID);
        EXPECT_EQ(lib_.set_core_mask(h, 1), QVNN_ERR_CTX_INVALID);
        EXPECT_EQ(lib_.set_input_shape(h, &a), QVNN_ERR_CTX_INVALID);
        // For the first handle this is a second destroy, which must return an error and not touch
        // freed state.
        EXPECT_EQ(lib_.destroy(h), QVNN_ERR_CTX_INVALID);
    }
    // Handles are never reused.
    qvnn_context next = 0;
    ASSERT_EQ(lib_.init(&next, m.data(), uint32_t(m.size()), 0, nullptr), 0);
    EXPECT_NE(next, ctx);
    lib_.destroy(next);
}

TEST_F(VazorerodTest, DumpModeWritesTheTensorsOfEveryRun) {
    TempDir dir;
    // The settings must be in the environment before init. They are removed right after the
    // context is built, and the run still writes its files, so the runtime reads them once, at
    // init. Removing them at once also keeps them away from the tests that follow in the same
    // process, even if a check fails.
    setenv("QVNN_LOG_LEVEL", "5", 1);
    setenv("QVNN_DUMP_DIR", dir.path().c_str(), 1);
    setenv("QVNN_DUMP_QUANT", "2", 1);
    {
        ScopedContext ctx(lib_, multiModel());
        unsetenv("QVNN_LOG_LEVEL");
        unsetenv("QVNN_DUMP_DIR");
        unsetenv("QVNN_DUMP_QUANT");
        ASSERT_EQ(ctx.rc(), 0);
        std::vector<std::vector<float>> in = {{1, 2}, {3, 4}, {5, 6}};
        runFloat(ctx.get(), in);
    }
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/run000001_tensor0000.f32").c_str(), &st), 0);
    // Tensor 0 is the first input, two FP32 values.
    EXPECT_EQ(st.st_size, 8);
    // Three inputs take the numbers 0 to 2 and the two operation results 3 and 4, so this is the
    // last tensor.
    ASSERT_EQ(stat((dir.path() + "/run000001_tensor0004.f32").c_str(), &st), 0);
    ASSERT_EQ(stat((dir.path() + "/run000001_output001.q").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);  // INT8 [1, 2]
    // Without the dump settings nothing is written.
    TempDir quiet;
    // Only the directory is set this time, which is not enough to turn dumping on.
    setenv("QVNN_DUMP_DIR", quiet.path().c_str(), 1);
    {
        ScopedContext ctx(lib_, multiModel());
        unsetenv("QVNN_DUMP_DIR");
        std::vector<std::vector<float>> in = {{1, 2}, {3, 4}, {5, 6}};
        runFloat(ctx.get(), in);
    }
    // stat fails because the file does not exist.
    EXPECT_NE(stat((quiet.path() + "/run000001_tensor0000.f32").c_str(), &st), 0);
}

// The server sets inputs and settings on its main thread while a worker fetches the
// outputs of the same context; two contexts also run on two threads at once.
TEST_F(VazorerodTest, ContextsAcceptCallsSideBySide) {
    ScopedContext a(lib_, fcModel()), b(lib_, fcModel());
    ASSERT_EQ(a.rc(), 0);
    ASSERT_EQ(b.rc(), 0);
    std::vector<std::vector<float>> in = {{1, 2, 3, 4}};
    // This is the only run of context a. It gives the fetcher results to read, and they must stay
    // the same however often the setter changes the inputs.
    const std::vector<float> want = runFloat(a.get(), in);
    // Worker threads record failures in an atomic flag, and the main thread checks it once they
    // have ended.
    std::atomic<bool> failed{false};
    std::thread fetcher([&] {
        for (int i = 0; i < 300; ++i) {
            qvnn_output o = outputRecord(0);
            // Each round takes and returns its own buffer, while the other thread changes inputs,
            // mask and shape of the same context.
            if (lib_.outputs_get(a.get(), 1, &o, nullptr) != 0 || asFloats(o) != want)
                failed = true;
            if (lib_.outputs_release(a.get(), 1, &o) != 0) failed = true;
        }
    });
    std::thread setter([&] {
        // Differs from the values of the run, so an input that leaked into the fetched outputs
        // would be noticed.
        std::vector<float> x = {4, 3, 2, 1};
        for (int i = 0; i < 300; ++i) {
            qvnn_input rec = floatInput(0, x);
            if (lib_.inputs_set(a.get(), 1, &rec) != 0) failed = true;
            // Masks 0 to 7 are the ones the device accepts.
            if (lib_.set_core_mask(a.get(), i % 8) != 0) failed = true;
            TensorAttr attr = queryAttr(lib_, a.get(), QVNN_QUERY_CUR_IN_ATTR, 0);
            // Setting the shape that is already current must neither fail nor throw away the
            // results the fetcher is reading.
            if (lib_.set_input_shape(a.get(), &attr) != 0) failed = true;
        }
    });
    // Runs context b throughout, so that one context computes while another is being read and
    // changed.
    std::thread other([&] {
        std::vector<float> x = {1, 2, 3, 4};
        for (int i = 0; i < 300; ++i) {
            qvnn_input rec = floatInput(0, x);
            if (lib_.inputs_set(b.get(), 1, &rec) != 0 || lib_.run(b.get(), nullptr) != 0)
                failed = true;
        }
    });
    // All threads must end before the flag is read and before the contexts they use go out of
    // scope.
    fetcher.join();
    setter.join();
    other.join();
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace qv_test
