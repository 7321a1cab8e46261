// Normalisation: every kind keeps its input's shape once its parameters fit the input.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

bool IsInRank(int32_t axis, int64_t rank) {
    return axis >= -rank && axis < rank;
}

}  // namespace

// Negative axes pass: only an axis at or beyond the rank is refused.
Derived DeriveShapeImpl(const L2NormLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const std::optional<ArrayRef<int32_t>> axes = check.ConstantInts("axis", layer.GetOperand(1));
    if (!axes) {
        return std::nullopt;
    }
    for (const int32_t axis : *axes) {
        if (!check.Greater("input rank", operands[0].GetRank(), "axis", axis)) {
            return std::nullopt;
        }
    }
    return Single(operands[0]);
}

// The offset is not looked at.
Derived DeriveShapeImpl(const InstanceNormLayer& layer, ArrayRef<Dimensions> operands) {
    if (layer.mPerChannel &&
        !ShapeCheck(layer).Require(operands[1].GetLastSize() == operands[0].GetLastSize(),
                                   "When PerChannel, last size should be the same.")) {
        return std::nullopt;
    }
    return Single(operands[0]);
}

// Gamma's extents must match the input's from beginParamsAxis on; beta is not looked at.
Derived DeriveShapeImpl(const LayerNormLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& gamma = operands[1];
    const auto rank = static_cast<int64_t>(input.GetRank());
    if (!check.Require(IsInRank(layer.mBeginNormAxis, rank),
                       "beginNormAxis should be in [-rank, rank)") ||
        !check.Require(IsInRank(layer.mBeginParamsAxis, rank),
                       "beginParamsAxis should be in [-rank, rank)")) {
        return std::nullopt;
    }
    const int64_t first =
        layer.mBeginParamsAxis < 0 ? layer.mBeginParamsAxis + rank : layer.mBeginParamsAxis;
    if (!check.AtLeast("input rank", rank, "beginParamsAxis + gamma rank",
                       first + static_cast<int64_t>(gamma.GetRank()))) {
        return std::nullopt;
    }
    for (size_t position = 0; position < gamma.GetRank(); ++position) {
        if (!check.Equal("gamma dimensions[i]", gamma.GetDims()[position],
                         "input dimensions[beginParamsAxis + i]",
                         input.GetDims()[first + position])) {
            return std::nullopt;
        }
    }
    return Single(input);
}

}  // namespace qavren::qir::shape
