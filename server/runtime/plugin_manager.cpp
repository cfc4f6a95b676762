#include "plugin_manager.h"

#include "nn_plugin.h"
#include "qvnpu_plugin.h"
#include "server_log.h"

PluginManager::~PluginManager() {
    // A plug-in holds nothing but its name; destroying it here, unlike the runtime
    // contexts, releases no vendor state, and keeps the registry free of leaks.
    clearPlugins();
}

int PluginManager::loadPlugins(int32_t runtime_interface) {
    SLOGD("loadPlugins\n");
    NNPlugin* plugin = new QVNPUPlugin(runtime_interface);
    SLOGD("registerPlugin: %s!\n", plugin->plugin_name.c_str());
    // A second load finds the key taken; the plug-in already registered stays in place
    // and the new one is not kept.
    if (registerPlugin(plugin->plugin_key, plugin) != 0) delete plugin;
    return 0;
}

int PluginManager::registerPlugin(uint32_t key, NNPlugin* plugin) {
    if (plugins.count(key) != 0) {
        SLOGE("plugin has exist!\n");
        return -1;
    }
    plugins.emplace(key, plugin);
    return 0;
}

NNPlugin* PluginManager::findPlugin(uint32_t key) {
    auto entry = plugins.find(key);
    return entry == plugins.end() ? nullptr : entry->second;
}

NNRuntime* PluginManager::createRuntime(uint32_t nn_type, uint32_t flags) {
    NNPlugin* plugin = findPlugin(nn_type);
    if (plugin == nullptr) return nullptr;
    return plugin->createRuntime(flags);
}

int PluginManager::clearPlugins() {
    for (auto& entry : plugins) delete entry.second;
    plugins.clear();
    return 0;
}

int PluginManager::reloadPlugins(int32_t runtime_interface) {
    clearPlugins();
    return loadPlugins(runtime_interface);
}
