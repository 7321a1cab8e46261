#pragma once

// The part of the platform's system-property interface that the library calls.

#include <cstdint>

extern "C" {

/// One property. Opaque; it stays valid for the life of the process.
struct prop_info;

/// Null when no property has that name.
const prop_info* __system_property_find(const char* name);

/// Calls `callback` once with the property's name, value and serial number. The texts are valid
/// only during the call.
void __system_property_read_callback(const prop_info* info,
                                     void (*callback)(void* cookie, const char* name,
                                                      const char* value, uint32_t serial),
                                     void* cookie);
}
