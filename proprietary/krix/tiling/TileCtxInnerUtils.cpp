/*
 * Answers the tiler's questions about one QIR layer: its operation class, its filter, stride and
 * padding, its element sizes and its largest input and output tiles. The functions keep no state
 * and read the layer they are handed. GetKind and GetLargestOTile look for a class through
 * FindFirstQIRLayer, while the filter, stride, padding and weight getters cast the given layer
 * itself. A layer of another class gets a neutral answer (an empty value, 0 or 1) from those
 * getters rather than an error.
 */
#include "qavren/proprietary/krix/tiling/TileCtxInnerUtils.h"

#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

// The order is H, W, C, whereas the NNSize built in GetFilter puts W first.
TileDimensions ExtentsOf(const qir::Tensor& tensor) {
    const qir::Dimensions dims = qir::Dimensions::NormalizeTo4D(tensor.GetShape().GetDimensions());
    return {dims[qir::Dimensions::H], dims[qir::Dimensions::W], dims[qir::Dimensions::C]};
}

qir::Dimensions FilterDims(const qir::Convolution2DBase& convolution) {
    return qir::Dimensions::NormalizeTo4D(convolution.GetFilter()->GetShape().GetDimensions());
}

}  // namespace

// The tests run in order and the first match decides, so a layer in which several classes can be
// found gets the one tested earliest.
OpClass TileCtxInnerUtils::GetKind(const qir::Layer& layer) {
    if (FindFirstQIRLayer<qir::Conv2DLayer>(&layer) != nullptr) {
        return OpClass::Convolution;
    }
    if (FindFirstQIRLayer<qir::TransposeConv2DLayer>(&layer) != nullptr ||
        FindFirstQIRLayer<qir::TransposeConv2DVariant>(&layer) != nullptr) {
        return OpClass::TransposeConvolution;
    }
    if (FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(&layer) != nullptr) {
        return OpClass::Depthwise;
    }
    if (FindFirstQIRLayer<qir::FullyConnectedLayer>(&layer) != nullptr) {
        return OpClass::FullyConnected;
    }
    if (FindFirstQIRLayer<qir::TransposeLayer>(&layer) != nullptr) {
        return OpClass::Transpose;
    }
    if (FindFirstQIRLayer<qir::ResizeBase>(&layer) != nullptr) {
        return OpClass::Resize;
    }
    if (FindFirstQIRLayer<qir::Pool2DBase>(&layer) != nullptr) {
        return OpClass::Pooling;
    }
    return OpClass::Other;
}

NNSize TileCtxInnerUtils::GetFilter(const qir::Layer& layer) {
    if (const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(&layer)) {
        const qir::Dimensions dims = FilterDims(*convolution);
        return {dims[qir::Dimensions::W], dims[qir::Dimensions::H]};
    }
    if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        return pool->mFilterShape;
    }
    return {};
}

// Other layers give 1 rather than 0, so multiplying by the result leaves a product unchanged.
uint32_t TileCtxInnerUtils::GetFilterC(const qir::Layer& layer) {
    if (const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(&layer)) {
        return FilterDims(*convolution)[qir::Dimensions::C];
    }
    return 1;
}

NNSize TileCtxInnerUtils::GetStride(const qir::Layer& layer) {
    if (const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(&layer)) {
        return convolution->mStride;
    }
    if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        return pool->mStride;
    }
    return {};
}

NNPadding TileCtxInnerUtils::GetPadding(const qir::Layer& layer) {
    if (const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(&layer)) {
        return convolution->mPadding;
    }
    if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        return pool->mPadding;
    }
    return {};
}

uint32_t TileCtxInnerUtils::GetInputDataTypeSize(const qir::Layer& layer) {
    return layer.GetNumOperands() == 0 ? 0
                                       : layer.GetOperand(0)->GetShape().GetDataType().GetSize();
}

qir::DataType TileCtxInnerUtils::GetWtDataType(const qir::Layer& layer) {
    if (const auto* convolution = qir::dyn_cast<qir::ConvolutionBase>(&layer)) {
        return convolution->GetFilter()->GetShape().GetDataType();
    }
    return {};
}

// Checking the class first avoids asking the empty DataType, which GetWtDataType returns for other
// layers, for its size.
uint32_t TileCtxInnerUtils::GetWtDataTypeSize(const qir::Layer& layer) {
    return qir::isa<qir::ConvolutionBase>(layer) ? GetWtDataType(layer).GetSize() : 0;
}

// The layer must have at least one operand.
TileDimensions TileCtxInnerUtils::GetLargestITile(const qir::Layer& layer) {
    return ExtentsOf(*layer.GetOperand(0));
}

TileDimensions TileCtxInnerUtils::GetLargestOTile(const qir::Layer& layer) {
    // For a reshape the limit comes from the input's extents, so the shape it produces has no
    // influence.
    if (FindFirstQIRLayer<qir::ReshapeLayer>(&layer) != nullptr) {
        return GetLargestITile(layer);
    }
    return ExtentsOf(*layer.GetResult(0));
}

}  // namespace qavren::krix
