#include "runtime_manager.h"

#include <mutex>
#include <vector>

#include "nn_runtime.h"
#include "server_log.h"

namespace {

// Contexts that were still registered when their registry went away. They are kept
// reachable, never destroyed: the process is ending, and a leak checker must not take
// them for lost memory.
void keep_until_exit(std::vector<NNRuntime*> runtimes) {
    static std::mutex* lock = new std::mutex;
    static std::vector<NNRuntime*>* kept = new std::vector<NNRuntime*>;
    std::lock_guard<std::mutex> guard(*lock);
    kept->insert(kept->end(), runtimes.begin(), runtimes.end());
}

}  // namespace

RuntimeManager::~RuntimeManager() {
    std::vector<NNRuntime*> remaining;
    for (auto& entry : contexts) remaining.push_back(entry.second);
    if (!remaining.empty()) keep_until_exit(std::move(remaining));
}

int64_t RuntimeManager::addRuntime(NNRuntime* runtime) {
    if (runtime == nullptr) return -1;
    // After 2^32 ids the key wraps. A key that still holds a live context is skipped: the
    // id is used up (ids are never reused) and the next one is tried, so no key ever
    // holds two contexts and no context is replaced.
    if (contexts.size() > UINT32_MAX) return -1;
    for (;;) {
        ++last_id;
        auto inserted = contexts.emplace(static_cast<uint32_t>(last_id), runtime);
        if (inserted.second) return static_cast<int64_t>(last_id);
    }
}

NNRuntime* RuntimeManager::getRuntime(uint32_t id) {
    auto entry = contexts.find(id);
    return entry == contexts.end() ? nullptr : entry->second;
}

int RuntimeManager::destroyContext(ContextMap::iterator entry) {
    NNRuntime* runtime = entry->second;
    // A run still in flight holds the permit until its pool worker has fetched the
    // outputs; once we hold it, the worker touches the context no more.
    runtime->run_lock.acquire();
    runtime->run_lock.release();
    contexts.erase(entry);
    delete runtime;
    return 0;
}

int RuntimeManager::removeRuntime(uint32_t id) {
    auto entry = contexts.find(id);
    if (entry == contexts.end()) return -1;
    return destroyContext(entry);
}

int RuntimeManager::removeRuntime(NNRuntime* runtime) {
    if (runtime == nullptr) return 0;
    for (auto entry = contexts.begin(); entry != contexts.end(); ++entry) {
        if (entry->second == runtime) return destroyContext(entry);
    }
    return -1;
}

int RuntimeManager::removeClientRuntime(int32_t client_fd) {
    for (auto entry = contexts.begin(); entry != contexts.end(); ++entry) {
        if (entry->second->client_fd == client_fd) return destroyContext(entry);
    }
    return -1;
}
