#pragma once

// The dummy convolutions of the IR pipeline that turned out to copy their input unchanged leave
// the command list once every pitch is known.

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X::ci {

/// Removes the dummy convolutions that the IR pipeline inserted at graph inputs and outputs and
/// as pitch bridges, where they copy their input unchanged. Always true.
class DummyConvErasingPass : public CIPass {
public:
    DummyConvErasingPass(uint64_t passId, const compiler::CompilerOptions& options,
                         const qir::PassResultKeeper* irKeeper)
        : CIPass(passId), mOptions(options), mIRKeeper(irKeeper) {}

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "DummyConvErasingPass"; }
    bool NeedResult() const override { return true; }

    /// Whether the dummy convolution's output is its input, in the same place and layout.
    static bool CanBeErased(const CommandInfoList& list, const CommandInfo& info);

private:
    const compiler::CompilerOptions& mOptions;
    /// The results of the step's IR pipeline; null for none.
    const qir::PassResultKeeper* mIRKeeper;
};

}  // namespace qavren::krix::V1_X::ci
