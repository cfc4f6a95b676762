// Calls of the full runtime (vazorerod.so): inputs and outputs by copy, core mask.
#include "api_export.h"

using qvnn::Context;

// The handle is resolved before the records are looked at; counting and checking them is left to
// the context.
QVNN_EXPORT int qvnn_inputs_set(qvnn_context ctx, uint32_t n_inputs, qvnn_input inputs[]) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.inputsSet(n_inputs, inputs); });
}

QVNN_EXPORT int qvnn_outputs_get(qvnn_context ctx, uint32_t n_outputs, qvnn_output outputs[],
                                 void* /*extend*/) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.outputsGet(n_outputs, outputs); });
}

// Buffers that the runtime allocated must come back through the same context, since each context
// keeps its own table of them.
QVNN_EXPORT int qvnn_outputs_release(qvnn_context ctx, uint32_t n_outputs, qvnn_output outputs[]) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.outputsRelease(n_outputs, outputs); });
}

QVNN_EXPORT int qvnn_set_core_mask(qvnn_context ctx, uint32_t core_mask) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.setCoreMask(core_mask); });
}
