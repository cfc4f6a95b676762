// What the runtime contexts call in the vendor library, seen by a library that records
// every call: handles, record sizes, indexes, that a context without vendor context calls
// nothing, and the memory blocks of the zero-copy context.
#include <android/log.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvnpu_runtime.h"
#include "qvnpu_zc_runtime.h"
#include "runtime_fixture.h"
#include "spy/spy_state.h"

namespace {

// Holds one build of the spy (the folder below SPY_LIBRARY_ROOT) open for the test, so its
// record outlives each context's own handle; a context's bare-name open finds this one.
class HeldSpyTest : public RuntimeTest {
  protected:
    void TearDown() override {
        release();
        RuntimeTest::TearDown();
    }
    // The spy's state, cleared, with one input and one output; null when it did not load.
    SpyState* hold(const std::string& folder, const std::string& file = "vazorerod.so") {
        const std::string dir = std::string(SPY_LIBRARY_ROOT) + "/" + folder;
        setenv("QVNPU_RT_DIR", dir.c_str(), 1);
        handle_ = dlopen((dir + "/" + file).c_str(), RTLD_NOW);
        EXPECT_NE(handle_, nullptr) << dlerror();
        if (!handle_) return nullptr;
        auto get = reinterpret_cast<SpyState* (*)()>(dlsym(handle_, "spy_state"));
        EXPECT_NE(get, nullptr);
        if (!get) return nullptr;
        spy_ = get();
        memset(spy_, 0, sizeof(*spy_));
        spy_->n_input = 1;
        spy_->n_output = 1;
        return spy_;
    }
    void release() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
        spy_ = nullptr;
    }

    // The calls of the spy held, by name or query code, in order.
    std::vector<SpyCall> calls(const char* name) const {
        std::vector<SpyCall> found;
        for (uint32_t i = 0; i < spy_->n_calls; ++i) {
            if (strcmp(spy_->calls[i].name, name) == 0) found.push_back(spy_->calls[i]);
        }
        return found;
    }
    std::vector<SpyCall> queries(uint32_t code) const {
        std::vector<SpyCall> found;
        for (const SpyCall& c : calls("qvnn_query")) {
            if (c.code == code) found.push_back(c);
        }
        return found;
    }

    SpyState* spy_ = nullptr;

  private:
    void* handle_ = nullptr;
};

class SpyTest : public HeldSpyTest {
  protected:
    void SetUp() override {
        HeldSpyTest::SetUp();
        spy_ = hold("spy");
        ASSERT_NE(spy_, nullptr);
    }

    std::unique_ptr<QVNPURuntime> started(uint32_t flags = 0) {
        auto rt = std::make_unique<QVNPURuntime>(flags);
        EXPECT_TRUE(rt->libraryLoaded());
        EXPECT_EQ(rt->init(model_, sizeof(model_)), spy_->init_result < 0 ? spy_->init_result : 0);
        return rt;
    }

    const char model_[5] = {'m', 'o', 'd', 'e', 'l'};
};

TEST_F(SpyTest, InitPassesTheFlagsUnchangedAndRunsOnTheHandle) {
    auto rt = started(INIT_FLAG_REPEAT_FIRST_FINISH | 0x40);
    ASSERT_EQ(calls("qvnn_init").size(), 1u);
    const SpyCall init = calls("qvnn_init")[0];
    EXPECT_EQ(init.size, 5u);
    EXPECT_EQ(init.flags, INIT_FLAG_REPEAT_FIRST_FINISH | 0x40);
    EXPECT_TRUE(init.extend_null);
    EXPECT_EQ(rt->vendorContext(), kSpyHandle);

    qvnn_input in{};
    qvnn_output out{};
    EXPECT_EQ(rt->inputsSet(1, &in), 0);
    EXPECT_EQ(rt->run(), 0);
    EXPECT_EQ(rt->outputsGet(1, &out), 0);
    EXPECT_EQ(rt->outputsRelease(1, &out), 0);
    EXPECT_EQ(rt->setCoreMask(6), 0);
    for (const char* name : {"qvnn_inputs_set", "qvnn_run", "qvnn_outputs_get",
                             "qvnn_outputs_release", "qvnn_set_core_mask"}) {
        ASSERT_EQ(calls(name).size(), 1u) << name;
        EXPECT_EQ(calls(name)[0].ctx, kSpyHandle) << name;
    }
    EXPECT_TRUE(calls("qvnn_run")[0].extend_null);
    EXPECT_TRUE(calls("qvnn_outputs_get")[0].extend_null);
    EXPECT_EQ(calls("qvnn_set_core_mask")[0].code, 6u);

    rt.reset();
    ASSERT_EQ(calls("qvnn_destroy").size(), 1u);
    EXPECT_EQ(calls("qvnn_destroy")[0].ctx, kSpyHandle);
}

// The library wrote a handle and still failed: the context keeps none, so nothing more is
// called, not even at its destruction.
TEST_F(SpyTest, FailedInitCallsNothingMore) {
    spy_->init_result = -7;
    auto rt = started();
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "qvnn_init fail! ret=-7\n"));
    EXPECT_EQ(rt->vendorContext(), 0u);
    uint32_t after_init = spy_->n_calls;
    expectEveryVendorOperationRefused(*rt);
    rt.reset();
    EXPECT_EQ(spy_->n_calls, after_init);
}

// 0 or more from the library is success, whether the model came as bytes or from a file:
// the context keeps its handle and the init answers 0.
TEST_F(SpyTest, PositiveInitIsSuccessFromBytesAndFromAFile) {
    const std::string path = rt_test::writeFile(tmp_ + "/spy.qvnn", {1, 2, 3, 4});
    for (int result : {1, 7}) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::to_string(result) + (from_file ? " from a file" : " from bytes"));
            spy_->init_result = result;
            QVNPURuntime rt(from_file ? INIT_FLAG_MODEL_PATH : 0);
            const int32_t ret = from_file ? rt.init(path.data(), static_cast<int32_t>(path.size()))
                                          : rt.init(model_, sizeof(model_));
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(rt.vendorContext(), kSpyHandle);
            EXPECT_EQ(rt.run(), 0);
        }
    }
}

// Every attribute query passes the 376-byte record with its index set; every input gets
// one shape-range query of 33040 bytes; only the answered ones are kept.
TEST_F(SpyTest, QueriesPassRecordSizesAndIndexes) {
    spy_->n_input = 3;
    spy_->n_output = 2;
    spy_->shape_range_mask = 0x5;  // inputs 0 and 2
    auto rt = started();
    ASSERT_EQ(rt->queryInputs(), 0);
    ASSERT_EQ(rt->queryOutputs(), 0);
    ASSERT_EQ(rt->queryShapeRanges(), 0);

    for (const SpyCall& c : queries(QVNN_QUERY_IO_COUNT)) EXPECT_EQ(c.size, 8u);
    std::vector<SpyCall> in = queries(QVNN_QUERY_IN_ATTR);
    ASSERT_EQ(in.size(), 3u);
    std::vector<SpyCall> out = queries(QVNN_QUERY_OUT_ATTR);
    ASSERT_EQ(out.size(), 2u);
    std::vector<SpyCall> ranges = queries(QVNN_QUERY_SHAPE_RANGE);
    ASSERT_EQ(ranges.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(in[i].index, i);
        EXPECT_EQ(in[i].size, 376u);
        EXPECT_EQ(ranges[i].index, i);
        EXPECT_EQ(ranges[i].size, 33040u);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].index, i);
        EXPECT_EQ(out[i].size, 376u);
    }
    // INT16 outputs of index + 1 elements.
    EXPECT_EQ(rt->output_sizes[0], 2);
    EXPECT_EQ(rt->output_sizes[1], 4);
    ASSERT_EQ(rt->shape_ranges.size(), 2u);
    EXPECT_EQ(rt->shape_ranges[0].range[0][0], 1u);
    EXPECT_EQ(rt->shape_ranges[1].range[0][0], 3u);
    EXPECT_TRUE(rt->has_shape_ranges);
    EXPECT_EQ(log_.countPrefix("  index=0, name=, shape_number=1"), 1u);
    EXPECT_EQ(log_.countPrefix("  index=2, name=, shape_number=1"), 1u);
}

// The output sizes have room for 128 outputs: 128 are described, 129 are refused.
TEST_F(SpyTest, OutputCountBeyondTheSizeTableIsRefused) {
    spy_->n_output = 128;
    auto rt = started();
    EXPECT_EQ(rt->queryOutputs(), 0);
    EXPECT_EQ(rt->n_output, 128u);
    EXPECT_EQ(rt->output_sizes[127], 256);

    spy_->n_output = 129;
    EXPECT_EQ(rt->queryOutputs(), -1);
    EXPECT_EQ(rt->n_output, 0u);
    EXPECT_TRUE(rt->output_attrs.empty());
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Unsupported output number:129, max: 128\n"));
}

TEST_F(SpyTest, NoInputsOrOutputsIsMinusOne) {
    spy_->n_input = 0;
    spy_->n_output = 0;
    auto rt = started();
    EXPECT_EQ(rt->queryInputs(), -1);
    EXPECT_EQ(rt->queryOutputs(), -1);
    EXPECT_EQ(rt->queryShapeRanges(), 0);
    EXPECT_FALSE(rt->has_shape_ranges);
    EXPECT_TRUE(queries(QVNN_QUERY_SHAPE_RANGE).empty());
}

// The new shape goes to the library, then the current attribute of input 0 is checked.
TEST_F(SpyTest, SetInputShapeChecksInputZero) {
    spy_->n_input = 2;
    auto rt = started();
    ASSERT_EQ(rt->queryInputs(), 0);
    TensorAttr shape = *rt->input_attrs[1];
    EXPECT_EQ(rt->setInputShape(&shape), 0);
    ASSERT_EQ(calls("qvnn_set_input_shape").size(), 1u);
    EXPECT_EQ(calls("qvnn_set_input_shape")[0].index, 1u);
    std::vector<SpyCall> current = queries(QVNN_QUERY_CUR_IN_ATTR);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].index, 0u);
    EXPECT_EQ(current[0].size, 376u);
}

TEST_F(SpyTest, MemoryTextShowsSignedValuesAndTheLow32BitsOfTheTotal) {
    spy_->weight_size = 0x80000000u;
    spy_->internal_size = 4096;
    spy_->total_size = 0x100000010ull;
    auto rt = started(INIT_FLAG_MEMORY_INFO);
    ASSERT_NE(rt->mem_detail.data, nullptr);
    EXPECT_STREQ(rt->mem_detail.data.get(),
                 "Total Weight Memory  : -2147483648\nTotal Internal Memory: 4096\n"
                 "Total Memory: 16\n");
    EXPECT_EQ(queries(QVNN_QUERY_MEMORY).size(), 1u);
    EXPECT_EQ(queries(QVNN_QUERY_MEMORY)[0].size, 64u);
}

TEST_F(SpyTest, PerfDetailQueryPassesItsRecordSize) {
    auto rt = started();
    const char* text = rt->queryPerfDetail();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "spy perf: layer0 1us");
    EXPECT_EQ(queries(QVNN_QUERY_PERF_DETAIL)[0].size, 16u);
}

}  // namespace

// A library that loads but lacks an entry point is refused and unloaded. The context left
// behind answers every operation with -1 (null for the texts) and calls nothing of the
// library, not even at its destruction; the error line carries the loader's own reason.
using MissingEntryTest = HeldSpyTest;

TEST_F(MissingEntryTest, RefusedLibraryLeavesAContextThatCallsNothing) {
    struct Case {
        const char* folder;
        std::string line_prefix;
        const char* missing;
    };
    const Case cases[] = {
        {"spy-no-query", "dlsym vazorerod.so fail: ", "qvnn_query"},
        {"spy-no-input-shape",
         "dlsym qvnn_set_input_shape vazorerod.so fail: ", "qvnn_set_input_shape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        log_.clear();
        SpyState* spy = hold(c.folder);
        ASSERT_NE(spy, nullptr);
        {
            auto rt = std::make_unique<QVNPURuntime>(INIT_FLAG_MEMORY_INFO);
            EXPECT_FALSE(rt->libraryLoaded());
            bool found = false;
            for (const auto& line : log_.lines()) {
                if (line.text.rfind(c.line_prefix, 0) != 0) continue;
                found = true;
                EXPECT_EQ(line.priority, ANDROID_LOG_ERROR);
                EXPECT_NE(line.text.find(c.missing), std::string::npos) << line.text;
            }
            EXPECT_TRUE(found);

            const char model[] = "model";
            EXPECT_EQ(rt->init(model, sizeof(model)), -1);
            expectEveryVendorOperationRefused(*rt);
            EXPECT_EQ(rt->deinit(), 0);
        }
        EXPECT_EQ(spy->n_calls, 0u);
        release();
    }
}

namespace {

// The zero-copy context over the spy built as libqvnnmrt.so.
class ZcSpyTest : public HeldSpyTest {
  protected:
    void SetUp() override {
        HeldSpyTest::SetUp();
        spy_ = hold("spy-zc", "libqvnnmrt.so");
        ASSERT_NE(spy_, nullptr);
        spy_->attrs_set = true;
        spy_->in_attr = attr(QVNN_TENSOR_NHWC, {1, 2, 2, 4}, 2, 16);
        spy_->out_attr = attr(QVNN_TENSOR_NCHW, {1, 4, 2, 2}, 2, 16);
        spy_->native_attr = attr(QVNN_TENSOR_NC1HWC2, {1, 1, 2, 2, 16}, 2, 64);
    }

    static TensorAttr attr(uint32_t fmt, std::vector<uint32_t> dims, uint32_t w_stride,
                           uint32_t size_with_stride) {
        TensorAttr a{};
        a.fmt = fmt;
        a.type = QVNN_TENSOR_INT8;
        a.n_dims = static_cast<uint32_t>(dims.size());
        for (size_t i = 0; i < dims.size(); ++i) a.dims[i] = dims[i];
        a.n_elems = 16;
        a.size = 16;
        a.w_stride = w_stride;
        a.size_with_stride = size_with_stride;
        return a;
    }

    // A context initialised and queried, its memory bound; the result of the binding.
    std::unique_ptr<QVNPUZCRuntime> started(int32_t* bound = nullptr) {
        auto rt = std::make_unique<QVNPUZCRuntime>(0);
        EXPECT_TRUE(rt->libraryLoaded());
        const char model[] = "model";
        EXPECT_EQ(rt->init(model, sizeof(model)), 0);
        EXPECT_EQ(rt->queryInputs(), 0);
        EXPECT_EQ(rt->queryOutputs(), 0);
        const int32_t ret = rt->prepareIoMemory();
        if (bound) {
            *bound = ret;
        } else {
            EXPECT_EQ(ret, 0);
        }
        return rt;
    }

    // Names of the calls after the first `from`.
    std::vector<std::string> names(uint32_t from) const {
        std::vector<std::string> v;
        for (uint32_t i = from; i < spy_->n_calls; ++i) v.push_back(spy_->calls[i].name);
        return v;
    }
    // The blocks each memory call named, in order.
    std::vector<uint32_t> blocks(const char* name) const {
        std::vector<uint32_t> v;
        for (const SpyCall& c : calls(name)) v.push_back(c.size);
        return v;
    }
};

TEST_F(ZcSpyTest, OneBlockPerTensorBoundWithItsAttributeAndDestroyedBeforeTheContext) {
    spy_->n_input = 2;
    spy_->n_output = 2;
    auto rt = started();
    // Inputs of their size_with_stride, bound as raw bytes; outputs of the native size.
    std::vector<SpyCall> made = calls("qvnn_create_mem");
    ASSERT_EQ(made.size(), 4u);
    const uint32_t sizes[] = {16, 16, 64, 64};
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(made[k].size, sizes[k]) << k;
    std::vector<SpyCall> bound = calls("qvnn_set_io_mem");
    ASSERT_EQ(bound.size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(bound[k].size, k);
        EXPECT_EQ(bound[k].index, k % 2);
        EXPECT_EQ(bound[k].code, k < 2 ? uint32_t(QVNN_TENSOR_UINT8) : uint32_t(QVNN_TENSOR_INT8));
        EXPECT_EQ(bound[k].ctx, kSpyHandle);
    }
    EXPECT_EQ(rt->input_attrs[1]->type, uint32_t(QVNN_TENSOR_UINT8));

    const uint32_t before = spy_->n_calls;
    rt.reset();
    EXPECT_EQ(names(before),
              (std::vector<std::string>{"qvnn_destroy_mem", "qvnn_destroy_mem", "qvnn_destroy_mem",
                                        "qvnn_destroy_mem", "qvnn_destroy"}));
    EXPECT_EQ(blocks("qvnn_destroy_mem"), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// A block the library could not make is not bound, not used and not destroyed; the input
// or output that lacks it fails, the others work.
TEST_F(ZcSpyTest, BlockThatCouldNotBeMadeIsNeverUsed) {
    spy_->n_input = 2;
    spy_->create_fail_mask = 1u << 1;  // input 1
    int32_t bound = 0;
    auto rt = started(&bound);
    EXPECT_NE(bound, 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "create and set input memory failed!\n"));
    EXPECT_EQ(blocks("qvnn_set_io_mem"), std::vector<uint32_t>{0});
    // The inputs failed, so no output memory was made.
    EXPECT_EQ(calls("qvnn_create_mem").size(), 2u);

    std::vector<uint8_t> data(16, 7);
    qvnn_input in[2] = {};
    for (qvnn_input& i : in) {
        i.buf = data.data();
        i.size = 16;
        i.type = QVNN_TENSOR_UINT8;
        i.fmt = QVNN_TENSOR_NHWC;
    }
    EXPECT_EQ(rt->inputsSet(2, in), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Input[1] has no memory bound!\n"));
    EXPECT_EQ(static_cast<uint8_t*>(spy_->mems[0]->addr)[0], 7);  // input 0 was copied

    std::vector<uint8_t> dest(16, 0xEE);
    qvnn_output out{};
    out.buf = dest.data();
    out.size = 16;
    EXPECT_EQ(rt->outputsGet(1, &out), -1);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(dest, std::vector<uint8_t>(16, 0xEE));

    rt.reset();
    EXPECT_EQ(blocks("qvnn_destroy_mem"), std::vector<uint32_t>{0});
}

TEST_F(ZcSpyTest, OutputWithoutBlockFailsAloneAndTheOthersAreWritten) {
    spy_->n_output = 2;
    spy_->create_fail_mask = 1u << 2;  // output 1
    int32_t bound = 0;
    auto rt = started(&bound);
    EXPECT_NE(bound, 0);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "create and set output native memory failed!\n"));
    auto* native = static_cast<uint8_t*>(spy_->mems[1]->addr);
    for (uint32_t b = 0; b < 64; ++b) native[b] = static_cast<uint8_t>(b);

    std::vector<uint8_t> dest[2] = {std::vector<uint8_t>(16, 0xEE), std::vector<uint8_t>(16, 0xEE)};
    qvnn_output out[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        out[i].index = i;
        out[i].buf = dest[i].data();
        out[i].size = 16;
    }
    EXPECT_EQ(rt->outputsGet(2, out), -1);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Output[1] has no memory bound!\n"));
    EXPECT_EQ(out[0].size, 16u);
    EXPECT_EQ(out[1].size, 0u);
    // NCHW [1, 4, 2, 2] out of [1, 1, 2, 2, 16]: channel c of position k is byte k x 16 + c.
    EXPECT_EQ(dest[0],
              (std::vector<uint8_t>{0, 16, 32, 48, 1, 17, 33, 49, 2, 18, 34, 50, 3, 19, 35, 51}));
    EXPECT_EQ(dest[1], std::vector<uint8_t>(16, 0xEE));
}

// dims {1, 224, 224, 3} with w_stride 256: 224 rows of 672 bytes, 768 bytes apart.
TEST_F(ZcSpyTest, RowsAreCopiedWStrideApart) {
    spy_->in_attr = attr(QVNN_TENSOR_NHWC, {1, 224, 224, 3}, 256, 224 * 256 * 3);
    spy_->in_attr.size = 224 * 224 * 3;
    auto rt = started();
    std::vector<uint8_t> data(224 * 224 * 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    qvnn_input in{};
    in.buf = data.data();
    in.size = static_cast<uint32_t>(data.size());
    in.type = QVNN_TENSOR_UINT8;
    in.fmt = QVNN_TENSOR_NHWC;
    ASSERT_EQ(rt->inputsSet(1, &in), 0);
    const auto* mem = static_cast<const uint8_t*>(spy_->mems[0]->addr);
    for (size_t r = 0; r < 224; ++r) {
        ASSERT_EQ(0, memcmp(mem + r * 768, data.data() + r * 672, 672)) << "row " << r;
        for (size_t b = 672; b < 768; ++b) ASSERT_EQ(mem[r * 768 + b], 0) << "row " << r;
    }
}

TEST_F(ZcSpyTest, OutputCountBeyondTheSizeTableIsRefused) {
    spy_->n_output = 129;
    auto rt = std::make_unique<QVNPUZCRuntime>(0);
    const char model[] = "model";
    ASSERT_EQ(rt->init(model, sizeof(model)), 0);
    EXPECT_EQ(rt->queryOutputs(), -1);
    EXPECT_EQ(rt->n_output, 0u);
    EXPECT_TRUE(log_.has(ANDROID_LOG_ERROR, "Unsupported output number:129, max: 128\n"));
    EXPECT_TRUE(calls("qvnn_query").size() == 1u);  // the count only
}

// After a shape change every block is bound again with the new attributes; only those
// whose size changed are made anew, and the ones they replace are destroyed.
TEST_F(ZcSpyTest, ShapeChangeBindsAgainAndRemakesOnlyResizedBlocks) {
    spy_->n_input = 2;
    auto rt = started();
    const uint32_t before = spy_->n_calls;
    spy_->in_attr = attr(QVNN_TENSOR_NHWC, {1, 4, 2, 4}, 2, 32);
    spy_->out_attr = attr(QVNN_TENSOR_NCHW, {1, 4, 4, 2}, 2, 32);
    spy_->native_attr.dims[2] = 4;  // same size_with_stride: the block stays
    ASSERT_EQ(rt->queryCurrentAttrs(), 0);
    EXPECT_EQ(rt->input_attrs[0]->dims[1], 4u);
    EXPECT_EQ(rt->input_attrs[0]->type, uint32_t(QVNN_TENSOR_UINT8));
    std::vector<std::string> memory_calls;
    for (const std::string& n : names(before)) {
        if (n != "qvnn_query") memory_calls.push_back(n);
    }
    EXPECT_EQ(memory_calls,
              (std::vector<std::string>{"qvnn_create_mem", "qvnn_set_io_mem", "qvnn_destroy_mem",
                                        "qvnn_create_mem", "qvnn_set_io_mem", "qvnn_destroy_mem",
                                        "qvnn_set_io_mem"}));
    EXPECT_EQ(blocks("qvnn_destroy_mem"), (std::vector<uint32_t>{0, 1}));
    std::vector<SpyCall> bound = calls("qvnn_set_io_mem");
    ASSERT_EQ(bound.size(), 6u);
    EXPECT_EQ(bound[3].size, 3u);  // new input 0
    EXPECT_EQ(bound[4].size, 4u);  // new input 1
    EXPECT_EQ(bound[5].size, 2u);  // output 0 keeps its block
    EXPECT_EQ(calls("qvnn_create_mem").back().size, 32u);
}

}  // namespace
