#include "qavren/qir/pass/ResizeInputsPropagationPass.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qavren/algorithm/EdgeSets.h"
#include "qavren/algorithm/Graph.h"
#include "qavren/algorithm/Traversal.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir::pass {
namespace {

/// Tensors are named by the order in which the layers first mention them.
using Node = uint32_t;
using Dataflow = algorithm::Graph<Node, algorithm::AdjacencyListEdges<Node>>;

/// The tensors of a module's layers, and which tensors each is derived from.
class TensorGraph {
public:
    explicit TensorGraph(Module& module) {
        for (Graph& graph : module.GetGraphs()) {
            for (Layer& layer : graph) {
                for (const Use& operand : layer.GetOperands()) {
                    Add(operand.GetDefTensor());
                }
                for (OpResult& result : layer.GetResults()) {
                    Add(&result);
                }
            }
        }
        MapInternalLinks(module);
        BuildEdges();
    }

    size_t size() const { return mTensors.size(); }
    Tensor* GetTensor(Node node) const { return mTensors[node]; }
    const Dataflow& GetDataflow() const { return mDataflow; }

    /// The output of another graph that feeds an input with an internal link, if any.
    const Tensor* GetLinkSource(const Input& input) const {
        const auto source = mLinkSources.find(&input);
        return source != mLinkSources.end() ? source->second : nullptr;
    }

private:
    void Add(Tensor* tensor) {
        if (mNodes.emplace(tensor, static_cast<Node>(mTensors.size())).second) {
            mTensors.push_back(tensor);
        }
    }

    std::optional<Node> Find(const Tensor* tensor) const {
        const auto node = mNodes.find(tensor);
        return node != mNodes.end() ? std::optional(node->second) : std::nullopt;
    }

    /// Pairs each internal input with what an output of the same link in another graph reads;
    /// among several such graphs the last one in module order.
    void MapInternalLinks(Module& module) {
        std::unordered_map<uint64_t, std::vector<std::pair<const Graph*, Tensor*>>> outputs;
        for (const Graph& graph : module.GetGraphs()) {
            for (const OutputLayer* const output : graph.GetOutputs()) {
                if (!output->mLink.IsFrontend()) {
                    outputs[output->mLink.mLinkId].emplace_back(&graph, output->GetOperand(0));
                }
            }
        }
        for (const Graph& graph : module.GetGraphs()) {
            for (const Input* const input : graph.GetInputs()) {
                const auto linked = outputs.find(input->GetLink().mLinkId);
                if (input->GetLink().IsFrontend() || linked == outputs.end()) {
                    continue;
                }
                for (const auto& [source, tensor] : linked->second) {
                    if (source != &graph) {
                        mLinkSources[input] = tensor;
                    }
                }
            }
        }
    }

    /// An edge a -> b when b is a result of a layer that reads a, or an input that a feeds;
    /// successors in node order.
    void BuildEdges() {
        std::unordered_map<Node, std::vector<Node>> linkedInputs;
        for (const auto& [input, source] : mLinkSources) {
            const std::optional<Node> from = Find(source);
            const std::optional<Node> to = Find(input);
            if (from && to) {
                linkedInputs[*from].push_back(*to);
            }
        }
        algorithm::AdjacencyListEdges<Node> edges;
        std::vector<Node> nodes;
        for (Node node = 0; node < mTensors.size(); ++node) {
            std::vector<Node> successors = linkedInputs[node];
            for (const Use& use : mTensors[node]->GetUses()) {
                for (const OpResult& result : use.GetUser()->GetResults()) {
                    if (const std::optional<Node> successor = Find(&result)) {
                        successors.push_back(*successor);
                    }
                }
            }
            std::sort(successors.begin(), successors.end());
            successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
            for (const Node successor : successors) {
                edges.SetEdge(node, successor);
            }
            nodes.push_back(node);
        }
        mDataflow = Dataflow(std::move(nodes));
        mDataflow.AssignEdges(std::move(edges));
    }

    std::vector<Tensor*> mTensors;
    std::unordered_map<const Tensor*, Node> mNodes;
    std::unordered_map<const Input*, const Tensor*> mLinkSources;
    Dataflow mDataflow;
};

/// The layer's result extents derived from its operands' extents.
bool DeriveResults(Layer& layer) {
    DimensionsList operands;
    for (const Use& use : layer.GetOperands()) {
        const Shape& shape = use.GetDefTensor()->GetShape();
        if (shape.GetDataType().GetKind() == DataType::Invalid) {
            QAVREN_LOG(WARNING) << layer.GetName()
                                << " has operand with invalid shape, which might fail the shape "
                                   "derivation.";
            operands.emplace_back();
        } else {
            operands.push_back(shape.GetDimensions());
        }
    }
    const std::optional<DimensionsList> derived = layer.DeriveShape(operands);
    if (!derived) {
        return false;
    }
    for (size_t index = 0; index < layer.GetNumResults(); ++index) {
        layer.GetResult(index)->GetMutableShape().SetDimensions((*derived)[index]);
    }
    return true;
}

}  // namespace

bool ResizeInputsPropagationPass::SetInputDimensions(Module& module, Input* input,
                                                     const Dimensions& dims) {
    for (Graph& graph : module.GetGraphs()) {
        const std::vector<Input*> inputs = graph.GetInputs();
        if (std::find(inputs.begin(), inputs.end(), input) != inputs.end()) {
            return graph.ResetInputDimensions(input->GetLink(), dims);
        }
    }
    return false;
}

bool ResizeInputsPropagationPass::Run(Module& module) {
    const TensorGraph tensors(module);
    std::unordered_set<const Layer*> derived;
    size_t handled = 0;
    const auto handle = [&](Node node) {
        Tensor* const tensor = tensors.GetTensor(node);
        if (auto* const input = dyn_cast<Input>(tensor)) {
            const Tensor* const source = tensors.GetLinkSource(*input);
            const auto resized = mInputDimensions.find(input->GetId());
            if (source != nullptr) {
                if (!SetInputDimensions(module, input, source->GetShape().GetDimensions())) {
                    return false;
                }
            } else if (resized != mInputDimensions.end() &&
                       !SetInputDimensions(module, input, resized->second)) {
                QAVREN_LOG(ERROR) << "Failed to set input dimensions " << resized->second << ".";
                return false;
            }
        } else if (auto* const result = dyn_cast<OpResult>(tensor)) {
            // The first result of a layer to come up derives them all.
            Layer* const layer = result->GetOwner();
            if (derived.insert(layer).second && !DeriveResults(*layer)) {
                return false;
            }
        }
        ++handled;
        return true;
    };
    using Sort = algorithm::TopologySort<Dataflow>;
    Sort(tensors.GetDataflow()).Visit(handle, Sort::DepthFirst);
    return handled == tensors.size();
}

}  // namespace qavren::qir::pass
