// Calls both libraries export: model init and destroy, queries, run, input shapes.
#include "api_export.h"
#include "rt_log.h"

using qvnn::Context;

QVNN_EXPORT int qvnn_init(qvnn_context* ctx, void* model, uint32_t size, uint32_t flags,
                          void* /*extend*/) {
    qvnn::refreshLogLevel();
    if (!ctx) return QVNN_ERR_PARAM_INVALID;
    *ctx = 0;
    if (!model || size == 0) return QVNN_ERR_PARAM_INVALID;
    std::shared_ptr<Context> c;
    const int rc = Context::create(static_cast<const uint8_t*>(model), size, flags, &c);
    if (rc != QVNN_SUCC) return rc;
    *ctx = qvnn::registerContext(std::move(c));
    return QVNN_SUCC;
}

QVNN_EXPORT int qvnn_destroy(qvnn_context ctx) {
    // The context ends when the last call still using it returns.
    return qvnn::takeContext(ctx) ? QVNN_SUCC : QVNN_ERR_CTX_INVALID;
}

QVNN_EXPORT int qvnn_query(qvnn_context ctx, uint32_t cmd, void* info, uint32_t size) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.query(cmd, info, size); });
}

QVNN_EXPORT int qvnn_run(qvnn_context ctx, void* /*extend*/) {
    return qvnn::withContext(ctx, [](Context& c) { return c.run(); });
}

#ifndef QVNN_OMIT_SET_INPUT_SHAPE
QVNN_EXPORT int qvnn_set_input_shape(qvnn_context ctx, TensorAttr* attr) {
    return qvnn::withContext(ctx, [&](Context& c) { return c.setInputShape(attr); });
}
#endif
