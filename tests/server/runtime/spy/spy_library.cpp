// The stand-in vendor library (see spy_state.h). Its records are the server's own.
#include <cstring>

#include "nn_runtime.h"
#include "spy_state.h"

// Answers the vendor entry points from one global state and logs each call there before answering.
// A test gets that state through spy_state, sets the answers, lets a runtime make its calls and
// then reads the log in order. Queries are answered from the configured counts, attributes and
// sizes, and the memory calls keep a table of real heap blocks whose position serves as the
// block's number. The state lives as long as the loaded library, so a test must hold the library
// open to read it after the runtime has closed its own handle.
#define SPY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

SpyState state;
// Only qvnn_query uses this text, so a build with SPY_OMIT_QUERY leaves it unreferenced.
[[maybe_unused]] char perf_text[] = "spy perf: layer0 1us";

void record(const char* name, uint64_t ctx, uint32_t code = 0, uint32_t size = 0,
            uint32_t index = 0, uint32_t flags = 0, bool extend_null = true) {
    // Calls beyond the 512 slots are dropped and n_calls stays at 512.
    if (state.n_calls >= sizeof(state.calls) / sizeof(state.calls[0])) return;
    SpyCall& c = state.calls[state.n_calls++];
    // Copies at most 31 characters; the terminator is the last byte of a slot that was zero
    // beforehand.
    strncpy(c.name, name, sizeof(c.name) - 1);
    c.ctx = ctx;
    c.code = code;
    c.size = size;
    c.index = index;
    c.flags = flags;
    c.extend_null = extend_null;
}

}  // namespace

SPY_EXPORT SpyState* spy_state() {
    return &state;
}

SPY_EXPORT int qvnn_init(uint64_t* ctx, void*, uint32_t size, uint32_t flags, void* extend) {
    record("qvnn_init", 0, 0, size, 0, flags, extend == nullptr);
    // A failing library may still have written the handle; the server must not keep it.
    *ctx = kSpyHandle;
    return state.init_result;
}

SPY_EXPORT int qvnn_destroy(uint64_t ctx) {
    record("qvnn_destroy", ctx);
    return 0;
}

#ifndef SPY_OMIT_QUERY
SPY_EXPORT int qvnn_query(uint64_t ctx, uint32_t cmd, void* info, uint32_t size) {
    uint32_t index = 0;
    // The caller puts the tensor index in the first word of an attribute or shape-range record. It
    // has to be read before the answer overwrites the record.
    memcpy(&index, info, sizeof(index));
    record("qvnn_query", ctx, cmd, size, index);
    switch (cmd) {
        case QVNN_QUERY_IO_COUNT: {
            IoCount* count = static_cast<IoCount*>(info);
            count->n_input = state.n_input;
            count->n_output = state.n_output;
            return 0;
        }
        case QVNN_QUERY_IN_ATTR:
        case QVNN_QUERY_OUT_ATTR:
        case QVNN_QUERY_CUR_IN_ATTR:
        case QVNN_QUERY_CUR_OUT_ATTR:
        case QVNN_QUERY_NATIVE_OUT_ATTR: {
            TensorAttr* attr = static_cast<TensorAttr*>(info);
            if (state.attrs_set) {
                const bool input = cmd == QVNN_QUERY_IN_ATTR || cmd == QVNN_QUERY_CUR_IN_ATTR;
                *attr = input                               ? state.in_attr
                        : cmd == QVNN_QUERY_NATIVE_OUT_ATTR ? state.native_attr
                                                            : state.out_attr;
                // The assignment above replaced the whole record, index included, so the requested
                // index is put back.
                attr->index = index;
                return 0;
            }
            // Without configured attributes each tensor gets a size of its own: index 1 has 2
            // INT16 elements, hence 4 bytes. A mixed-up index then shows in the sizes.
            attr->n_dims = 1;
            attr->dims[0] = index + 1;
            attr->n_elems = index + 1;
            attr->type = QVNN_TENSOR_INT16;
            return 0;
        }
        case QVNN_QUERY_SHAPE_RANGE: {
            // The bound comes first because shifting a 32-bit value by 32 or more is undefined.
            // With mask 0x5, inputs 0 and 2 are answered and input 1 gets -1.
            if (index >= 32 || (state.shape_range_mask & (1u << index)) == 0) return -1;
            ShapeRange* range = static_cast<ShapeRange*>(info);
            range->shape_number = 1;
            range->n_dims = 1;
            range->range[0][0] = index + 1;
            return 0;
        }
        case QVNN_QUERY_PERF_DETAIL: {
            PerfDetail* perf = static_cast<PerfDetail*>(info);
            perf->text = perf_text;
            perf->text_len = strlen(perf_text);
            return 0;
        }
        case QVNN_QUERY_MEMORY: {
            MemoryInfo* mem = static_cast<MemoryInfo*>(info);
            mem->weight_size = state.weight_size;
            mem->internal_size = state.internal_size;
            mem->total_size = state.total_size;
            return 0;
        }
    }
    // A query code without a case above is refused.
    return -1;
}

#endif

SPY_EXPORT int qvnn_inputs_set(uint64_t ctx, uint32_t n, qvnn_input*) {
    record("qvnn_inputs_set", ctx, n);
    return 0;
}

SPY_EXPORT int qvnn_run(uint64_t ctx, void* extend) {
    record("qvnn_run", ctx, 0, 0, 0, 0, extend == nullptr);
    return 0;
}

SPY_EXPORT int qvnn_outputs_get(uint64_t ctx, uint32_t n, qvnn_output*, void* extend) {
    record("qvnn_outputs_get", ctx, n, 0, 0, 0, extend == nullptr);
    return 0;
}

SPY_EXPORT int qvnn_outputs_release(uint64_t ctx, uint32_t n, qvnn_output*) {
    record("qvnn_outputs_release", ctx, n);
    return 0;
}

SPY_EXPORT int qvnn_set_core_mask(uint64_t ctx, uint32_t mask) {
    record("qvnn_set_core_mask", ctx, mask);
    return 0;
}

#ifndef SPY_OMIT_SET_INPUT_SHAPE
SPY_EXPORT int qvnn_set_input_shape(uint64_t ctx, TensorAttr* attr) {
    record("qvnn_set_input_shape", ctx, 0, 0, attr->index);
    return 0;
}
#endif

namespace {

uint32_t block_number(const IoMemory* mem) {
    for (uint32_t k = 0; k < state.n_mems; ++k) {
        if (state.mems[k] == mem) return k;
    }
    // No slot has this number, so it marks a block that is not in the table.
    return UINT32_MAX;
}

}  // namespace

SPY_EXPORT IoMemory* qvnn_create_mem(uint64_t ctx, uint32_t size) {
    const uint32_t k = state.n_mems;
    record("qvnn_create_mem", ctx, 0, size, k);
    // k is the number of blocks made so far, and a refused request leaves it as it was. The k < 32
    // test keeps the shift within the mask's width.
    if (k >= 64 || (k < 32 && (state.create_fail_mask & (1u << k)) != 0)) return nullptr;
    // The trailing parentheses zero the bytes, so a test can tell padding that was never written.
    auto* mem = new IoMemory{new uint8_t[size]()};
    state.mems[state.n_mems++] = mem;
    return mem;
}

SPY_EXPORT int qvnn_set_io_mem(uint64_t ctx, IoMemory* mem, TensorAttr* attr) {
    // The block's number goes into the size field and the attribute's type into code, which lets a
    // test match each binding to its block.
    record("qvnn_set_io_mem", ctx, attr->type, block_number(mem), attr->index);
    return 0;
}

SPY_EXPORT int qvnn_destroy_mem(uint64_t ctx, IoMemory* mem) {
    const uint32_t k = block_number(mem);
    record("qvnn_destroy_mem", ctx, 0, k);
    if (k == UINT32_MAX) return -1;
    delete[] static_cast<uint8_t*>(mem->addr);
    delete mem;
    // The slot is emptied, not removed, so later blocks keep their numbers.
    state.mems[k] = nullptr;
    return 0;
}
