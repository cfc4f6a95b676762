// QVNPUPlugin: the system's one plug-in (key 0, name "qvnpu"); it creates runtime
// contexts over the vendor NPU runtime.
#pragma once

#include <cstdint>

#include "nn_plugin.h"

class QVNPUPlugin : public NNPlugin {
  public:
    explicit QVNPUPlugin(int32_t runtime_interface);
    ~QVNPUPlugin() override = default;

    NNRuntime* createRuntime(uint32_t flags) override;
};
