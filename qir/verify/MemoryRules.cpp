/*
 * Checks that layers which move or place tensor data stay inside the extents and pitches they work
 * with. Relayout compares pitches, Load tests an offset along the last axis, and Store tests its
 * operands' types and then where offset and pitch records put them in the output. Sums and
 * products are taken in 64 bits or with overflow checks, so that a huge offset does not wrap round
 * and pass. Position tests are skipped while extents are dynamic, but multipliers must be nonzero
 * even then.
 */
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

bool RequireMultipliers(const NNMultiplier& multiplier) {
    return Require(multiplier.mHeight != 0, "Multiplier of height dimension should not be zero.") &&
           Require(multiplier.mWidth != 0, "Multiplier of width dimension should not be zero.") &&
           Require(multiplier.mChannel != 0, "Multiplier of channel dimension should not be zero.");
}

/// Where the element after the last one of `input` lands in the output, stepping through it with
/// the pitch multipliers; nothing when the position does not fit in 64 bits. An input without
/// elements places none, so it ends where it starts.
std::optional<uint64_t> EndOfPitchedInput(const Dimensions& input, const NNMultiplier& multiplier) {
    // Zero extents must leave early, because n - 1, h - 1 or w - 1 below would wrap.
    if (input.GetSize() == 0) {
        return 0;
    }
    const uint64_t n = input[Dimensions::N];
    const uint64_t h = input[Dimensions::H];
    const uint64_t w = input[Dimensions::W];
    const uint64_t c = input[Dimensions::C];
    const auto product = [](std::initializer_list<uint64_t> factors) -> std::optional<uint64_t> {
        uint64_t result = 1;
        for (const uint64_t factor : factors) {
            const std::optional<uint64_t> next = CheckedMultiply(result, factor);
            if (!next) {
                return std::nullopt;
            }
            result = *next;
        }
        return result;
    };
    const auto height = static_cast<uint32_t>(multiplier.mHeight);
    const auto width = static_cast<uint32_t>(multiplier.mWidth);
    const auto channel = static_cast<uint32_t>(multiplier.mChannel);
    // The three terms are the distances to the last batch, row and column. For a 1x2x2x3 input
    // with a width multiplier of 2 and the others 1, batches is 0, rows is 2 * 3 * 2 * 1 = 12 and
    // columns is 3 * 1 * 1 = 3; adding the 3 channels ends at 18, against 12 when packed.
    const std::optional<uint64_t> batches = product({w, c, h, height, n - 1});
    const std::optional<uint64_t> rows = product({w, c, width, h - 1});
    const std::optional<uint64_t> columns = product({c, channel, w - 1});
    if (!batches || !rows || !columns) {
        return std::nullopt;
    }
    std::optional<uint64_t> end = CheckedAdd(*batches, *rows);
    end = end ? CheckedAdd(*end, *columns) : std::nullopt;
    return end ? CheckedAdd(*end, c) : std::nullopt;
}

}  // namespace

bool VerifyImpl(const RelayoutLayer& layer) {
    // Testing the output's rank is enough, since equal extents give the input the same rank before
    // its pitch is compared.
    return Require(ResultShape(layer).GetRank() == 4, kOutputRankInvalid) &&
           RequireSameExtentsAsOutput(layer) &&
           RequirePitchFits(layer.mInputPitch, OperandDims(layer, 0), "input") &&
           RequirePitchFits(layer.mOutputPitch, ResultDims(layer), "output");
}

bool VerifyImpl(const LoadLayer& layer) {
    const Dimensions& input = OperandDims(layer, 0);
    const bool isFixed = !layer.HasDynamicShape() && !input.IsDynamic();
    // With an input of 16 along the last axis and a result of 8, an offset of 8 passes and 9
    // fails. The multipliers are tested whether or not the extents are fixed.
    return RequireSameTypeAsOutput(layer) &&
           Require(!isFixed || uint64_t{input.GetLastSize()} >=
                                   uint64_t{layer.mOffset.c} + ResultDims(layer).GetLastSize(),
                   "Invalid input offset.") &&
           RequireMultipliers(layer.mPitchMultiplier);
}

bool VerifyImpl(const StoreLayer& layer) {
    const Shape& output = ResultShape(layer);
    for (const Use& use : layer.GetOperands()) {
        const Shape& input = use.GetDefTensor()->GetShape();
        if (!Require(IsSameType(output.GetDataType(), input.GetDataType()), kOutputTypeMismatch) ||
            !RequireNoRequant(input, output)) {
            return false;
        }
    }
    // Each offset and pitch record places one operand: a record beyond the operands, or a tensor
    // without the four extents that it names, places nothing.
    const size_t records = std::max(layer.mOffsets.size(), layer.mPitchMultipliers.size());
    // The two lists may differ in length, so the longer one decides how many operands need rank 4;
    // with both empty, no rank is asked for.
    if (records == 0) {
        return true;
    }
    // This bound must come before the loops, which use the record index as an operand index.
    if (!Require(records <= layer.GetNumOperands(), kInputShapesMismatch) ||
        !Require(output.GetRank() == 4, kOutputRankInvalid)) {
        return false;
    }
    for (size_t i = 0; i < records; ++i) {
        if (!Require(OperandShape(layer, i).GetRank() == 4, kInputRankInvalid)) {
            return false;
        }
    }
    const Dimensions& dims = output.GetDimensions();
    for (size_t i = 0; i < layer.mOffsets.size(); ++i) {
        const Dimensions& input = OperandDims(layer, i);
        if (input.IsDynamic() || dims.IsDynamic()) {
            continue;
        }
        const NNTesseract& offset = layer.mOffsets[i];
        const auto contains = [&](Dimensions::Index index, uint32_t start) {
            // On an axis of 8, an input of 4 fits at start 4 but not at start 5.
            return uint64_t{dims[index]} >= uint64_t{start} + input[index];
        };
        if (!Require(contains(Dimensions::N, offset.n) && contains(Dimensions::H, offset.h) &&
                         contains(Dimensions::W, offset.w) && contains(Dimensions::C, offset.c),
                     "The input tensor should be a subset of output.")) {
            return false;
        }
    }
    for (const NNMultiplier& multiplier : layer.mPitchMultipliers) {
        if (!RequireMultipliers(multiplier)) {
            return false;
        }
    }
    for (size_t j = 0; j < layer.mPitchMultipliers.size(); ++j) {
        const Dimensions& input = OperandDims(layer, j);
        if (input.IsDynamic() || dims.IsDynamic()) {
            continue;
        }
        const std::optional<uint64_t> end = EndOfPitchedInput(input, layer.mPitchMultipliers[j]);
        // The end lies one past the last element, so it may equal the output size. An empty
        // optional means that the position overflowed, and that fails too.
        if (!Require(end && *end <= dims.GetSize(),
                     "The last pixel must be in the output range.")) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::qir::verify
