/*
 * Picks the runtime context class for a client: the interface number given at construction is kept
 * by the base class and consulted on each createRuntime call, where an unrecognised number gives
 * null.
 */
#include "qvnpu_plugin.h"

#include "qvnpu_runtime.h"
#include "qvnpu_zc_runtime.h"
#include "server_log.h"

QVNPUPlugin::QVNPUPlugin(int32_t runtime_interface) : NNPlugin(runtime_interface, 0, "qvnpu") {}

NNRuntime* QVNPUPlugin::createRuntime(uint32_t flags) {
    switch (runtime_interface) {
        case RUNTIME_INTERFACE_FULL:
            return new QVNPURuntime(flags);
        case RUNTIME_INTERFACE_ZERO_COPY:
            return new QVNPUZCRuntime(flags);
        default:
            SLOGE("Invalid Runtime Interface type: %d\n, expected: [%d|%d]", runtime_interface,
                  RUNTIME_INTERFACE_FULL, RUNTIME_INTERFACE_ZERO_COPY);
            return nullptr;
    }
}
