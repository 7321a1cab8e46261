#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Moves the spatial zero padding of a Pad layer into the padding of the convolutions that read
/// it as their input, and erases the Pad once nothing reads it. Only convolutions take part whose
/// padding counts as zeros in the sum and does not crop the result: Conv2D, DepthwiseConv2D and
/// GroupConv2D.
class MergePadIntoUsersPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "MergePadIntoUsersPass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
