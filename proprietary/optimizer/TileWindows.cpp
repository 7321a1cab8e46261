/*
 * Works out, for one output tile, which part of the operand a windowed layer has to read and how
 * much padding or cropping is left over for that tile. Height and width are solved separately, and
 * FilterAndStrideTile joins the two answers with batch and channels into one OperandTile. The
 * arithmetic is signed and 64 bits wide, so a start before the operand stays negative until it is
 * clamped.
 */
#include "qavren/proprietary/optimizer/TileWindows.h"

#include <algorithm>

namespace qavren::qir::pass::graphite {

WindowRegion ApplyWindow(uint32_t extent, uint32_t offset, uint32_t operandExtent, uint32_t stride,
                         uint32_t window, uint32_t padBefore) {
    // Outputs 0..3 with stride 2, window 3, padBefore 1 and operandExtent 8 start at -1 and span 3
    // * 2 + 3 = 9, so they read rows 0..7 with 1 before and 0 after.
    const int64_t start = int64_t{offset} * stride - padBefore;
    const int64_t span = (int64_t{extent} - 1) * stride + window;
    const int64_t before = start < 0 ? -start : 0;
    const int64_t after = start + span - 1 < operandExtent ? 0 : start + span - operandExtent;
    return {static_cast<uint32_t>(std::max<int64_t>(start, 0)),
            static_cast<uint32_t>(std::max<int64_t>(span - before - after, 0)),
            static_cast<uint32_t>(before), static_cast<uint32_t>(after)};
}

WindowRegion ApplyTransposedWindow(uint32_t extent, uint32_t offset, uint32_t operandExtent,
                                   uint32_t outputExtent, uint32_t stride, uint32_t window,
                                   uint32_t padBefore, uint32_t padAfter) {
    const int64_t step = std::max<uint32_t>(stride, 1);
    const int64_t middle = int64_t{padBefore} + offset;
    // Rows outside the operand contribute nothing: clamp, then crop what the copy computes
    // beyond the tile.
    int64_t first = 0;
    if (offset != 0) {
        // Rounds up to the first operand row whose window reaches the tile: middle 4, step 2 and
        // window 3 give 3 / 2 = 1.
        const int64_t numerator = middle + step - window;
        first = numerator >= 0 ? numerator / step : 0;
    }
    first = std::min<int64_t>(first, operandExtent);
    int64_t last = operandExtent;
    int64_t cropAfter = padAfter;
    if (int64_t{offset} + extent != outputExtent) {
        last = middle + extent == 0 ? 0 : (middle + extent - 1) / step + 1;
        last = std::clamp<int64_t>(last, first, operandExtent);
        // Continuing with an extent of 4, last is 4 and rows 1..3 make 7 outputs; cropping 2
        // before and 1 after leaves the 4 wanted.
        cropAfter = (last - 1) * step + window - middle - extent;
    }
    const int64_t cropBefore = offset == 0 ? padBefore : middle - first * step;
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(last - first),
            static_cast<uint32_t>(std::max<int64_t>(cropBefore, 0)),
            static_cast<uint32_t>(std::max<int64_t>(cropAfter, 0))};
}

OperandTile FilterAndStrideTile(const TTile& output, const Dimensions& operand, NNSize window,
                                NNSize stride, const NNPadding& padding, bool keepChannels) {
    using Dims = Dimensions;
    const WindowRegion h = ApplyWindow(output.shape[Dims::H], output.offset[Dims::H],
                                       operand[Dims::H], stride.height, window.height, padding.top);
    const WindowRegion w = ApplyWindow(output.shape[Dims::W], output.offset[Dims::W],
                                       operand[Dims::W], stride.width, window.width, padding.left);
    const uint32_t channels = keepChannels ? output.shape[Dims::C] : operand[Dims::C];
    const uint32_t channelOffset = keepChannels ? output.offset[Dims::C] : 0;
    return {Dims(output.shape[Dims::N], h.extent, w.extent, channels),
            TOffsets{{output.offset[Dims::N], h.offset, w.offset, channelOffset}},
            NNPadding{h.before, w.after, h.after, w.before}};
}

}  // namespace qavren::qir::pass::graphite
