#include "qavren/qir/pass/ConstantFoldingPass.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/PassServices.h"

namespace qavren::qir::pass {
namespace {

bool ReadsConstantsOnly(const Layer& layer) {
    const std::span<const Use> operands = layer.GetOperands();
    return std::all_of(operands.begin(), operands.end(),
                       [](const Use& use) { return isa<Constant>(use.GetDefTensor()); });
}

/// Whether evaluating the layer once at compile time may stand for running it: it has results to
/// replace, no effect beyond them, no graphs of its own, and a kind that can be copied into a
/// layer of its own for the evaluator.
bool MayFold(const Layer& layer) {
    if (!layer.HasResult()) {
        return false;
    }
    switch (layer.GetKind()) {
        case Layer::Kind::IfLayer:
        case Layer::Kind::WhileLayer:
        case Layer::Kind::InitOnceLayer:
        case Layer::Kind::BackendCustomLayer:
        case Layer::Kind::CommonCustomLayer:
        case Layer::Kind::CVCommonLayer:
        case Layer::Kind::OutputLayer:
        case Layer::Kind::CompositeLayer:
        case Layer::Kind::UnknownLayer:
            return false;
        case Layer::Kind::LoadLayer:
            return !cast<LoadLayer>(layer).mVolatility;
        default:
            return true;
    }
}

/// Layers whose operands are all constants, first in, first out; a layer joins at most once.
class Worklist {
public:
    void Push(Layer* layer) {
        if (mQueued.insert(layer).second) {
            mLayers.push_back(layer);
        }
    }

    bool HasQueued(const Layer* layer) const { return mQueued.contains(layer); }
    bool empty() const { return mLayers.empty(); }

    Layer* Pop() {
        Layer* const layer = mLayers.front();
        mLayers.pop_front();
        return layer;
    }

private:
    std::deque<Layer*> mLayers;
    std::unordered_set<const Layer*> mQueued;
};

/// K at rank 0 over its own bytes, when it has several elements that are all equal and one
/// quantisation for all of them; else null.
Constant* Reduce(const Context& context, const Constant& constant) {
    const Shape& shape = constant.GetShape();
    const QuantParams& quantParams = shape.GetQuantParams();
    if (shape.GetDimensions().GetSize() < 2 || !IsUniformConstant(&constant) ||
        quantParams.HasScalePerChannel() || quantParams.HasOffsetPerChannel()) {
        return nullptr;
    }
    const Shape scalar(shape.GetDataType(), Dimensions(), quantParams);
    return Constant::Create(context, scalar, constant.GetRawData().data());
}

/// `candidate` reduced, when it is a constant and `other` alone sets the extents of the result.
Constant* TryReduce(const Context& context, const Tensor* candidate, const Tensor* other) {
    const auto* const constant = dyn_cast<Constant>(candidate);
    if (constant == nullptr || !other->GetShape().GetDimensions().IsBroadcastedFrom(
                                   constant->GetShape().GetDimensions())) {
        return nullptr;
    }
    return Reduce(context, *constant);
}

}  // namespace

bool ConstantFoldingPass::Run(Graph& graph) {
    Worklist worklist;
    for (Layer& layer : graph) {
        if (ReadsConstantsOnly(layer) && MayFold(layer)) {
            worklist.Push(&layer);
        }
    }
    // An evaluator asks every target about every layer of the graph: none is made for nothing.
    if (worklist.empty()) {
        return true;
    }
    std::unique_ptr<LayerEvaluator> evaluator = CreateLayerEvaluator(graph);
    if (evaluator == nullptr) {
        return true;
    }

    const Context& context = graph.GetContext();
    std::vector<Layer*> folded;
    while (!worklist.empty()) {
        Layer* const layer = worklist.Pop();
        if (!evaluator->CanSupport(*layer) ||
            evaluator->Exec(*layer, evaluator->DefaultReporter()) != LayerEvaluator::kSuccess) {
            continue;
        }
        folded.push_back(layer);
        for (OpResult& result : layer->GetResults()) {
            Constant* const value = evaluator->GetValue(result).CopyConstant(context);
            for (Use& use : result.GetUses()) {
                use.SetDefTensor(value);
                Layer* const user = use.GetUser();
                if (user->GetParent() == &graph.GetLayers() && !worklist.HasQueued(user) &&
                    MayFold(*user) && ReadsConstantsOnly(*user) && evaluator->CanSupport(*user)) {
                    worklist.Push(user);
                }
            }
        }
    }
    evaluator.reset();
    for (Layer* layer : folded) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

bool ConstantReductionPass::Run(Graph& graph) {
    const Context& context = graph.GetContext();
    for (Layer& layer : graph) {
        auto* const elementWise = dyn_cast<ElementWiseBase>(&layer);
        if (elementWise == nullptr) {
            continue;
        }
        Tensor* const first = elementWise->GetInput1();
        Tensor* const second = elementWise->GetInput2();
        if (Constant* const reduced = TryReduce(context, first, second)) {
            elementWise->SetInput1(reduced);
        } else if (Constant* const reduced = TryReduce(context, second, first)) {
            elementWise->SetInput2(reduced);
        }
    }
    return true;
}

}  // namespace qavren::qir::pass
