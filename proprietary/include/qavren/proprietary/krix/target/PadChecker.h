#pragma once

// Padding legality of convolutions and pools: every side must be encodable, and the padded input
// must cover every window that produces an output element.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Dimensions.h"

namespace qavren::qir {
class AvgPool3DLayer;
class Conv2DLayer;
class Convolution2DBase;
class DepthwiseConv2DLayer;
class GroupConv2DLayer;
class L2Pool2DLayer;
class L2Pool3DLayer;
class MaxPool3DLayer;
class MinPool3DLayer;
class Pool2DBase;
class Pool3DBase;
class TransposeConv2DLayer;
class TransposeConv2DVariant;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// Pure arithmetic over layers. Axes are Dimensions::H and W for 2-D layers, and the positions
/// 1 (depth), 2 (height) and 3 (width) of a rank-5 shape for 3-D pools.
struct PadChecker {
    /// Below 16: what a padding field holds.
    static bool InEncodingRange(unsigned long amount);

    /// The dilated filter extent on the axis: (k - 1) x d + 1.
    static uint32_t GetFilterSize(const qir::Convolution2DBase& convolution,
                                  qir::Dimensions::Index axis);

    /// in + pad >= filter + stride x (out - 1).
    static bool IsValidInputSize(uint64_t in, uint64_t out, uint64_t filter, uint64_t stride,
                                 uint64_t pad);

    /// Whether the padding on the axis lets every output element see a whole window. A
    /// transposed convolution compares its output with its input; a variant its input with the
    /// deconvolution rate's zeros inserted.
    static bool IsValidPaddingOf(qir::Dimensions::Index axis, const qir::Convolution2DBase& layer,
                                 const NNPadding& padding);
    static bool IsValidPaddingOf(qir::Dimensions::Index axis, const qir::Pool2DBase& layer,
                                 const NNPadding& padding);
    static bool IsValidPaddingOf(qir::Dimensions::Index axis, const qir::L2Pool2DLayer& layer,
                                 const NNPadding& padding);
    /// `axis` is a position of the rank-5 shape (1 depth, 2 height, 3 width).
    static bool IsValidPaddingOf(uint32_t axis, const qir::Pool3DBase& layer,
                                 const NNPadding3D& padding);
};

}  // namespace qavren::krix::V1_X
