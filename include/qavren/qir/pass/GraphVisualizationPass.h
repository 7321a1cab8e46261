#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Writes the detailed Graphviz document of each graph to a file of its own in the current
/// directory, "graph-{thread id}-{milliseconds since the epoch}.dot". A file that cannot be
/// written is reported, and the pass still succeeds: the dump serves people, not the compilation.
class GraphVisualizationPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "GraphVisualizationPass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
