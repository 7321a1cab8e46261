#pragma once

// The system allocator, for containers that cannot report a failure: running out is fatal.

#include <cstddef>

namespace qavren::memory {

/// `count` times `elementSize`; fatal when that overflows.
size_t ArrayBytes(size_t count, size_t elementSize);

[[gnu::malloc, gnu::returns_nonnull]] void* Allocate(size_t bytes);
/// Null when the system cannot give `bytes`, for callers that report the failure themselves.
[[gnu::malloc]] void* TryAllocate(size_t bytes);
[[gnu::returns_nonnull]] void* Reallocate(void* block, size_t bytes);
void Free(void* block);

}  // namespace qavren::memory
