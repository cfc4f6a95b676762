/*
 * Implements the C property calls on top of the file store. A handle holds only a name, and each
 * read goes back to the store, which is why an old handle shows the current value. Lookups and
 * listings share one locked registry, so the same name gives the same pointer throughout the
 * process.
 */
#include <sys/system_properties.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "property_store.h"

struct prop_info {
    std::string name;
};

namespace {

// Handles are handed out once per name and never freed, as the platform's handles point
// into its property area for the life of the process. The registry itself is never
// destroyed, so a property can still be read from another static object's destructor.
struct HandleRegistry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<prop_info>> handles;
};

HandleRegistry& registry() {
    static HandleRegistry* instance = new HandleRegistry;
    return *instance;
}

const prop_info* handle_for(const std::string& name) {
    HandleRegistry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Indexing inserts a null pointer for a new name, filled in below. The prop_info lives outside
    // the map's node and is never replaced, so its address stays fixed.
    std::unique_ptr<prop_info>& handle = reg.handles[name];
    if (!handle) handle.reset(new prop_info{name});
    return handle.get();
}

}  // namespace

extern "C" {

const prop_info* __system_property_find(const char* name) {
    char value[PROP_VALUE_MAX];
    // The value is discarded; the read only proves that the property exists. It also refuses a
    // null name before handle_for builds a string from it.
    if (qv::properties::read_value(name, value) < 0) return nullptr;
    return handle_for(name);
}

int __system_property_read(const prop_info* pi, char* name, char* value) {
    if (value) value[0] = '\0';
    if (!pi) return -1;
    if (name) {
        // A 40-character name is cut to 31 characters plus the NUL.
        size_t length = std::min(pi->name.size(), static_cast<size_t>(PROP_NAME_MAX - 1));
        memcpy(name, pi->name.data(), length);
        name[length] = '\0';
    }
    char local[PROP_VALUE_MAX];
    int length = qv::properties::read_value(pi->name.c_str(), value ? value : local);
    return length < 0 ? 0 : length;
}

void __system_property_read_callback(const prop_info* pi,
                                     void (*callback)(void* cookie, const char* name,
                                                      const char* value, uint32_t serial),
                                     void* cookie) {
    if (!pi || !callback) return;
    char value[PROP_VALUE_MAX];
    // The result can be ignored: on failure the text is empty, and the callback still runs with
    // it.
    qv::properties::read_value(pi->name.c_str(), value);
    callback(cookie, pi->name.c_str(), value, 0);
}

int __system_property_get(const char* name, char* value) {
    int length = qv::properties::read_value(name, value);
    return length < 0 ? 0 : length;
}

int __system_property_set(const char* name, const char* value) {
    return qv::properties::write_value(name, value);
}

int __system_property_foreach(void (*propfn)(const prop_info* pi, void* cookie), void* cookie) {
    if (!propfn) return -1;
    // handle_for has released the registry lock before propfn runs, so propfn may itself look up
    // properties.
    return qv::properties::for_each_name(
        [&](const std::string& name) { propfn(handle_for(name), cookie); });
}

}  // extern "C"
