#pragma once

// Convolutions that act as fully connected layers become fully connected layers, where the
// accelerator runs those as they are.

#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::krix::V1_X::pass {

/// Replaces each fully-connected-like Conv2D by its fully connected equivalent when the
/// legalizer leaves that unchanged and the verifier accepts it. Always true.
class FCLikeConv2DToFCPass : public qir::GraphPass {
public:
    FCLikeConv2DToFCPass(uint64_t id, compiler::TargetId::Kind kind,
                         const compiler::CompilerOptions& options)
        : GraphPass(id), mKind(kind), mOptions(options) {}

    const char* GetPassName() const override { return "FCLikeConv2DToFCPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
};

/// Widens the input of each batch-1 fully connected layer by one constant channel that is never
/// zero, and its filter by one zero column, for accelerators that skip zero activations. The
/// result is unchanged. Always true.
class FCActZeroSkippingWorkaroundPass : public qir::GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "FCActZeroSkippingWorkaroundPass"; }

protected:
    bool Run(qir::Graph& graph) override;
};

}  // namespace qavren::krix::V1_X::pass
