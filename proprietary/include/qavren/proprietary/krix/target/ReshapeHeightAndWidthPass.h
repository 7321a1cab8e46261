#pragma once

// An IR pass of the KRIX pipeline that gives thin planes a better proportion: a global pooling,
// a pooling custom operation or a 1 x 1 convolution over a plane only a few rows high or a few
// columns wide reads the same elements as a plane of about square proportions.

#include <cstdint>
#include <utility>

#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::krix::pass {

/// The plane (H', W') of the same area that the pass gives to a plane of `height` x `width`: the
/// plane itself when it is more than 3 high and more than 7 wide, or when its area has no divisor
/// among 8, 4, 2, 3, 5 and 7 that leaves a quotient above 1; else the divisor and the quotient,
/// the smaller as the height.
std::pair<uint32_t, uint32_t> DeriveNewHW(uint32_t height, uint32_t width);

/// Reshapes the input of every global AvgPool2D, L2Pool2D, MaxPool2D and MinPool2D, every
/// "Recip2DSum" and "RecipSqrtOf2DMean" custom layer and every unpadded 1 x 1 convolution of
/// stride 1 whose plane DeriveNewHW changes, and computes the layer over the new plane. Only
/// static tensors of at least 5 channels are rewritten, and no pooling whose result feeds a
/// channel-wise layer. Never fails.
class ReshapeHeightAndWidthPass : public qir::GraphPass {
public:
    /// `limits` answers the global pooling window limits of a pooling layer.
    ReshapeHeightAndWidthPass(uint64_t id, PoolingLimits<qir::Pool2DBase> limits)
        : GraphPass(id), mLimits(limits) {}
    const char* GetPassName() const override { return "ReshapeHeightAndWidthPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    void ReshapePoolings(qir::Graph& graph) const;
    void ReshapeCustomPoolings(qir::Graph& graph) const;
    void Reshape1x1Convolutions(qir::Graph& graph) const;

    PoolingLimits<qir::Pool2DBase> mLimits;
};

}  // namespace qavren::krix::pass
