#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"

namespace qavren::memory {

/// Owns memory-mapped blocks and unmaps them when it dies.
template <typename T>
class MMapAllocator {
public:
    MMapAllocator() = default;
    MMapAllocator(const MMapAllocator&) = delete;
    MMapAllocator& operator=(const MMapAllocator&) = delete;

    ~MMapAllocator() {
        for (const auto& [block, size] : mBlocks) {
            Munmap(block, size);
        }
    }

    /// Takes over a mapping of `size` bytes.
    void Adopt(T* block, size_t size) { mBlocks.emplace_back(block, size); }

    /// Ignores null; a failure is fatal.
    void Munmap(T* p, size_t size) const {
        if (p != nullptr) {
            QAVREN_CHECK_EQ(::munmap(p, size), 0);
        }
    }

private:
    std::vector<std::pair<T*, size_t>> mBlocks;
};

}  // namespace qavren::memory
