#pragma once

// Which layers QVM runs, and the one IR pass of its steps.

#include <string>

#include "qavren/compiler/plan/LayerVerifier.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/qir/pass/Pipeline.h"

namespace qavren::qir {
class Tensor;
}  // namespace qavren::qir

namespace qavren::qvm {

/// Moving data from `a` to `b` needs no requantisation.
bool VerifyNoRequant(const qir::Tensor& a, const qir::Tensor& b);

/// Every layer of both graphs of a control-flow layer runs on some target of the compile.
bool VerifyControlFlowBase(const compiler::CompilerOptions& options,
                           const qir::ControlFlowBase& layer);

/// Runs without reports in the target; the tests collect them.
class QVMLayerVerifier : public compiler::LayerVerifierBase {
public:
    using Scope = compiler::VerificationScope<QVMLayerVerifier>;

    QVMLayerVerifier(const compiler::CompilerOptions& options, const qir::LayerList& layers,
                     bool collectReports = false)
        : LayerVerifierBase("QVM", options, layers, collectReports) {}

    static bool HasNonConstInputs(const qir::Layer& layer);
    static bool RejectDynamicInputs(const qir::Layer& layer);
    static bool RejectDynamicOutputs(const qir::Layer& layer);

    void VisitConcatLayer(const qir::ConcatLayer& layer) override;
    void VisitCastLayer(const qir::CastLayer& layer) override;
    void VisitIfLayer(const qir::IfLayer& layer) override;
    void VisitWhileLayer(const qir::WhileLayer& layer) override;
    void VisitInitOnceLayer(const qir::InitOnceLayer& layer) override;
    void VisitRequantizeLayer(const qir::RequantizeLayer& layer) override;
    void VisitRelayoutLayer(const qir::RelayoutLayer& layer) override;
    void VisitIdentityLayer(const qir::IdentityLayer& layer) override;
    void VisitUpdateInputLayer(const qir::UpdateInputLayer& layer) override;
    void VisitOutputLayer(const qir::OutputLayer& layer) override;
};

class QVMPassBuilder : public qir::PassBuilder {
public:
    explicit QVMPassBuilder(const compiler::CompilerOptions& options)
        : PassBuilder("QVM QIR Passes", options) {}

protected:
    void RegisterPasses() override;
};

namespace pass {

/// Merges a Cast into the Relayout beside it, so that one relayout node converts type and layout
/// in one pass over the data. Keeps nothing between runs.
class CastRelayoutFusionPass : public qir::GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "CastRelayoutFusionPass"; }

protected:
    bool Run(qir::Graph& graph) override;
};

}  // namespace pass

}  // namespace qavren::qvm
