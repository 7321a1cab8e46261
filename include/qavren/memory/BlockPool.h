#pragma once

// Large blocks mapped from the system and kept when released, up to a bound, for later requests.
// Buffers of a network's size come and go with every compilation: from a pool, their pages are
// touched for the first time once per process rather than once per compilation.

#include <cstdint>
#include <map>
#include <mutex>

namespace qavren::memory {

class BlockPool {
public:
    /// Keeps at most `maxKeptBytes` of released blocks.
    explicit BlockPool(uint64_t maxKeptBytes);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    /// Unmaps the kept blocks; every handed-out block must have been released.
    ~BlockPool();

    /// The pool of the process, never destroyed.
    static BlockPool& Shared();

    /// At least `bytes` bytes, page-aligned: the smallest kept block that fits and is less
    /// than twice the request, or a new mapping. Null when the system has no room.
    void* Allocate(uint64_t bytes);
    /// Keeps the block for reuse, or unmaps it when the pool holds enough. Ignores a block that
    /// the pool did not hand out.
    void Release(void* block);

    uint64_t GetKeptBytes() const;

private:
    const uint64_t mMaxKeptBytes;
    mutable std::mutex mMutex;
    std::map<void*, uint64_t> mLive;       ///< Handed-out blocks and their mapped sizes.
    std::multimap<uint64_t, void*> mKept;  ///< Released blocks by mapped size.
    uint64_t mKeptBytes = 0;
};

}  // namespace qavren::memory
