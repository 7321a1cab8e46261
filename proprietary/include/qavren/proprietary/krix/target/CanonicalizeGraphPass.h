#pragma once

// The IR passes that bring every layer of a step into the forms the KRIX 1.x accelerators run.

#include <vector>

#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Context;
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::tile {
class CapabilityMemo;
}  // namespace qavren::krix::V1_X::tile

namespace qavren::krix::V1_X::pass {

/// Turns every transposed convolution into its variant form and replaces each other layer by
/// what the version's legalizer makes of it. Layers made in one run are not legalised again in
/// that run. The options outlive the pass.
class CanonicalizeGraphPass : public qir::GraphPass {
public:
    /// `fitMemo`, when given, holds the fit answers of the compile and outlives the pass.
    CanonicalizeGraphPass(uint64_t id, compiler::TargetId::Kind kind,
                          const compiler::CompilerOptions& options,
                          tile::CapabilityMemo* fitMemo = nullptr)
        : GraphPass(id), mKind(kind), mOptions(options), mFitMemo(fitMemo) {}
    const char* GetPassName() const override { return "CanonicalizeGraphPass"; }

    /// Replaces each TransposeConv2D by its variant.
    static void LegalizeTransposeConv2DLayer(qir::Graph& graph);
    /// Puts the legalizer's replacement in front of `layer`; false when it keeps the layer.
    bool Legalize(const qir::Context& context, qir::Layer& layer) const;

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    tile::CapabilityMemo* mFitMemo;
};

/// Computes each transposed convolution that can be one directly: a dense convolution per output
/// phase, interleaved by a store. The options outlive the pass.
class LegalizeTransposeConvPass : public qir::GraphPass {
public:
    LegalizeTransposeConvPass(uint64_t id, const compiler::CompilerOptions& options,
                              compiler::TargetId::Kind kind)
        : GraphPass(id), mOptions(options), mKind(kind) {}
    const char* GetPassName() const override { return "TransposeConvPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    const compiler::CompilerOptions& mOptions;
    compiler::TargetId::Kind mKind;
};

}  // namespace qavren::krix::V1_X::pass
