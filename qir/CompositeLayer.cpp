/*
 * Groups a chain of graph layers into one composite that stands in for them. MoveToCompositeLayer
 * first moves the layers out of the graph; UpdateDefineUseForComposite then makes the composite
 * the user of the first layer's operands and the owner of the last layer's results. That order
 * matters, since an empty composite exposes no operands or results to update.
 */
#include "qavren/qir/CompositeLayer.h"

#include <iterator>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layers.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir {
namespace {

/// Makes `owner` the owner of `result`. The result is renewed in place: same address, hence the
/// same id, with its shape, metadata and uses, which keep their order.
void ChangeOwner(OpResult& result, Layer* owner) {
    const Shape shape = result.GetShape();
    std::vector<Use*> uses;
    // The uses and metadata are copied out first, because destroying the result ends the lists
    // they are read from.
    for (Use& use : result.GetUses()) {
        uses.push_back(&use);
    }
    std::vector<MetadataList::Entry> metadata;
    if (const MetadataList* const list = result.GetMetadata()) {
        metadata.assign(list->begin(), list->end());
    }

    std::destroy_at(&result);
    OpResult* const renewed = std::construct_at(&result, shape, owner);
    // Inserting from last to first restores the order: for uses A, B, C, the insertions run C, B,
    // A.
    for (auto use = uses.rbegin(); use != uses.rend(); ++use) {
        (*use)->InsertIntoUseList();
    }
    for (const MetadataList::Entry& entry : metadata) {
        renewed->SetAttr(entry.first, entry.second);
    }
}

}  // namespace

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

// Drops the current sub-layers, then takes over those of `other`, which is left empty. `other`
// must be a different composite, or the clear would drop the layers to be moved.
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
        // Taken before the splice, after which the layer's neighbours are those in the composite's
        // list.
        const LayerList::iterator next = std::next(position);
        subLayers.splice(subLayers.end(), graph->GetLayers(), position);
        if (moved == count) {
            return next;
        }
        QAVREN_CHECK(layer->HasResult() && layer->GetResult(0)->HasUses())
            << "the chain of a composite ends before its length";
        // Follows the first use of result 0, not the list order, so the layers of the chain need
        // not be adjacent in the graph.
        layer = layer->GetResult(0)->GetUses().begin()->GetUser();
    }
}

void UpdateDefineUseForComposite(CompositeLayer* composite) {
    for (Use& use : composite->GetOperands()) {
        use.SetUser(composite);
    }
    for (OpResult& result : composite->GetResults()) {
        ChangeOwner(result, composite);
    }
}

}  // namespace qavren::qir
