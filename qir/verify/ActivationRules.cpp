#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {

bool VerifyImpl(const ActivationBase& layer) {
    return RequireSameExtentsAsOutput(layer);
}

bool VerifyImpl(const PReluLayer& layer) {
    const Tensor* const alpha = layer.GetAlpha();
    return Require(OperandDims(layer, 0)
                       .IsBroadcastedFrom(alpha->GetShape().GetDimensions())
                       .has_value(),
                   kInputShapesMismatch) &&
           RequireSameTypeAsOutput(layer, 1) && RequireSameExtentsAsOutput(layer);
}

bool VerifyImpl(const SoftMaxLayer& layer) {
    return RequireSameExtentsAsOutput(layer) && RequireAxisInRange(layer, layer.mAxis);
}

bool VerifyImpl(const LogSoftMaxLayer& layer) {
    return RequireSameExtentsAsOutput(layer) && RequireAxisInRange(layer, layer.mAxis);
}

bool VerifyImpl(const HardSwishLayer& layer) {
    return RequireSameExtentsAsOutput(layer);
}

}  // namespace qavren::qir::verify
