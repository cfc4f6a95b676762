// outputsGet of the zero-copy runtime for one 16 MiB output, against a memcpy of the same
// 16 MiB, in the same run. The context runs over this build's reference libqvnnmrt.so
// once; each iteration converts the output block the run left into a destination, as the
// finish task does into a reply slot.
//
//   Convert/NhwcOneBlock   INT8 NHWC [1, 1024, 1024, 16]: one full block, the same bytes
//   Convert/NhwcTwoBlocks  INT8 NHWC [1, 1024, 512, 32]: 16 lanes per copy
//   Convert/NchwInt8       INT8 NCHW [1, 16, 1024, 1024]: each position's lanes to 16 planes
//   Convert/NchwFp16       FP16 NCHW [1, 8, 1024, 1024]: 8 planes of two-byte elements
//   Memcpy                 16 MiB
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "model_builder.h"
#include "qvnpu_zc_runtime.h"

namespace {

constexpr size_t k16M = 16u << 20;

struct Layout {
    uint32_t type;
    uint32_t fmt;
    qvnn::Dims dims;
};

const Layout kLayouts[] = {
    {QVNN_TENSOR_INT8, QVNN_TENSOR_NHWC, {1, 1024, 1024, 16}},
    {QVNN_TENSOR_INT8, QVNN_TENSOR_NHWC, {1, 1024, 512, 32}},
    {QVNN_TENSOR_INT8, QVNN_TENSOR_NCHW, {1, 16, 1024, 1024}},
    {QVNN_TENSOR_FLOAT16, QVNN_TENSOR_NCHW, {1, 8, 1024, 1024}},
};

// A context whose only output, a copy of the input in `layout`, has been run once.
std::unique_ptr<QVNPUZCRuntime> ranContext(const Layout& layout) {
    setenv("QVNPU_RT_DIR", QV_NPU_RUNTIME_DIR, 0);
    qvnn::ModelBuilder b;
    qvnn::TensorOptions in;
    in.type = QVNN_TENSOR_UINT8;
    in.fmt = layout.fmt;
    qvnn::TensorOptions out;
    out.type = layout.type;
    out.fmt = layout.fmt;
    b.output("y", b.copy(b.input("x", layout.dims, in)), out);
    const std::vector<uint8_t> model = b.build();

    auto rt = std::make_unique<QVNPUZCRuntime>(0);
    if (rt->init(model.data(), static_cast<int32_t>(model.size())) != 0 || rt->queryInputs() != 0 ||
        rt->queryOutputs() != 0 || rt->prepareIoMemory() != 0) {
        return nullptr;
    }
    std::vector<uint8_t> pixels(rt->input_attrs[0]->n_elems);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 100);
    qvnn_input input{};
    input.buf = pixels.data();
    input.size = static_cast<uint32_t>(pixels.size());
    input.type = QVNN_TENSOR_UINT8;
    input.fmt = layout.fmt;
    if (rt->inputsSet(1, &input) != 0 || rt->run() != 0) return nullptr;
    return rt;
}

void Convert(benchmark::State& state) {
    const Layout& layout = kLayouts[state.range(0)];
    std::unique_ptr<QVNPUZCRuntime> rt = ranContext(layout);
    if (!rt || rt->output_sizes[0] != static_cast<int32_t>(k16M)) {
        state.SkipWithError("the context did not run");
        return;
    }
    std::vector<uint8_t> slot(k16M);
    qvnn_output out{};
    for (auto _ : state) {
        out.buf = slot.data();
        out.size = static_cast<uint32_t>(slot.size());
        if (rt->outputsGet(1, &out) != 0 || out.size != k16M) {
            state.SkipWithError("outputsGet failed");
            break;
        }
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k16M);
}

void Memcpy(benchmark::State& state) {
    std::vector<uint8_t> from(k16M, 1), to(k16M);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), k16M);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k16M);
}

}  // namespace

BENCHMARK(Convert)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
