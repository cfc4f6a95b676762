// NNPlugin: a source of runtime contexts, registered by key in the PluginManager. A
// MSG_INIT names the plug-in by its nn_type.
#pragma once

#include <cstdint>
#include <string>

class NNRuntime;

// Which runtime class a plug-in creates.
constexpr int32_t RUNTIME_INTERFACE_FULL = 1;
constexpr int32_t RUNTIME_INTERFACE_ZERO_COPY = 2;

class NNPlugin {
  public:
    NNPlugin(int32_t runtime_interface, uint32_t plugin_key, std::string plugin_name)
        : runtime_interface(runtime_interface),
          plugin_key(plugin_key),
          plugin_name(std::move(plugin_name)) {}
    NNPlugin(const NNPlugin&) = delete;
    NNPlugin& operator=(const NNPlugin&) = delete;
    virtual ~NNPlugin() = default;

    // A new runtime context for the MSG_INIT `flags`, owned by the caller; or null.
    virtual NNRuntime* createRuntime(uint32_t flags) = 0;

    int32_t runtime_interface;
    uint32_t plugin_key;
    std::string plugin_name;
};
