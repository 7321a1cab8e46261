// Composites derive their sub-layers in order. Each sub-layer reads the entries of its own
// operands: the composite's operand entries, the results derived for earlier sub-layers, or the
// shapes of tensors from outside the chain, such as the second operand of a fused addition.

#include <unordered_map>

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

Derived DeriveShapeImpl(const CompositeLayer& layer, ArrayRef<Dimensions> operands) {
    if (layer.GetSubLayers().empty()) {
        return DimensionsList(operands.begin(), operands.end());
    }
    std::unordered_map<const Tensor*, Dimensions> known;
    const std::span<const Use> uses = layer.GetOperands();
    for (size_t index = 0; index < uses.size(); ++index) {
        known.emplace(uses[index].GetDefTensor(), operands[index]);
    }
    Derived derived;
    for (const Layer& subLayer : layer.GetSubLayers()) {
        DimensionsList entries;
        if (&subLayer == &layer.GetSubLayers().front()) {
            entries.assign(operands.begin(), operands.end());
        } else {
            for (const Use& use : subLayer.GetOperands()) {
                const auto found = known.find(use.GetDefTensor());
                entries.push_back(found != known.end() ? found->second
                                                       : OperandDimensions(*use.GetDefTensor()));
            }
        }
        derived = subLayer.DeriveShape(entries);
        if (!derived) {
            return std::nullopt;
        }
        const std::span<const OpResult> results = subLayer.GetResults();
        if (!ShapeCheck(subLayer).Equal("number of derived dimensions", derived->size(),
                                        "number of results", results.size())) {
            return std::nullopt;
        }
        for (size_t index = 0; index < results.size(); ++index) {
            known.insert_or_assign(&results[index], (*derived)[index]);
        }
    }
    return derived;
}

}  // namespace qavren::qir::shape
