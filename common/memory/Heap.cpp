/*
 * Wraps malloc, realloc and free so that running out of memory is fatal, except in TryAllocate,
 * which returns null.
 */
#include "qavren/memory/Heap.h"

#include <algorithm>
#include <cstdlib>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::memory {

size_t ArrayBytes(size_t count, size_t elementSize) {
    const auto bytes = CheckedMultiply(count, elementSize);
    // A product that wrapped round would give a block too small for its elements.
    if (!bytes) {
        QAVREN_LOG(FATAL) << "Cannot allocate " << count << " elements of " << elementSize
                          << " bytes";
    }
    return *bytes;
}

void* Allocate(size_t bytes) {
    return Reallocate(nullptr, bytes);
}

void* TryAllocate(size_t bytes) {
    // malloc may answer 0 bytes with null, which would look like a failure.
    return std::malloc(std::max<size_t>(bytes, 1));
}

void* Reallocate(void* block, size_t bytes) {
    // A request for nothing may be answered with null.
    void* const result = std::realloc(block, std::max<size_t>(bytes, 1));
    if (result == nullptr) {
        QAVREN_LOG(FATAL) << "Cannot allocate " << bytes << " bytes";
    }
    return result;
}

void Free(void* block) {
    std::free(block);
}

}  // namespace qavren::memory
