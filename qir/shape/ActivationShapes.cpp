// Activations, quantisation and arg kinds: each keeps its input's shape or drops one axis.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// The shape of the first operand, whatever the others hold.
Derived PassThrough(ArrayRef<Dimensions> operands) {
    return Single(operands[0]);
}

Derived DeriveSoftMax(const Layer& layer, uint32_t axis, ArrayRef<Dimensions> operands) {
    if (!ShapeCheck(layer).Smaller("axis", axis, "input rank", operands[0].GetRank())) {
        return std::nullopt;
    }
    return Single(operands[0]);
}

}  // namespace

Derived DeriveShapeImpl(const ReLULayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const ReLU1Layer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const ReLU6Layer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const SigmoidLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const TanhLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const ClipLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const EluLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

// Alpha is not compared with the input.
Derived DeriveShapeImpl(const PReluLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const HardSwishLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const LogicalNotLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const DequantizeLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

// The exponent is not compared with the input.
Derived DeriveShapeImpl(const PowLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
}

Derived DeriveShapeImpl(const QuantizeLayer&, ArrayRef<Dimensions> operands) {
    return PassThrough(operands);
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
