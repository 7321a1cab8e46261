#pragma once

#include <cstddef>

#include "qavren/qir/LayerList.h"
#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

class Graph;

/// A chain of layers of a graph grouped into one, whose members keep their classes and their
/// intermediate tensors. Its operands are those of its first sub-layer and its results those of
/// its last; after UpdateDefineUseForComposite the surrounding graph sees the composite as their
/// user and owner. It cannot be cloned.
class CompositeLayer : public KindLayerBase<Layer::Kind::CompositeLayer, Layer> {
public:
    static constexpr OperandForm kOperandForm = OperandForm::Composite;
    static constexpr ResultForm kResultForm = ResultForm::Composite;

    /// An empty composite in no list.
    static CompositeLayer* Create(const Context& context) {
        return ConstructIn(context, sizeof(CompositeLayer));
    }

    CompositeLayer() : KindLayerBase(), mSubLayers(true) {}

    LayerList& GetSubLayers() { return mSubLayers; }
    const LayerList& GetSubLayers() const { return mSubLayers; }

    std::span<Use> GetOperandsImpl();
    std::span<const Use> GetOperandsImpl() const;
    std::span<OpResult> GetResultsImpl();
    std::span<const OpResult> GetResultsImpl() const;

    /// Destroys the own sub-layers and takes over those of `other`, which is left empty.
    void MoveSubLayersFrom(CompositeLayer& other);

    /// The first sub-layer that is a T, a class or a family base; null for none.
    template <typename T>
    T* FindFirstSubLayer() {
        for (Layer& layer : mSubLayers) {
            if (isa<T>(layer)) {
                return &cast<T>(layer);
            }
        }
        return nullptr;
    }

    template <typename T>
    const T* FindFirstSubLayer() const {
        return const_cast<CompositeLayer*>(this)->FindFirstSubLayer<T>();
    }

    /// Accept on every sub-layer, in order.
    void AcceptEachSubLayer(Visitor& visitor) const;

    /// Fatal.
    CompositeLayer* CloneImpl(const Context& context) const;

private:
    LayerList mSubLayers;
};

/// Moves `count` layers of `graph`, at least one, to the end of the composite's sub-list, and
/// returns the graph position that followed the last one moved. From `first` on, the chain is
/// followed by data: the next layer moved is the user of the newest use of the moved layer's
/// first result. `flag` is not used.
LayerList::iterator MoveToCompositeLayer(CompositeLayer* composite, Graph* graph,
                                         LayerList::iterator first, size_t count, bool flag);

/// Makes the composite the user of its operand uses and the owner of its results.
void UpdateDefineUseForComposite(CompositeLayer* composite);

/// The tensor's defining layer when that is a T, else null; null for a tensor that no layer
/// defines. A composite's boundary result casts to the composite.
template <typename T>
T* dyn_owner_cast(Tensor* tensor) {
    auto* const result = dyn_cast<OpResult>(tensor);
    return result != nullptr ? dyn_cast<T>(result->GetOwner()) : nullptr;
}

}  // namespace qavren::qir
