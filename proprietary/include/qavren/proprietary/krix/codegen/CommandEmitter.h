#pragma once

// The two emitters of a command: the cross-op emitter writes what concerns the command as a
// whole (addressing, unit order, shared and configuration buffers, tiling), the single-op
// emitter what each of its layers contributes. Both live on the stack for one command info.

#include <array>
#include <limits>

#include "qavren/proprietary/krix/codegen/ElementWiseEngine.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir {
class ConvolutionBase;
class ElementWiseBase;
class Pool2DBase;
class Shape;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

class CodeGenerator;
class Command;
class ConvEngineImpl;

namespace ci {
class CommandInfo;
}

/// Encodes a channel-wise operation of `input` by `channel` (and `third`, the addend of a
/// multiply-add, or null) into `output`: a table mode reads quantised coefficients from tables
/// whose scales the record carries; every other mode broadcasts the channel operand over width
/// and height.
void EncodeChannelWiseOperation(Command& command, ElementWiseEngineImpl::ElwMode mode,
                                const qir::Shape& output, const qir::Tensor& input,
                                const qir::Tensor& channel, const qir::Tensor* third);

/// The crop box `index` of the layer's constant boxes.
struct ResizeUtils {
    static std::array<float, 4> GetConstBox(const qir::CropAndResizeLayer& layer, uint32_t index);
};

class CommandEmitter {
public:
    CommandEmitter(const ci::CommandInfo& info, CodeGenerator& generator)
        : mInfo(info), mGenerator(generator) {}

    /// The info's command; its list must have a command buffer.
    Command& GetCommand() const;

protected:
    const ci::CommandInfo& mInfo;
    CodeGenerator& mGenerator;
};

/// Runs the IO, flow, shared-buffer, configuration-buffer and tile engines, in this order.
class CrossOpEmitter : public CommandEmitter {
public:
    using CommandEmitter::CommandEmitter;

    /// `Composite` says whether `layer`, the command's layer, is a composite.
    template <bool Composite>
    void Emit(const qir::Layer& layer);
};

/// Visits the command's layer, or each sub-layer of a composite, and runs the engines of each.
/// A layer kind without a visit of its own is not encoded: the emitter logs an ERROR that names
/// it and fails the generator, so that no command of the list is run.
class SingleOpEmitter : public CommandEmitter, public qir::Visitor {
public:
    using CommandEmitter::CommandEmitter;

    void VisitLayer(const qir::Layer& layer) override;
    void VisitCompositeLayer(const qir::CompositeLayer& layer) override;

    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;

    void VisitReLULayer(const qir::ReLULayer& layer) override;
    void VisitReLU1Layer(const qir::ReLU1Layer& layer) override;
    void VisitReLU6Layer(const qir::ReLU6Layer& layer) override;
    void VisitClipLayer(const qir::ClipLayer& layer) override;
    void VisitSigmoidLayer(const qir::SigmoidLayer& layer) override;
    void VisitTanhLayer(const qir::TanhLayer& layer) override;
    void VisitEluLayer(const qir::EluLayer& layer) override;
    void VisitExpLayer(const qir::ExpLayer& layer) override;
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override;
    void VisitRecipLayer(const qir::RecipLayer& layer) override;
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override;
    void VisitAbsLayer(const qir::AbsLayer& layer) override;
    void VisitNegLayer(const qir::NegLayer& layer) override;
    void VisitSquareLayer(const qir::SquareLayer& layer) override;
    void VisitPReluLayer(const qir::PReluLayer& layer) override;

    void VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) override;
    void VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) override;
    void VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) override;
    void VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) override;
    void VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) override;
    void VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) override;

    void VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) override;
    void VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) override;
    void VisitChannelWiseMulAddLayer(const qir::ChannelWiseMulAddLayer& layer) override;
    void VisitChannelWiseSubLayer(const qir::ChannelWiseSubLayer& layer) override;
    void VisitChannelWiseRSubLayer(const qir::ChannelWiseRSubLayer& layer) override;
    void VisitChannelWiseMinLayer(const qir::ChannelWiseMinLayer& layer) override;
    void VisitChannelWiseMaxLayer(const qir::ChannelWiseMaxLayer& layer) override;

    void VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) override;
    void VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) override;
    void VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) override;
    void VisitMinPool2DLayer(const qir::MinPool2DLayer& layer) override;
    void VisitRecip2DSumLayer(const qir::Recip2DSumLayer& layer) override;
    void VisitRecipSqrtOf2DMeanLayer(const qir::RecipSqrtOf2DMeanLayer& layer) override;
    void VisitBackendCustomLayer(const qir::BackendCustomLayer& layer) override;

    void VisitResizeLayer(const qir::ResizeLayer& layer) override;
    void VisitCropAndResizeLayer(const qir::CropAndResizeLayer& layer) override;
    void VisitTransposeLayer(const qir::TransposeLayer& layer) override;

    // The IO and flow engines of the cross-op emitter do all of these.
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer&) override {}
    void VisitConcatLayer(const qir::ConcatLayer&) override {}
    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer&) override {}
    void VisitLoadLayer(const qir::LoadLayer&) override {}
    void VisitStoreLayer(const qir::StoreLayer&) override {}
    void VisitReshapeLayer(const qir::ReshapeLayer&) override {}
    void VisitCastLayer(const qir::CastLayer&) override {}
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer&) override {}
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer&) override {}
    void VisitOutputLayer(const qir::OutputLayer&) override {}

private:
    /// An activation, or a one-input operation, of the layer's input into its output, or into no
    /// output shape for the lookup tables that need none.
    void EncodeActivation(const qir::Layer& layer, ElementWiseEngineImpl::ActMode mode,
                          bool withOutput = true, float lower = -std::numeric_limits<float>::max(),
                          float upper = std::numeric_limits<float>::max());
    void EncodeSingleOperand(const qir::Layer& layer, ElementWiseEngineImpl::ElwMode mode);
    /// A two-input operation: the second input as the command reads it.
    void EncodeTwoTensors(const qir::ElementWiseBase& layer, ElementWiseEngineImpl::ElwMode mode);
    void EncodePool2D(const qir::Pool2DBase& layer);

    /// The weight's compression, the quantisation engine and the convolution record, which is
    /// encoded last.
    void FinishConvolution(const qir::ConvolutionBase& layer, ConvEngineImpl& engine);
    /// Only for a convolution whose input or output is quantised.
    void SetupQuantEngine(const qir::ConvolutionBase& layer);
};

}  // namespace qavren::krix::V1_X
