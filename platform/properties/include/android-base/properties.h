// The C++ property calls of the platform's base library, over the same store as
// <sys/system_properties.h>.
#pragma once

#include <string>

namespace android {
namespace base {

// The property's value, or `default_value` when it is missing or empty.
std::string GetProperty(const std::string& key, const std::string& default_value);

// True when the property now holds `value`.
bool SetProperty(const std::string& key, const std::string& value);

}  // namespace base
}  // namespace android
