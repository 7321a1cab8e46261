#pragma once

#include "qavren/qir/pass/Pass.h"
#include "qavren/target/ExecutionHints.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir::pass {

/// Copies the execution hints of the layers of a module into a table for the planner, which reads
/// it from the kept pass. With a hint file set, the hints are first checked: every layer must
/// carry both, and each group of connected layers with equal hints must be convex; otherwise a
/// WARNING is written and nothing is recorded.
class ExtractPlanInfoPass : public ModulePass {
public:
    /// The options must outlive the pass.
    ExtractPlanInfoPass(uint64_t id, const compiler::CompilerOptions& options)
        : ModulePass(id), mOptions(&options) {}

    bool KeepsResult() const override { return true; }
    const char* GetPassName() const override { return "ExtractPlanInfoPass"; }

    /// Whether the hints are checked: the options name a hint file.
    bool NeedVerify() const;

    /// The hints of every layer that carries both, once the pass has run.
    const compiler::ExecutionHints& GetHints() const { return mHints; }

protected:
    bool Run(Module& module) override;

private:
    compiler::ExecutionHints mHints;
    const compiler::CompilerOptions* mOptions;
};

}  // namespace qavren::qir::pass
