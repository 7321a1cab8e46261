/*
 * Chooses the passes that a module goes through when the interpreter compiles it: a fixed
 * prologue, then simplifying passes that depend on the optimization level.
 */
#include "qavren/interpreter/Interpreter.h"
#include "qavren/qir/pass/DeadCodeEliminationPass.h"
#include "qavren/qir/pass/ExtractPlanInfoPass.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/pass/LegalizeGraphPass.h"
#include "qavren/qir/pass/MergePadIntoUsersPass.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "qavren/qir/pass/SimplifyGraphPass.h"

namespace qavren::interpreter {

using namespace qir::pass;

void InterpreterPassBuilder::RegisterPrologue() {
    AddPass<ModuleInfoPass>();
    AddPass<ExtractPlanInfoPass>(GetOptions());
    AddPass<LinearizeGraphPass>();
}

void InterpreterPassBuilder::RegisterPasses() {
    // Level 0 skips each pass below, LegalizeGraphPass included; the prologue does not look at the
    // level.
    if (GetOptions().optLevel == 0) {
        return;
    }
    AddPass<DeadCodeEliminationPass>();
    AddPass<SimplifyGraphPass>();
    AddPass<MergePadIntoUsersPass>();
    AddPass<LegalizeGraphPass>();
}

// The builder lives only for this call, and the pipeline is returned by value.
qir::Pipeline InterpreterOptimizer::CreatePipeline(const compiler::CompilerOptions& options) const {
    InterpreterPassBuilder builder(options);
    return builder.Build();
}

}  // namespace qavren::interpreter
