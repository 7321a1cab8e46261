// Memory kinds: a load keeps the window of its own result, a store grows to hold every input it
// writes, a relayout and an initialisation keep their input's extents.

#include <algorithm>
#include <array>

#include "qavren/qir/shape/ShapeDerivation.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// The extent that holds `count` elements written `step` apart from `offset` on: offset + step x
/// (count - 1) + 1, computed without wrapping. Nothing, after the check's record, when that is
/// negative or too large for an extent.
std::optional<uint32_t> StoredExtent(const ShapeCheck& check, std::string_view name,
                                     uint32_t offset, int32_t step, uint32_t count) {
    // At most 2^32 + (2^31 - 1) x (2^32 - 2) + 1 in size, which int64_t holds.
    const int64_t extent = int64_t{offset} + int64_t{step} * (int64_t{count} - 1) + 1;
    if (!check.AtLeast(name, extent, "0", 0) ||
        !check.Smaller(name, extent, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(extent);
}

}  // namespace

// Only the batch follows the operand: the rest is the window that the load was made for.
Derived DeriveShapeImpl(const LoadLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& window = layer.GetResult(0)->GetShape().GetDimensions();
    if (!check.Greater("input rank", operands[0].GetRank(), "0", 0) ||
        !check.AtLeast("output rank", window.GetRank(), "4", 4)) {
        return std::nullopt;
    }
    check.Warn("derive only the first dim.");
    const ArrayRef<uint32_t> extents = window.GetDims();
    return Single(Dimensions(operands[0].GetDims()[0], extents[1], extents[2], extents[3]));
}

Derived DeriveShapeImpl(const InitOnceLayer& layer, ArrayRef<Dimensions> operands) {
    if (!ShapeCheck(layer).Require(operands[0] == operands[1],
                                   "dimensions of input 1 and 2 should be the same.")) {
        return std::nullopt;
    }
    return Single(operands[0]);
}

// The width multiplier steps the rows, the height multiplier the batches and the channel
// multiplier the columns; the channels are not stepped.
Derived DeriveShapeImpl(const StoreLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const size_t count = layer.GetNumOperands();
    if (!check.Equal("number of inputs", count, "number of offsets", layer.mOffsets.size()) ||
        !check.Equal("number of inputs", count, "number of pitchMultipliers",
                     layer.mPitchMultipliers.size())) {
        return std::nullopt;
    }
    std::array<uint32_t, 4> result = {0, 0, 0, 0};
    for (size_t index = 0; index < count; ++index) {
        const Dimensions& input = operands[index];
        if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
            !check.Static("input shape", input)) {
            return std::nullopt;
        }
        const NNTesseract& offset = layer.mOffsets[index];
        const NNMultiplier& step = layer.mPitchMultipliers[index];
        const std::optional<uint32_t> batch =
            StoredExtent(check, "stored batch", offset.n, step.mHeight, input[Dimensions::N]);
        const std::optional<uint32_t> height =
            batch
                ? StoredExtent(check, "stored height", offset.h, step.mWidth, input[Dimensions::H])
                : std::nullopt;
        const std::optional<uint32_t> width =
            height
                ? StoredExtent(check, "stored width", offset.w, step.mChannel, input[Dimensions::W])
                : std::nullopt;
        const int64_t channels = int64_t{offset.c} + input[Dimensions::C];
        if (!width ||
            !check.Smaller("stored channel", channels, "4294967295", Dimensions::kDynamic)) {
            return std::nullopt;
        }
        const std::array<uint32_t, 4> stored = {*batch, *height, *width,
                                                static_cast<uint32_t>(channels)};
        for (size_t position = 0; position < result.size(); ++position) {
            result[position] = std::max(result[position], stored[position]);
        }
    }
    return Single(Dimensions(result[0], result[1], result[2], result[3]));
}

// The input and its copy must fit their pitches.
Derived DeriveShapeImpl(const RelayoutLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.StaticAt("input height", input, Dimensions::H) ||
        !check.StaticAt("input width", input, Dimensions::W) ||
        !check.StaticAt("input channel", input, Dimensions::C) ||
        !check.Require(PitchCovers(layer.mInputPitch, input),
                       "Dimensions should be less than or equal to pitches") ||
        !check.Require(PitchCovers(layer.mOutputPitch, input),
                       "Dimensions should be less than or equal to pitches")) {
        return std::nullopt;
    }
    return Single(input);
}

}  // namespace qavren::qir::shape
