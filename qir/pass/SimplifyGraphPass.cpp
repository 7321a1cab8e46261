#include "qavren/qir/pass/SimplifyGraphPass.h"

#include <algorithm>
#include <vector>

#include "qavren/qir/ConstInts.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {

void LayerSimplifier::VisitTransposeLayer(const TransposeLayer& layer) {
    const Shape& shape = layer.GetResult(0)->GetShape();
    const auto permutation = ConstInts(layer.GetOperand(1));
    if (shape.GetDimensions().IsDynamic() || !permutation ||
        permutation->size() != shape.GetRank()) {
        return;
    }
    // Axes of extent 1 hold no order; the others must keep theirs.
    int64_t previous = -1;
    for (size_t axis = 0; axis < shape.GetRank(); ++axis) {
        if (shape.GetDimensions().GetDims()[axis] == 1) {
            continue;
        }
        if ((*permutation)[axis] < previous) {
            return;
        }
        previous = (*permutation)[axis];
    }
    MakeBuilder().CreateReshape(shape, layer.GetOperand(0));
}

void LayerSimplifier::VisitStridedSliceLayer(const StridedSliceLayer&) {}

}  // namespace qavren::qir

namespace qavren::qir::pass {

bool IsDataOrderChanged(const StridedSliceLayer& stridedSlice) {
    const Dimensions& dims = stridedSlice.GetResult(0)->GetShape().GetDimensions();
    const auto strides = ConstInts(stridedSlice.GetOperand(2));
    if (!strides) {
        return true;
    }
    for (size_t axis = 0; axis < dims.GetRank() && axis < strides->size(); ++axis) {
        if (dims.GetDims()[axis] >= 2 && (*strides)[axis] < 0) {
            return true;
        }
    }
    return false;
}

namespace {

size_t CountDynamicExtents(const Tensor* tensor) {
    const ArrayRef<uint32_t> extents = tensor->GetShape().GetDimensions().GetDims();
    return static_cast<size_t>(std::count(extents.begin(), extents.end(), Dimensions::kDynamic));
}

bool HasDynamicHeightOrWidth(const Tensor* tensor) {
    const Dimensions& dims = tensor->GetShape().GetDimensions();
    if (dims.GetRank() < 3) {
        return dims.IsDynamic();
    }
    return dims.IsDynamic(Dimensions::H) || dims.IsDynamic(Dimensions::W);
}

/// The input and the result are the same shape. Two dynamic extents count as equal, which says
/// nothing about the values they take: callers refuse where that matters.
bool KeepsShape(const Layer& layer) {
    return layer.GetOperand(0)->GetShape() == layer.GetResult(0)->GetShape();
}

bool IsZeroPadding(const PadLayer& pad) {
    const auto paddings = ConstInts(pad.GetPaddings());
    return paddings && std::all_of(paddings->begin(), paddings->end(),
                                   [](int32_t amount) { return amount == 0; });
}

bool IsIdentityPermutation(const TransposeLayer& transpose) {
    const auto permutation = ConstInts(transpose.GetOperand(1));
    if (!permutation) {
        return false;
    }
    for (size_t axis = 0; axis < permutation->size(); ++axis) {
        if ((*permutation)[axis] != static_cast<int32_t>(axis)) {
            return false;
        }
    }
    return true;
}

/// A reshape whose only user is another reshape, which may as well read its input.
bool FeedsOnlyAReshape(const ReshapeLayer& reshape) {
    const OpResult* const result = reshape.GetResult(0);
    return result->HasOneUse() &&
           result->GetUses().begin()->GetUser()->GetKind() == Layer::Kind::ReshapeLayer;
}

/// Whether the layer's single result carries operand 0 unchanged.
bool IsPassThrough(const Layer& layer) {
    if (!layer.HasSingleResult() || layer.GetNumOperands() == 0) {
        return false;
    }
    switch (layer.GetKind()) {
        case Layer::Kind::IdentityLayer:
            return true;
        case Layer::Kind::PadLayer:
            return IsZeroPadding(cast<PadLayer>(layer));
        case Layer::Kind::RequantizeLayer:
        case Layer::Kind::CastLayer:
            return KeepsShape(layer);
        case Layer::Kind::ResizeLayer:
            return KeepsShape(layer) && !HasDynamicHeightOrWidth(layer.GetOperand(0));
        case Layer::Kind::SliceLayer:
            return KeepsShape(layer) && CountDynamicExtents(layer.GetOperand(0)) == 0;
        case Layer::Kind::StridedSliceLayer:
            return KeepsShape(layer) && CountDynamicExtents(layer.GetOperand(0)) == 0 &&
                   !IsDataOrderChanged(cast<StridedSliceLayer>(layer));
        case Layer::Kind::ConcatLayer:
            return layer.GetNumOperands() == 1 && KeepsShape(layer);
        case Layer::Kind::TransposeLayer:
            return IsIdentityPermutation(cast<TransposeLayer>(layer));
        case Layer::Kind::ReshapeLayer:
            return (KeepsShape(layer) && CountDynamicExtents(layer.GetOperand(0)) < 2) ||
                   FeedsOnlyAReshape(cast<ReshapeLayer>(layer));
        default:
            break;
    }
    if (const auto* pool2D = dyn_cast<Pool2DBase>(&layer)) {
        return IsRedundantPool(*pool2D);
    }
    if (const auto* pool3D = dyn_cast<Pool3DBase>(&layer)) {
        return IsRedundantPool(*pool3D);
    }
    return false;
}

}  // namespace

bool SimplifyGraphPass::Run(Graph& graph) {
    std::vector<Layer*> removed;
    for (Layer& layer : graph) {
        if (IsPassThrough(layer)) {
            layer.GetResult(0)->ReplaceAllUsesWith(layer.GetOperand(0));
            removed.push_back(&layer);
            continue;
        }
        LayerSimplifier simplifier(graph.GetContext());
        auto [newLayers, outputs] = simplifier.Convert(layer);
        if (LayerConverter::Rewrite(layer, newLayers, outputs, true)) {
            removed.push_back(&layer);
        }
    }
    for (Layer* layer : removed) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

}  // namespace qavren::qir::pass
