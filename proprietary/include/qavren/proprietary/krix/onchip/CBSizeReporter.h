#pragma once

// The bytes of the convolution buffer that one candidate tile of a command needs for its
// activations and its weights.

#include <cstdint>
#include <optional>

#include "qavren/proprietary/krix/onchip/CBCtx.h"

namespace qavren::krix {

/// Sizes are whole counts of `unit` bytes. The context must outlive the reporter.
class CBSizeReporter {
public:
    CBSizeReporter(const CBCtx& context, uint64_t unit) : mContext(context), mUnit(unit) {}

    /// None, after an error record, for a fully connected batch other than 1, 2, 4 or 8, and
    /// for a context without a target part.
    std::optional<uint64_t> GetActSizeInBytes() const;
    /// None for a context without a target part.
    std::optional<uint64_t> GetWgtSizeInBytes() const;

private:
    uint64_t ConvolutionActivation(const TargetCBCtxV1& target) const;
    uint64_t DepthwiseActivation(const TargetCBCtxV1& target) const;
    std::optional<uint64_t> FullyConnectedActivation(const TargetCBCtxV1& target) const;
    uint64_t ConvolutionWeight(const TargetCBCtxV1& target) const;

    const CBCtx& mContext;
    uint64_t mUnit;
};

}  // namespace qavren::krix
