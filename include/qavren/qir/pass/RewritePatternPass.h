#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir::pass {

/// Replaces each match of the rewrite rules by the shorter equivalent that its emitter builds,
/// when some compile target supports the replacement; then puts the graph back into order.
/// Matches that get no replacement stay as they are. Never fails.
class RewritePatternPass : public GraphPass {
public:
    /// The options, which must outlive the pass, say which targets are asked.
    RewritePatternPass(uint64_t id, const compiler::CompilerOptions& options)
        : GraphPass(id), mOptions(&options) {}

    const char* GetPassName() const override { return "RewritePatternPass"; }

protected:
    bool Run(Graph& graph) override;

private:
    const compiler::CompilerOptions* mOptions;
};

}  // namespace qavren::qir::pass
