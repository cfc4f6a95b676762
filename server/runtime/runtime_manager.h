// RuntimeManager: the registry of runtime contexts. It issues context ids (1, 2, 3, ...,
// never reused in a process), finds a context by the low 32 bits of its id, and destroys
// contexts, each only once no model run on it is in flight. Main thread only; no lock of
// its own.
#pragma once

#include <cstdint>
#include <map>

class NNRuntime;

class RuntimeManager {
  public:
    RuntimeManager() = default;
    RuntimeManager(const RuntimeManager&) = delete;
    RuntimeManager& operator=(const RuntimeManager&) = delete;
    // Contexts still registered are not destroyed (their vendor contexts are not released
    // and no dump-mode settings are put back); they stay alive until the process ends.
    ~RuntimeManager();

    // Registers `runtime` (the registry owns it from then on); the new context id, or -1
    // for a null runtime (and, should every 32-bit key be in use, for a runtime that could
    // not be registered; the caller then still owns it).
    int64_t addRuntime(NNRuntime* runtime);
    // The context registered under `id`, or null.
    NNRuntime* getRuntime(uint32_t id);
    uint64_t runtimeCount() const { return contexts.size(); }
    // Destroys the context under `id`; -1 when there is none.
    int removeRuntime(uint32_t id);
    // Destroys `runtime`; 0 also for null, -1 (and `runtime` untouched) when unregistered.
    int removeRuntime(NNRuntime* runtime);
    // Destroys the lowest-keyed context owned by `client_fd`; -1 when it owns none.
    int removeClientRuntime(int32_t client_fd);

  protected:
    using ContextMap = std::map<uint32_t, NNRuntime*>;

    // Waits for the context's run lock, then erases and destroys it.
    int destroyContext(ContextMap::iterator entry);

    ContextMap contexts;
    uint64_t last_id = 0;
};
