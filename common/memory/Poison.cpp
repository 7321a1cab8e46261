/*
 * Marks memory as forbidden or usable for AddressSanitizer; where its header is not available, the
 * macros merely evaluate their arguments and both functions do nothing.
 */
#include "qavren/memory/Poison.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace qavren::memory {

void Poison(const void* address, size_t size) {
    ASAN_POISON_MEMORY_REGION(address, size);
}

void Unpoison(const void* address, size_t size) {
    ASAN_UNPOISON_MEMORY_REGION(address, size);
}

}  // namespace qavren::memory
