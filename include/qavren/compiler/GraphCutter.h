#pragma once

// Cuts a graph down to the layers on a data path between two sets of layers, for tools. The rest
// of the graph is left in a graph of its own in the same module.

#include "qavren/algorithm/Graph.h"
#include "qavren/compiler/plan/SubgraphInfo.h"

namespace qavren::qir {

class Graph;
class Layer;

/// The analysis graph of a graph's top-level layers, in list order, with an edge a -> b where
/// `producerToConsumer` and b reads a result of a, or, reversed, where a reads a result of b.
/// Edges come from the use lists.
using LayerAnalysisGraph =
    algorithm::Graph<const Layer*, algorithm::AdjacencyListEdges<const Layer*>>;
LayerAnalysisGraph BuildAnalysisGraph(const Graph& graph, bool producerToConsumer);

/// Every layer reached depth first from the start layers, which are included.
compiler::LayerSet Visit(const LayerAnalysisGraph& analysis, const compiler::LayerSet& start);

/// The graph and the two sets outlive the cutter, which owns nothing.
class GraphCutter {
public:
    GraphCutter(Graph* graph, const compiler::LayerSet* begin, const compiler::LayerSet* end)
        : mGraph(graph), mBegin(begin), mEnd(end) {}

    /// Reduces the graph to the bounded layers and the output layers of their results. False,
    /// with nothing changed, when no layer lies between the sets.
    bool Cut();

    /// The layers on a path from a begin layer to an end layer, with the output layers that read
    /// them; the begin layers alone when the two sets are equal.
    compiler::LayerSet CollectBoundedLayers() const;
    /// The begin layers and all that read from them, directly or not.
    compiler::LayerSet VisitForward() const;
    /// The end layers and all that they read from, directly or not.
    compiler::LayerSet VisitBackward() const;

private:
    Graph* mGraph;
    const compiler::LayerSet* mBegin;
    const compiler::LayerSet* mEnd;
};

}  // namespace qavren::qir
