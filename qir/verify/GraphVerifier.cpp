/*
 * Checks a module from the top down: the inputs and outputs of a graph are counted and tested,
 * then its layers and their results. Layer::Verify applies the rules for one layer, while this
 * code adds the rules that need the whole graph. A failed layer does not end the walk through its
 * graph, but an invalid result does, and an invalid graph ends the walk through the module.
 */
#include <unordered_set>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/CompositeLayer.h"

namespace qavren::qir {
namespace {

using TensorSet = std::unordered_set<const Tensor*>;

void CollectInputs(const Layer& layer, TensorSet& inputs) {
    // Operands that are not graph inputs are skipped, and the set keeps an input read twice from
    // counting twice.
    for (const Use& use : layer.GetOperands()) {
        if (isa<Input>(use.GetDefTensor())) {
            inputs.insert(use.GetDefTensor());
        }
    }
}

/// The distinct graph inputs that the top-level layers read, and for a composite the layers
/// directly in its sub-list.
size_t CountUsedInputs(const Graph& graph) {
    TensorSet inputs;
    for (const Layer& layer : graph) {
        if (const auto* const composite = dyn_cast<CompositeLayer>(&layer)) {
            for (const Layer& subLayer : composite->GetSubLayers()) {
                CollectInputs(subLayer, inputs);
            }
        } else {
            CollectInputs(layer, inputs);
        }
    }
    return inputs.size();
}

size_t CountLayersOfKind(const Graph& graph, Layer::Kind kind) {
    size_t count = 0;
    for (const Layer& layer : graph) {
        count += layer.GetKind() == kind ? 1 : 0;
    }
    return count;
}

}  // namespace

bool Module::Verify() const {
    for (const Graph& graph : mGraphs) {
        if (!graph.Verify()) {
            return false;
        }
    }
    return true;
}

bool Graph::Verify() const {
    // Both checks run before their results are joined, so a graph with bad inputs still reports
    // bad outputs.
    const bool hasValidInputs = VerifyInputs();
    const bool hasValidOutputs = VerifyOutputs();
    bool isValid = hasValidInputs && hasValidOutputs;
    for (const Layer& layer : mLayers) {
        // The call stands to the left of && so that a layer is still verified, and logs its own
        // error, after an earlier one has failed.
        isValid = layer.Verify() && isValid;
        for (const OpResult& result : layer.GetResults()) {
            if (!result.Verify()) {
                QAVREN_LOG(WARNING) << "Invalid op result";
                return false;
            }
        }
    }
    return isValid;
}

bool Graph::VerifyInputs() const {
    const size_t used = CountUsedInputs(*this);
    // Unused inputs are allowed: three listed with two used passes, two listed with three used
    // fails.
    if (used > mInputs.size()) {
        QAVREN_LOG(ERROR) << "Invalid number of graph inputs: " << mInputs.size()
                          << " (Used: " << used << ")";
        return false;
    }
    for (const auto& input : mInputs) {
        if (!input->Verify()) {
            QAVREN_LOG(WARNING) << "Invalid input tensor";
            return false;
        }
    }
    return true;
}

bool Graph::VerifyOutputs() const {
    const size_t outputLayers = CountLayersOfKind(*this, Layer::Kind::OutputLayer);
    if (outputLayers != mOutputs.size()) {
        QAVREN_LOG(ERROR) << "Invalid number of graph outputs: " << mOutputs.size()
                          << " (OutputLayer: " << outputLayers << ")";
        return false;
    }
    // A graph may go without outputs only if it has an UpdateInputLayer to give it an effect.
    if (mOutputs.empty() && CountLayersOfKind(*this, Layer::Kind::UpdateInputLayer) == 0) {
        QAVREN_LOG(ERROR) << "Graphs without any output are invalid";
        return false;
    }
    return true;
}

}  // namespace qavren::qir
