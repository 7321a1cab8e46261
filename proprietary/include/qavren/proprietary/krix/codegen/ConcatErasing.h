#pragma once

// Concatenations whose inputs are written straight into their places in the result: the
// producers of the inputs take over the concatenation's commands.

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X::ci {

/// Lets the producer of each concatenated input write into the concatenation's result. Always
/// true.
class ConcatErasingPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "ConcatErasingPass"; }
};

}  // namespace qavren::krix::V1_X::ci
