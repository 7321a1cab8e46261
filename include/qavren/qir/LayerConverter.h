#pragma once

#include <utility>
#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir {

/// Replaces layers by equivalent groups of layers. A derived converter visits the kinds it
/// cares about: it builds the replacement into the current list (through MakeBuilder) and names
/// the tensors that stand for the old layer's results, one per result, in result order. It may
/// leave that to the base for a single result that the last new layer makes. Replacements are
/// converted again, so a replacement may itself be replaced.
class LayerConverter : public Visitor {
public:
    /// The layers that replace `layer`, converted in turn, and the tensors that replace its
    /// results; both empty when the visit added nothing. The list owns its layers until Rewrite
    /// splices them in.
    std::pair<LayerList, std::vector<Tensor*>> Convert(const Layer& layer);

    /// Converts every layer of `list` and puts each replacement in place of its layer, which is
    /// then erased. Entries of `outputs` that name a replaced result are replaced too.
    void ConvertList(LayerList& list, std::vector<Tensor*>& outputs);

    /// Splices `newLayers`, stamped with the old layer's location, in before `oldLayer` and moves
    /// every use of its result i to outputs[i], of which there must be one per result. With
    /// `propagateMetadata` the new layers get the old layer's metadata and each output that of
    /// its result, where they lack an entry. The old layer stays in its list without users.
    /// False, and nothing changed, for an empty list.
    static bool Rewrite(Layer& oldLayer, LayerList& newLayers, const std::vector<Tensor*>& outputs,
                        bool propagateMetadata);

protected:
    explicit LayerConverter(const Context& context) : mContext(&context) {}

    /// Makes room for `count` outputs of the conversion in progress.
    void ReserveOutputs(unsigned long count) { mOutputs->reserve(count); }

    /// Names the tensor that replaces the next result of the layer being converted.
    void PushOutput(Tensor* tensor) { mOutputs->push_back(tensor); }

    /// A builder into the list of the conversion in progress.
    LayerBuilder MakeBuilder() const { return LayerBuilder(*mContext, *mNewLayers); }

    const Context* mContext;
    /// The list and the outputs of the conversion in progress; meaningful only during a visit.
    LayerList* mNewLayers = nullptr;
    std::vector<Tensor*>* mOutputs = nullptr;
    /// The layer of the first Convert on this converter.
    const Layer* mRootLayer = nullptr;
};

}  // namespace qavren::qir
