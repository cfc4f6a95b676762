// The model parser of the reference NPU runtime on arbitrary bytes. A file it accepts
// must also write back to the same bytes and survive every call a server makes on it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "model_parser.h"
#include "model_writer.h"
#include "qvnn_api.h"

namespace {

// Runs stay cheap: larger accepted models are only parsed and queried.
constexpr uint64_t kMaxRunElems = 1u << 14;

// Calls the context as a server would: queries first, then one run, then a change to each declared
// shape. Query and reshape results are ignored, since a refusal is a valid answer there; only a
// failure from inputs to release traps.
void exercise(qvnn::Context& ctx, const qvnn::Model& m) {
    IoCount count{};
    ctx.query(QVNN_QUERY_IO_COUNT, &count, sizeof(count));
    TensorAttr attr;
    for (uint32_t cmd : {QVNN_QUERY_IN_ATTR, QVNN_QUERY_CUR_IN_ATTR, QVNN_QUERY_OUT_ATTR,
                         QVNN_QUERY_CUR_OUT_ATTR, QVNN_QUERY_NATIVE_OUT_ATTR}) {
        // The bound is the sum of both counts, inclusive, so every command also gets indexes past
        // its own tensors. With 2 inputs and 1 output, i runs 0 to 3, and an input query sees 2
        // and 3 out of range.
        for (uint32_t i = 0; i <= count.n_input + count.n_output; ++i) {
            std::memset(&attr, 0, sizeof(attr));
            attr.index = i;
            ctx.query(cmd, &attr, sizeof(attr));
        }
    }
    auto range = std::make_unique<ShapeRange>();
    for (uint32_t i = 0; i < count.n_input; ++i) {
        range->index = i;
        ctx.query(QVNN_QUERY_SHAPE_RANGE, range.get(), sizeof(*range));
    }
    MemoryInfo mem;
    ctx.query(QVNN_QUERY_MEMORY, &mem, sizeof(mem));

    uint64_t elems = 0;
    std::vector<std::vector<float>> data(count.n_input);
    std::vector<qvnn_input> inputs(count.n_input);
    for (uint32_t i = 0; i < count.n_input; ++i) {
        attr.index = i;
        ctx.query(QVNN_QUERY_CUR_IN_ATTR, &attr, sizeof(attr));
        elems += attr.n_elems;
        // The sum covers all inputs and is tested before the buffer is made: two inputs of 10000
        // elements stop at 20000, above 16384, with only the first allocated. Returning here also
        // skips the reshapes below.
        if (elems > kMaxRunElems) return;
        data[i].assign(attr.n_elems, 1.5f);
        inputs[i] = qvnn_input{};
        inputs[i].index = i;
        inputs[i].buf = data[i].data();
        // Four bytes per float; the cap above keeps this at 65536 or less, so it cannot wrap.
        inputs[i].size = attr.n_elems * 4;
        inputs[i].type = QVNN_TENSOR_FLOAT32;
        inputs[i].fmt = QVNN_TENSOR_UNDEFINED;
    }
    if (ctx.inputsSet(count.n_input, inputs.data()) != QVNN_SUCC) __builtin_trap();
    if (ctx.run() != QVNN_SUCC) __builtin_trap();
    std::vector<qvnn_output> outputs(count.n_output);
    for (uint32_t o = 0; o < count.n_output; ++o) outputs[o].index = o;
    if (ctx.outputsGet(count.n_output, outputs.data()) != QVNN_SUCC) __builtin_trap();
    if (ctx.outputsRelease(count.n_output, outputs.data()) != QVNN_SUCC) __builtin_trap();
    PerfDetail perf;
    ctx.query(QVNN_QUERY_PERF_DETAIL, &perf, sizeof(perf));
    for (uint32_t i = 0; i < m.inputs.size(); ++i) {
        for (const qvnn::Dims& row : m.inputs[i].shapes) {
            std::memset(&attr, 0, sizeof(attr));
            attr.index = i;
            attr.n_dims = static_cast<uint32_t>(row.size());
            // The copy needs a row to have no more entries than attr.dims holds.
            std::memcpy(attr.dims, row.data(), row.size() * sizeof(uint32_t));
            ctx.setInputShape(&attr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvnn::Model m;
    std::string error;
    if (qvnn::parseModel(data, size, QVNN_TARGET_QV1, &m, &error) != QVNN_SUCC) return 0;
    // The format has one byte form per model: what was accepted writes back unchanged.
    const std::vector<uint8_t> again = qvnn::serializeModelUnchecked(m);
    // Sizes are compared first, so memcmp never reads past the shorter buffer.
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
    std::shared_ptr<qvnn::Context> ctx;
    // The context is built from the same bytes, so it must accept whatever the parser accepted.
    if (qvnn::Context::create(data, static_cast<uint32_t>(size), 0, &ctx) != QVNN_SUCC)
        __builtin_trap();
    exercise(*ctx, m);
    return 0;
}
