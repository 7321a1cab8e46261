#pragma once

// Tells AddressSanitizer which bytes of an arena hold no live object. Does nothing without it.

#include <cstddef>

namespace qavren::memory {

/// Any access to these bytes is an error from now on.
void Poison(const void* address, size_t size);
void Unpoison(const void* address, size_t size);

/// Destroys an object whose memory stays with its arena, so that a later use is caught.
template <typename T>
void DestroyAndPoison(T* object) {
    object->~T();
    Poison(object, sizeof(T));
}

}  // namespace qavren::memory
