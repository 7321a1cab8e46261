#pragma once

// How many channels a tensor occupies on the accelerator: the channel blocks of 16, or of 4 and
// 1 for small inputs of convolutions and rearrangements.

#include <cstdint>

namespace qavren::krix::V1_X::ci {

struct KRIXEnlargeChannel {
    /// 1 for one channel of a rearrangement; up to 4 channels of a convolution or rearrangement
    /// round up to 4; every other count rounds up to a multiple of 16.
    static uint32_t GetDesiredChannelWithSmallInput(uint32_t channels, bool convolution,
                                                    bool rearrangement);
    /// Whether `channels` needs no padding channels, so that NHWC data stays contiguous.
    static bool IsDataContiguousInNHWC(uint32_t channels, bool convolution, bool rearrangement);
};

}  // namespace qavren::krix::V1_X::ci
