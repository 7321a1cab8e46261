#include "qavren/qir/LayerList.h"

#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {

void LayerListTraits::OnAdd(Layer& layer) {
    layer.mParent = GetOwner();
    ++mCount;
}

void LayerListTraits::OnRemove(Layer& layer) {
    layer.mParent = nullptr;
    --mCount;
}

void LayerListTraits::transferNodesFromList(LayerListTraits& source, ilist_iterator<Layer> first,
                                            ilist_iterator<Layer> last) {
    if (&source == this) {
        return;
    }
    for (; first != last; ++first) {
        first->mParent = GetOwner();
        --source.mCount;
        ++mCount;
    }
}

LayerList::LayerList(bool isComposite) {
    mOwnerWord = reinterpret_cast<uintptr_t>(this) | (isComposite ? kCompositeTag : 0);
}

LayerList::LayerList(LayerList&& other) : LayerList(other.IsCompositeList()) {
    splice(end(), other);
}

void LayerList::clear() {
    DropReferences();
    iplist::clear();
}

void LayerList::DropReferences() {
    for (Layer& layer : *this) {
        layer.DropReferences();
    }
}

}  // namespace qavren::qir
