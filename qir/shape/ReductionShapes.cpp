// Reductions: the reduced axes are removed, or kept as extents of 1.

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

}  // namespace qavren::qir::shape
