#include <cstdint>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Utils.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

constexpr uint32_t kDynamic = Dimensions::kDynamic;

const DataType kSymmetricInt32(DataType::Int32, true, false);

bool IsFloatingPoint(DataType type) {
    return type.GetKind() >= DataType::Float16 && type.GetKind() <= DataType::DLFloat16;
}

uint32_t ExtentOf(const Tensor* tensor, Dimensions::Index index) {
    return tensor->GetShape().GetSizeOf(index);
}

uint32_t LastExtentOf(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions().GetLastSize();
}

/// Per-channel scales and zero points come one for each of the `channels` output channels. A
/// failure writes its cause; the caller adds which quantisation it was.
bool HasValuePerChannel(const QuantParams& quantParams, uint32_t channels) {
    const bool hasScales = quantParams.HasScalePerChannel();
    const bool hasOffsets = quantParams.HasOffsetPerChannel();
    if ((hasScales || hasOffsets) && channels == kDynamic) {
        QAVREN_LOG(WARNING) << "Shape should not be dynamic when using per channel quant.";
        return false;
    }
    if (hasScales && quantParams.GetScales().size() != channels) {
        QAVREN_LOG(WARNING) << "Size of scales should equal size of last dimension: "
                            << quantParams.GetScales().size();
        return false;
    }
    if (hasOffsets && quantParams.GetOffsets().size() != channels) {
        QAVREN_LOG(WARNING) << "Size of offsets should equal size of last dimension: "
                            << quantParams.GetOffsets().size();
        return false;
    }
    return true;
}

bool CheckInput(const ConvolutionBase& layer) {
    const Shape& input = layer.GetInput()->GetShape();
    const Shape& weight = layer.GetFilter()->GetShape();
    const bool areBothQuantized =
        input.GetDataType().IsQuantized() && weight.GetDataType().IsQuantized();
    return Require(layer.UseHybridQuant() || areBothQuantized ||
                       input.GetDataType() == weight.GetDataType(),
                   kInputTypesMismatch) &&
           Require(!input.IsPerChannelQuant(), "Input cannot be per-channel quantization.") &&
           Require(!ResultShape(layer).IsPerChannelQuant(),
                   "Output cannot be per-channel quantization.");
}

bool CheckBiasType(const ConvolutionBase& layer) {
    const Shape& bias = layer.GetBias()->GetShape();
    if (layer.UseHybridQuant()) {
        return Require(IsFloatingPoint(bias.GetDataType()),
                       "Bias should be floating point type when using hybrid/dynamic quant.");
    }
    return Require(!layer.UsePerChannelQuant() || bias.IsPerChannelQuant(),
                   "Bias shape should be per channel quant.");
}

/// The bias of a quantised convolution is symmetric Int32 and scaled by input times weight.
bool CheckBiasQuantization(const ConvolutionBase& layer) {
    const Shape& bias = layer.GetBias()->GetShape();
    const uint32_t channels = LastExtentOf(layer.GetResult(0));
    return Require(bias.GetDataType() == kSymmetricInt32, "Bias type should be Symmetric Int32.") &&
           Require(HasValuePerChannel(layer.GetFilter()->GetShape().GetQuantParams(), channels),
                   "Weight scale or offset is invalid") &&
           Require(HasValuePerChannel(bias.GetQuantParams(), channels),
                   "Bias scale or offset is invalid") &&
           Require(IsConvBiasScaleAlmostEqual(layer) || CanLegalizeConvBiasScale(layer),
                   "Bias scale should be close to input_scale * weight_scale.");
}

/// A fixed channel count against a dynamic one fails with no record of its own.
bool CheckBiasExtent(const ConvolutionBase& layer) {
    const uint32_t output = LastExtentOf(layer.GetResult(0));
    const uint32_t bias = LastExtentOf(layer.GetBias());
    if (output == kDynamic || bias == kDynamic) {
        return output == bias;
    }
    return Require(output == bias, kOutputShapeMismatch);
}

bool CheckBias(const ConvolutionBase& layer) {
    if (!Require(layer.GetBias()->GetShape().GetRank() == 1, "The bias should be 1-D.") ||
        !CheckBiasType(layer)) {
        return false;
    }
    const bool isQuantized = ResultShape(layer).GetDataType().IsQuantized() &&
                             layer.GetInput()->GetShape().GetDataType().IsQuantized();
    return (!isQuantized || CheckBiasQuantization(layer)) && CheckBiasExtent(layer);
}

bool CheckDilationRate(const Convolution2DBase& layer) {
    return Require(layer.mDilationRate.width != 0,
                   "Dilation rate of width should be greater than zero.") &&
           Require(layer.mDilationRate.height != 0,
                   "Dilation rate of height should be greater than zero.");
}

bool CheckDilationRate(const Convolution3DBase& layer) {
    return Require(layer.mDilationRate.depth != 0,
                   "Dilation rate of depth should be greater than zero.") &&
           Require(layer.mDilationRate.height != 0,
                   "Dilation rate of height should be greater than zero.") &&
           Require(layer.mDilationRate.width != 0,
                   "Dilation rate of width should be greater than zero.");
}

/// The ranks of input, weight and output, and a weight of fixed extents.
bool CheckRanks(const ConvolutionBase& layer, size_t rank, std::string_view dynamicWeight) {
    const Shape& weight = layer.GetFilter()->GetShape();
    return Require(layer.GetInput()->GetShape().GetRank() == rank, kInputRankInvalid) &&
           Require(weight.GetRank() == rank, kWeightRankInvalid) &&
           Require(!weight.GetDimensions().IsDynamic(), dynamicWeight) &&
           Require(ResultShape(layer).GetRank() == rank, kOutputRankInvalid);
}

bool RequireKnownInputChannel(const ConvolutionBase& layer) {
    return Require(LastExtentOf(layer.GetInput()) != kDynamic, kUnknownInputChannel);
}

bool RequireKnownOutputChannel(const ConvolutionBase& layer) {
    return Require(LastExtentOf(layer.GetResult(0)) != kDynamic, kUnknownOutputChannel);
}

/// Conv2D and the transposed convolutions: the weight is [output C, H, W, input C].
bool VerifyDenseChannels(const Convolution2DBase& layer) {
    const Tensor* const weight = layer.GetFilter();
    return VerifyImpl(layer) && RequireKnownInputChannel(layer) &&
           Require(ExtentOf(layer.GetInput(), Dimensions::C) == ExtentOf(weight, Dimensions::C),
                   kInputShapesMismatch) &&
           RequireKnownOutputChannel(layer) &&
           Require(ExtentOf(layer.GetResult(0), Dimensions::C) == ExtentOf(weight, Dimensions::N),
                   kOutputShapeMismatch);
}

}  // namespace

bool VerifyImpl(const ConvolutionBase& layer) {
    return CheckInput(layer) && CheckBias(layer);
}

bool VerifyImpl(const Convolution2DBase& layer) {
    return VerifyImpl(static_cast<const ConvolutionBase&>(layer)) && CheckDilationRate(layer) &&
           CheckRanks(layer, 4, "Weight with dynamic shape is unsupported");
}

bool VerifyImpl(const Conv2DLayer& layer) {
    return VerifyDenseChannels(layer) && RequireDerivedExtents(layer);
}

bool VerifyImpl(const TransposeConv2DLayer& layer) {
    return VerifyDenseChannels(layer);
}

bool VerifyImpl(const TransposeConv2DVariant& layer) {
    return VerifyDenseChannels(layer);
}

bool VerifyImpl(const DepthwiseConv2DLayer& layer) {
    if (!VerifyImpl(static_cast<const Convolution2DBase&>(layer))) {
        return false;
    }
    const uint32_t weightChannels = ExtentOf(layer.GetFilter(), Dimensions::C);
    return RequireKnownInputChannel(layer) &&
           Require(IsMultipleOf(weightChannels, ExtentOf(layer.GetInput(), Dimensions::C)),
                   kInputShapesMismatch) &&
           RequireKnownOutputChannel(layer) &&
           Require(ExtentOf(layer.GetResult(0), Dimensions::C) == weightChannels,
                   kOutputShapeMismatch) &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const GroupConv2DLayer& layer) {
    if (!VerifyImpl(static_cast<const Convolution2DBase&>(layer))) {
        return false;
    }
    const uint32_t inputChannels = ExtentOf(layer.GetInput(), Dimensions::C);
    const uint32_t weightChannels = ExtentOf(layer.GetFilter(), Dimensions::C);
    const uint32_t outputChannels = ExtentOf(layer.GetResult(0), Dimensions::C);
    return RequireKnownOutputChannel(layer) &&
           Require(ExtentOf(layer.GetFilter(), Dimensions::N) == outputChannels,
                   kOutputShapeMismatch) &&
           RequireKnownInputChannel(layer) &&
           Require(IsMultipleOf(inputChannels, weightChannels), kInputShapesMismatch) &&
           Require(IsMultipleOf(outputChannels, SafeDivide(inputChannels, weightChannels)),
                   kOutputShapeMismatch) &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const Convolution3DBase& layer) {
    return VerifyImpl(static_cast<const ConvolutionBase&>(layer)) && CheckDilationRate(layer) &&
           CheckRanks(layer, 5, "Weight with dynamic shape is unsupported.");
}

bool VerifyImpl(const Conv3DLayer& layer) {
    if (!VerifyImpl(static_cast<const Convolution3DBase&>(layer))) {
        return false;
    }
    const uint32_t filters = ExtentOf(layer.GetFilter(), Dimensions::N);
    return RequireKnownInputChannel(layer) &&
           Require(IsMultipleOf(LastExtentOf(layer.GetInput()), LastExtentOf(layer.GetFilter())),
                   kInputShapesMismatch) &&
           Require(IsMultipleOf(filters, layer.mNumGroups), "Invalid number of filters.") &&
           RequireKnownOutputChannel(layer) &&
           Require(filters == LastExtentOf(layer.GetResult(0)), kOutputShapeMismatch) &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const FullyConnectedLayer& layer) {
    const Dimensions& output = ResultDims(layer);
    if (!VerifyImpl(static_cast<const ConvolutionBase&>(layer)) ||
        !Require(layer.GetFilter()->GetShape().GetRank() == 2, kWeightRankInvalid) ||
        !Require(output.GetRank() >= 2, kOutputRankInvalid) ||
        !Require(layer.GetFilterBatchSize() == output.GetLastSize(), kOutputShapeMismatch)) {
        return false;
    }
    const Dimensions& input = layer.GetInput()->GetShape().GetDimensions();
    if (input.IsDynamic() || layer.IsDynamicBatch()) {
        return true;
    }
    const uint64_t channels = layer.GetFilterChannelSize();
    return Require(IsMultipleOf(input.GetSize(), channels),
                   "The input size of FC should be a multiple of filter channel size.") &&
           Require(SafeDivide(input.GetSize(), channels) == output.GetDims()[output.GetRank() - 2],
                   "FC batch should be equal to input_size / filter_channel.");
}

}  // namespace qavren::qir::verify
