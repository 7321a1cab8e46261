#pragma once

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/target/DebugInfo.h"

namespace qavren::krix::V1_X::ci {

/// Records, by command index, the source operations that each command executes: the layer's,
/// or those of a composite's sub-layers in order, once per source index. Kept for its result.
/// Always true.
class GenerateDebugInfoPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    bool KeepResult() const override { return true; }
    std::string GetPassName() const override { return "GenerateDebugInfoPass"; }

    const dla::DebugInfo& GetDebugInfo() const { return mDebugInfo; }

private:
    dla::DebugInfo mDebugInfo;
};

}  // namespace qavren::krix::V1_X::ci
