#include "qavren/proprietary/krix/tiling/LayerAttributes.h"

#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using Kind = qir::Layer::Kind;

bool MovesLastAxis(const qir::TransposeLayer& transpose) {
    const auto* permutation = qir::dyn_cast<qir::Constant>(transpose.GetOperand(1));
    if (permutation == nullptr) {
        return false;
    }
    const ArrayRef<uint32_t> entries = permutation->GetData<uint32_t>();
    return !entries.empty() && entries.back() != entries.size() - 1;
}

void CollectOne(const qir::Layer& layer, LayerAttributes& attributes) {
    if (qir::isa<qir::ConvolutionBase>(layer)) {
        attributes.mConvolution = true;
        attributes.mDepthwise |= layer.GetKind() == Kind::DepthwiseConv2DLayer;
    } else if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        attributes.mPooling = true;
        attributes.mGlobalPooling |= IsGlobalPoolingOnly(*pool, &V1_X::GetPoolingHWMinMax);
    } else if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        if (IsPoolingOp(*custom)) {
            attributes.mPooling = true;
            attributes.mGlobalPooling |= IsGlobalPoolingOnly(*custom, 1, 8);
        }
    } else if (qir::isa<qir::ElementWiseBase>(layer)) {
        attributes.mElementWise = true;
        attributes.mActivationLike = true;
    } else if (qir::isa<qir::ActivationBase>(layer) || qir::isa<qir::ChannelWiseBase>(layer) ||
               qir::isa<qir::SingleOperandElementWiseBase>(layer)) {
        attributes.mActivationLike = true;
    } else if (qir::isa<qir::ResizeBase>(layer)) {
        attributes.mResize = true;
    } else if (const auto* transpose = qir::dyn_cast<qir::TransposeLayer>(&layer)) {
        attributes.mTransposer |= MovesLastAxis(*transpose);
    } else {
        switch (layer.GetKind()) {
            case Kind::ReshapeLayer:
                attributes.mReshape = true;
                break;
            case Kind::BatchToSpaceLayer:
            case Kind::DepthToSpaceLayer:
            case Kind::SpaceToBatchLayer:
            case Kind::SpaceToDepthLayer:
                attributes.mRearrange = true;
                break;
            default:
                break;
        }
    }
}

}  // namespace

LayerAttributes ConstraintCollector::Collect(const qir::Layer& layer) {
    LayerAttributes attributes;
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            CollectOne(subLayer, attributes);
        }
    } else {
        CollectOne(layer, attributes);
    }
    return attributes;
}

}  // namespace qavren::krix
