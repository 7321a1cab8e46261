/*
 * Copies values to and from raw bytes with memcpy, so the address may have any alignment.
 */
#pragma once

// Little-endian values at any address.

#include <bit>
#include <cstring>
#include <type_traits>

namespace qavren {

static_assert(std::endian::native == std::endian::little,
              "Stored formats and device buffers are little-endian, and are accessed in place.");

template <typename T>
T LoadUnaligned(const void* source) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, source, sizeof(T));
    return value;
}

// T is deduced from `value` unless named, so storing a plain 1 writes sizeof(int) bytes, not one.
template <typename T>
void StoreUnaligned(void* destination, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(destination, &value, sizeof(T));
}

}  // namespace qavren
