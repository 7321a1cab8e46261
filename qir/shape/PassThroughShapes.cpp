// Kinds whose result has the shape of their first operand: element-wise functions of one
// operand, the reverse and the select. Conversions and copies share the rule in ShapeRules.h.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

Derived DeriveShapeImpl(const SingleOperandElementWiseBase&, ArrayRef<Dimensions> operands) {
    return Single(operands[0]);
}

// Axes may count from the end.
Derived DeriveShapeImpl(const ReverseLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const std::optional<ArrayRef<int32_t>> axes = check.ConstantInts("axis", layer.GetOperand(1));
    if (!axes) {
        return std::nullopt;
    }
    const auto rank = static_cast<int64_t>(operands[0].GetRank());
    for (const int32_t axis : *axes) {
        if (!check.Require(axis >= -rank && axis < rank, "axis should be in [-rank, rank).")) {
            return std::nullopt;
        }
    }
    return Single(operands[0]);
}

Derived DeriveShapeImpl(const SelectLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    if (!check.Require(operands[0] == operands[1],
                       "dimensions of input 1 and 2 should be the same.") ||
        !check.Require(operands[0] == operands[2],
                       "dimensions of input 1 and condition should be the same.")) {
        return std::nullopt;
    }
    return Single(operands[0]);
}

}  // namespace qavren::qir::shape
