// Reductions: the reduced axes are removed, or kept as extents of 1. A top-k keeps k entries of
// the last axis, in its values and in their indices.

#include "qavren/qir/shape/ShapeDerivation.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

Derived DeriveShapeImpl(const ReduceBase& layer, ArrayRef<Dimensions> operands) {
    const std::optional<ArrayRef<int32_t>> axes =
        ShapeCheck(layer).ConstantInts("axis", layer.GetAxis());
    if (!axes) {
        return std::nullopt;
    }
    return DeriveKeepDimsKind(layer.GetName(), operands[0], *axes, layer.mKeepDims);
}

Derived DeriveShapeImpl(const TopKLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const size_t rank = input.GetRank();
    if (!check.Greater("input rank", rank, "0", 0)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> kData = check.ConstantInts("k", layer.GetOperand(1));
    if (!kData || !check.AtLeast("number of k", kData->size(), "1", 1)) {
        return std::nullopt;
    }
    const int32_t k = (*kData)[0];
    if (!check.Greater("k", k, "0", 0) || !check.StaticAt("input dimensions", input, rank - 1) ||
        !check.AtLeast("last dimension of input", input.GetLastSize(), "k", k)) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(input);
    extents.back() = static_cast<uint32_t>(k);
    return DimensionsList(2, Dimensions(extents));
}

}  // namespace qavren::qir::shape
