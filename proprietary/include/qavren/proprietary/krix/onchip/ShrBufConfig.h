#pragma once

#include <cstdint>

namespace qavren::krix::V1_X::shrbuf {

/// The first and the last bank of an area; (0, 0) for an area not placed.
struct BankRange {
    uint8_t first = 0;
    uint8_t last = 0;

    bool operator==(const BankRange&) const = default;
};

/// Narrows an allocator's range word to the two bytes that a configuration stores.
BankRange ToBankRange(uint64_t range);

/// Where each engine of a command reads and writes in the shared buffer.
struct ShrBufConfig {
    BankRange mCblRange;
    BankRange mConvRange;
    BankRange mSteRange;
    BankRange mSblRange;
    BankRange mElwInputRange;
    BankRange mElwOutputRange;
    BankRange mPoolInputRange;
    BankRange mPoolOutputRange;
    BankRange mPoolHistRange;
    uint8_t mPoolHistBOffset = 0;
    /// Two bits each.
    uint8_t mSblHistRBurstLen = 0;
    uint8_t mSblHistBBurstLen = 0;
    BankRange mTnpsInputRange;
    BankRange mTnpsOutputRange;
    /// 1 when the block X2 mode is off.
    uint8_t mBlockX2Disable = 0;
    /// The activation engine consumes the convolution engine's output in place.
    uint8_t mDirectLink = 0;

    bool operator==(const ShrBufConfig&) const = default;
};

static_assert(sizeof(ShrBufConfig) == 27, "a shared-buffer configuration is 27 bytes");

}  // namespace qavren::krix::V1_X::shrbuf
