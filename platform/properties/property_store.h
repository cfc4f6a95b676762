// The file store behind the property calls: one regular file per property, named like the
// property, in one directory shared by every process. Writers replace a file atomically
// (a temporary file renamed over it), so a reader sees the old value or the new one,
// never part of one.
#pragma once

#include <functional>
#include <string>

namespace qv {
namespace properties {

// The store directory: QV_PROPERTY_DIR, or "/tmp/qv-properties" when that is unset or empty.
std::string store_dir();

// Names as the platform accepts them: letters, digits and "_-.@:", not empty, no leading
// or trailing dot, no "..", short enough to be a file name.
bool is_valid_name(const char* name);

// Copies the value into `value` (PROP_VALUE_MAX bytes, always terminated) and returns its
// length; -1 (and an empty text) when the property does not exist.
int read_value(const char* name, char* value);

// 0 when the store now holds `value` for `name`, -1 otherwise.
int write_value(const char* name, const char* value);

// Calls `fn` with the name of every stored property; -1 when the store cannot be read.
int for_each_name(const std::function<void(const std::string&)>& fn);

}  // namespace properties
}  // namespace qv
