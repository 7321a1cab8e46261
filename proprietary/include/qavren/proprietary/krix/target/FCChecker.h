#pragma once

// Whether a Conv2D is a fully connected layer in disguise, whose filter covers the whole input
// plane, and whether a fully connected layer's sizes suit the accelerator's fully connected path.

#include <cstdint>

#include "qavren/qir/Shape.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Conv2DLayer;
class FullyConnectedLayer;
}  // namespace qavren::qir

namespace qavren::krix {

/// The part of the test that holds for every accelerator; a version supplies its two limits.
class FCCheckerBase {
public:
    virtual ~FCCheckerBase() = default;

    /// Whether data of `channels` channels lies contiguously enough for the fully connected path.
    virtual bool IsDataContiguous(uint32_t channels) const = 0;
    /// Whether an input of `size` elements is within the fully connected path's limits.
    virtual bool IsInRange(uint64_t size) const = 0;

    /// In range, exactly `shape`'s elements, and either the innermost extent or contiguous.
    virtual bool CheckFCChannel(const qir::Shape& shape, uint64_t size) const;

    /// A constant-filter, undilated, unpadded, stride-1 convolution of a static input whose filter
    /// covers the input plane, keeping the input's type, and whose channels pass CheckFCChannel.
    bool IsFCLikeConvBase(const qir::Conv2DLayer& convolution) const;

    static bool CheckInputSize(const qir::Shape& shape, uint64_t size);
    static bool AreInputWeightSameC(const qir::Shape& shape, uint64_t size);
    /// The input as [B, 1, 1, K]: B the output's second-to-last extent (dynamic when the input's
    /// first is), K the filter's channels.
    static qir::Shape NormalizeFCInputShape(const qir::FullyConnectedLayer& fullyConnected);
};

namespace V1_X {

/// The limits of the KRIX 1.x family.
class FCChecker : public FCCheckerBase {
public:
    /// Whether `channels` needs no padding channels on the accelerator.
    bool IsDataContiguous(uint32_t channels) const override;
    /// Below 0xFFFFF.
    bool IsInRange(uint64_t size) const override;

    /// FC-like on this family: the base test, a batch of 1, 2, 4 or 8, and a 1x1 plane or
    /// contiguous channels; the convolution must also convert to a fully connected layer.
    static bool IsFCLikeConv(compiler::TargetId::Kind kind, const qir::Conv2DLayer& convolution);
    /// The family has no lower limit on input channels.
    static bool CheckSmallInputChannel(compiler::TargetId::Kind kind,
                                       const qir::FullyConnectedLayer& fullyConnected);
};

}  // namespace V1_X
}  // namespace qavren::krix
