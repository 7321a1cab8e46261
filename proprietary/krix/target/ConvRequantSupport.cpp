/*
 * Decides whether a target can carry out the requantization that ends a convolution.
 * IsSupportedByConvRqu reads the three shapes and picks a path by the kinds of the input and
 * output types. Each path builds a requantization from the scales and asks whether it is legal,
 * and with an integer input every filter scale has to pass.
 */
#include "qavren/proprietary/krix/target/ConvRequantSupport.h"

#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::conv_rqu {
namespace {

float FirstScale(const qir::Shape& shape) {
    return shape.GetQuantParams().GetScale();
}

}  // namespace

bool IsSupportedToInt(TargetId::Kind kind, const qir::Shape& input, const qir::Shape& weights,
                      const qir::Shape& output) {
    const qir::DataType outputType = output.GetDataType();
    const float outputScale = FirstScale(output);
    const int32_t zeroPoint = output.GetQuantParams().GetOffset();
    // Unless both ends are integers there is no input or filter scale to combine: both go in as 1,
    // and only the output scale and zero point count.
    if (!IsIntegerKind(input.GetDataType()) || !IsIntegerKind(output.GetDataType())) {
        return RequantF2I(kind, outputType, 1.0f, 1.0f, outputScale, zeroPoint).IsLegal();
    }
    const float inputScale = FirstScale(input);
    for (const float weightScale : weights.GetQuantParams().GetScales()) {
        if (!RequantI2I(kind, outputType, inputScale, weightScale, outputScale, zeroPoint)
                 .IsLegal()) {
            return false;
        }
    }
    return true;
}

bool IsSupportedToFp(TargetId::Kind kind, const qir::Shape& input, const qir::Shape& weights,
                     const qir::Shape& output, bool fixedFirstStage) {
    const qir::DataType outputType = output.GetDataType();
    const float inputScale = FirstScale(input);
    for (const float weightScale : weights.GetQuantParams().GetScales()) {
        // The input scale is passed twice, the second time where the integer path passes the
        // output scale; the scale of the output is not read.
        if (!RequantI2F(kind, outputType, inputScale, weightScale, inputScale, fixedFirstStage)
                 .IsLegal()) {
            return false;
        }
    }
    return true;
}

bool IsSupportedByConvRqu(TargetId::Kind kind, const qir::ConvolutionBase& convolution,
                          bool fixedFirstStage) {
    const qir::Shape& input = convolution.GetInput()->GetShape();
    const qir::Shape& weights = convolution.GetFilter()->GetShape();
    const qir::Shape& output = convolution.GetResult(0)->GetShape();
    const bool floatOutput = IsFloatingKind(output.GetDataType());
    // Float to float needs no requantization, whatever the target.
    if (IsFloatingKind(input.GetDataType()) && floatOutput) {
        return true;
    }
    if (floatOutput) {
        return IsSupportedToFp(kind, input, weights, output, fixedFirstStage);
    }
    return IsSupportedToInt(kind, input, weights, output);
}

}  // namespace qavren::krix::conv_rqu
