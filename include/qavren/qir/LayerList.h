#pragma once

#include <cstddef>
#include <cstdint>

#include "qavren/common/IntrusiveList.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir {

/// The hooks of a layer list: each layer knows the list that holds it, and erasing a layer
/// destroys it.
class LayerListTraits : public ilist_traits<Layer> {
public:
    static constexpr uintptr_t kTagBits = 7;
    /// Marks the sub-list of a composite layer.
    static constexpr uintptr_t kCompositeTag = 4;

    size_t GetNodeCount() const { return mCount; }
    bool IsCompositeList() const { return (mOwnerWord & kCompositeTag) != 0; }

    void OnAdd(Layer& layer);
    void OnRemove(Layer& layer);

    /// Layers from another list take this one as theirs; within one list nothing changes.
    void transferNodesFromList(LayerListTraits& source, ilist_iterator<Layer> first,
                               ilist_iterator<Layer> last);

    void Delete(Layer& layer) { Layer::Destroy(&layer); }

protected:
    LayerList* GetOwner() const { return reinterpret_cast<LayerList*>(mOwnerWord & ~kTagBits); }

    /// The owning list's address, with the tag bits.
    uintptr_t mOwnerWord = 0;
    size_t mCount = 0;
};

/// The layers of a graph, in execution order, or the sub-layers of a composite layer.
class LayerList : public iplist<Layer, LayerListTraits> {
public:
    explicit LayerList(bool isComposite = false);

    /// Takes over all layers of `other`, and its composite tag.
    LayerList(LayerList&& other);

    ~LayerList() { clear(); }

    /// Destroys every layer. All operand uses are unlinked first, so that no layer, whatever its
    /// place, is left reading a result that is already gone.
    void clear();

    /// Layer::DropReferences on every layer.
    void DropReferences();
};

}  // namespace qavren::qir
