#include "qavren/qir/pass/SinkMemoryOpPass.h"

#include <iterator>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qir/pass/InsertLayer.h"

namespace qavren::qir::pass {
namespace {

bool HasOneElement(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions().GetSize() == 1;
}

/// The operand slot of `user` that reads `tensor`.
size_t SlotOf(const Layer& user, const Tensor* tensor) {
    size_t slot = 0;
    while (user.GetOperand(slot) != tensor) {
        ++slot;
    }
    return slot;
}

/// Whether `user` computes each element of its result from the element at the same place of
/// `input`, with any other operand a single value, so that it may run before a rearrangement.
bool IsElementLocal(const Layer& user, const Tensor* input) {
    if (isa<SingleOperandElementWiseBase>(user)) {
        return true;
    }
    if (isa<ElementWiseBase>(user)) {
        return HasOneElement(user.GetOperand(1 - SlotOf(user, input)));
    }
    if (isa<ChannelWiseBase>(user)) {
        return !isa<ChannelWiseMulAddLayer>(user) && user.GetOperand(1) != input &&
               HasOneElement(user.GetOperand(1));
    }
    switch (user.GetKind()) {
        case Layer::Kind::ReLULayer:
        case Layer::Kind::ReLU1Layer:
        case Layer::Kind::ReLU6Layer:
        case Layer::Kind::SigmoidLayer:
        case Layer::Kind::TanhLayer:
        case Layer::Kind::ClipLayer:
        case Layer::Kind::HardSwishLayer:
        case Layer::Kind::CastLayer:
            return true;
        case Layer::Kind::PReluLayer:
            // A rearranged slope would no longer line up with the input.
            return cast<PReluLayer>(user).IsLeakyRelu() && user.GetOperand(0) == input;
        case Layer::Kind::RequantizeLayer:
            return !input->GetShape().IsPerChannelQuant() &&
                   !user.GetResult(0)->GetShape().IsPerChannelQuant();
        case Layer::Kind::QuantizeLayer:
            return !user.GetResult(0)->GetShape().IsPerChannelQuant();
        case Layer::Kind::DequantizeLayer:
            return !input->GetShape().IsPerChannelQuant();
        default:
            return false;
    }
}

/// Whether no operand of `user` but `rearranged` has more axes than `input`: read together with
/// `input`, a one-element operand of more axes would broadcast the result to its own rank.
bool OthersFitTheRankOf(const Layer& user, const Tensor* rearranged, const Tensor* input) {
    const size_t rank = input->GetShape().GetRank();
    for (const Use& use : user.GetOperands()) {
        const Tensor* const operand = use.GetDefTensor();
        if (operand != rearranged && operand->GetShape().GetRank() > rank) {
            return false;
        }
    }
    return true;
}

}  // namespace

Tensor* SinkMemoryOpPass::GetSinkableOpInput(const Layer* layer) const {
    if (isa<ReshapeLayer>(layer) || isa<TransposeLayer>(layer)) {
        return layer->GetOperand(0);
    }
    return nullptr;
}

void SinkMemoryOpPass::SetSinkableOpInput(Layer* layer, Tensor* input) const {
    if (isa<ReshapeLayer>(layer) || isa<TransposeLayer>(layer)) {
        layer->SetOperand(0, input);
    }
}

bool SinkMemoryOpPass::Run(Graph& graph) {
    std::vector<Layer*> worklist;
    for (Layer& layer : graph) {
        if (GetSinkableOpInput(&layer) != nullptr) {
            worklist.push_back(&layer);
        }
    }
    LayerList& layers = graph.GetLayers();
    while (!worklist.empty()) {
        Layer* const memoryOp = worklist.back();
        worklist.pop_back();
        OpResult* const rearranged = memoryOp->GetResult(0);
        if (!rearranged->HasOneUse()) {
            continue;
        }
        Layer* const user = rearranged->GetUses().begin()->GetUser();
        if (!IsElementLocal(*user, rearranged)) {
            continue;
        }
        // A broadcast (a one-element slope, a higher-rank other operand) makes the user's result
        // differ from what it reads; the swap would then change the result's extents.
        OpResult* const computed = user->GetResult(0);
        if (computed->GetShape().GetDimensions() != rearranged->GetShape().GetDimensions()) {
            continue;
        }

        Tensor* const input = GetSinkableOpInput(memoryOp);
        if (!OthersFitTheRankOf(*user, rearranged, input)) {
            continue;
        }
        Shape& rearrangedShape = rearranged->GetMutableShape();
        rearrangedShape.SetDataType(computed->GetShape().GetDataType());
        if (computed->GetShape().GetDataType().IsQuantized()) {
            rearrangedShape.SetQuantParams(computed->GetShape().GetQuantParams());
        }
        computed->GetMutableShape().SetDimensions(input->GetShape().GetDimensions());
        const size_t slot = SlotOf(*user, rearranged);
        user->SetOperand(slot, input);
        computed->ReplaceAllUsesWith(rearranged);
        SetSinkableOpInput(memoryOp, computed);

        // The user's other operand may be produced between the two layers: then the memory
        // operation goes down to the user instead of the user up to it.
        const bool readsOtherResult =
            user->GetNumOperands() == 2 && isa<OpResult>(user->GetOperand(1 - slot));
        if (readsOtherResult) {
            layers.splice(std::next(PositionOf(*user)), layers, PositionOf(*memoryOp));
        } else {
            layers.splice(PositionOf(*memoryOp), layers, PositionOf(*user));
        }
        worklist.push_back(memoryOp);
    }
    return true;
}

}  // namespace qavren::qir::pass
