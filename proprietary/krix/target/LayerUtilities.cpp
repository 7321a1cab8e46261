/*
 * Predicates and small builders that help decide whether a layer can run on a KRIX accelerator and
 * in what form. Much of the work is arithmetic on shapes and quantisation parameters: whether
 * reciprocals, shifts and constants fit their types, and whether dimensions stay within limits
 * given by the caller. The predicates leave their layers unchanged, and CreateFCFrom builds a new
 * layer beside the convolution it reads. Several tests depend on the numeric order of enumerators,
 * so changing those enumerations affects the answers here.
 */
#include "qavren/proprietary/krix/target/LayerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/TypeDispatch.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using qir::Dimensions;

// Brings shapes of other ranks to four dimensions, so that N, H, W and C can be indexed without
// checking the rank first.
Dimensions Normalized(const Dimensions& dimensions) {
    return Dimensions::NormalizeTo4D(dimensions);
}

float FirstScale(const qir::Shape& shape) {
    return shape.GetQuantParams().GetScale();
}

constexpr qir::DataType kSymmetricInt16(qir::DataType::Int16, true);

/// The smallest and largest value of T; for floating types the smallest positive normal one.
template <typename T>
std::pair<double, double> Limits() {
    // Float16 is tested first because the standard type traits and limits need not know it. The
    // constants are its smallest positive normal and its largest finite value.
    if constexpr (std::is_same_v<T, Float16>) {
        return {0x1p-14, 65504.0};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {static_cast<double>(std::numeric_limits<T>::min()),
                static_cast<double>(std::numeric_limits<T>::max())};
    } else {
        return {static_cast<double>(std::numeric_limits<T>::lowest()),
                static_cast<double>(std::numeric_limits<T>::max())};
    }
}

// HardSwish bends at -3 and +3 and divides by 6, so the quantised input must reach down to -3 and
// represent 6 closely. For uint8 the error allowed on 6 is 12/255, about 0.047. Scale 0.05 with
// zero point 64 passes: 64 - 60 = 4 is not below 0, and 120 steps give 6. Scale 0.07 with zero
// point 40 fails, as 40 - 43 is negative. Scale 0.11 fails on the second test, because 55 steps
// give 6.05.
template <typename T>
struct CheckHardSwishPrecisionDispatchee {
    static bool Run(const qir::QuantParams& quantization) {
        const double scale = quantization.GetScale();
        const double zeroPoint = quantization.GetOffset();
        const auto [lowest, highest] = Limits<T>();
        // The zero point of a 32- or 64-bit signed type is always far enough from its lowest.
        constexpr bool kWide = std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) >= 4;
        const bool three = kWide || zeroPoint - std::round(3 / scale) >= lowest;
        const double six = std::fabs(6 - std::round(6 / scale) * scale);
        return three && six <= 12 / (highest - lowest);
    }
};

/// The layers between `layer` and an earlier `producer` of the same list; none when the
/// producer does not come before it there.
std::optional<size_t> DistanceBefore(const qir::Layer& layer, const qir::Layer& producer) {
    // Walks backwards from `layer`, so a direct predecessor has distance 0 and the cost grows with
    // the distance. Reaching the start of the list means the producer was not found before the
    // layer.
    size_t distance = 0;
    for (const qir::Layer* at = layer.getPrevNode(); at != nullptr; at = at->getPrevNode()) {
        if (at == &producer) {
            return distance;
        }
        ++distance;
    }
    return std::nullopt;
}

// Null for a tensor that is not the result of a layer, such as a constant.
const qir::Layer* ProducerOf(const qir::Tensor* tensor) {
    const auto* const result = qir::dyn_cast<qir::OpResult>(tensor);
    return result != nullptr ? result->GetOwner() : nullptr;
}

// Compares raw enumerator numbers, so renumbering Layer::Kind or adding a convolution outside this
// range requires a change here.
bool IsConvolutionKind(qir::Layer::Kind kind) {
    const auto number = static_cast<uint32_t>(kind);
    return number >= 28 && number <= 32;
}

/// Whether the reciprocal of each quantised value of the divisor that lies nearest the zero
/// point, above and below it, is representable in [lowest, highest].
template <typename T>
bool HasRepresentableReciprocals(const qir::Constant& divisor, double lowest, double highest) {
    // Checking the nearest value on either side is enough, because the reciprocal is largest there
    // and those of values further out land closer to the zero point. With int8, scale 0.1 and zero
    // point 0, the value 1 gives 10, requantised to 100, which fits. With scale 0.05 it gives 20,
    // requantised to 400, which does not.
    const qir::QuantParams& quantization = divisor.GetShape().GetQuantParams();
    const int64_t zeroPoint = quantization.GetOffset();
    const double scale = quantization.GetScale();
    std::optional<int64_t> above;
    std::optional<int64_t> below;
    for (const T element : divisor.GetData<T>()) {
        // Widened to 64 bits so that subtracting the zero point below cannot overflow a narrow
        // element type.
        const int64_t value = element;
        // An element equal to the zero point stands for the real number 0, which has no
        // reciprocal.
        if (value == zeroPoint) {
            QAVREN_LOG(WARNING) << "Detect divide constant zero";
            return false;
        }
        if (value > zeroPoint && (!above || value < *above)) {
            above = value;
        }
        if (value < zeroPoint && (!below || value > *below)) {
            below = value;
        }
    }
    // A side without values has nothing to take the reciprocal of.
    for (const std::optional<int64_t>& value : {above, below}) {
        if (!value) {
            continue;
        }
        const double reciprocal = 1 / (scale * static_cast<double>(*value - zeroPoint));
        const double requantized = static_cast<double>(zeroPoint) + std::round(reciprocal / scale);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected as well.
        if (!(requantized >= lowest && requantized <= highest)) {
            QAVREN_LOG(WARNING) << "Currently, only support quantized constant with its RCP being"
                                << " within the range that its data type can represent, for"
                                << " keeping model precision.";
            return false;
        }
    }
    return true;
}

template <typename T>
bool HasNoZero(const qir::Constant& divisor) {
    for (const T element : divisor.GetData<T>()) {
        // Comparing as float lets one template serve Float16 and float; negative zero is caught
        // too, since it compares equal to 0.
        if (static_cast<float>(element) == 0.0f) {
            QAVREN_LOG(WARNING) << "Detect divide constant zero";
            return false;
        }
    }
    return true;
}

}  // namespace

// Reinterprets the filter as a matrix without reordering its elements: N = 10, H = 7, W = 7, C =
// 64 becomes {10, 3136}. The filter must be a tensor whose raw data can be read here. Putting the
// new layer in the convolution's place is left to the caller.
qir::FullyConnectedLayer* CreateFCFrom(const qir::Context& context,
                                       const qir::Conv2DLayer& convolution) {
    const qir::Tensor* const filter = convolution.GetFilter();
    const Dimensions& filterDims = filter->GetShape().GetDimensions();
    qir::Shape weightShape = filter->GetShape();
    // Writing through the reference replaces the dimensions alone; the copied shape keeps the
    // filter's data type and quantisation.
    weightShape.GetDimensions() = Dimensions(
        {filterDims[Dimensions::N],
         filterDims[Dimensions::W] * filterDims[Dimensions::H] * filterDims[Dimensions::C]});
    const auto* const data = qir::cast<qir::Value>(filter)->GetRawData().data();
    qir::Constant* const weights = qir::Constant::Create(context, weightShape, data);

    // Height and width are dropped from the result, so the convolution's output must be 1 in both
    // for the element count to stay the same.
    qir::Shape resultShape = convolution.GetResult(0)->GetShape();
    const Dimensions& outputDims = resultShape.GetDimensions();
    resultShape.GetDimensions() =
        Dimensions({outputDims[Dimensions::N], outputDims[Dimensions::C]});
    return new (context.GetAllocator().allocate<qir::FullyConnectedLayer>())
        qir::FullyConnectedLayer(resultShape, convolution.GetInput(), weights,
                                 convolution.GetBias());
}

// Estimates how many accumulator bits the output range needs and returns whether that exceeds 40,
// with the shift that brings it back to 32. With input scale 2^-10, weight scale 2^-12 and a
// 16-bit output of scale 2^-5, the quotient is 2^17, so 17 + 16 + 1 = 34 bits and a shift of 2.
std::pair<bool, uint32_t> GetAcc40BitShiftLengthImpl(float inputScale, float weightScale,
                                                     const qir::Shape& output, uint32_t extra) {
    const float outputScale = output.GetDataType().IsQuantized() ? FirstScale(output) : 1.0f;
    const float quotient = outputScale / (inputScale * weightScale);
    const double bits = std::floor(std::log2(static_cast<double>(quotient)) +
                                   output.GetDataType().GetBitWidth() + 1);
    // Negative values and NaN count as 0; anything beyond 40 saturates the same.
    uint64_t length = bits > 0 ? static_cast<uint64_t>(std::min(bits, 64.0)) : 0;
    // Exactly 32 bits gets a shift of 1, and this is decided before `extra` is considered.
    if (length == 32) {
        return {false, 1};
    }
    // `extra` widens short lengths alone: 30 bits with an extra of 4 become 34 and give a shift of
    // 2, while an initial 34 stays 34.
    if (length < 32) {
        length += extra;
    }
    // 40 bits still fit with a shift of 8; from 41 on the shift stays at 8 and the flag reports
    // saturation.
    if (length > 40) {
        return {true, 8};
    }
    if (length < 33) {
        return {false, 0};
    }
    return {false, static_cast<uint32_t>(length - 32)};
}

// One shift has to serve the whole layer, so the largest over the weight scales is taken, and a
// single saturating channel marks the layer as saturating. Other type combinations than symmetric
// int16 for both input and weights need no shift.
std::pair<bool, uint32_t> GetAcc40BitShiftLength(const qir::Shape& input, const qir::Shape& weights,
                                                 const qir::Shape& output, uint32_t extra) {
    if (input.GetDataType() != kSymmetricInt16 || weights.GetDataType() != kSymmetricInt16) {
        return {false, 0};
    }
    bool saturates = false;
    uint32_t shift = 0;
    for (const float weightScale : weights.GetQuantParams().GetScales()) {
        const auto [overflow, length] =
            GetAcc40BitShiftLengthImpl(FirstScale(input), weightScale, output, extra);
        saturates = saturates || overflow;
        shift = std::max(shift, length);
    }
    return {saturates, shift};
}

// Relies on the signed and the unsigned integer kinds each being contiguous in DataType::Kind; a
// kind inserted between the bounds would count as an integer.
bool IsIntegerKind(qir::DataType type) {
    const qir::DataType::Kind kind = type.GetKind();
    return (kind >= qir::DataType::Int4 && kind <= qir::DataType::Int64) ||
           (kind >= qir::DataType::UInt4 && kind <= qir::DataType::UInt64);
}

bool IsFloatingKind(qir::DataType type) {
    const qir::DataType::Kind kind = type.GetKind();
    return kind >= qir::DataType::Float16 && kind <= qir::DataType::DLFloat16;
}

// True when `a` has strictly more elements than `b`. Equal sizes and dynamic shapes give false,
// which also ends both broadcast tests below early.
bool CompareDims(const Dimensions& a, const Dimensions& b) {
    if (a.IsDynamic() || b.IsDynamic()) {
        return false;
    }
    return a.GetSize() > b.GetSize();
}

// `b` is the operand being broadcast, so the argument order matters. N = 4 against N = 1 with
// equal H and W is true, and false when swapped. C is not compared, just as IsCBroadcast leaves N
// out, so a `b` with N = 1 and C = 1 can satisfy both.
bool IsNBroadcast(const Dimensions& a, const Dimensions& b) {
    if (!CompareDims(a, b)) {
        return false;
    }
    const Dimensions left = Normalized(a);
    const Dimensions right = Normalized(b);
    return right[Dimensions::N] != left[Dimensions::N] &&
           right[Dimensions::H] == left[Dimensions::H] &&
           right[Dimensions::W] == left[Dimensions::W] && right[Dimensions::N] == 1;
}

bool IsCBroadcast(const Dimensions& a, const Dimensions& b) {
    if (!CompareDims(a, b)) {
        return false;
    }
    const Dimensions left = Normalized(a);
    const Dimensions right = Normalized(b);
    return right[Dimensions::H] == left[Dimensions::H] &&
           right[Dimensions::W] == left[Dimensions::W] &&
           right[Dimensions::C] != left[Dimensions::C] && right[Dimensions::C] == 1;
}

// Kinds ordered from KRIX_2_0 upwards accept any scales. Earlier ones need the shift derived from
// the scales to lie in 0 to 31.
bool ValidateConvQuant(TargetId::Kind kind, const qir::Tensor* tensor, float inputScale,
                       float weightScale, float outputScale, uint32_t channel) {
    if (kind >= TargetId::KRIX_2_0) {
        return true;
    }
    const int32_t shift =
        qir::GenerateMultiplier(inputScale, weightScale, outputScale, tensor, channel).second;
    return shift >= 0 && shift <= 31;
}

// Weights may have a scale per channel, whereas input and output use their first one, so those two
// arrays must not be empty when there are weight scales. Without weight scales the answer is true.
bool ValidateConvQuant(TargetId::Kind kind, const qir::Tensor* tensor, ArrayRef<float> inputScales,
                       ArrayRef<float> weightScales, ArrayRef<float> outputScales) {
    for (uint32_t channel = 0; channel < weightScales.size(); ++channel) {
        if (!ValidateConvQuant(kind, tensor, inputScales[0], weightScales[channel], outputScales[0],
                               channel)) {
            return false;
        }
    }
    return true;
}

bool CheckHardSwishPrecision(const qir::HardSwishLayer& hardSwish) {
    const qir::Shape& input = hardSwish.GetOperand(0)->GetShape();
    return qir::TypeDispatch<CheckHardSwishPrecisionDispatchee>(input.GetDataType(),
                                                                input.GetQuantParams());
}

// Passes when no extent exceeds maxExtent and either the batch is unchanged and within maxBatch,
// or N * H stays within maxExtent on both sides. Taking 32 and 8192 as limits, N = 64, H = 100 to
// N = 128, H = 50 passes, with 6400 rows on both sides. An input of N = 128, H = 100 fails with
// 12800 rows if the batch changes.
bool VerifyReshapeDimensions(const qir::ReshapeLayer& reshape, uint32_t maxBatch,
                             uint32_t maxExtent) {
    const Dimensions input = Normalized(reshape.GetOperand(0)->GetShape().GetDimensions());
    const Dimensions output = Normalized(reshape.GetResult(0)->GetShape().GetDimensions());
    for (const Dimensions* dimensions : {&input, &output}) {
        for (const uint32_t extent : *dimensions) {
            if (extent > maxExtent) {
                QAVREN_LOG(WARNING) << "One of dimension exceeds " << maxExtent;
                return false;
            }
        }
    }
    const uint32_t batch = input[Dimensions::N];
    if (batch == output[Dimensions::N] && batch <= maxBatch) {
        return true;
    }
    // The product is formed in 64 bits because two 32-bit extents could wrap around and slip under
    // the limit.
    const auto rows = [](const Dimensions& dimensions) {
        return uint64_t{dimensions[Dimensions::N]} * dimensions[Dimensions::H];
    };
    return rows(input) <= maxExtent && rows(output) <= maxExtent;
}

// Advises a swap when the second operand comes from a convolution that is nearer to this layer
// than the producer of the first. With two convolutions the later one wins. A tie, as when one
// layer produces both operands, leaves the order alone.
bool ShouldSwapInputsForConvElwFuse(const qir::ElementWiseBase& elementWise) {
    const qir::Tensor* const first = elementWise.GetOperand(0);
    const qir::Tensor* const second = elementWise.GetOperand(1);
    if (!(first->GetShape().GetDimensions() == second->GetShape().GetDimensions())) {
        return false;
    }
    const qir::Layer* const convolution = ProducerOf(second);
    if (convolution == nullptr || !IsConvolutionKind(convolution->GetKind())) {
        return false;
    }
    const qir::Layer* const other = ProducerOf(first);
    // The first operand is not produced by a layer, so the convolution has no competitor.
    if (other == nullptr) {
        return true;
    }
    const std::optional<size_t> toConvolution = DistanceBefore(elementWise, *convolution);
    const std::optional<size_t> toOther = DistanceBefore(elementWise, *other);
    // A producer that is not found earlier in the same list has no distance, and the operands then
    // stay as they are.
    return toConvolution && toOther && *toConvolution < *toOther;
}

// A divisor that is not constant is accepted, because its values are unknown at this point.
bool CheckDiv2ndInputForRcp(const qir::ElementWiseDivLayer& division) {
    const auto* const divisor = qir::dyn_cast<qir::Constant>(division.GetOperand(1));
    if (divisor == nullptr) {
        return true;
    }
    // The cases are raw DataType values, and the template argument must match the element type
    // stored under that value, since GetData<T> reads the constant as T. Types not listed are
    // accepted without looking at the data.
    switch (divisor->GetShape().GetDataType().GetValue()) {
        case 30:
            return HasNoZero<Float16>(*divisor);
        case 31:
            return HasNoZero<float>(*divisor);
        case 139:
        case 203:
            return HasRepresentableReciprocals<int8_t>(*divisor, -128, 127);
        case 141:
            return HasRepresentableReciprocals<int16_t>(*divisor, -32768, 32767);
        case 213:
            return HasRepresentableReciprocals<uint8_t>(*divisor, 0, 255);
        default:
            return true;
    }
}

// A stride above 1 on one axis is enough. Depthwise and other convolution kinds are excluded by
// the exact comparison of the kind.
bool IsStridedPointwiseConv2D(const qir::Convolution2DBase& convolution) {
    const Dimensions& filter = convolution.GetFilter()->GetShape().GetDimensions();
    return convolution.GetKind() == qir::Layer::Kind::Conv2DLayer &&
           convolution.mDilationRate == NNSize{1, 1} && filter[Dimensions::H] == 1 &&
           filter[Dimensions::W] == 1 &&
           (convolution.mStride.height > 1 || convolution.mStride.width > 1);
}

namespace {

/// The stride steps through the dilation's phases, and the padding stays within the dilated
/// filter; a stride-1 axis padded on both sides needs the dilation within the input.
bool CanSplitDilatedAxis(uint32_t stride, uint32_t dilation, uint32_t extent, uint32_t before,
                         uint32_t after, uint32_t input) {
    // Rejecting stride >= dilation also rules out a dilation of 0, so `dilation - 1` below cannot
    // wrap. It makes an axis with dilation 1 fail as well.
    if (stride >= dilation || SafeRemainder(dilation, stride) != 0) {
        return false;
    }
    // Extent of the filter with its gaps: 3 taps at dilation 4 span 3 + 3 * 2 = 9, so a padding of
    // up to 8 is accepted on either side.
    const uint64_t dilated = uint64_t{extent} + uint64_t{dilation - 1} * (extent - 1);
    if (before >= dilated || after >= dilated) {
        return false;
    }
    return stride != 1 || before == 0 || after == 0 || dilation <= input;
}

}  // namespace

// Both axes must qualify, so a convolution dilated along one axis alone, such as {2, 1}, is
// refused by the check on the other. The early return deals with the unsuitable targets, layer
// kinds and dynamic weights before the shapes are examined.
bool UseSWDilated(const qir::Convolution2DBase& convolution, TargetId::Kind kind) {
    const qir::Layer::Kind layerKind = convolution.GetKind();
    if (kind == TargetId::KRIX_1_0 ||
        (layerKind != qir::Layer::Kind::Conv2DLayer &&
         layerKind != qir::Layer::Kind::DepthwiseConv2DLayer) ||
        convolution.HasDynamicWeight() || convolution.mDilationRate == NNSize{1, 1}) {
        return false;
    }
    const Dimensions& filter = convolution.GetFilter()->GetShape().GetDimensions();
    const Dimensions& input = convolution.GetInput()->GetShape().GetDimensions();
    const NNPadding& padding = convolution.mPadding;
    return CanSplitDilatedAxis(convolution.mStride.width, convolution.mDilationRate.width,
                               filter[Dimensions::W], padding.left, padding.right,
                               input[Dimensions::W]) &&
           CanSplitDilatedAxis(convolution.mStride.height, convolution.mDilationRate.height,
                               filter[Dimensions::H], padding.top, padding.bottom,
                               input[Dimensions::H]);
}

}  // namespace qavren::krix
