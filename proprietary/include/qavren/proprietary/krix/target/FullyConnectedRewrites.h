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

}  // namespace qavren::krix::V1_X::pass
