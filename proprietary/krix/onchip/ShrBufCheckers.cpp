#include "qavren/proprietary/krix/onchip/ShrBufCheckers.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/ElwPadding.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

using Kind = qir::Layer::Kind;

bool IsActivationOrElementWise(const qir::Layer& layer) {
    return qir::isa<qir::ActivationBase>(&layer) || qir::isa<qir::ChannelWiseBase>(&layer) ||
           qir::isa<qir::ElementWiseBase>(&layer) ||
           qir::isa<qir::SingleOperandElementWiseBase>(&layer);
}

bool IsDataMovement(const qir::Layer& layer) {
    switch (layer.GetKind()) {
        case Kind::BatchToSpaceLayer:
        case Kind::ConcatLayer:
        case Kind::DepthToSpaceLayer:
        case Kind::LoadLayer:
        case Kind::StoreLayer:
        case Kind::ReshapeLayer:
        case Kind::CastLayer:
        case Kind::SpaceToBatchLayer:
        case Kind::SpaceToDepthLayer:
        case Kind::TransposeLayer:
            return true;
        default:
            return false;
    }
}

bool IsQuantization(const qir::Layer& layer) {
    return layer.GetKind() == Kind::DequantizeLayer || layer.GetKind() == Kind::QuantizeLayer ||
           layer.GetKind() == Kind::RequantizeLayer;
}

/// A pooling layer, or a backend custom layer that pools; fatal for another custom layer.
bool IsPooling(const qir::Layer& layer) {
    if (qir::isa<qir::Pool2DBase>(&layer)) {
        return true;
    }
    const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer);
    if (custom == nullptr) {
        return false;
    }
    if (!IsPoolingOp(*custom)) {
        QAVREN_LOG(FATAL) << "Undefined engine for BackendCustomLayer: " << layer.GetName();
    }
    return true;
}

bool IsFloatKind(qir::DataType type) {
    const auto kind = type.GetKind();
    return kind >= qir::DataType::Float16 && kind <= qir::DataType::DLFloat16;
}

}  // namespace

DirectLinkChecker::DirectLinkChecker(const qir::Layer& layer, const NNCube& block) : mBlock(block) {
    Visit(layer);
}

void DirectLinkChecker::Visit(const qir::Layer& layer) {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            Visit(subLayer);
        }
        return;
    }
    if (qir::isa<qir::ConvolutionBase>(&layer)) {
        mPrevEngine = static_cast<int32_t>(EngineCategory::CE);
    } else if (IsActivationOrElementWise(layer)) {
        VisitActivation(layer);
        mPrevEngine = static_cast<int32_t>(EngineCategory::InvalidEngine);
    } else if (IsDataMovement(layer)) {
        mPrevEngine = static_cast<int32_t>(EngineCategory::DMA);
    } else if (IsQuantization(layer)) {
        mPrevEngine = kQuantization;
    } else if (IsPooling(layer)) {
        mPrevEngine = static_cast<int32_t>(EngineCategory::Pool);
    } else if (qir::isa<qir::ResizeBase>(&layer)) {
        mPrevEngine = static_cast<int32_t>(EngineCategory::Resize);
    } else {
        QAVREN_LOG(FATAL) << "Unsupported op:" << layer.GetName();
    }
}

void DirectLinkChecker::VisitActivation(const qir::Layer& layer) {
    if (Is4C1CBlock(mBlock)) {
        mDirectLink = 0;
        return;
    }
    const auto* elementWise = qir::dyn_cast<qir::ElementWiseBase>(&layer);
    const ElwPadding padding = elementWise == nullptr ? ElwPadding{} : ElwPadding::Of(*elementWise);
    if (padding.mFront != 0 && padding.mBack != 0) {
        mDirectLink = 0;
    } else if (mPrevEngine == static_cast<int32_t>(EngineCategory::CE)) {
        mDirectLink = 1;
    }
}

BlockX2ModeChecker::BlockX2ModeChecker(compiler::TargetId::Kind kind, const qir::Layer& layer,
                                       const ShrBufContext& context, bool /*isFirstOfPair*/)
    : mKind(kind) {
    const bool channelBlock =
        std::any_of(context.mBlocks.begin(), context.mBlocks.end(),
                    [](const BlockEntry& entry) { return Is4C1CBlock(entry.extent); });
    if (channelBlock) {
        return;
    }
    Visit(layer);
    SetBlockX2Mode(true);
}

void BlockX2ModeChecker::Visit(const qir::Layer& layer) {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            Visit(subLayer);
        }
        return;
    }
    if (const auto* convolution = qir::dyn_cast<qir::ConvolutionBase>(&layer)) {
        if (qir::isa<qir::Conv2DLayer>(&layer) || qir::isa<qir::TransposeConv2DVariant>(&layer)) {
            mNoPlainConv = 0;
        }
        const bool newer =
            mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1;
        if (newer && IsFloatKind(convolution->GetInput()->GetShape().GetDataType())) {
            mFloatConv = 1;
        }
    } else if (qir::isa<qir::ElementWiseBase>(&layer)) {
        mHasElw = 1;
    } else if (IsPooling(layer)) {
        mHasPool = 1;
    }
}

void BlockX2ModeChecker::SetBlockX2Mode(bool /*enabled*/) {
    const bool newer =
        mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1;
    const bool off = mNoPlainConv != 0 || mHasElw != 0 || (newer && mFloatConv != 0);
    mBlockX2Disable = off ? 1 : 0;
}

}  // namespace qavren::krix::V1_X::shrbuf
