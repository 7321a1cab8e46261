// Kinds whose data operands read the output region as it is. Broadcast operands and per-channel
// parameters of another shape receive it unchanged all the same.

#include "qir/inverse/InverseRules.h"

namespace qavren::qir::inverse {

Derived InvDeriveShapeImpl(const ActivationBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveSingleInput(layer.GetOperand(0), sizes, offsets);
}

Derived InvDeriveShapeImpl(const SingleOperandElementWiseBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveSingleInput(layer.GetOperand(0), sizes, offsets);
}

// The binary kinds name their inputs in the order they keep, which a swap of the inputs changes.
Derived InvDeriveShapeImpl(const ElementWiseBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveDualInput(layer.GetInput1(), layer.GetInput2(), sizes, offsets);
}

Derived InvDeriveShapeImpl(const ComparisonBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveDualInput(layer.GetInput1(), layer.GetInput2(), sizes, offsets);
}

Derived InvDeriveShapeImpl(const BinaryLogicalBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveDualInput(layer.GetInput1(), layer.GetInput2(), sizes, offsets);
}

Derived InvDeriveShapeImpl(const ChannelWiseBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveDualInput(layer.GetOperand(0), layer.GetOperand(1), sizes, offsets);
}

Derived InvDeriveShapeImpl(const ChannelWiseMulAddLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return LeadingRegions(layer, layer.GetNumOperands(), sizes, offsets);
}

Derived InvDeriveShapeImpl(const InitOnceLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveDualInput(layer.GetOperand(0), layer.GetOperand(1), sizes, offsets);
}

}  // namespace qavren::qir::inverse
