// Activations and arg kinds: each keeps its input's shape or drops one axis.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

Derived DeriveSoftMax(const Layer& layer, uint32_t axis, ArrayRef<Dimensions> operands) {
    if (!ShapeCheck(layer).Smaller("axis", axis, "input rank", operands[0].GetRank())) {
        return std::nullopt;
    }
    return Single(operands[0]);
}

}  // namespace

// The other operands are not looked at: PRelu's alpha is not compared with the input.
Derived DeriveShapeImpl(const ActivationBase&, ArrayRef<Dimensions> operands) {
    return Single(operands[0]);
}

Derived DeriveShapeImpl(const SoftMaxLayer& layer, ArrayRef<Dimensions> operands) {
    return DeriveSoftMax(layer, layer.mAxis, operands);
}

Derived DeriveShapeImpl(const LogSoftMaxLayer& layer, ArrayRef<Dimensions> operands) {
    return DeriveSoftMax(layer, layer.mAxis, operands);
}

Derived DeriveShapeImpl(const ArgBase& layer, ArrayRef<Dimensions> operands) {
    const Dimensions& input = operands[0];
    if (!ShapeCheck(layer).Greater("input rank", input.GetRank(), "axis", layer.mAxis)) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(input);
    extents.erase(extents.begin() + layer.mAxis);
    return Single(Dimensions(extents));
}

}  // namespace qavren::qir::shape
