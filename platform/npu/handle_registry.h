// Live contexts by handle. A handle is a counter value, never reused and never 0, so a
// stale or made-up handle is refused instead of reaching freed memory; a call keeps its
// context alive (shared ownership) even if another thread destroys the handle meanwhile.
#ifndef QVNN_REF_HANDLE_REGISTRY_H
#define QVNN_REF_HANDLE_REGISTRY_H

#include <cstdint>
#include <memory>

namespace qvnn {

class Context;

uint64_t registerContext(std::shared_ptr<Context> ctx);
std::shared_ptr<Context> findContext(uint64_t handle);
// The context, removed from the registry; null when the handle is not live.
std::shared_ptr<Context> takeContext(uint64_t handle);

}  // namespace qvnn

#endif  // QVNN_REF_HANDLE_REGISTRY_H
