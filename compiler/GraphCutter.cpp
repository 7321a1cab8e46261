#include "qavren/compiler/GraphCutter.h"

#include <vector>

#include "qavren/algorithm/Traversal.h"
#include "qavren/compiler/plan/Partitioner.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/ControlFlowLayers.h"

namespace qavren::qir {

LayerAnalysisGraph BuildAnalysisGraph(const Graph& graph, bool producerToConsumer) {
    std::vector<const Layer*> layers;
    for (const Layer& layer : graph) {
        layers.push_back(&layer);
    }
    LayerAnalysisGraph analysis(layers);
    algorithm::AdjacencyListEdges<const Layer*> edges;
    // Each layer's neighbours are set in list order, as a predicate over the nodes would list
    // them.
    std::unordered_map<const Layer*, size_t> positions;
    for (size_t index = 0; index < layers.size(); ++index) {
        positions.emplace(layers[index], index);
    }
    for (const Layer* layer : layers) {
        std::vector<const Layer*> next;
        if (producerToConsumer) {
            for (const OpResult& result : layer->GetResults()) {
                for (const Use& use : result.GetUses()) {
                    next.push_back(use.GetUser());
                }
            }
        } else {
            for (const Use& use : layer->GetOperands()) {
                if (const auto* result = dyn_cast<OpResult>(use.GetDefTensor())) {
                    next.push_back(result->GetOwner());
                }
            }
        }
        std::erase_if(next, [&](const Layer* other) { return !positions.contains(other); });
        std::ranges::sort(next, [&](const Layer* a, const Layer* b) {
            return positions.at(a) < positions.at(b);
        });
        next.erase(std::unique(next.begin(), next.end()), next.end());
        for (const Layer* other : next) {
            edges.SetEdge(layer, other);
        }
    }
    analysis.AssignEdges(std::move(edges));
    return analysis;
}

compiler::LayerSet Visit(const LayerAnalysisGraph& analysis, const compiler::LayerSet& start) {
    compiler::LayerSet reached(start.key_comp());
    const algorithm::DFS search(analysis);
    algorithm::DFS<LayerAnalysisGraph>::VisitedMap visited;
    for (const Layer* layer : start) {
        visited = search.Visit(layer, nullptr, nullptr, std::move(visited));
    }
    for (const auto& [layer, seen] : visited) {
        reached.insert(layer);
    }
    return reached;
}

compiler::LayerSet GraphCutter::VisitForward() const {
    return Visit(BuildAnalysisGraph(*mGraph, true), *mBegin);
}

compiler::LayerSet GraphCutter::VisitBackward() const {
    return Visit(BuildAnalysisGraph(*mGraph, false), *mEnd);
}

compiler::LayerSet GraphCutter::CollectBoundedLayers() const {
    compiler::LayerSet kept(mBegin->key_comp());
    if (*mBegin == *mEnd) {
        kept = *mBegin;
    } else {
        const compiler::LayerSet backward = VisitBackward();
        for (const Layer* layer : VisitForward()) {
            if (backward.contains(layer)) {
                kept.insert(layer);
            }
        }
    }
    std::vector<const Layer*> outputs;
    for (const Layer* layer : kept) {
        for (const OpResult& result : layer->GetResults()) {
            if (!result.IsOutput()) {
                continue;
            }
            for (const Use& use : result.GetUses()) {
                if (isa<OutputLayer>(use.GetUser())) {
                    outputs.push_back(use.GetUser());
                }
            }
        }
    }
    kept.insert(outputs.begin(), outputs.end());
    return kept;
}

bool GraphCutter::Cut() {
    compiler::LayerSet kept = CollectBoundedLayers();
    if (kept.empty()) {
        return false;
    }
    if (kept.size() == mGraph->GetLayers().size()) {
        return true;
    }
    compiler::LayerSet rest(kept.key_comp());
    for (const Layer& layer : *mGraph) {
        if (!kept.contains(&layer)) {
            rest.insert(&layer);
        }
    }
    compiler::SubgraphInfo keptInfo(std::move(kept), compiler::TargetInfo());
    compiler::SubgraphInfo restInfo(std::move(rest), compiler::TargetInfo());
    const std::vector<Graph*> graphs =
        compiler::Partitioner::PartitionGraph(mGraph->GetModule(), mGraph, {&keptInfo, &restInfo});
    *mGraph = std::move(*graphs.front());
    return true;
}

}  // namespace qavren::qir
