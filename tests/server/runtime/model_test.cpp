// A context over the reference library: init from bytes and from a file, the queries, a
// run with numerically checked outputs, dynamic shapes, core mask and the texts.
#include <android/log.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qvnpu_runtime.h"
#include "runtime_fixture.h"

namespace {

// Drives one runtime context through its whole life and checks what comes back. The usual path is
// initFromBytes, then the queries that fill the counts, attributes and output sizes, then runOnce,
// which sends one tensor through set, run, get and release. Tests of refused models or paths build
// the context themselves, because initFromBytes expects success. Results are judged by return
// codes, by the context's public fields and by the lines log_ captured, so the wording of those
// log lines is part of what is tested.
class ModelTest : public RuntimeTest {
  protected:
    // The expectations here do not stop the test, so a context comes back even when its init
    // failed; callers assert on the next query. Callers pass the model as a temporary that is gone
    // after their statement, so all later queries and runs happen without those bytes.
    std::unique_ptr<QVNPURuntime> initFromBytes(const std::vector<uint8_t>& model,
                                                uint32_t flags = 0) {
        auto rt = std::make_unique<QVNPURuntime>(flags);
        EXPECT_TRUE(rt->libraryLoaded());
        EXPECT_EQ(rt->init(model.data(), static_cast<int32_t>(model.size())), 0);
        EXPECT_NE(rt->vendorContext(), 0u);
        return rt;
    }

    // Sets one FP32 input, runs, fetches output 0 as floats, releases it.
    static std::vector<float> runOnce(QVNPURuntime& rt, std::vector<float> x) {
        qvnn_input in{};
        // x is this function's own copy and lives until the return, so the buffer stays valid
        // through run and outputsGet. The size is in bytes: four floats give 16.
        in.index = 0;
        in.buf = x.data();
        in.size = static_cast<uint32_t>(x.size() * sizeof(float));
        in.type = QVNN_TENSOR_FLOAT32;
        in.fmt = QVNN_TENSOR_UNDEFINED;
        EXPECT_EQ(rt.inputsSet(1, &in), 0);
        EXPECT_EQ(rt.run(), 0);
        qvnn_output out{};
        // buf goes in as null, so the library supplies the output memory and its address is read
        // back below.
        out.index = 0;
        EXPECT_EQ(rt.outputsGet(1, &out), 0);
        std::vector<float> y;
        // A failed outputsGet leaves buf null and y empty. Callers therefore assert on the size
        // before they index the result.
        if (out.buf != nullptr) {
            y.resize(out.size / sizeof(float));
            // The copy has to come before outputsRelease, which gives the buffer back to the
            // library.
            memcpy(y.data(), out.buf, y.size() * sizeof(float));
        }
        EXPECT_EQ(rt.outputsRelease(1, &out), 0);
        return y;
    }
};

TEST_F(ModelTest, InitFromBytesRunsAndComputes) {
    auto rt = initFromBytes(rt_test::fcModel());
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Init QVNN runtime!\n"));
    ASSERT_EQ(rt->queryInputs(), 0);
    ASSERT_EQ(rt->queryOutputs(), 0);
    EXPECT_EQ(rt->n_input, 1u);
    EXPECT_EQ(rt->n_output, 1u);
    // Sizes are in bytes: 3 outputs of 4 bytes make 12.
    EXPECT_EQ(rt->output_sizes[0], 12);

    const std::vector<float> x = {1.0f, -2.0f, 3.5f, 0.25f};
    std::vector<float> y = runOnce(*rt, x);
    std::vector<float> expected = rt_test::fcExpected(x);
    // This has to stop the test on a mismatch, since the loop indexes expected by the size of y.
    ASSERT_EQ(y.size(), expected.size());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], expected[i]) << i;
    // No memory text unless asked for.
    EXPECT_EQ(rt->mem_detail.data, nullptr);
}

// With INIT_FLAG_MODEL_PATH the payload is a path without terminator, read whole.
TEST_F(ModelTest, InitFromFilePathRunsAndComputes) {
    std::string path = rt_test::writeFile(tmp_ + "/fc.qvnn", rt_test::fcModel());
    std::string payload = path + "trailing bytes not part of the path";
    QVNPURuntime rt(INIT_FLAG_MODEL_PATH | INIT_FLAG_MEMORY_INFO);
    // The length given is that of the path alone, while the buffer goes on with readable text. A
    // context that ignored the length would look for a longer file name and fail here.
    ASSERT_EQ(rt.init(payload.data(), static_cast<int32_t>(path.size())), 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Loading " + path + " ...\n"));
    // The memory text is not made in this branch.
    EXPECT_EQ(rt.mem_detail.data, nullptr);
    EXPECT_EQ(rt.mem_detail.length, 0u);
    ASSERT_EQ(rt.queryInputs(), 0);
    ASSERT_EQ(rt.queryOutputs(), 0);
    const std::vector<float> x = {0.5f, 4.0f, -1.0f, 2.0f};
    std::vector<float> y = runOnce(rt, x);
    std::vector<float> expected = rt_test::fcExpected(x);
    ASSERT_EQ(y.size(), expected.size());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], expected[i]) << i;
}

TEST_F(ModelTest, MissingModelFileIsMinusOne) {
    // Twenty bytes of path, then bytes that must not be taken as part of it.
    const std::string payload = "/nonexistent/abc.binEXTRA";
    // The first 20 characters are "/nonexistent/abc.bin"; the five of EXTRA must not show up in
    // the logged name.
    const std::string twenty = payload.substr(0, 20);
    QVNPURuntime rt(INIT_FLAG_MODEL_PATH);
    EXPECT_EQ(rt.init(payload.data(), 20), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR,
                         "Open file " + twenty + " failed (No such file or directory).\n"));
    EXPECT_EQ(rt.vendorContext(), 0u);
    // With no vendor context to run on, the operation is refused with -1.
    EXPECT_EQ(rt.run(), -1);
}

// The path comes from a client: a directory or a named pipe is refused at once (a pipe
// would otherwise block the open until some writer came).
TEST_F(ModelTest, WhatIsNoRegularFileIsMinusOne) {
    std::string fifo = tmp_ + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    // The reasons are the system's texts for EISDIR and EINVAL, so the log tells the two refusals
    // apart.
    for (const Case& c : {Case{tmp_, "Is a directory"}, Case{fifo, "Invalid argument"}}) {
        QVNPURuntime rt(INIT_FLAG_MODEL_PATH);
        EXPECT_EQ(rt.init(c.path.data(), static_cast<int32_t>(c.path.size())), -1);
        EXPECT_TRUE(
            log_.has(ANDROID_LOG_ERROR, "Open file " + c.path + " failed (" + c.reason + ").\n"));
    }
}

// A server without controlling terminal that is told to load a terminal device refuses it
// and still has no controlling terminal afterwards (the open must not make it one).
TEST_F(ModelTest, TerminalPathDoesNotBecomeTheControllingTerminal) {
    // O_NOCTTY keeps the test process itself from taking the new terminal as its controlling one.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after grantpt and unlockpt. Without them its open would
    // fail by itself, and the refusal would prove nothing.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname answers with a static buffer, so the name is copied at once.
    const std::string terminal = ptsname(master);
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 0 refused and still no terminal, 1 not refused, 2 terminal taken,
        // 3 set-up failed.
        if (setsid() < 0) _exit(3);
        // After setsid the child leads a session without a terminal. That is the one state in
        // which opening a terminal without O_NOCTTY can make it the controlling one.
        QVNPURuntime rt(INIT_FLAG_MODEL_PATH);
        if (rt.init(terminal.data(), static_cast<int32_t>(terminal.size())) != -1) _exit(1);
        // /dev/tty opens only for a process that has a controlling terminal, so success here means
        // that init acquired one.
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        // _exit leaves without running the test framework's or the parent's clean-up a second time
        // in the child.
        _exit(tty >= 0 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The master stays open until the child has ended; closing it earlier would hang up the
    // terminal under test.
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ModelTest, MemoryInfoTextIsA1024ByteBlock) {
    auto rt = initFromBytes(rt_test::fcModel(), INIT_FLAG_MEMORY_INFO);
    ASSERT_NE(rt->mem_detail.data, nullptr);
    EXPECT_EQ(rt->mem_detail.length, 1024u);
    // The string ends at the first zero byte, so its size marks where the padding checked at the
    // end must begin.
    std::string text(rt->mem_detail.data.get());
    // A match searched from position 0 backwards can only be at the start, so this is a
    // starts-with check.
    EXPECT_EQ(text.rfind("Total Weight Memory  : ", 0), 0u) << text;
    EXPECT_NE(text.find("\nTotal Internal Memory: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nTotal Memory: "), std::string::npos) << text;
    // FC 4 -> 3: 12 weights and 3 biases of 4 bytes.
    EXPECT_NE(text.find("Total Weight Memory  : 60\n"), std::string::npos) << text;
    for (size_t i = text.size(); i < 1024; ++i) ASSERT_EQ(rt->mem_detail.data[i], '\0') << i;
}

TEST_F(ModelTest, OtherTargetIsMinusTwo) {
    std::vector<uint8_t> model = rt_test::otherTargetModel();
    QVNPURuntime rt(0);
    // The library's -2 is passed on unchanged, while the query below gets the context's own -1
    // because no handle was kept.
    EXPECT_EQ(rt.init(model.data(), static_cast<int32_t>(model.size())), -2);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "qvnn_init fail! ret=-2\n"));
    EXPECT_EQ(rt.vendorContext(), 0u);
    EXPECT_EQ(rt.queryInputs(), -1);
}

TEST_F(ModelTest, GarbageModelAndBadSizesAreRefused) {
    QVNPURuntime rt(0);
    const char garbage[] = "not a model at all";
    // Any negative code will do here, since the library chooses it. The two calls below have
    // unusable arguments, a negative size and a null pointer, and must give exactly -1.
    EXPECT_LT(rt.init(garbage, sizeof(garbage)), 0);
    EXPECT_EQ(rt.vendorContext(), 0u);
    EXPECT_EQ(rt.init(garbage, -1), -1);
    EXPECT_EQ(rt.init(nullptr, 10), -1);
}

TEST_F(ModelTest, QueriesFillCountsSizesAndAttributes) {
    auto rt = initFromBytes(rt_test::multiModel());
    ASSERT_EQ(rt->queryInputs(), 0);
    ASSERT_EQ(rt->queryOutputs(), 0);
    EXPECT_EQ(rt->n_input, 3u);
    EXPECT_EQ(rt->n_output, 2u);
    // These assertions guard the indexing below.
    ASSERT_EQ(rt->input_attrs.size(), 3u);
    ASSERT_EQ(rt->output_attrs.size(), 2u);
    for (uint32_t i = 0; i < 3; ++i) {
        const TensorAttr& a = *rt->input_attrs[i];
        EXPECT_EQ(a.index, i);
        EXPECT_STREQ(a.name, ("x" + std::to_string(i)).c_str());
        EXPECT_EQ(a.n_dims, 2u);
        EXPECT_EQ(a.dims[0], 1u);
        EXPECT_EQ(a.dims[1], 2u);
        EXPECT_EQ(a.n_elems, 2u);
        EXPECT_EQ(a.type, QVNN_TENSOR_FLOAT32);
    }
    const TensorAttr& prod = *rt->output_attrs[0];
    EXPECT_EQ(prod.index, 0u);
    EXPECT_STREQ(prod.name, "prod");
    EXPECT_EQ(prod.type, QVNN_TENSOR_FLOAT16);
    const TensorAttr& copy = *rt->output_attrs[1];
    EXPECT_EQ(copy.index, 1u);
    EXPECT_STREQ(copy.name, "copy");
    EXPECT_EQ(copy.type, QVNN_TENSOR_INT8);
    EXPECT_EQ(copy.qnt_type, QVNN_TENSOR_QNT_AFFINE);
    // In affine quantisation the real value is (stored - zp) x scale, so a stored 3 stands for (3
    // - 1) x 0.5 = 1.
    EXPECT_EQ(copy.zp, 1);
    EXPECT_FLOAT_EQ(copy.scale, 0.5f);
    // n_elems times the element size of each output's type.
    EXPECT_EQ(rt->output_sizes[0], 4);
    // Two INT8 elements take 2 bytes, where the two FLOAT16 elements of prod take 4.
    EXPECT_EQ(rt->output_sizes[1], 2);
    // The entry after the last output stays 0.
    EXPECT_EQ(rt->output_sizes[2], 0);

    // No input of this model has shape ranges.
    EXPECT_EQ(rt->queryShapeRanges(), 0);
    EXPECT_FALSE(rt->has_shape_ranges);
    EXPECT_TRUE(rt->shape_ranges.empty());
}

TEST_F(ModelTest, ShapeRangesOfADynamicInput) {
    auto rt = initFromBytes(rt_test::dynamicModel());
    ASSERT_EQ(rt->queryInputs(), 0);
    ASSERT_EQ(rt->queryShapeRanges(), 0);
    EXPECT_TRUE(rt->has_shape_ranges);
    ASSERT_EQ(rt->shape_ranges.size(), 1u);
    const ShapeRange& r = rt->shape_ranges[0];
    EXPECT_EQ(r.index, 0u);
    EXPECT_STREQ(r.name, "x");
    ASSERT_EQ(r.shape_number, 3u);
    ASSERT_EQ(r.n_dims, 2u);
    // Each row is one complete allowed shape, not a minimum and maximum per dimension.
    const uint32_t rows[3][2] = {{1, 4}, {2, 4}, {4, 4}};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(r.range[s][0], rows[s][0]);
        EXPECT_EQ(r.range[s][1], rows[s][1]);
    }
    EXPECT_EQ(log_.countPrefix("  index=0, name=x, shape_number=3, n_dims = 2, "
                               "range=[[1, 4],[2, 4],[4, 4]], fmt = "),
              1u);
    // A second query describes the same model again, it does not pile up.
    ASSERT_EQ(rt->queryShapeRanges(), 0);
    EXPECT_EQ(rt->shape_ranges.size(), 1u);
}

TEST_F(ModelTest, SetInputShapeThenRunAtTheNewShape) {
    auto rt = initFromBytes(rt_test::dynamicModel());
    ASSERT_EQ(rt->queryInputs(), 0);
    ASSERT_EQ(rt->queryOutputs(), 0);
    // At the initial shape [1, 4] the output is one row of two floats, 8 bytes.
    EXPECT_EQ(rt->output_sizes[0], 8);

    // The change is made on a copy, so the context's own attribute still holds the old shape until
    // queryCurrentAttrs refreshes it.
    TensorAttr shape = *rt->input_attrs[0];
    shape.dims[0] = 2;
    EXPECT_GE(rt->setInputShape(&shape), 0);
    // Cleared so that the lines found below can only come from queryCurrentAttrs.
    log_.clear();
    EXPECT_EQ(rt->queryCurrentAttrs(), 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Current Inputs:\n"));
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Current Outputs:\n"));
    EXPECT_TRUE(log_.hasPrefix("  index=0, name=x, n_dims=2, dims=[2, 4], n_elems=8, "));
    EXPECT_EQ(rt->input_attrs[0]->dims[0], 2u);
    EXPECT_EQ(rt->output_attrs[0]->dims[0], 2u);
    // Two rows of two floats: 2 x 2 x 4 = 16 bytes.
    EXPECT_EQ(rt->output_sizes[0], 16);

    // Each row a, b, c, d gives values that fit a + b and c - d: 1 + 2 = 3 and 3 - 4 = -1, then 10
    // + 20 = 30 and 30 - 50 = -20. The second row shows that the run used the new shape.
    std::vector<float> y = runOnce(*rt, {1, 2, 3, 4, 10, 20, 30, 50});
    ASSERT_EQ(y.size(), 4u);
    EXPECT_FLOAT_EQ(y[0], 3);
    EXPECT_FLOAT_EQ(y[1], -1);
    EXPECT_FLOAT_EQ(y[2], 30);
    EXPECT_FLOAT_EQ(y[3], -20);
}

TEST_F(ModelTest, RefusedShapeIsMinusOne) {
    auto rt = initFromBytes(rt_test::dynamicModel());
    ASSERT_EQ(rt->queryInputs(), 0);
    TensorAttr shape = *rt->input_attrs[0];
    shape.dims[0] = 3;  // not one of the allowed rows
    EXPECT_EQ(rt->setInputShape(&shape), -1);
    // The prefix ends at the minus sign, so the library's own code is left open; the caller sees
    // -1 whatever it was.
    EXPECT_TRUE(log_.hasPrefix("setInputShape failed, ret = -"));
    EXPECT_EQ(rt->setInputShape(nullptr), -1);
}

TEST_F(ModelTest, CoreMaskIsTheLibrarysAnswer) {
    auto rt = initFromBytes(rt_test::fcModel());
    EXPECT_EQ(rt->setCoreMask(1), 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "QVNN Set Core Mask: mask = 1!\n"));
    EXPECT_LT(rt->setCoreMask(0x100), 0);
}

TEST_F(ModelTest, PerfDetailIsACopyOfTheLibrarysText) {
    auto rt = initFromBytes(rt_test::fcModel(), INIT_FLAG_PERF_DETAIL);
    // Before any run the library has no text.
    EXPECT_EQ(rt->queryPerfDetail(), nullptr);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "query QVNN_QUERY_PERF_DETAIL info failed! \n"));
    // The run is made for its side effect, the timing text; its output is not needed.
    runOnce(*rt, {1, 2, 3, 4});
    const char* text = rt->queryPerfDetail();
    ASSERT_NE(text, nullptr);
    // The pointer leads into the context's own perf_detail buffer, so the caller must not free it.
    EXPECT_EQ(text, rt->perf_detail.data.get());
    EXPECT_GT(rt->perf_detail.length, 0u);
    // The length does not count the terminating zero.
    EXPECT_EQ(strlen(text), rt->perf_detail.length);
}

// Deinit releases the vendor context once; afterwards the context refuses like one that
// never initialised.
TEST_F(ModelTest, DeinitReleasesTheVendorContext) {
    auto rt = initFromBytes(rt_test::fcModel());
    EXPECT_EQ(rt->deinit(), 0);
    EXPECT_EQ(rt->vendorContext(), 0u);
    EXPECT_EQ(rt->run(), -1);
    // A second deinit finds nothing to release and still answers 0.
    EXPECT_EQ(rt->deinit(), 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Deinit QVNN runtime!\n"));
    // Destroying a context that was already deinitialised must still unload the library, which the
    // last line shows.
    rt.reset();
    EXPECT_TRUE(log_.has(ANDROID_LOG_DEBUG, "Unload QVNN runtime!\n"));
}

}  // namespace
