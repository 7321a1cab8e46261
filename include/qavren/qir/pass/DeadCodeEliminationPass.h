#pragma once

#include <vector>

#include "qavren/qir/Visitor.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Collects the layers that are live by themselves: output layers, UpdateInput layers and
/// volatile loads.
class TerminatorCollector : public GraphVisitor {
public:
    /// The terminators among the top-level layers of `graph`, in list order.
    static std::vector<const Layer*> Collect(Graph& graph);

    void VisitOutputLayer(const OutputLayer& layer) override;
    void VisitUpdateInputLayer(const UpdateInputLayer& layer) override;
    void VisitLoadLayer(const LoadLayer& layer) override;

private:
    TerminatorCollector(Graph& graph, std::vector<const Layer*>& terminators)
        : GraphVisitor(graph), mTerminators(&terminators) {}

    std::vector<const Layer*>* mTerminators;
};

/// Erases every top-level layer from which no terminator can be reached. Wait and Wake layers
/// stay. Control-flow layers are judged by their results alone, like any other layer.
class DeadCodeEliminationPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "DeadCodeEliminationPass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
