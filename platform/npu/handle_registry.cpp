/*
 * Keeps live contexts in one process-wide map guarded by its mutex, which registering, finding and
 * taking each lock. The lock covers only the map access; callers work on the context through the
 * shared pointer they get back.
 */
#include "handle_registry.h"

#include <mutex>
#include <unordered_map>

namespace qvnn {

namespace {

struct Registry {
    std::mutex mu;
    uint64_t next = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Context>> live;
};

Registry& registry() {
    // Destroyed when the library is unloaded, which ends the contexts still open.
    static Registry r;
    return r;
}

}  // namespace

uint64_t registerContext(std::shared_ptr<Context> ctx) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    const uint64_t h = r.next++;
    r.live.emplace(h, std::move(ctx));
    return h;
}

std::shared_ptr<Context> findContext(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.live.find(handle);
    return it == r.live.end() ? nullptr : it->second;
}

std::shared_ptr<Context> takeContext(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.live.find(handle);
    if (it == r.live.end()) return nullptr;
    // Moved out before the erase, so erasing cannot run the context's destructor under the
    // registry lock. It ends when its last holder lets go.
    std::shared_ptr<Context> ctx = std::move(it->second);
    r.live.erase(it);
    return ctx;
}

}  // namespace qvnn
