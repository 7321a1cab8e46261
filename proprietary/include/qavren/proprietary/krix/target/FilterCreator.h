#pragma once

// Filter constants of the IR made over for the accelerator: enlarged with zero-point padding,
// and the bias data that a convolution command loads.

#include <cstdint>

#include "qavren/common/Float16.h"
#include "qavren/common/Geometry.h"

namespace qavren::qir {
class Constant;
class Context;
class ConvolutionBase;
}  // namespace qavren::qir

namespace qavren::krix {

/// Enlarges filters of element type T (signed char, short, int, Float16, float).
template <typename T>
class FilterCreator {
public:
    /// A new filter constant in the context: a four-dimensional [O, H, W, C] filter takes the
    /// padding around its kernel and `channels` input channels; a filter of another rank only
    /// the channels of its extent 1, and no padding. New elements hold the zero point.
    static qir::Constant* Run(const qir::Constant& filter, uint32_t channels,
                              const NNPadding& padding, const qir::Context& context);
};

/// The shift of a symmetric Int16 convolution's 40-bit accumulator; a WARNING when the
/// accumulation may saturate.
uint64_t GetAcc40BitShiftLength(const qir::ConvolutionBase& convolution);

namespace V1_X {

/// FilterCreator of the filter's element type.
qir::Constant* EnlargeFilter(const qir::Constant& filter, uint32_t channels,
                             const NNPadding& padding, const qir::Context& context);

/// Writes `bytes` bytes of a convolution's bias data: the integer biases, shifted for a
/// symmetric Int16 input by the accumulator's shift.
template <typename T>
struct FillBiasDispatchee {
    static void Run(uint8_t* destination, uint64_t bytes, const qir::ConvolutionBase& convolution);
};

/// Half-precision biases, each written as a 32-bit float.
template <>
struct FillBiasDispatchee<Float16> {
    static void Run(uint8_t* destination, uint64_t bytes, const qir::ConvolutionBase& convolution);
};

}  // namespace V1_X
}  // namespace qavren::krix
