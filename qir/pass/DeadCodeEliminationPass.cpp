/*
 * Removes the layers of a graph that no observable effect depends on. A collector gathers the
 * layers that count as effects: outputs, input updates and volatile loads. Liveness then walks
 * backwards from them, from operand to producer, and Run erases what the walk did not reach, apart
 * from synchronisation layers. The walk has to finish before the first erase, because it follows
 * the very links that erasing takes away.
 */
#include "qavren/qir/pass/DeadCodeEliminationPass.h"

#include <unordered_set>

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass {

std::vector<const Layer*> TerminatorCollector::Collect(Graph& graph) {
    std::vector<const Layer*> terminators;
    TerminatorCollector collector(graph, terminators);
    collector.Visit();
    return terminators;
}

void TerminatorCollector::VisitOutputLayer(const OutputLayer& layer) {
    mTerminators->push_back(&layer);
}

void TerminatorCollector::VisitUpdateInputLayer(const UpdateInputLayer& layer) {
    mTerminators->push_back(&layer);
}

void TerminatorCollector::VisitLoadLayer(const LoadLayer& layer) {
    // A volatile load has to run even if its result has no reader; any other load lives only
    // through its readers.
    if (layer.mVolatility) {
        mTerminators->push_back(&layer);
    }
}

namespace {

/// The layers from which some terminator can be reached, the terminators included.
class Liveness {
public:
    explicit Liveness(Graph& graph) {
        for (const Layer* terminator : TerminatorCollector::Collect(graph)) {
            MarkLive(terminator);
        }
        while (!mWork.empty()) {
            const Layer* const layer = mWork.back();
            mWork.pop_back();
            for (const Use& use : layer->GetOperands()) {
                // Operands that no layer produces, such as constants, end the walk here.
                if (const auto* result = dyn_cast<OpResult>(use.GetDefTensor())) {
                    MarkLive(result->GetOwner());
                }
            }
        }
    }

    bool IsLive(const Layer& layer) const { return mLive.contains(&layer); }

private:
    /// A composite's sub-layers read operands of their own besides the composite's, so each of
    /// them keeps its producers alive too.
    void MarkLive(const Layer* layer) {
        // The insert is also the visited test: a producer shared by two live layers enters mWork
        // once, which bounds the walk by the number of layers.
        if (!mLive.insert(layer).second) {
            return;
        }
        mWork.push_back(layer);
        if (const auto* composite = dyn_cast<CompositeLayer>(layer)) {
            for (const Layer& subLayer : composite->GetSubLayers()) {
                MarkLive(&subLayer);
            }
        }
    }

    std::unordered_set<const Layer*> mLive;
    std::vector<const Layer*> mWork;
};

bool IsSynchronization(const Layer& layer) {
    return LayerAttr::Has(layer.GetKind(), LayerAttr::kSynchronization);
}

}  // namespace

bool DeadCodeEliminationPass::Run(Graph& graph) {
    const Liveness liveness(graph);
    std::vector<Layer*> dead;
    for (Layer& layer : graph) {
        // A synchronisation layer matters for its place in the order, so it stays even when no
        // terminator reads from it.
        if (!liveness.IsLive(layer) && !IsSynchronization(layer)) {
            dead.push_back(&layer);
        }
    }
    // Dead layers may read one another's results: unlink every read before any is destroyed.
    for (Layer* layer : dead) {
        layer->DropReferences();
    }
    for (Layer* layer : dead) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

}  // namespace qavren::qir::pass
