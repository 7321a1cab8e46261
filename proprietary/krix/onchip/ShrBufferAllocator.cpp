/*
 * Hands out buffer banks in rising order and returns each grant as one 64-bit value, the first
 * bank in the low half and the inclusive last bank in the high half. Requests round to one granule
 * below kLowRegionEnd and another from there on; one that crosses is split, and its two ranges are
 * joined. Alloc does not test mCapacity, so IsEnough, which repeats the same rounding without
 * changing state, has to be asked beforehand.
 */
#include "qavren/proprietary/krix/onchip/ShrBufferAllocator.h"

#include "qavren/common/Arithmetic.h"

namespace qavren::krix::V1_X {
namespace {

constexpr uint64_t Range(uint32_t first, uint32_t last) {
    return first | uint64_t{last} << 32;
}

}  // namespace

uint64_t BufferAllocator::Alloc(uint32_t size, uint32_t bankSize, uint32_t granule) {
    const uint32_t rounded = AlignUp(size, granule);
    const uint32_t first = mNextBank;
    // An empty request takes nothing and names the bank where it stands.
    const uint32_t banks = CeilDivide(size, bankSize);
    const uint32_t last = banks == 0 ? first : first + banks - 1;
    mUsed += rounded;
    // Advances by the rounded size, though last covers only the size asked for: with a bank size
    // of 8, a granule of 16 and a size of 20, last is first + 2 but mNextBank moves by 4.
    mNextBank += CeilDivide(rounded, bankSize);
    return Range(first, last);
}

namespace shrbuf {
namespace {

/// The last byte of a request at `used`, in 64 bits; an empty request ends where it starts.
uint64_t EndOf(uint32_t used, uint64_t size) {
    return size == 0 ? used : used + size - 1;
}

bool Straddles(uint32_t used, uint64_t size) {
    return used < ShrBufferAllocator::kLowRegionEnd &&
           EndOf(used, size) >= ShrBufferAllocator::kLowRegionEnd;
}

}  // namespace

bool ShrBufferAllocator::IsEnough(uint64_t size) const {
    uint64_t end = 0;
    if (Straddles(mUsed, size)) {
        end = kLowRegionEnd + AlignUp(size - (kLowRegionEnd - mUsed), kHighGranule);
    } else {
        const uint64_t granule = EndOf(mUsed, size) < kLowRegionEnd ? kBankSize : kHighGranule;
        end = mUsed + AlignUp(size, granule);
    }
    return end <= mCapacity;
}

uint64_t ShrBufferAllocator::Alloc(uint32_t size) {
    if (Straddles(mUsed, size)) {
        return AllocForMixed(size);
    }
    const uint32_t granule = EndOf(mUsed, size) < kLowRegionEnd ? kBankSize : kHighGranule;
    return BufferAllocator::Alloc(size, kBankSize, granule);
}

uint64_t ShrBufferAllocator::AllocForMixed(uint32_t size) {
    // Kept because the first Alloc advances mUsed, while the high part's size is counted from the
    // old value.
    const uint32_t used = mUsed;
    const uint64_t low = BufferAllocator::Alloc(kLowRegionEnd - used, kBankSize, kBankSize);
    const uint64_t high =
        BufferAllocator::Alloc(size + used - kLowRegionEnd, kBankSize, kHighGranule);
    return (low & 0xFFFFFFFF) | (high & ~uint64_t{0xFFFFFFFF});
}

uint32_t ShrBufferAllocator::GetAllocSizeType(uint32_t size) const {
    if (mUsed >= kLowRegionEnd) {
        return kHighGranule;
    }
    return EndOf(mUsed, size) < kLowRegionEnd ? kBankSize : kMixedSizeType;
}

}  // namespace shrbuf
}  // namespace qavren::krix::V1_X
