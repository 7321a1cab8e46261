#pragma once

// The on-chip shared buffer through which the engines of a command, or of a fused pair, pass
// data: 64 KiB in 16 banks of 4 KiB. A command names, for each engine, the first and the last
// bank of the area it reads or writes.

#include <cstdint>

namespace qavren::krix::V1_X {

/// Hands out consecutive banks. A range is one word: the first bank in the low 32 bits, the last
/// (inclusive) in the high 32 bits.
class BufferAllocator {
public:
    explicit BufferAllocator(uint32_t capacity) : mCapacity(capacity) {}

    /// Takes `size` bytes, rounded up to `granule`, at the current position. The last bank
    /// follows from the unrounded size; the next request starts after the rounded one.
    uint64_t Alloc(uint32_t size, uint32_t bankSize, uint32_t granule);

    uint32_t GetCapacity() const { return mCapacity; }
    uint32_t GetUsed() const { return mUsed; }
    uint32_t GetNextBank() const { return mNextBank; }

protected:
    uint32_t mCapacity;
    uint32_t mUsed = 0;
    uint32_t mNextBank = 0;
};

namespace shrbuf {

/// The shared buffer's allocator. Its low region, below byte 16384, goes out in 4096-byte
/// granules, the high region in 8192-byte granules, so that a high area spans an even number of
/// banks.
class ShrBufferAllocator : public BufferAllocator {
public:
    static constexpr uint32_t kCapacity = 0x10000;
    static constexpr uint32_t kBankSize = 4096;
    static constexpr uint32_t kLowRegionEnd = 16384;
    static constexpr uint32_t kHighGranule = 8192;
    /// The size class of a request that starts in the low region and ends in the high one.
    static constexpr uint32_t kMixedSizeType = 0x2001;

    ShrBufferAllocator() : BufferAllocator(kCapacity) {}

    /// Whether Alloc(size) would end at or below the capacity. Computed in 64 bits, so that no
    /// request wraps into a fit.
    bool IsEnough(uint64_t size) const;
    uint64_t Alloc(uint32_t size);
    /// A request that straddles the region border: the rest of the low region, then the
    /// remainder in the high one, as one range.
    uint64_t AllocForMixed(uint32_t size);
    /// 4096 for a request that ends in the low region, 8192 for one that starts in the high
    /// region, kMixedSizeType for one that straddles.
    uint32_t GetAllocSizeType(uint32_t size) const;
};

}  // namespace shrbuf
}  // namespace qavren::krix::V1_X
