#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/memory/StubChunk.h"

namespace qavren {

/// Hands out byte offsets, in blocks of `kBlockSize` bytes, within a pool that it does not touch.
/// A partial last block of the pool counts as a whole one. Best fit; kNone when nothing fits.
template <uint64_t kBlockSize>
class BitmapAllocator {
public:
    static_assert(kBlockSize > 0);

    static constexpr uint64_t kNone = StubChunk::kNone;

    explicit BitmapAllocator(uint64_t totalBytes) : mBlocks(CeilDivide(totalBytes, kBlockSize)) {
        mBlockCounts.max_load_factor(1.0F);
    }

    /// The offset of `bytes` bytes, or kNone.
    uint64_t Allocate(uint64_t bytes) {
        // An empty request takes a block too: else it would share its offset with the next one.
        const uint64_t blockCount = std::max<uint64_t>(CeilDivide(bytes, kBlockSize), 1);
        const uint64_t start = mBlocks.AllocateMostFit(blockCount);
        if (start == kNone) {
            return kNone;
        }
        const uint64_t offset = start * kBlockSize;
        mBlockCounts.emplace(offset, blockCount);
        return offset;
    }

    /// Frees what Allocate returned at `offset`. Any other offset is fatal.
    void Deallocate(uint64_t offset) {
        const auto allocation = mBlockCounts.find(offset);
        QAVREN_CHECK(allocation != mBlockCounts.end()) << "Nothing is allocated at " << offset;
        mBlocks.DeallocateN(offset / kBlockSize, allocation->second);
        mBlockCounts.erase(allocation);
    }

    const StubChunk& GetBlocks() const { return mBlocks; }

private:
    StubChunk mBlocks;
    std::unordered_map<uint64_t, uint64_t> mBlockCounts;  ///< By offset.
};

}  // namespace qavren
