#pragma once

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X::ci {

/// Records on each convolution command the right shift that its 40-bit accumulation needs.
class CalculateAcc40BitPass : public CIPass {
public:
    using CIPass::CIPass;

    /// Always true.
    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "CalculateAcc40BitPass"; }
};

}  // namespace qavren::krix::V1_X::ci
