#include "qavren/proprietary/krix/codegen/FlowEngine.h"

#include <cstdlib>
#include <iterator>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

using ExeFlow = FlowEngineImpl::ExeFlow;
using SblFunc = FlowEngineImpl::SblFunc;

/// The two's-complement enable of a type: 1 unless its elements are unsigned.
uint8_t IsSigned(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::UInt4:
        case qir::DataType::UInt8:
        case qir::DataType::UInt12:
        case qir::DataType::UInt16:
        case qir::DataType::UInt32:
        case qir::DataType::UInt64:
            return 0;
        default:
            return 1;
    }
}

qir::DataType InputType(const qir::Layer& layer) {
    return layer.GetOperand(0)->GetShape().GetDataType();
}

qir::DataType OutputType(const qir::Layer& layer) {
    return layer.GetResult(0)->GetShape().GetDataType();
}

/// The data type of the command's first data input.
qir::DataType FirstInputType(const ci::CommandInfo& info) {
    const qir::Tensor* input = info.GetIOTensor(ci::IORole::Input).mTensor;
    QAVREN_CHECK(input != nullptr) << "a command without its first input";
    return input->GetShape().GetDataType();
}

/// Whether the command, or the command it is fused with, is the list's first or last.
bool IsFirst(const ci::CommandInfo& info) {
    const ci::CommandInfo* previous = info.getPrevNode();
    return previous == nullptr || (info.mFusedWithPrev != 0 && previous->getPrevNode() == nullptr);
}

bool IsLast(const ci::CommandInfo& info, const ci::CommandInfoList& list) {
    if (&list.back() == &info) {
        return true;
    }
    const auto next = std::next(info.getIterator());
    return info.mFusedWithNext != 0 && &*next == &list.back();
}

}  // namespace

FlowEngineImpl::FlowEngineImpl(Command& command, qir::DataType type, compiler::TargetId::Kind kind)
    : mCommand(command),
      mDataType(QirTypeToKRIXType::TypeEnum(type)),
      mConvRquInType(mDataType),
      mConvRquOutType(mDataType),
      mEweInType(mDataType),
      mEweOutType(mDataType),
      mPoolTcEn(IsSigned(type)),
      mConvInTcEn(IsSigned(type)),
      mConvOutTcEn(IsSigned(type)),
      mEweInTcEn(IsSigned(type)),
      mEweOutTcEn(IsSigned(type)),
      mKind(kind) {}

void FlowEngineImpl::BuildFor(const ci::CommandInfo& info, const qir::Layer& layer) {
    Build(info, FirstInputType(info), {&layer});
}

void FlowEngineImpl::BuildFor(const ci::CommandInfo& info, const qir::CompositeLayer& layer) {
    std::vector<const qir::Layer*> layers;
    for (const qir::Layer& subLayer : layer.GetSubLayers()) {
        layers.push_back(&subLayer);
    }
    Build(info, FirstInputType(info), layers);
}

void Build(const ci::CommandInfo& info, qir::DataType type,
           const std::vector<const qir::Layer*>& layers) {
    const ci::CommandInfoList* list = info.GetOwner();
    FlowEngineImpl engine(info.GetCommand(), type,
                          list != nullptr ? list->GetKind() : compiler::TargetId::Kind{});
    if (list != nullptr) {
        engine.mFirstCommand = IsFirst(info);
        engine.mLastCommand = IsLast(info, *list);
    }
    {
        LoaderBuilder loaders(engine, info);
        FlowBuilder flow(engine, info);
        for (const qir::Layer* layer : layers) {
            layer->Accept(loaders);
        }
        for (const qir::Layer* layer : layers) {
            layer->Accept(flow);
        }
        for (const qir::Layer* layer : layers) {
            if (const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(layer)) {
                engine.mDilation = convolution->mDilationRate != NNSize{1, 1};
            }
        }
    }
    engine.EncodeImpl();
}

void FlowEngineImpl::Append(ExeFlow flow) {
    QAVREN_CHECK(mFlowCount < kMaxFlow) << "a command of more than " << kMaxFlow << " units";
    mFlow[mFlowCount++] = flow;
}

bool FlowEngineImpl::GetEweFuncOrder() const {
    for (const ExeFlow flow : mFlow) {
        if (flow == ExeFlow::ElementWise || flow == ExeFlow::Activation) {
            return flow == ExeFlow::Activation;
        }
    }
    return false;
}

bool FlowEngineImpl::GetPoolEweOrder() const {
    for (const ExeFlow flow : mFlow) {
        if (flow == ExeFlow::ElementWise || flow == ExeFlow::Activation || flow == ExeFlow::Pool) {
            return flow == ExeFlow::Pool;
        }
    }
    return false;
}

uint32_t FlowEngineImpl::GetTransposeOrder() const {
    bool elementWise = false;
    bool pool = false;
    for (const ExeFlow flow : mFlow) {
        if (flow == ExeFlow::Transpose) {
            return (elementWise ? 1 : 0) + (pool ? 1 : 0);
        }
        elementWise = elementWise || flow == ExeFlow::ElementWise || flow == ExeFlow::Activation;
        pool = pool || flow == ExeFlow::Pool;
    }
    return 0;
}

bool FlowEngineImpl::EncodeImpl() {
    mCommand.SetRegister(
        RegId::GeneralCtrl0,
        ComposeRegister(RegId::GeneralCtrl0, {{RegFieldId::LayerEnd, mLayerEnd},
                                              {RegFieldId::CommandType, mCommandType},
                                              {RegFieldId::PoolEweOrder, GetPoolEweOrder()},
                                              {RegFieldId::AxiMaxBurstLen, 1},
                                              {RegFieldId::WaitLastActivation, 1},
                                              {RegFieldId::WaitLastWeight, 1},
                                              {RegFieldId::WaitLastCfg, 1}}));
    if (const uint32_t order = GetTransposeOrder(); order != 0) {
        mCommand.SetRegister(RegId::TnpsFunc0,
                             ComposeRegister(RegId::TnpsFunc0, {{RegFieldId::TnpsOrder, order}}));
    }
    const bool earlyStart = mDilation == 0 && mKind != compiler::TargetId::KRIX_2_0 &&
                            mKind != compiler::TargetId::KRIX_2_1;
    mCommand.SetRegister(
        RegId::GeneralCtrl1,
        ComposeRegister(RegId::GeneralCtrl1,
                        {{RegFieldId::ConvRquDataInType, static_cast<uint8_t>(mConvRquInType)},
                         {RegFieldId::ConvRquDataOutType, static_cast<uint8_t>(mConvRquOutType)},
                         {RegFieldId::EweDataInType, static_cast<uint8_t>(mEweInType)},
                         {RegFieldId::EweDataOutType, static_cast<uint8_t>(mEweOutType)},
                         {RegFieldId::DataType, static_cast<uint8_t>(mDataType)},
                         {RegFieldId::Cbld2DdeEarlyStartEn, earlyStart},
                         {RegFieldId::IntSwcmdDone, mLastCommand == 0},
                         {RegFieldId::WaitIntSwcmdDone, mFirstCommand == 0},
                         {RegFieldId::DdeBlockMinCycle, 8}}));
    WriteRegisterIfNonZero(mCommand, RegId::CblFunc, {{RegFieldId::CblFunc, mCblFunc}});
    mCommand.Set(RegFieldId::SteFunc, mSteFunc);
    WriteRegisterIfNonZero(mCommand, RegId::SblFunc,
                           {{RegFieldId::SblFunc, static_cast<uint8_t>(mSblFunc)}});
    WriteRegisterIfNonZero(mCommand, RegId::ElwFunc,
                           {{RegFieldId::EweFuncOrder, GetEweFuncOrder()},
                            {RegFieldId::EweTcInEn, mEweInTcEn},
                            {RegFieldId::EweTcOutEn, mEweOutTcEn}});
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc1, {{RegFieldId::PoolTcEn, mPoolTcEn}});
    WriteRegisterIfNonZero(
        mCommand, RegId::ConvOption,
        {{RegFieldId::ConvGcuTcEn, mConvInTcEn}, {RegFieldId::ConvAquTcEn, mConvInTcEn}});
    WriteRegisterIfNonZero(
        mCommand, RegId::Conv3Param,
        {{RegFieldId::ConvRquInTcEn, mConvInTcEn}, {RegFieldId::ConvRquOutTcEn, mConvOutTcEn}});
    if (mLastCommand != 0) {
        mCommand.SetRegister(
            RegId::TileCntInt,
            ComposeRegister(RegId::TileCntInt, {{RegFieldId::SwcmdFinishIntEn, 1}}));
    }
    return true;
}

void SanityChecker::VisitLayer(const qir::Layer& layer) {
    if (qir::isa<qir::CompositeLayer>(&layer)) {
        QAVREN_LOG(FATAL) << "Invalid sub-op:" << layer.GetName();
    } else {
        QAVREN_LOG(FATAL) << "virtual void qavren::krix::V1_X::SanityChecker::VisitLayer(const "
                             "qir::Layer &) unimplemented "
                          << layer.GetName();
    }
    std::abort();
}

void LoaderBuilder::SetSblFunc(SblFunc function) {
    if ((function == SblFunc::SecondOfElementWise || mCblChosen == 0) && mSblChosen == 0) {
        mEngine.mSblFunc = function;
        mSblChosen = 1;
    }
}

void LoaderBuilder::DataMovement() {
    mEngine.mCommandType = 1;
    OneTensor();
}

void LoaderBuilder::VisitActivationBase(const qir::ActivationBase&) {
    OneTensor();
}
void LoaderBuilder::VisitChannelWiseBase(const qir::ChannelWiseBase&) {
    OneTensor();
}
void LoaderBuilder::VisitPool2DBase(const qir::Pool2DBase&) {
    OneTensor();
}
void LoaderBuilder::VisitResizeBase(const qir::ResizeBase&) {
    OneTensor();
}
void LoaderBuilder::VisitRoiAlignLayer(const qir::RoiAlignLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitAbsLayer(const qir::AbsLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitExpLayer(const qir::ExpLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitNegLayer(const qir::NegLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitRecipLayer(const qir::RecipLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitRSqrtLayer(const qir::RSqrtLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitSqrtLayer(const qir::SqrtLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitSquareLayer(const qir::SquareLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitBackendCustomLayer(const qir::BackendCustomLayer&) {
    OneTensor();
}
void LoaderBuilder::VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitConcatLayer(const qir::ConcatLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitLoadLayer(const qir::LoadLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitStoreLayer(const qir::StoreLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitReshapeLayer(const qir::ReshapeLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitCastLayer(const qir::CastLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer&) {
    DataMovement();
}
void LoaderBuilder::VisitTransposeLayer(const qir::TransposeLayer&) {
    DataMovement();
}

void LoaderBuilder::VisitConvolutionBase(const qir::ConvolutionBase&) {
    if (mCblChosen != 0) {
        return;
    }
    mEngine.mCblFunc = mInfo.mFusedWithPrev != 0 ? 2 : 1;
    mCblChosen = 1;
}

void LoaderBuilder::VisitElementWiseBase(const qir::ElementWiseBase&) {
    if (mCblChosen == 0) {
        SetSblFunc(SblFunc::ElementWise);
    } else if (mSblChosen == 0) {
        mEngine.mSblFunc = SblFunc::SecondOfElementWise;
        mSblChosen = 1;
    }
}

FlowBuilder::~FlowBuilder() {
    const uint8_t ends = mInfo.mFusedWithNext == 0 ? 1 : 0;
    mEngine.mLayerEnd = ends;
    mEngine.mSteFunc = ends;
    mEngine.Append(ExeFlow::Store);
}

void FlowBuilder::EncodeEwe(ExeFlow flow, qir::DataType input, qir::DataType output) {
    mEngine.Append(flow);
    mEngine.mEweInType = QirTypeToKRIXType::TypeEnum(input);
    mEngine.mEweOutType = QirTypeToKRIXType::TypeEnum(output);
    mEngine.mEweInTcEn = IsSigned(input);
    mEngine.mEweOutTcEn = IsSigned(output);
}

void FlowBuilder::Unary(ExeFlow flow, const qir::Layer& layer) {
    EncodeEwe(flow, InputType(layer), OutputType(layer));
}

void FlowBuilder::VisitConvolutionBase(const qir::ConvolutionBase& layer) {
    mEngine.Append(ExeFlow::Conv);
    mEngine.mConvRquInType = QirTypeToKRIXType::TypeEnum(InputType(layer));
    mEngine.mConvRquOutType = QirTypeToKRIXType::TypeEnum(OutputType(layer));
    mEngine.mConvInTcEn = IsSigned(InputType(layer));
    mEngine.mConvOutTcEn = IsSigned(OutputType(layer));
}

void FlowBuilder::VisitElementWiseBase(const qir::ElementWiseBase& layer) {
    Unary(ExeFlow::ElementWise, layer);
}

void FlowBuilder::VisitChannelWiseBase(const qir::ChannelWiseBase& layer) {
    Unary(ExeFlow::ElementWise, layer);
}
void FlowBuilder::VisitAbsLayer(const qir::AbsLayer& layer) {
    Unary(ExeFlow::ElementWise, layer);
}
void FlowBuilder::VisitNegLayer(const qir::NegLayer& layer) {
    Unary(ExeFlow::ElementWise, layer);
}
void FlowBuilder::VisitSquareLayer(const qir::SquareLayer& layer) {
    Unary(ExeFlow::ElementWise, layer);
}
void FlowBuilder::VisitActivationBase(const qir::ActivationBase& layer) {
    Unary(ExeFlow::Activation, layer);
}
void FlowBuilder::VisitExpLayer(const qir::ExpLayer& layer) {
    Unary(ExeFlow::Activation, layer);
}
void FlowBuilder::VisitRecipLayer(const qir::RecipLayer& layer) {
    Unary(ExeFlow::Activation, layer);
}
void FlowBuilder::VisitRSqrtLayer(const qir::RSqrtLayer& layer) {
    Unary(ExeFlow::Activation, layer);
}
void FlowBuilder::VisitSqrtLayer(const qir::SqrtLayer& layer) {
    Unary(ExeFlow::Activation, layer);
}
void FlowBuilder::VisitPool2DBase(const qir::Pool2DBase&) {
    mEngine.Append(ExeFlow::Pool);
}
void FlowBuilder::VisitResizeBase(const qir::ResizeBase&) {
    mEngine.Append(ExeFlow::Pool);
}
void FlowBuilder::VisitRoiAlignLayer(const qir::RoiAlignLayer&) {
    mEngine.Append(ExeFlow::Pool);
}

void FlowBuilder::VisitBackendCustomLayer(const qir::BackendCustomLayer& layer) {
    if (!IsPoolingOp(layer)) {
        QAVREN_LOG(FATAL) << "Undefined flow for BackendCustomLayer: " << layer.GetName();
        std::abort();
    }
    mEngine.Append(ExeFlow::Pool);
}

}  // namespace qavren::krix::V1_X
