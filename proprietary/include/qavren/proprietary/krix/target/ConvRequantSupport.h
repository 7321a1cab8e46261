#pragma once

// Whether a convolution's quantisation can be encoded: the requantisation rules asked for each
// output channel of an IR convolution.

#include "qavren/proprietary/krix/arith/ConvRequant.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class ConvolutionBase;
}

namespace qavren::krix::conv_rqu {

/// Whether a convolution with an integer output can be requantised: with an integer input and
/// output, every weight scale's RequantI2I is legal; otherwise the RequantF2I of the output.
bool IsSupportedToInt(TargetId::Kind kind, const qir::Shape& input, const qir::Shape& weights,
                      const qir::Shape& output);

/// Whether a convolution with a float output can be requantised: every weight scale's RequantI2F
/// with the input scale also standing for the output's, so that the first stage carries the
/// weight scale.
bool IsSupportedToFp(TargetId::Kind kind, const qir::Shape& input, const qir::Shape& weights,
                     const qir::Shape& output, bool fixedFirstStage);

/// Any convolution-family layer: float to float needs no rule.
bool IsSupportedByConvRqu(TargetId::Kind kind, const qir::ConvolutionBase& convolution,
                          bool fixedFirstStage);

}  // namespace qavren::krix::conv_rqu
