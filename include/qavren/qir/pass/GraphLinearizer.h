#pragma once

// Putting the layers of a graph into an order in which every layer comes after the producers of
// its operands, and checking that order.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Orders two layers that are ready at the same time: true when the first should be taken before
/// the second. It must be a strict weak ordering. An empty function keeps the order in which the
/// layers became ready.
using LayerOrdering = std::function<bool(const Context& context, Layer* first, Layer* second)>;

/// Re-sorts the layers of a graph into a valid execution order, one paragraph at a time: a
/// paragraph is a run of layers between Wait and Wake layers, which stay where they are and which
/// no layer crosses. Among the layers that are ready, the one readied last is placed next, so a
/// chain is placed depth first.
///
/// A composite layer is placed as one: it waits for every tensor that any of its sub-layers reads
/// from outside it.
class GraphLinearizer {
public:
    /// Linearize with an empty ordering.
    static bool Linearize(Graph& graph);

    /// Sorts the graph and checks the result with DefUseOrderChecker. On failure, after an ERROR
    /// record, the paragraph that could not be ordered is left as it was, and so is everything
    /// after it.
    static bool Linearize(Graph& graph, const LayerOrdering& ordering);

private:
    GraphLinearizer(Graph& graph, const LayerOrdering& ordering, bool takeLast);

    bool Sort();
    bool SortOneParagraph(LayerList::iterator first, LayerList::iterator end);

    /// The layer of the graph's own list that holds `layer`: its outermost composite, or itself.
    Layer* GetTopLevel(Layer* layer) const;

    Graph* mGraph;
    /// The operands of each top-level layer whose producers have not been placed yet.
    std::unordered_map<const Layer*, uint32_t> mInDegree;
    const LayerOrdering& mOrdering;
    bool mTakeLast;
    /// Each sub-layer of a top-level composite, at any depth, and that composite.
    std::unordered_map<const Layer*, Layer*> mTopLevel;
};

/// Whether every layer of a graph comes after the producers of the results that it reads. The
/// sub-layers of a composite are checked in their own order, and each may read what the graph
/// produced before the composite or what the sub-layers before it produced.
class DefUseOrderChecker : public GraphVisitor {
public:
    static bool Verify(const Graph& graph);

    void VisitLayer(const Layer& layer) override;

private:
    explicit DefUseOrderChecker(const Graph& graph) : GraphVisitor(const_cast<Graph&>(graph)) {}

    void VisitMember(const Layer& layer);

    std::unordered_set<uint64_t> mSeen;
    bool mOrderValid = true;
};

/// Puts each graph into a valid execution order, failing when some graph has none.
class LinearizeGraphPass : public GraphPass {
public:
    explicit LinearizeGraphPass(uint64_t id, LayerOrdering ordering = {})
        : GraphPass(id), mOrdering(std::move(ordering)) {}

    const char* GetPassName() const override { return "LinearizeGraphPass"; }

protected:
    bool Run(Graph& graph) override { return GraphLinearizer::Linearize(graph, mOrdering); }

private:
    LayerOrdering mOrdering;
};

}  // namespace qavren::qir::pass
