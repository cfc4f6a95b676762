// The zero-copy context over this build's reference libqvnnmrt.so, loaded with dlopen:
// loading, the memory bound to each tensor, inputs copied in, outputs converted out of the
// library's native layout, input shapes that change the memory, and the refusals.
#include <android/log.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvnpu_zc_runtime.h"
#include "runtime_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ZcRuntimeTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_FALSE(resident("libqvnnmrt.so")) << "libqvnnmrt.so stayed loaded after its context";
    }

    // A context with the model initialised, queried and its memory bound, as MSG_INIT
    // leaves it.
    std::unique_ptr<QVNPUZCRuntime> started(const Bytes& model) {
        auto rt = std::make_unique<QVNPUZCRuntime>(0);
        EXPECT_TRUE(rt->libraryLoaded());
        EXPECT_EQ(rt->init(model.data(), static_cast<int32_t>(model.size())), 0);
        EXPECT_EQ(rt->queryInputs(), 0);
        EXPECT_EQ(rt->queryOutputs(), 0);
        EXPECT_EQ(rt->prepareIoMemory(), 0);
        return rt;
    }

    static qvnn_input image(Bytes& bytes, uint32_t type = QVNN_TENSOR_UINT8,
                            uint32_t fmt = QVNN_TENSOR_NHWC) {
        qvnn_input in{};
        in.buf = bytes.data();
        in.size = static_cast<uint32_t>(bytes.size());
        in.type = type;
        in.fmt = fmt;
        return in;
    }

    // One record per output, each with a destination of the output's size plus `extra`
    // bytes, filled with 0xEE.
    static std::vector<qvnn_output> records(QVNPUZCRuntime& rt, std::vector<Bytes>* dest,
                                            uint32_t extra = 0) {
        const uint32_t n = static_cast<uint32_t>(rt.n_output);
        dest->assign(n, Bytes());
        std::vector<qvnn_output> out(n);
        for (uint32_t i = 0; i < n; ++i) {
            (*dest)[i].assign(rt.output_sizes[i] + extra, 0xEE);
            out[i].index = i;
            out[i].caller_buf = 1;
            out[i].buf = (*dest)[i].data();
            out[i].size = static_cast<uint32_t>((*dest)[i].size());
        }
        return out;
    }

    // outputsGet into such destinations, each cut to the bytes the record says were
    // written.
    static std::vector<Bytes> fetch(QVNPUZCRuntime& rt, int expect = 0, uint32_t extra = 0) {
        const uint32_t n = static_cast<uint32_t>(rt.n_output);
        std::vector<Bytes> dest;
        std::vector<qvnn_output> out = records(rt, &dest, extra);
        EXPECT_EQ(rt.outputsGet(n, out.data()), expect);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_LE(out[i].size, dest[i].size());
            dest[i].resize(out[i].size);
        }
        EXPECT_EQ(rt.outputsRelease(n, out.data()), 0);
        return dest;
    }
};

TEST_F(ZcRuntimeTest, LoadsLibqvnnmrtThroughTheDirectoryVariable) {
    QVNPUZCRuntime rt(0);
    EXPECT_TRUE(rt.libraryLoaded());
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Create QVNN runtime!\n"));
    EXPECT_EQ(log_.countPrefix("try to dlopen libqvnnmrt.so fail: "), 1u);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG,
                         "dlopen " + rt_test::runtimeDir() + "/libqvnnmrt.so successfully!\n"));
}

TEST_F(ZcRuntimeTest, BuildWithoutSetInputShapeIsRefused) {
    setenv("QVNPU_RT_DIR", rt_test::noInputShapeRuntimeDir().c_str(), 1);
    QVNPUZCRuntime rt(0);
    EXPECT_FALSE(rt.libraryLoaded());
    bool found = false;
    const std::string tail = ", reuqired vazorerod.so >= 1.4.4!";
    for (const auto& line : log_.lines()) {
        if (line.text.rfind("dlsym qvnn_set_input_shape libqvnnmrt.so fail: ", 0) != 0) continue;
        found = true;
        EXPECT_EQ(line.priority, ANDROID_LOG_ERROR);
        ASSERT_GE(line.text.size(), tail.size());
        EXPECT_EQ(line.text.substr(line.text.size() - tail.size()), tail);
    }
    EXPECT_TRUE(found);
    const Bytes model = rt_test::zeroCopyModel();
    EXPECT_EQ(rt.init(model.data(), static_cast<int32_t>(model.size())), -1);
}

// The full runtime's library lacks the memory calls: it is no zero-copy library.
TEST_F(ZcRuntimeTest, LibraryWithoutMemoryCallsIsRefused) {
    const std::string dir = tmp_ + "/wrong";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink((rt_test::runtimeDir() + "/vazorerod.so").c_str(),
                      (dir + "/libqvnnmrt.so").c_str()),
              0);
    setenv("QVNPU_RT_DIR", dir.c_str(), 1);
    QVNPUZCRuntime rt(0);
    EXPECT_FALSE(rt.libraryLoaded());
    EXPECT_TRUE(log_.hasPrefix("dlsym libqvnnmrt.so fail: "));
}

TEST_F(ZcRuntimeTest, ContextWithoutLibraryRefusesEverything) {
    setenv("QVNPU_RT_DIR", tmp_.c_str(), 1);
    QVNPUZCRuntime rt(INIT_FLAG_DUMP);
    ASSERT_FALSE(rt.libraryLoaded());
    const Bytes model = rt_test::zeroCopyModel();
    EXPECT_EQ(rt.init(model.data(), static_cast<int32_t>(model.size())), -1);
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "<unset>");
    expectEveryVendorOperationRefused(rt);
    EXPECT_EQ(rt.prepareIoMemory(), -1);
    EXPECT_EQ(rt.deinit(), 0);
}

TEST_F(ZcRuntimeTest, QueriesDescribeTheModelAndItsNativeLayouts) {
    auto rt = started(rt_test::zeroCopyModel());
    EXPECT_EQ(rt->n_input, 1u);
    ASSERT_EQ(rt->n_output, 6u);
    // Output sizes are the attributes' sizes.
    const int32_t sizes[] = {24, 48, 48, 48, 96, 120};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rt->output_sizes[i], sizes[i]) << i;
    // The stored input attribute describes the bound memory: raw bytes.
    EXPECT_EQ(rt->input_attrs[0]->type, uint32_t(QVNN_TENSOR_UINT8));
    EXPECT_EQ(rt->input_attrs[0]->w_stride, 4u);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "input attributes:\n"));
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "output attributes:\n"));
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "output native attributes:\n"));
    EXPECT_TRUE(log_.hasPrefix("  index=0, name=image, n_dims=4, dims=[1, 2, 3, 4]"));
    EXPECT_TRUE(log_.hasPrefix("  index=0, name=feat, n_dims=5, dims=[1, 1, 2, 3, 16]"));
    EXPECT_TRUE(log_.hasPrefix("  index=1, name=planes, n_dims=5, dims=[1, 1, 3, 4, 8]"));
}

// Inputs copied into the padded rows of the memory, outputs converted from NC1HWC2 (INT8,
// INT16, FP16, two blocks) or copied from their plain layout (FP32 NCHW and undefined).
TEST_F(ZcRuntimeTest, RunsGiveNumericallyRightOutputs) {
    auto rt = started(rt_test::zeroCopyModel());
    for (uint32_t seed : {0u, 77u}) {
        Bytes pixels = rt_test::zeroCopyImage(24, seed);
        qvnn_input in = image(pixels);
        ASSERT_EQ(rt->inputsSet(1, &in), 0);
        ASSERT_EQ(rt->run(), 0);
        std::vector<Bytes> out = fetch(*rt);
        for (uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i], rt_test::zeroCopyOutput(i, pixels)) << "output " << i;
        }
    }
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "NC1HWC2_to_NHWC: type_bytes = 1\n"));
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "NC1HWC2_to_NCHW: type_bytes = 2\n"));
}

// A destination larger than the output: only the output's bytes are written.
TEST_F(ZcRuntimeTest, OutputsFillOnlyTheirOwnBytes) {
    auto rt = started(rt_test::zeroCopyModel());
    Bytes pixels = rt_test::zeroCopyImage(24);
    qvnn_input in = image(pixels);
    ASSERT_EQ(rt->inputsSet(1, &in), 0);
    ASSERT_EQ(rt->run(), 0);
    std::vector<Bytes> out = fetch(*rt, 0, 8);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], rt_test::zeroCopyOutput(i, pixels)) << i;
}

TEST_F(ZcRuntimeTest, InputsThatDoNotFitAreRefused) {
    auto rt = started(rt_test::zeroCopyModel());
    Bytes pixels = rt_test::zeroCopyImage(24);
    Bytes short_rows = rt_test::zeroCopyImage(23);
    struct Case {
        const char* what;
        qvnn_input in;
        const char* line;
    };
    const Case cases[] = {
        {"data of another type", image(pixels, QVNN_TENSOR_FLOAT32),
         "Input format or type error: expect NHWC,UINT8, but actual NHWC,FP32\n"},
        {"data in another layout", image(pixels, QVNN_TENSOR_UINT8, QVNN_TENSOR_NCHW),
         "Input format or type error: expect NHWC,UINT8, but actual NCHW,UINT8\n"},
        {"rows beyond the data", image(short_rows),
         "Input[0] rows beyond the input of 23 bytes or its memory of 32 bytes\n"},
    };
    for (const Case& c : cases) {
        qvnn_input in = c.in;
        EXPECT_EQ(rt->inputsSet(1, &in), -1) << c.what;
        EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, c.line)) << c.what;
    }
    qvnn_input two[2] = {image(pixels), image(pixels)};
    EXPECT_EQ(rt->inputsSet(2, two), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Input Number error: expect 1, but actual 2 "));
    EXPECT_EQ(rt->inputsSet(0, nullptr), -1);
}

// Unpadded rows are one copy, which must stay inside the memory.
TEST_F(ZcRuntimeTest, PlainCopyBeyondTheMemoryIsRefused) {
    auto rt = started(rt_test::zeroCopyDynamicModel());
    Bytes too_big = rt_test::zeroCopyImage(65);
    qvnn_input in = image(too_big);
    EXPECT_EQ(rt->inputsSet(1, &in), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Input[0] size 65 beyond its memory of 64 bytes\n"));
}

TEST_F(ZcRuntimeTest, OutputsThatDoNotFitTheirDestinationAreRefused) {
    auto rt = started(rt_test::zeroCopyModel());
    Bytes pixels = rt_test::zeroCopyImage(24);
    qvnn_input in = image(pixels);
    ASSERT_EQ(rt->inputsSet(1, &in), 0);
    ASSERT_EQ(rt->run(), 0);

    std::vector<Bytes> dest;
    std::vector<qvnn_output> out = records(*rt, &dest);
    out[1].size -= 1;      // the INT16 conversion needs all 48 bytes
    out[2].buf = nullptr;  // no destination at all
    out[4].size = 40;      // a plain copy is cut to its destination
    EXPECT_EQ(rt->outputsGet(6, out.data()), -1);
    EXPECT_EQ(out[1].size, 0u);
    EXPECT_EQ(dest[1], Bytes(48, 0xEE));
    EXPECT_EQ(out[2].size, 0u);
    EXPECT_EQ(out[4].size, 40u);
    Bytes raw = rt_test::zeroCopyOutput(4, pixels);
    EXPECT_EQ(Bytes(dest[4].begin(), dest[4].begin() + 40), Bytes(raw.begin(), raw.begin() + 40));
    EXPECT_EQ(Bytes(dest[4].begin() + 40, dest[4].end()), Bytes(56, 0xEE));
    for (uint32_t i : {0u, 3u, 5u}) {
        EXPECT_EQ(out[i].size, uint32_t(rt->output_sizes[i])) << i;
        EXPECT_EQ(dest[i], rt_test::zeroCopyOutput(i, pixels)) << i;
    }

    EXPECT_EQ(rt->outputsGet(5, out.data()), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Output Number error: expect 6, but actual 5 "));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(out[i].size, 0u) << i;
}

// A new input shape changes the sizes of the input and the native output memory: both are
// made and bound again, and runs at the new shape are right.
TEST_F(ZcRuntimeTest, InputShapeChangeBindsNewMemory) {
    auto rt = started(rt_test::zeroCopyDynamicModel());
    for (uint32_t rows : {2u, 4u, 1u, 4u}) {
        SCOPED_TRACE(rows);
        TensorAttr shape = *rt->input_attrs[0];
        shape.dims[1] = rows;
        ASSERT_GE(rt->setInputShape(&shape), 0);
        ASSERT_EQ(rt->queryCurrentAttrs(), 0);
        EXPECT_EQ(rt->input_attrs[0]->dims[1], rows);
        EXPECT_EQ(rt->input_attrs[0]->type, uint32_t(QVNN_TENSOR_UINT8));
        EXPECT_EQ(rt->output_sizes[0], int32_t(rows * 32));
        EXPECT_EQ(rt->output_sizes[1], int32_t(rows * 2 * 2 * 4));

        Bytes pixels = rt_test::zeroCopyImage(rows * 32, rows);
        qvnn_input in = image(pixels);
        ASSERT_EQ(rt->inputsSet(1, &in), 0);
        ASSERT_EQ(rt->run(), 0);
        std::vector<Bytes> out = fetch(*rt);
        EXPECT_EQ(out[0], rt_test::zeroCopyDynamicOutput(0, pixels));
        EXPECT_EQ(out[1], rt_test::zeroCopyDynamicOutput(1, pixels));
    }
}

// Dump mode is the full runtime's: set for the library before init, put back at deinit,
// after the memory is gone.
TEST_F(ZcRuntimeTest, DumpModeIsSetBeforeInitAndPutBackAtDeinit) {
    const std::string dump = tmp_ + "/dumps";
    setenv("QVNN_DUMP_DIR", dump.c_str(), 1);
    QVNPUZCRuntime rt(INIT_FLAG_DUMP);
    const Bytes model = rt_test::zeroCopyModel();
    ASSERT_EQ(rt.init(model.data(), static_cast<int32_t>(model.size())), 0);
    EXPECT_EQ(rt.dump_dir, dump);
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "5");
    EXPECT_EQ(prop("persist.vendor.qvnn.log.level"), "5");
    ASSERT_EQ(rt.queryInputs(), 0);
    ASSERT_EQ(rt.queryOutputs(), 0);
    ASSERT_EQ(rt.prepareIoMemory(), 0);
    EXPECT_EQ(rt.deinit(), 0);
    EXPECT_EQ(env("QVNN_LOG_LEVEL"), "<unset>");
    EXPECT_EQ(prop("persist.vendor.qvnn.log.level"), "0");
    EXPECT_TRUE(rt.dump_dir.empty());
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "restore environment variable!\n"));
}

TEST_F(ZcRuntimeTest, CoreMaskIsNotImplemented) {
    auto rt = started(rt_test::zeroCopyModel());
    EXPECT_EQ(rt->setCoreMask(0), -1);
    EXPECT_EQ(rt->setCoreMask(1), -1);
    EXPECT_TRUE(
        log_.has(ANDROID_LOG_ERROR, "No implementation for setCoreMask on current platform!"));
}

TEST_F(ZcRuntimeTest, DeinitEndsTheContext) {
    auto rt = started(rt_test::zeroCopyModel());
    EXPECT_EQ(rt->deinit(), 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Deinit QVNN runtime!\n"));
    EXPECT_EQ(rt->vendorContext(), 0u);
    expectEveryVendorOperationRefused(*rt);
    EXPECT_EQ(rt->deinit(), 0);
}

}  // namespace
