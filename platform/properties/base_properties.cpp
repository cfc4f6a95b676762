#include <android-base/properties.h>
#include <sys/system_properties.h>

namespace android {
namespace base {

std::string GetProperty(const std::string& key, const std::string& default_value) {
    char value[PROP_VALUE_MAX];
    // A key with an embedded NUL would name another property through the C call.
    if (key.find('\0') != std::string::npos) return default_value;
    if (__system_property_get(key.c_str(), value) <= 0) return default_value;
    return value;
}

bool SetProperty(const std::string& key, const std::string& value) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        return false;
    }
    return __system_property_set(key.c_str(), value.c_str()) == 0;
}

}  // namespace base
}  // namespace android
