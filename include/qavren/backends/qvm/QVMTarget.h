#pragma once

// QVM, the compile target of kind 1: a small machine on the host that runs control flow, state,
// casts, relayouts and copies between the steps of other targets, as a node program.

#include <memory>
#include <string>
#include <vector>

#include "qavren/compiler/Target.h"

namespace qavren::compiler {

/// Registers a target that compiles the graphs bridging the steps of others; true, so that a
/// source can register at load through a static.
bool RegisterBridgingTarget(TargetId::Kind kind, int priority);

}  // namespace qavren::compiler

namespace qavren::qvm {

class QVMTarget : public compiler::Target {
public:
    /// A QVM target whatever the kind asked for.
    static std::unique_ptr<compiler::Target> Create(compiler::TargetId::Kind kind,
                                                    const compiler::CompilerOptions& options);

    explicit QVMTarget(const compiler::CompilerOptions& options)
        : Target(compiler::TargetId::QVM, options) {}

    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override;
    /// Empty: QVM gives no reasons.
    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override;
    /// Finishes at once with the result, or empty after an ERROR. The report is not written.
    compiler::CompilationProgress GenCompiledResult(
        qir::Graph& graph, Device& device, std::ostream& report,
        const compiler::GraphBindings& bindings) const override;
    /// "QVM QIR Passes": the cast-relayout fusion.
    qir::Pipeline GetQIRPipeline() const override;
};

}  // namespace qavren::qvm
