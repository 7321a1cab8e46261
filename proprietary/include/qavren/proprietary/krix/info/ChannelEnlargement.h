#pragma once

// How many channels a tensor occupies on the accelerator: the channel blocks of 16, or of 4 and
// 1 for small inputs of convolutions and rearrangements.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Dimensions.h"

namespace qavren::qir {
class BasicShape;
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {
class Command;
}

namespace qavren::krix::V1_X::ci {

struct KRIXEnlargeChannel {
    /// 1 for one channel of a rearrangement; up to 4 channels of a convolution or rearrangement
    /// round up to 4; every other count rounds up to a multiple of 16.
    static uint32_t GetDesiredChannelWithSmallInput(uint32_t channels, bool convolution,
                                                    bool rearrangement);
    /// Whether `channels` needs no padding channels, so that NHWC data stays contiguous.
    static bool IsDataContiguousInNHWC(uint32_t channels, bool convolution, bool rearrangement);

    /// The same with the flags of a layer: a rearrangement (depth to space, space to depth,
    /// space to batch) and a plain or dilated 2-D convolution.
    static uint32_t GetDesiredChannelWithSmallInput(uint32_t channels, const qir::Layer& layer);
    static bool IsDataContiguousInNHWC(uint32_t channels, const qir::Layer& layer);

    /// (W, H, channels) of an input [N, H, W, C] of `layer`, and of an internal tensor.
    static NNCube GetKRIXDimForQirInput(const qir::Dimensions& dimensions, const qir::Layer& layer);
    static NNCube GetKRIXDimForInternalPitch(const qir::Dimensions& dimensions);
    /// [N, H, W, channels] as the encoded command reads them.
    static qir::Dimensions GetKRIXDim(const qir::Dimensions& dimensions, const Command& command);

    /// The channel stride of an input of `bytes` bytes in all.
    static uint32_t GetPreprocessedInputChannel(const qir::BasicShape& shape, uint64_t bytes);
};

}  // namespace qavren::krix::V1_X::ci
