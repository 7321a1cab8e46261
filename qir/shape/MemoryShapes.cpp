// Memory kinds: a load keeps the window of its own result, an initialisation its value.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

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

}  // namespace qavren::qir::shape
