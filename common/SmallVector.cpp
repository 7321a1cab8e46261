/*
 * Grows the storage of a vector of plain elements, keeping its contents and size.
 */
#include "qavren/common/SmallVector.h"

#include <cstring>

namespace qavren {

void SmallVectorBase::grow_pod(void* firstElement, size_t minBytes, size_t elementSize) {
    auto* const oldBuffer = static_cast<std::byte*>(mBegin);
    const size_t usedBytes = static_cast<std::byte*>(mEnd) - oldBuffer;
    const size_t oldBytes = static_cast<std::byte*>(mCapacityEnd) - oldBuffer;
    // Twice the old size plus one element: 16 bytes of 4-byte elements grow to 36, and zero
    // capacity still grows.
    const size_t newBytes = std::max(2 * oldBytes + elementSize, minBytes);

    // The inline buffer is not from the heap, so it is copied, not reallocated.
    if (oldBuffer == firstElement) {
        mBegin = std::memcpy(memory::Allocate(newBytes), oldBuffer, usedBytes);
    } else {
        mBegin = memory::Reallocate(oldBuffer, newBytes);
    }
    mEnd = static_cast<std::byte*>(mBegin) + usedBytes;
    mCapacityEnd = static_cast<std::byte*>(mBegin) + newBytes;
}

}  // namespace qavren
