#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Re-quantises the integer bias of each quantised convolution and fully connected layer to the
/// scale that its arithmetic expects, input scale times weight scale, where the bias is a constant
/// whose scale is close enough to that for the change to stay within rounding of the output. The
/// old bias constant stays for its other users.
class RelaxBiasScalePass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "RelaxBiasScalePass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
