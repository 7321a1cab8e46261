#include "qavren/proprietary/krix/codegen/CommandEmitter.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/CfgBufEngine.h"
#include "qavren/proprietary/krix/codegen/CodeGenerator.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/codegen/FlowEngine.h"
#include "qavren/proprietary/krix/codegen/IOEngine.h"
#include "qavren/proprietary/krix/codegen/QuantEngine.h"
#include "qavren/proprietary/krix/codegen/ShrBufEngine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/codegen/TileEngine.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X {
namespace {

/// The zero point of a quantised asymmetric tensor, else 0.
uint16_t ZeroPoint(const qir::Tensor& tensor) {
    const qir::Shape& shape = tensor.GetShape();
    if (shape.GetDataType().GetValue() < 0xC0) {
        return 0;
    }
    return static_cast<uint16_t>(shape.GetQuantParams().GetOffset());
}

const TileEncodeConfig& CurrentTiling(const ci::CommandInfo& info) {
    QAVREN_CHECK(info.mTileEncodeConfigs != nullptr) << "an untiled command is encoded";
    return info.mTileEncodeConfigs->GetCurrent();
}

uint8_t FirstInputInvalidC(const ci::CommandInfo& info) {
    return info.GetIOTensor(ci::IORole::Input).mInvalidC;
}

bool IsQuantized(const qir::Tensor& tensor) {
    return tensor.GetShape().GetDataType().IsQuantized();
}

}  // namespace

Command& CommandEmitter::GetCommand() const {
    return mInfo.GetCommand();
}

template <bool Composite>
void CrossOpEmitter::Emit(const qir::Layer& layer) {
    IOEngineImpl::BuildFor(mInfo);
    if constexpr (Composite) {
        FlowEngineImpl::BuildFor(mInfo, qir::cast<qir::CompositeLayer>(layer));
    } else {
        FlowEngineImpl::BuildFor(mInfo, layer);
    }
    // Commands read their activations and weights afresh: nothing is kept from the one before.
    Command& command = GetCommand();
    command.Set(RegFieldId::ActiReuse, 0);
    command.Set(RegFieldId::WtReuse, 0);

    const Engine<TileEngineImpl> tile(command, CurrentTiling(mInfo), GetTileCntBatch(mInfo));
    ShrBufEngineImpl::BuildFor(mInfo);
    CfgBufEngineImpl::BuildFor(mInfo);
}

template void CrossOpEmitter::Emit<true>(const qir::Layer& layer);
template void CrossOpEmitter::Emit<false>(const qir::Layer& layer);

void SingleOpEmitter::VisitLayer(const qir::Layer& layer) {
    QAVREN_LOG(ERROR)
        << "virtual void qavren::krix::V1_X::SingleOpEmitter::VisitLayer(const qir::Layer &)"
        << " unimplemented " << layer.GetName();
    mGenerator.Fail();
}

void SingleOpEmitter::VisitCompositeLayer(const qir::CompositeLayer& layer) {
    QAVREN_LOG(ERROR) << "Invalid sub-op: " << layer.GetName();
    mGenerator.Fail();
}

void SingleOpEmitter::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    const bool dilated = layer.mDilationRate != NNSize{1, 1};
    ConvEngineImpl engine(GetCommand(), mInfo,
                          dilated ? ConvEngineImpl::Mode::DILATED_CONV : ConvEngineImpl::Mode::CONV,
                          layer.GetFilter()->GetShape(), layer.GetConstBias(),
                          FirstInputInvalidC(mInfo));
    engine.mPadding = CurrentTiling(mInfo).mEffConvPadding;
    engine.mPadValue = ZeroPoint(*layer.GetInput());
    engine.mDilationRate = layer.mDilationRate;
    engine.mIs1CHMode = !dilated && mInfo.Is1CHMode();
    engine.mIs4CHMode = mInfo.Is4CHMode();
    FinishConvolution(layer, engine);
}

void SingleOpEmitter::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    const uint32_t multiplier = layer.GetMultiplier();
    ConvEngineImpl engine(
        GetCommand(), mInfo,
        multiplier == 1 ? ConvEngineImpl::Mode::DW : ConvEngineImpl::Mode::DW_1TON,
        layer.GetFilter()->GetShape(), layer.GetConstBias(), FirstInputInvalidC(mInfo));
    if (multiplier != 1) {
        engine.mDepthMultiplier = static_cast<uint8_t>(multiplier);
    }
    engine.mPadding = CurrentTiling(mInfo).mEffConvPadding;
    engine.mPadValue = ZeroPoint(*layer.GetInput());
    engine.mDilationRate = layer.mDilationRate;
    FinishConvolution(layer, engine);
}

void SingleOpEmitter::VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) {
    ConvEngineImpl engine(GetCommand(), mInfo, ConvEngineImpl::Mode::TRANSPOSE_CONV,
                          layer.GetFilter()->GetShape(), layer.GetConstBias(),
                          FirstInputInvalidC(mInfo));
    engine.mPadding = CurrentTiling(mInfo).mEffConvPadding;
    engine.mPadValue = ZeroPoint(*layer.GetInput());
    engine.mDeconvRate = layer.mDeconvRate;
    engine.mIs4CHMode = mInfo.Is4CHMode();
    FinishConvolution(layer, engine);
}

void SingleOpEmitter::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    ConvEngineImpl engine(GetCommand(), mInfo, ConvEngineImpl::Mode::FC,
                          NormalizeFCWeightShape(layer.GetFilter()->GetShape()),
                          layer.GetConstBias(), FirstInputInvalidC(mInfo));
    const qir::Dimensions& output = layer.GetResult(0)->GetShape().GetDimensions();
    engine.mRowCount = output.GetRank() >= 2 ? output.GetDims()[output.GetRank() - 2] : 1;
    FinishConvolution(layer, engine);
}

void SingleOpEmitter::FinishConvolution(const qir::ConvolutionBase& layer, ConvEngineImpl& engine) {
    if (!layer.HasDynamicWeight()) {
        const TargetFilter& filter =
            TargetFilter::Get(*qir::cast<qir::Constant>(layer.GetFilter()));
        if (filter.mWtHeader != nullptr) {
            engine.mCompressed = 1;
            engine.mPivot = filter.mPivot;
        }
    }
    SetupQuantEngine(layer);
    engine.EncodeImpl();
}

void SingleOpEmitter::SetupQuantEngine(const qir::ConvolutionBase& layer) {
    if (!IsQuantized(*layer.GetResult(0)) && !IsQuantized(*layer.GetInput())) {
        return;
    }
    const Engine<QuantEngineImpl> quant(GetCommand(), mInfo);
}

}  // namespace qavren::krix::V1_X
