#pragma once

// How many channels a tensor occupies on the accelerator, which lays out few channels in 1- or
// 4-channel blocks and more in 16-channel ones, and which 1x1 convolutions must read more input
// channels than their tensors have.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"

namespace qavren::qir {
class BasicShape;
class Constant;
class Context;
class Convolution2DBase;
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

class Command;

namespace ci {

/// The input channels that a 1x1 filter needs at least: 3 for 8-bit data, else 2.
uint32_t GetRequiredInputChannelSize(qir::DataType type);

/// Whether the convolution's filter is 1x1 with fewer input channels than that.
bool NeedToWorkaround(const qir::Convolution2DBase& convolution);

/// A bias of `channels` elements: the bias's own first, then its zero point (0 for a type that is
/// not quantised asymmetric). In the context's arena.
qir::Constant* EnlargeBias(const qir::Context& context, const qir::Constant& bias,
                           uint32_t channels);

/// Channel counts as the accelerator lays tensors out.
struct KRIXEnlargeChannel {
    /// 1 for one channel that the store rearranges; up to 4 rounded to 4 where a convolution or a
    /// rearrangement reads them; else rounded to 16.
    static uint32_t GetDesiredChannelWithSmallInput(uint32_t channels, bool convolution,
                                                    bool rearrangement);
    /// The same with the flags of a layer: a rearrangement (depth to space, space to depth,
    /// space to batch) and a plain or dilated 2-D convolution.
    static uint32_t GetDesiredChannelWithSmallInput(uint32_t channels, const qir::Layer& layer);

    static bool IsDataContiguousInNHWC(uint32_t channels, bool convolution, bool rearrangement);
    static bool IsDataContiguousInNHWC(uint32_t channels, const qir::Layer& layer);

    /// (W, H, channels) of an input [N, H, W, C] of `layer`, and of an internal tensor.
    static NNCube GetKRIXDimForQirInput(const qir::Dimensions& dimensions, const qir::Layer& layer);
    static NNCube GetKRIXDimForInternalPitch(const qir::Dimensions& dimensions);
    /// [N, H, W, channels] as the encoded command reads them.
    static qir::Dimensions GetKRIXDim(const qir::Dimensions& dimensions, const Command& command);

    /// The channel stride of an input of `bytes` bytes in all.
    static uint32_t GetPreprocessedInputChannel(const qir::BasicShape& shape, uint64_t bytes);
};

}  // namespace ci
}  // namespace qavren::krix::V1_X
