#pragma once

// The common IR pass pipeline: the target-independent passes that run over every module before
// it is planned, each with its gate.

#include "qavren/qir/pass/Pipeline.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::compiler {

/// Builds the common pipeline for the options it is given.
class CompilerOptimizer : public qir::Optimizer {
public:
    using qir::Optimizer::Optimizer;

    qir::Pipeline CreatePipeline(const CompilerOptions& options) const override;
};

/// The common pipeline, named "Compiler QIR Passes".
class CompilerPassBuilder : public qir::PassBuilder {
public:
    explicit CompilerPassBuilder(const CompilerOptions& options)
        : qir::PassBuilder("Compiler QIR Passes", options) {}

protected:
    void RegisterPrologue() override;
    void RegisterPasses() override;
    void RegisterEpilogue() override {}
};

/// Add the passes of the hardware side to the common pipeline: before the prologue's passes,
/// and after legalisation. Defined by the hardware side.
void RegisterProprietaryProloguePasses(qir::PassBuilder& builder);
void RegisterProprietaryCompilerPasses(qir::PassBuilder& builder);

}  // namespace qavren::compiler
