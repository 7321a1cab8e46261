#include "qavren/qir/LayerConverter.h"

#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {

std::pair<LayerList, std::vector<Tensor*>> LayerConverter::Convert(const Layer& layer) {
    LayerList newLayers;
    std::vector<Tensor*> outputs;
    LayerList* const outerLayers = std::exchange(mNewLayers, &newLayers);
    std::vector<Tensor*>* const outerOutputs = std::exchange(mOutputs, &outputs);
    if (mRootLayer == nullptr) {
        mRootLayer = &layer;
    }

    layer.Accept(*this);
    if (!newLayers.empty()) {
        if (layer.HasSingleResult() && outputs.empty()) {
            outputs.push_back(newLayers.back().GetResult(0));
        }
        ConvertList(newLayers, outputs);
    }

    mNewLayers = outerLayers;
    mOutputs = outerOutputs;
    return {std::move(newLayers), std::move(outputs)};
}

void LayerConverter::ConvertList(LayerList& list, std::vector<Tensor*>& outputs) {
    std::vector<Layer*> replaced;
    for (Layer& layer : list) {
        auto [newLayers, newOutputs] = Convert(layer);
        if (!Rewrite(layer, newLayers, newOutputs, false)) {
            continue;
        }
        const std::span<const OpResult> results = std::as_const(layer).GetResults();
        for (size_t index = 0; index < results.size(); ++index) {
            for (Tensor*& output : outputs) {
                if (output->GetId() == results[index].GetId()) {
                    output = newOutputs[index];
                }
            }
        }
        replaced.push_back(&layer);
    }
    for (Layer* layer : replaced) {
        list.erase(layer->getIterator());
    }
}

bool LayerConverter::Rewrite(Layer& oldLayer, LayerList& newLayers,
                             const std::vector<Tensor*>& outputs, bool propagateMetadata) {
    if (newLayers.empty()) {
        return false;
    }
    const std::span<OpResult> results = oldLayer.GetResults();
    QAVREN_CHECK_GE(outputs.size(), results.size()) << "for " << oldLayer.GetName();
    for (Layer& layer : newLayers) {
        layer.SetLocation(oldLayer.GetLocation());
        if (propagateMetadata) {
            oldLayer.PropagateMetadata<false>(layer);
        }
    }
    oldLayer.GetParent()->splice(oldLayer.getIterator(), newLayers);
    for (size_t index = 0; index < results.size(); ++index) {
        results[index].ReplaceAllUsesWith(outputs[index]);
        if (propagateMetadata) {
            results[index].PropagateMetadata<false>(*outputs[index]);
        }
    }
    return true;
}

}  // namespace qavren::qir
