#pragma once

// The last pass of the KRIX IR pipeline: the step's fused, linearised graph becomes its command
// infos, in execution order, one or more per layer.

#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::krix::V1_X::pass {

/// Creates the command infos of each layer it visits and appends them to a list.
class LowerQirToCommandInfo : public qir::GraphVisitor {
public:
    LowerQirToCommandInfo(qir::Graph& graph, compiler::TargetId::Kind kind,
                          ci::CommandInfoList& list);

    /// One command of the first two data inputs.
    void VisitLayer(const qir::Layer& layer) override { DefaultLowering(layer); }
    /// An Output layer is no command.
    void VisitOutputLayer(const qir::OutputLayer&) override {}
    void VisitChannelWiseBase(const qir::ChannelWiseBase& layer) override;
    void VisitConcatLayer(const qir::ConcatLayer& layer) override;
    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;
    void VisitElementWiseBase(const qir::ElementWiseBase& layer) override;
    void VisitLoadLayer(const qir::LoadLayer& layer) override;
    void VisitStoreLayer(const qir::StoreLayer& layer) override;
    void VisitReshapeLayer(const qir::ReshapeLayer& layer) override;
    void VisitCropAndResizeLayer(const qir::CropAndResizeLayer& layer) override;
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override;
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override;
    void VisitTransposeLayer(const qir::TransposeLayer& layer) override;
    void VisitCompositeLayer(const qir::CompositeLayer& layer) override;

    ci::CommandInfo* DefaultLowering(const qir::Layer& layer);
    /// The command reads (M, 1, 1, K) and writes (M, 1, 1, O): M the output's rows, K the
    /// filter's channels and O its outputs.
    static void NormalizeFCInputOutputShape(ci::CommandInfo& info,
                                            const qir::FullyConnectedLayer& layer,
                                            const qir::Tensor& input);

private:
    /// A dynamic filter becomes the command's weight operand.
    void BindDynamicWeight(ci::CommandInfo& info, const qir::ConvolutionBase& layer);

    compiler::TargetId::Kind mKind;
    ci::CIBuilder mBuilder;
};

/// Lowers the graph and keeps the list, which the target reads from the pass results.
class LowerQirToCommandInfoPass : public qir::GraphPass {
public:
    LowerQirToCommandInfoPass(uint64_t id, compiler::TargetId::Kind kind)
        : GraphPass(id), mList(kind) {}

    const char* GetPassName() const override { return "LowerQirToCommandInfoPass"; }
    bool KeepsResult() const override { return true; }

    ci::CommandInfoList& GetCommandInfoList() { return mList; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    ci::CommandInfoList mList;
};

}  // namespace qavren::krix::V1_X::pass
