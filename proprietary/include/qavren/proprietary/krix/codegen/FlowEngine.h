#pragma once

// Which loader feeds a command, in which order its units run, which data classes flow through
// its convolution and element-wise stages, whether it ends a layer and how it waits for its
// neighbours. Written as whole control registers early, so that later engines add their fields.

#include <array>
#include <cstdint>
#include <vector>

#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Visitor.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class CompositeLayer;
}

namespace qavren::krix::V1_X {

class Command;

namespace ci {
class CommandInfo;
}

/// The flow record of one command.
class FlowEngineImpl {
public:
    /// The units a command chains, in the order they run.
    enum class ExeFlow : uint8_t {
        Empty = 0,
        Conv = 3,
        ElementWise = 4,
        Activation = 5,
        Pool = 6,
        Store = 7,
        Transpose = 8,
    };

    /// What the shared-buffer loader reads.
    enum class SblFunc : uint8_t {
        None = 0,
        OneTensor = 1,
        ElementWise = 2,
        /// The second tensor of an element-wise layer behind a convolution.
        SecondOfElementWise = 3,
    };

    static constexpr size_t kMaxFlow = 9;

    /// Builds the record of a command of one layer, or of a composite's sub-layers, and writes
    /// its registers into the info's command.
    static void BuildFor(const ci::CommandInfo& info, const qir::Layer& layer);
    static void BuildFor(const ci::CommandInfo& info, const qir::CompositeLayer& layer);

    FlowEngineImpl(Command& command, qir::DataType type, compiler::TargetId::Kind kind);

    bool EncodeImpl();

    /// Whether activation comes before element-wise work, pooling before both, and where a
    /// transpose stands among them (0 to 2).
    bool GetEweFuncOrder() const;
    bool GetPoolEweOrder() const;
    uint32_t GetTransposeOrder() const;

    void Append(ExeFlow flow);

    Command& mCommand;
    std::array<ExeFlow, kMaxFlow> mFlow{};
    uint8_t mFlowCount = 0;
    uint8_t mDilation = 0;
    uint8_t mFirstCommand = 0;
    uint8_t mLastCommand = 0;
    uint8_t mLayerEnd = 1;
    uint8_t mCommandType = 0;
    hardware::Data mDataType;
    hardware::Data mConvRquInType;
    hardware::Data mConvRquOutType;
    hardware::Data mEweInType;
    hardware::Data mEweOutType;
    uint8_t mPoolTcEn;
    uint8_t mConvInTcEn;
    uint8_t mConvOutTcEn;
    uint8_t mEweInTcEn;
    uint8_t mEweOutTcEn;
    uint8_t mCblFunc = 0;
    uint8_t mSteFunc = 0;
    SblFunc mSblFunc = SblFunc::None;
    compiler::TargetId::Kind mKind;
};

/// Builds and encodes the flow of a command over `layers`, whose first data input has `type`.
void Build(const ci::CommandInfo& info, qir::DataType type,
           const std::vector<const qir::Layer*>& layers);

/// A visitor for which a layer kind that it does not handle is a fault of an earlier stage.
class SanityChecker : public qir::Visitor {
public:
    void VisitLayer(const qir::Layer& layer) override;
};

/// Chooses the loaders: the first layer that asks decides.
class LoaderBuilder : public SanityChecker {
public:
    LoaderBuilder(FlowEngineImpl& engine, const ci::CommandInfo& info)
        : mEngine(engine), mInfo(info) {}

    void SetSblFunc(FlowEngineImpl::SblFunc function);

    void VisitActivationBase(const qir::ActivationBase& layer) override;
    void VisitChannelWiseBase(const qir::ChannelWiseBase& layer) override;
    void VisitPool2DBase(const qir::Pool2DBase& layer) override;
    void VisitResizeBase(const qir::ResizeBase& layer) override;
    void VisitRoiAlignLayer(const qir::RoiAlignLayer& layer) override;
    void VisitAbsLayer(const qir::AbsLayer& layer) override;
    void VisitExpLayer(const qir::ExpLayer& layer) override;
    void VisitNegLayer(const qir::NegLayer& layer) override;
    void VisitRecipLayer(const qir::RecipLayer& layer) override;
    void VisitRSqrtLayer(const qir::RSqrtLayer& layer) override;
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override;
    void VisitSquareLayer(const qir::SquareLayer& layer) override;
    void VisitBackendCustomLayer(const qir::BackendCustomLayer& layer) override;
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) override;
    void VisitConcatLayer(const qir::ConcatLayer& layer) override;
    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) override;
    void VisitLoadLayer(const qir::LoadLayer& layer) override;
    void VisitStoreLayer(const qir::StoreLayer& layer) override;
    void VisitReshapeLayer(const qir::ReshapeLayer& layer) override;
    void VisitCastLayer(const qir::CastLayer& layer) override;
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override;
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override;
    void VisitTransposeLayer(const qir::TransposeLayer& layer) override;
    void VisitConvolutionBase(const qir::ConvolutionBase& layer) override;
    void VisitElementWiseBase(const qir::ElementWiseBase& layer) override;

private:
    void OneTensor() { SetSblFunc(FlowEngineImpl::SblFunc::OneTensor); }
    void DataMovement();

    FlowEngineImpl& mEngine;
    const ci::CommandInfo& mInfo;
    uint8_t mCblChosen = 0;
    uint8_t mSblChosen = 0;
};

/// Records the units in order; when it goes, the store closes the flow.
class FlowBuilder : public SanityChecker {
public:
    FlowBuilder(FlowEngineImpl& engine, const ci::CommandInfo& info)
        : mEngine(engine), mInfo(info) {}
    FlowBuilder(const FlowBuilder&) = delete;
    FlowBuilder& operator=(const FlowBuilder&) = delete;
    ~FlowBuilder() override;

    void EncodeEwe(FlowEngineImpl::ExeFlow flow, qir::DataType input, qir::DataType output);

    void VisitConvolutionBase(const qir::ConvolutionBase& layer) override;
    void VisitElementWiseBase(const qir::ElementWiseBase& layer) override;
    void VisitChannelWiseBase(const qir::ChannelWiseBase& layer) override;
    void VisitAbsLayer(const qir::AbsLayer& layer) override;
    void VisitNegLayer(const qir::NegLayer& layer) override;
    void VisitSquareLayer(const qir::SquareLayer& layer) override;
    void VisitActivationBase(const qir::ActivationBase& layer) override;
    void VisitExpLayer(const qir::ExpLayer& layer) override;
    void VisitRecipLayer(const qir::RecipLayer& layer) override;
    void VisitRSqrtLayer(const qir::RSqrtLayer& layer) override;
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override;
    void VisitPool2DBase(const qir::Pool2DBase& layer) override;
    void VisitResizeBase(const qir::ResizeBase& layer) override;
    void VisitRoiAlignLayer(const qir::RoiAlignLayer& layer) override;
    void VisitBackendCustomLayer(const qir::BackendCustomLayer& layer) override;
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer&) override {}
    void VisitConcatLayer(const qir::ConcatLayer&) override {}
    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer&) override {}
    void VisitLoadLayer(const qir::LoadLayer&) override {}
    void VisitStoreLayer(const qir::StoreLayer&) override {}
    void VisitReshapeLayer(const qir::ReshapeLayer&) override {}
    void VisitCastLayer(const qir::CastLayer&) override {}
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer&) override {}
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer&) override {}
    void VisitTransposeLayer(const qir::TransposeLayer&) override {}

private:
    /// An element-wise or activation stage reading the layer's first operand.
    void Unary(FlowEngineImpl::ExeFlow flow, const qir::Layer& layer);

    FlowEngineImpl& mEngine;
    const ci::CommandInfo& mInfo;
};

}  // namespace qavren::krix::V1_X
