#include "qavren/qir/layers/CompositeLayer.h"

#include <iterator>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {

std::span<Use> CompositeLayer::GetOperandsImpl() {
    return mSubLayers.empty() ? std::span<Use>() : mSubLayers.front().GetOperands();
}

std::span<const Use> CompositeLayer::GetOperandsImpl() const {
    return const_cast<CompositeLayer*>(this)->GetOperandsImpl();
}

std::span<OpResult> CompositeLayer::GetResultsImpl() {
    return mSubLayers.empty() ? std::span<OpResult>() : mSubLayers.back().GetResults();
}

std::span<const OpResult> CompositeLayer::GetResultsImpl() const {
    return const_cast<CompositeLayer*>(this)->GetResultsImpl();
}

void CompositeLayer::MoveSubLayersFrom(CompositeLayer& other) {
    mSubLayers.clear();
    mSubLayers.splice(mSubLayers.end(), other.mSubLayers);
}

void CompositeLayer::AcceptEachSubLayer(Visitor& visitor) const {
    for (const Layer& layer : mSubLayers) {
        layer.Accept(visitor);
    }
}

LayerList::iterator MoveToCompositeLayer(CompositeLayer* composite, Graph* graph,
                                         LayerList::iterator first, size_t count, bool /*flag*/) {
    QAVREN_CHECK_GE(count, 1u);
    LayerList& subLayers = composite->GetSubLayers();
    Layer* layer = &*first;
    for (size_t moved = 1;; ++moved) {
        const LayerList::iterator position = layer->getIterator();
        const LayerList::iterator next = std::next(position);
        subLayers.splice(subLayers.end(), graph->GetLayers(), position);
        if (moved == count) {
            return next;
        }
        QAVREN_CHECK(layer->HasResult() && layer->GetResult(0)->HasUses())
            << "the chain of a composite ends before its length";
        layer = layer->GetResult(0)->GetUses().begin()->GetUser();
    }
}

void UpdateDefineUseForComposite(CompositeLayer* composite) {
    for (Use& use : composite->GetOperands()) {
        use.SetUser(composite);
    }
    for (OpResult& result : composite->GetResults()) {
        result.SetOwner(composite);
    }
}

}  // namespace qavren::qir
