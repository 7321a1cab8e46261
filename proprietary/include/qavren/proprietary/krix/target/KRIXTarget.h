#pragma once

// The compile target of the KRIX 1.x accelerators, versions 1.5 to 2.1. It tells the compile
// driver which layers each version runs, and compiles each step assigned to it through its IR
// pipeline towards the accelerator's commands.

#include <memory>
#include <string>
#include <vector>

#include "qavren/compiler/Target.h"
#include "qavren/qir/pass/LegalizeGraphPass.h"
#include "qavren/qir/pass/Pipeline.h"

namespace qavren::krix {

namespace pass {

/// Gives every graph output that no layer produces (a graph input or a constant passed straight
/// through) a Load that copies it, so that every output is a command's result.
class LegalizeGraphPass : public qir::pass::LegalizeGraphPass {
public:
    using qir::pass::LegalizeGraphPass::LegalizeGraphPass;

    const char* GetPassName() const override { return "krix::LegalizeGraphPass"; }
    qir::Layer* CreateIdentity(const qir::Context& context, qir::Tensor* tensor) const override;
};

}  // namespace pass

namespace V1_X {

namespace tile {
class CapabilityMemo;
}  // namespace tile

/// Adds the graph optimizer's passes, each behind its own gate, to the pipeline of `kind`, where
/// that pipeline calls it: after the simplification that follows the repacking of weights, before
/// the last canonicalisation. Defined with the other hooks of the hardware side, as the optimizer
/// lies above the target.
void RegisterGraphOptimizerPasses(qir::PassBuilder& builder, compiler::TargetId::Kind kind);

/// The IR pipeline "KRIX QIR Passes" of one version.
class KRIXPassBuilder : public qir::PassBuilder {
public:
    /// `fitMemo`, when given, holds the fit answers of the compile and outlives the pipeline.
    KRIXPassBuilder(const compiler::CompilerOptions& options, compiler::TargetId::Kind kind,
                    tile::CapabilityMemo* fitMemo = nullptr)
        : PassBuilder("KRIX QIR Passes", options), mKind(kind), mFitMemo(fitMemo) {}

protected:
    void RegisterPasses() override;

private:
    compiler::TargetId::Kind mKind;
    tile::CapabilityMemo* mFitMemo;
};

class KRIXTarget : public compiler::Target {
public:
    KRIXTarget(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options);

    /// The registered factory: a target of the kind, owning nothing.
    static std::unique_ptr<compiler::Target> Create(compiler::TargetId::Kind kind,
                                                    const compiler::CompilerOptions& options);

    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override;
    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override;
    /// The version's title and table; fatal for a kind outside 201 to 204.
    compiler::TargetCapability GetTargetCapability() const override;
    /// Lowers the step to command infos, encodes its commands and places its memory. Pauses
    /// after publishing the tensor record, and after the access record unless several KRIX
    /// cores share the step. TargetPipeline when the IR pipeline fails, TargetCodeGen when the
    /// command-info pipeline, the memory mapping or the static data fail.
    compiler::CompilationProgress GenCompiledResult(
        qir::Graph& graph, Device& device, std::ostream& report,
        const compiler::GraphBindings& bindings) const override;
    qir::Pipeline GetQIRPipeline() const override;
    /// Takes the compile's fit answers: the legalizer of a step asks again the fits and channel
    /// splits that the support query of its layers answered.
    void ShareMemos(compiler::TargetMemos& memos) override;

private:
    /// The tiler's fit answers, which every support query and legalization asks again; the
    /// target's own until it shares those of the compile.
    std::shared_ptr<tile::CapabilityMemo> mFitMemo;
};

}  // namespace V1_X
}  // namespace qavren::krix

namespace qavren::compiler {

/// Register KRIX 1.5, 1.7 and 2.0 under "krix1.5", "krix1.7" and "krix2.0"; for tests, as no
/// device of those kinds exists.
void InitializeKRIX_1_5Target();
void InitializeKRIX_1_7Target();
void InitializeKRIX_2_0Target();

}  // namespace qavren::compiler
