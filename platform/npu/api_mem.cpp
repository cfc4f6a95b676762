// Calls of the zero-copy runtime (libqvnnmrt.so): memory bound to the tensors.
#include "api_export.h"

using qvnn::Context;

// A dead handle and a failed allocation both come back as null.
QVNN_EXPORT IoMemory* qvnn_create_mem(qvnn_context ctx, uint32_t size) {
    std::shared_ptr<Context> c = qvnn::findContext(ctx);
    return c ? c->createMem(size) : nullptr;
}

QVNN_EXPORT int qvnn_set_io_mem(qvnn_context ctx, IoMemory* mem, TensorAttr* attr) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.setIoMem(mem, attr); });
}

// Tensors still bound to this memory are unbound before it is freed, so a later run does not reach
// it.
QVNN_EXPORT int qvnn_destroy_mem(qvnn_context ctx, IoMemory* mem) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.destroyMem(mem); });
}
