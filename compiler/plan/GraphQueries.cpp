/*
 * Answers yes-or-no and listing questions about a graph: which kind of output layer reads a
 * tensor, and which layers have shapes that are mutable or dynamic. The listing functions share
 * one filter, and the graph-wide checks build on them or on the same layer tests.
 */
#include "qavren/compiler/plan/GraphQueries.h"

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/ControlFlowLayers.h"

namespace qavren::compiler {
namespace {

// One tensor can have readers of both kinds, so IsVirtualOutput and IsRealOutput can both be true
// for it, or both false.
bool HasOutputReader(const qir::Tensor& tensor, bool frontend) {
    for (const qir::Use& use : tensor.GetUses()) {
        const auto* const output = qir::dyn_cast<qir::OutputLayer>(use.GetUser());
        if (output != nullptr && output->mLink.IsFrontend() == frontend) {
            return true;
        }
    }
    return false;
}

// The result points into the graph, so it is valid only while those layers exist.
template <typename Predicate>
std::vector<const qir::Layer*> Select(const qir::Graph& graph, Predicate predicate) {
    std::vector<const qir::Layer*> layers;
    for (const qir::Layer& layer : graph) {
        if (predicate(layer)) {
            layers.push_back(&layer);
        }
    }
    return layers;
}

}  // namespace

bool IsVirtualOutput(const qir::Tensor& tensor) {
    return HasOutputReader(tensor, false);
}

bool IsRealOutput(const qir::Tensor& tensor) {
    return HasOutputReader(tensor, true);
}

bool HasMutableShape(const qir::Layer& layer) {
    return layer.GetKind() == qir::Layer::Kind::BoxNmsLimitLayer ||
           layer.GetKind() == qir::Layer::Kind::GenerateProposalsLayer;
}

std::vector<const qir::Layer*> GetMutableShapeLayer(const qir::Graph& graph) {
    return Select(graph, [](const qir::Layer& layer) { return HasMutableShape(layer); });
}

std::vector<const qir::Layer*> GetDynamicShapeLayer(const qir::Graph& graph) {
    return Select(graph, [](const qir::Layer& layer) {
        // Layers with a mutable shape are excluded, so no layer appears in both lists.
        return !HasMutableShape(layer) && layer.HasDynamicShape();
    });
}

bool HasMutableShapeLayer(const qir::Graph& graph) {
    return !GetMutableShapeLayer(graph).empty();
}

bool HasDynamicShapeLayer(const qir::Graph& graph) {
    return !GetDynamicShapeLayer(graph).empty();
}

// Stops at the first layer of either kind and builds no list. An empty graph counts as fixed.
bool IsFixedGraph(const qir::Graph& graph) {
    for (const qir::Layer& layer : graph) {
        if (HasMutableShape(layer) || layer.HasDynamicShape()) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::compiler
