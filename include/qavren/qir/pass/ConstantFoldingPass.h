#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Evaluates the top-level layers that read constants alone, through the installed layer
/// evaluator (PassServices.h), and replaces their results by constants, as far as the values
/// reach. Layers without results, control-flow, state, custom, composite and unknown layers and
/// volatile loads are never evaluated. Without an evaluator nothing changes.
class ConstantFoldingPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "ConstantFoldingPass"; }

protected:
    bool Run(Graph& graph) override;
};

/// Shrinks a constant input of a binary element-wise layer whose elements are all equal to a
/// single value, where the other input alone sets the result's extents.
class ConstantReductionPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "ConstantReductionPass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
