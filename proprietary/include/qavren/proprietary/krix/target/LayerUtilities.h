#pragma once

// Questions about IR layers that the KRIX verifier, legalizer, passes, code generation and
// tiling share.

#include <cstdint>
#include <utility>

#include "qavren/common/ArrayRef.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Context;
class Conv2DLayer;
class Convolution2DBase;
class ElementWiseBase;
class ElementWiseDivLayer;
class FullyConnectedLayer;
class HardSwishLayer;
class ReshapeLayer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix {

using compiler::TargetId;

/// A fully-connected equivalent of a 1x1 convolution, in the context's arena and in no list:
/// the filter's data as weights [O, H x W x C], the output as [N, C].
qir::FullyConnectedLayer* CreateFCFrom(const qir::Context& context,
                                       const qir::Conv2DLayer& convolution);

/// Whether a 16-bit accumulation may saturate 40 bits, and the right shift (0 to 8) that keeps
/// it within them, for one weight scale; `extra` bits are added to a sum below 32 bits.
std::pair<bool, uint32_t> GetAcc40BitShiftLengthImpl(float inputScale, float weightScale,
                                                     const qir::Shape& output, uint32_t extra);

/// The same over every weight scale of a symmetric Int16 convolution: any saturation, the
/// largest shift; (false, 0) for other types.
std::pair<bool, uint32_t> GetAcc40BitShiftLength(const qir::Shape& input, const qir::Shape& weights,
                                                 const qir::Shape& output, uint32_t extra);

/// Element kinds: Int4 to Int64 and UInt4 to UInt64; Float16 to DLFloat16.
bool IsIntegerKind(qir::DataType type);
bool IsFloatingKind(qir::DataType type);

/// Whether `a` has more elements than `b`; false when either is dynamic.
bool CompareDims(const qir::Dimensions& a, const qir::Dimensions& b);

/// `b` broadcasts to `a` over the batch alone (the channels are not compared).
bool IsNBroadcast(const qir::Dimensions& a, const qir::Dimensions& b);

/// `b` broadcasts to `a` over the channels alone (the batch is not compared).
bool IsCBroadcast(const qir::Dimensions& a, const qir::Dimensions& b);

/// Whether early kinds can shift the rescaling of one weight channel: the right shift of its
/// multiplier lies in [0, 31]. Late kinds always can.
bool ValidateConvQuant(TargetId::Kind kind, const qir::Tensor* tensor, float inputScale,
                       float weightScale, float outputScale, uint32_t channel);

/// The same for every weight channel, with the first input and output scales.
bool ValidateConvQuant(TargetId::Kind kind, const qir::Tensor* tensor, ArrayRef<float> inputScales,
                       ArrayRef<float> weightScales, ArrayRef<float> outputScales);

/// Whether the input's quantisation represents HardSwish's constants 3 and 6 closely enough.
bool CheckHardSwishPrecision(const qir::HardSwishLayer& hardSwish);

/// Whether the accelerator can reshape: no extent above `maxExtent`, and either equal batches
/// of at most `maxBatch` or batch x height of at most `maxExtent` on both sides.
bool VerifyReshapeDimensions(const qir::ReshapeLayer& reshape, uint32_t maxBatch,
                             uint32_t maxExtent);

/// Whether an element-wise layer fused with the convolution that produces its second input
/// should take that input first: the inputs have equal extents, and the first is no layer's
/// result or is produced farther back in the same list.
bool ShouldSwapInputsForConvElwFuse(const qir::ElementWiseBase& elementWise);

/// Whether the divisor suits a multiplication by its reciprocal: not constant, or free of zeros,
/// with reciprocals (of quantised values nearest the zero point on either side) that its type
/// represents.
bool CheckDiv2ndInputForRcp(const qir::ElementWiseDivLayer& division);

/// A Conv2D with a 1x1 undilated filter and a stride above 1 on some axis.
bool IsStridedPointwiseConv2D(const qir::Convolution2DBase& convolution);

/// Whether a dilated Conv2D or DepthwiseConv2D with a constant filter is computed in software,
/// phase by phase: every stride below its dilation and dividing it, every padding below the
/// dilated filter, and a dilation within the input where a stride-1 axis is padded on both
/// sides. Never for KRIX 1.0.
bool UseSWDilated(const qir::Convolution2DBase& convolution, TargetId::Kind kind);

}  // namespace qavren::krix
