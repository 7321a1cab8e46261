#pragma once

// Which operands of a layer carry data, as opposed to weights, biases and parameters.

#include <vector>

#include "qavren/qir/Visitor.h"

namespace qavren::qir {
class Tensor;
}

namespace qavren::krix {

/// Collects the defining tensors of a layer's data operands, in operand order. A kind that has
/// no rule is fatal.
class InputMapper : public qir::Visitor {
public:
    /// The data inputs of `layer`; a composite answers for the layer it wraps.
    std::vector<qir::Tensor*> GetInputs(const qir::Layer& layer);

    void VisitLayer(const qir::Layer& layer) override;
    void VisitCompositeLayer(const qir::CompositeLayer& layer) override;

private:
    void AddOperands(const qir::Layer& layer, size_t count);

    std::vector<qir::Tensor*> mInputs;
};

}  // namespace qavren::krix
