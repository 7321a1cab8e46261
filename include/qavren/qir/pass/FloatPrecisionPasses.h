#pragma once

// Changing the floating-point precision of a graph: float32 computed in float16, and back.

#include "qavren/qir/pass/Pass.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir::pass {

/// Computes a float32 graph in float16: Float32 constants are converted, inputs and results
/// retyped. A module that has float16 inputs or outputs as well is left alone. The compile driver
/// reads from the kept pass whether the float32 inputs and outputs were relaxed, and converts at
/// the network's boundary when they were.
class ConvertFloat32ToFloat16Pass : public GraphPass {
public:
    using GraphPass::GraphPass;

    /// Graph bridging is on and has a target, and "relax-fp32" was given.
    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    bool KeepsResult() const override { return true; }
    bool NeedsResults() const override { return true; }
    const char* GetPassName() const override { return "ConvertFloat32ToFloat16Pass"; }

    /// The module's inputs and outputs include Float32 ones and no Float16 ones, so they were
    /// relaxed. False until the pass has run.
    bool mRelaxedIO = false;

protected:
    bool Run(Graph& graph) override;
};

/// Computes a float16 graph in float32: Float16 constants are widened, results retyped, and
/// Casts at the inputs and before the outputs keep the graph's boundary in float16.
class ConvertFloat16ToFloat32Pass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "ConvertFloat16ToFloat32Pass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
