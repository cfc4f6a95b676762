// Shared by the files that define the exported qvnn_* functions.
#ifndef QVNN_REF_API_EXPORT_H
#define QVNN_REF_API_EXPORT_H

#include <memory>

#include "context.h"
#include "handle_registry.h"
#include "qvnn_api.h"

#define QVNN_EXPORT extern "C" __attribute__((visibility("default")))

namespace qvnn {

// Runs f on the live context of handle h, or returns QVNN_ERR_CTX_INVALID.
template <typename F>
int withContext(qvnn_context h, F f) {
    std::shared_ptr<Context> ctx = findContext(h);
    return ctx ? f(*ctx) : QVNN_ERR_CTX_INVALID;
}

}  // namespace qvnn

#endif  // QVNN_REF_API_EXPORT_H
