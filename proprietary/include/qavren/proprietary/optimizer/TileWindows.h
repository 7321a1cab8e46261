#pragma once

// The region of an operand that one output tile reads through a window.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/Dimensions.h"

namespace qavren::qir::pass::graphite {

/// An operand region along one dimension with the rows that lie outside the operand: padding
/// to supply before and after it, or for a transposed convolution output rows to crop.
struct WindowRegion {
    uint32_t offset = 0;
    uint32_t extent = 0;
    uint32_t before = 0;
    uint32_t after = 0;

    bool operator==(const WindowRegion&) const = default;
};

/// A sliding window of `window` rows with `stride` over an operand of `operandExtent` rows and
/// `padBefore` rows of padding in front, for the output rows [offset, offset + extent). The
/// padding after the data follows from the operand extent alone. The extent is 0 when the rows
/// read lie wholly in the padding.
WindowRegion ApplyWindow(uint32_t extent, uint32_t offset, uint32_t operandExtent, uint32_t stride,
                         uint32_t window, uint32_t padBefore);

/// A transposed convolution for the output rows [offset, offset + extent) of `outputExtent`:
/// the input rows whose contributions reach them, clamped to the operand, and the rows of the
/// copy's full output to crop before and after.
WindowRegion ApplyTransposedWindow(uint32_t extent, uint32_t offset, uint32_t operandExtent,
                                   uint32_t outputExtent, uint32_t stride, uint32_t window,
                                   uint32_t padBefore, uint32_t padAfter);

/// The tile of a windowed layer's first operand that one output tile reads, and the padding to
/// supply around it.
struct OperandTile {
    Dimensions shape;
    TOffsets offset;
    NNPadding padding;
};

/// A window slid with `stride` over `operand`, with the leading rows and columns of `padding`
/// in front, for the output tile `output`. The batch follows the output tile, and so do the
/// channels when `keepChannels` (a depthwise convolution or a pool); else the tile reads every
/// channel of the operand.
OperandTile FilterAndStrideTile(const TTile& output, const Dimensions& operand, NNSize window,
                                NNSize stride, const NNPadding& padding, bool keepChannels);

/// The dilated extent of a filter: dilation x (filter - 1) + 1.
constexpr uint32_t EffectiveWindow(uint32_t filter, uint32_t dilation) {
    return filter == 0 ? 0 : dilation * (filter - 1) + 1;
}

}  // namespace qavren::qir::pass::graphite
