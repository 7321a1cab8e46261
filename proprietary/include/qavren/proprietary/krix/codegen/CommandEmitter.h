#pragma once

// The two emitters of a command: the cross-op emitter writes what concerns the command as a
// whole (addressing, unit order, shared and configuration buffers, tiling), the single-op
// emitter what each of its layers contributes. Both live on the stack for one command info.

#include "qavren/qir/Visitor.h"

namespace qavren::qir {
class ConvolutionBase;
}

namespace qavren::krix::V1_X {

class CodeGenerator;
class Command;
class ConvEngineImpl;

namespace ci {
class CommandInfo;
}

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
    /// The weight's compression, the quantisation engine and the convolution record, which is
    /// encoded last.
    void FinishConvolution(const qir::ConvolutionBase& layer, ConvEngineImpl& engine);
    /// Only for a convolution whose input or output is quantised.
    void SetupQuantEngine(const qir::ConvolutionBase& layer);
};

}  // namespace qavren::krix::V1_X
