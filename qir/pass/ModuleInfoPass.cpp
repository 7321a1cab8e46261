/*
 * Gathers facts about the module that other passes fetch through GetResult before they decide
 * whether to convert. Data types and dynamic shapes are taken from the entry graph alone;
 * subgraphs matter just for the count of graphs.
 */
#include "qavren/qir/pass/ModuleInfoPass.h"

#include <algorithm>
#include <span>

#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass {
namespace {

bool IsDynamic(const Tensor& tensor) {
    return tensor.GetShape().GetDimensions().IsDynamic();
}

bool HasDynamicShape(const Graph& graph) {
    const std::vector<Input*> inputs = graph.GetInputs();
    if (std::any_of(inputs.begin(), inputs.end(),
                    [](const Input* input) { return IsDynamic(*input); })) {
        return true;
    }
    return std::any_of(graph.begin(), graph.end(), [](const Layer& layer) {
        const std::span<const Use> operands = layer.GetOperands();
        // Operands are tested as well as the layer, which brings in constants and other tensors it
        // reads.
        return layer.HasDynamicShape() ||
               std::any_of(operands.begin(), operands.end(),
                           [](const Use& use) { return IsDynamic(*use.GetDefTensor()); });
    });
}

}  // namespace

bool ModuleInfoPass::CheckDataTypes(const Graph& graph, DataType dataType) {
    for (const Input* input : graph.GetInputs()) {
        if (input->GetShape().GetDataType() == dataType) {
            return true;
        }
    }
    for (const OutputLayer* output : graph.GetOutputs()) {
        // An output layer is judged by the tensor it reads.
        if (output->GetOperand(0)->GetShape().GetDataType() == dataType) {
            return true;
        }
    }
    return false;
}

bool ModuleInfoPass::Run(Module& module) {
    const Graph* const entry = module.GetEntryGraph();
    // Without an entry graph the fields keep their previous values.
    if (entry == nullptr) {
        return true;
    }
    // Both type flags can be true at once, when the interface mixes the two widths.
    mHasFloat16IO = CheckDataTypes(*entry, DataType::Float16);
    mHasFloat32IO = CheckDataTypes(*entry, DataType::Float32);
    mHasMultipleGraphs = module.GetGraphs().size() > 1;
    mHasDynamicShape = HasDynamicShape(*entry);
    return true;
}

}  // namespace qavren::qir::pass
