#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir {
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::qir::pass {

/// Moves Reshape and Transpose layers below the element-wise layers that read them, so that the
/// element-wise work is done on the data before it is rearranged. A layer keeps sinking while its
/// one user allows it.
class SinkMemoryOpPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "SinkMemoryOpPass"; }

    /// The data operand of a Reshape or Transpose; null for any other layer.
    virtual Tensor* GetSinkableOpInput(const Layer* layer) const;

    /// Sets the data operand of a Reshape or Transpose; any other layer stays as it is.
    virtual void SetSinkableOpInput(Layer* layer, Tensor* input) const;

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
