// PluginManager: the plug-ins by key, and the creation of a runtime context through the
// plug-in that a MSG_INIT names. Main thread only.
#pragma once

#include <cstdint>
#include <map>

class NNPlugin;
class NNRuntime;

class PluginManager {
  public:
    PluginManager() = default;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;
    // Destroys the plug-ins still registered.
    ~PluginManager();

    // Creates and registers the QVNPU plug-in for `runtime_interface`; always 0.
    int loadPlugins(int32_t runtime_interface);
    // Takes ownership on success; -1 (and `plugin` not taken) when the key is in use.
    int registerPlugin(uint32_t key, NNPlugin* plugin);
    NNPlugin* findPlugin(uint32_t key);
    // A new context from the plug-in under `nn_type`, owned by the caller; or null.
    NNRuntime* createRuntime(uint32_t nn_type, uint32_t flags);
    // Destroys every registered plug-in; always 0.
    int clearPlugins();
    int reloadPlugins(int32_t runtime_interface);

  private:
    std::map<uint32_t, NNPlugin*> plugins;
};
