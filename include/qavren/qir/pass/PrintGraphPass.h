#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Writes the dump of each graph to standard output, followed by a line end.
class PrintGraphPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "PrintGraphPass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
