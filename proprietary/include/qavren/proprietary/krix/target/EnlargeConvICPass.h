#pragma once

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X::ci {

/// Lets a 1x1 convolution with too few input channels read as many as the accelerator needs:
/// the command reads more channels than the tensor has, and the filter (for a depthwise
/// convolution also the output and the bias) is replaced by a copy whose extra channels hold the
/// zero point. The enlarged bias keeps the quantisation of the bias it replaces.
class EnlargeConvICPass : public CIPass {
public:
    EnlargeConvICPass(uint64_t passId, const qir::Context& context)
        : CIPass(passId), mContext(context) {}

    /// Always true.
    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "EnlargeConvICPass"; }

private:
    const qir::Context& mContext;
};

}  // namespace qavren::krix::V1_X::ci
