#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir::pass {

/// Replaces each quantised LSTM step with projection and layer normalisation (QLSTMV2) by the
/// fully connected, element-wise, activation, clip, normalisation and quantisation layers that
/// compute it, for targets that cannot run the step whole. A layer qualifies when its weights,
/// biases and normalisation weights are constants, it has no peephole weights, and its input and
/// states are of rank 2 or already [N, 1, 1, C]. Inputs and states go to [N, 1, 1, C] in place
/// when they are graph inputs that the layer alone reads, else through a reshape; a self-updating
/// layer also needs its states to be frontend graph inputs, which it writes back.
class DecomposeQLSTMV2Pass : public GraphPass {
public:
    using GraphPass::GraphPass;

    /// Whether the option "decompose-qlstmv2" was parsed and is true.
    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    const char* GetPassName() const override { return "DecomposeQLSTMV2Pass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
