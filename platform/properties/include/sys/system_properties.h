// System properties: the C calls of the platform, backed on this machine by a small file
// store shared by every process (one file per property in the directory named by
// QV_PROPERTY_DIR, default "/tmp/qv-properties"). On an Android build the platform's own
// implementation replaces this one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Buffer sizes callers use: a value is at most PROP_VALUE_MAX - 1 characters and a NUL.
#define PROP_VALUE_MAX 92
// Size of the name buffer that __system_property_read fills (longer names are cut).
#define PROP_NAME_MAX 32

typedef struct prop_info prop_info;

// The property's handle, or NULL when it does not exist. A handle stays valid for the
// life of the process and always reads the current value.
const prop_info* __system_property_find(const char* name);

// Copies the name (when `name` is not NULL, into PROP_NAME_MAX bytes) and the value
// (into PROP_VALUE_MAX bytes); returns the value's length.
int __system_property_read(const prop_info* pi, char* name, char* value);

// Calls `callback` once with the full name and the value (the serial is always 0 here).
void __system_property_read_callback(const prop_info* pi,
                                     void (*callback)(void* cookie, const char* name,
                                                      const char* value, uint32_t serial),
                                     void* cookie);

// Copies the value into PROP_VALUE_MAX bytes; returns its length, 0 and an empty text
// when the property does not exist.
int __system_property_get(const char* name, char* value);

// 0 on success, -1 when the name or value is not acceptable or the store cannot be
// written. "ro." properties can be set once only.
int __system_property_set(const char* name, const char* value);

// Calls `propfn` once for every property; 0 on success, -1 when the store is unreadable.
int __system_property_foreach(void (*propfn)(const prop_info* pi, void* cookie), void* cookie);

#ifdef __cplusplus
}
#endif
