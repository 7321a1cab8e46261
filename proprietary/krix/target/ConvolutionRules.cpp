/*
 * Checks convolution-like layers against the limits of a target and reports each broken rule
 * through a scope. A visit opens the scope, leaves early if the dynamic shape check fails, and
 * then runs shared helpers that add failures without stopping, so one layer can collect several
 * messages. Steps that need a layer free of earlier failures test scope.ok first, which makes
 * their place in the order matter. The quantization functions return a plain bool instead, which
 * becomes a single message. A fully connected layer is also legalized, and its replacements are
 * checked in its place.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/common/ValueVerifier.h"
#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/target/ConvRequantSupport.h"
#include "qavren/proprietary/krix/target/ElementWiseRules.h"
#include "qavren/proprietary/krix/target/FCChecker.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

/// The most channels that a command's input may have invalid before its first: those of one
/// 16-byte granule but one.
constexpr uint8_t kMostInvalidChannels = 15;

constexpr uint32_t kMaxInputChannels8Bit = 8194;
constexpr uint32_t kMaxInputChannels = 4095;
constexpr uint32_t kMaxMultiplier = 255;
// The rate is the stride minus one, so 7 admits strides up to 8.
constexpr uint32_t kMaxDeconvolutionRate = 7;
constexpr uint32_t kDynamicBatchAlignment = 16;

/// The reporter of one labelled value check: each failing test adds "label (value)".
template <bool kCheckBuffer>
ValueTraits::Callback LabelledFailure(KRIXVerificationScope<kCheckBuffer>& scope,
                                      std::string label) {
    // The callback holds the scope by reference and must not outlive it, while the label is moved
    // in and owned by the closure.
    return [&scope, label = std::move(label)](bool passed, ValueTraits::Value value) {
        if (!passed) {
            scope.Fail(label + " (" + std::to_string(value) + ")");
        }
    };
}

// Runs the tests in the order given on one value. Each reports for itself, so a stride of 9 tested
// with InList({1, 2, 3, 4, 8}) and AtMost(8) adds two messages.
template <bool kCheckBuffer>
void CheckValue(KRIXVerificationScope<kCheckBuffer>& scope, std::string label,
                ValueTraits::Value value, auto... tests) {
    const ValueTraits::Callback callback = LabelledFailure(scope, std::move(label));
    ValueVerifier<ValueTraits> verifier(value, callback);
    (tests(verifier), ...);
}

auto InRange(int64_t low, int64_t high) {
    return [=](ValueVerifier<ValueTraits>& verifier) { verifier.InRange(low, high); };
}

auto AtMost(int64_t high) {
    return [=](ValueVerifier<ValueTraits>& verifier) { verifier.Max(high); };
}

// Copying an initializer_list does not copy its elements. The returned test is valid only as long
// as the caller's list, so it has to run within the full expression that wrote the braces, as it
// does when passed straight to CheckValue.
auto InList(std::initializer_list<uint32_t> list) {
    return [=](ValueVerifier<ValueTraits>& verifier) { verifier.InList(list); };
}

// One axis is enough: a rate of 2x1 counts as dilated and so brings the stride rule of
// CheckDilatedStride to both axes.
bool IsDilated(const qir::Convolution2DBase& convolution) {
    return convolution.mDilationRate != NNSize{1, 1};
}

uint32_t FilterExtent(const qir::ConvolutionBase& convolution, Dimensions::Index axis) {
    return convolution.GetFilter()->GetShape().GetSizeOf(axis);
}

const qir::Shape& InputShape(const qir::ConvolutionBase& convolution) {
    return convolution.GetInput()->GetShape();
}

const qir::Shape& OutputShape(const qir::ConvolutionBase& convolution) {
    return convolution.GetResult(0)->GetShape();
}

// Relies on the signed kinds standing together in the enumeration from Int4 to Int64; a kind
// inserted between them would count as signed. IsUnsignedKind relies on the same for its own
// range.
bool IsSignedKind(qir::DataType type) {
    return type.GetKind() >= qir::DataType::Int4 && type.GetKind() <= qir::DataType::Int64;
}

bool IsUnsignedKind(qir::DataType type) {
    return type.GetKind() >= qir::DataType::UInt4 && type.GetKind() <= qir::DataType::UInt64;
}

// Looks at every result and every operand, so a dynamic filter or bias shape counts as much as a
// dynamic input.
bool HasAnyDynamicShape(const qir::Layer& layer) {
    for (const qir::OpResult& result : layer.GetResults()) {
        if (result.GetShape().GetDimensions().IsDynamic()) {
            return true;
        }
    }
    for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
        if (layer.GetOperand(slot)->GetShape().GetDimensions().IsDynamic()) {
            return true;
        }
    }
    return false;
}

/// The scales of a tensor, or the one scale 1 of a plain one.
ArrayRef<float> ScalesOf(const qir::Tensor& tensor) {
    // Static, because the returned ArrayRef only refers to the element and would dangle with a
    // local array. A scale of 1 leaves products with it unchanged.
    static constexpr float kUnit[] = {1.0f};
    if (!tensor.GetShape().GetDataType().IsQuantized()) {
        return kUnit;
    }
    return tensor.GetShape().GetQuantParams().GetScales();
}

/// The extents of the filter as it is packed: a convolution whose stride steps over more than
/// its window, pointwise ones aside, is computed over a window of the stride that zeros fill.
FilterData PackedFilterGeometry(const qir::ConvolutionBase& convolution) {
    FilterData filter = GetFilterGeometry(convolution.GetFilter()->GetShape());
    const auto* conv = qir::dyn_cast<qir::Conv2DLayer>(&convolution);
    // Layers other than Conv2DLayer, dilated ones and strided pointwise ones keep the extents of
    // their own filter.
    if (conv == nullptr || conv->mDilationRate != NNSize{1, 1} || IsStridedPointwiseConv2D(*conv)) {
        return filter;
    }
    // Each axis grows by itself and never shrinks: a 3x3 filter with stride 4x2 is sized as 4x3,
    // and with stride 2x2 it stays 3x3.
    filter.dimensions[1] = std::max(filter.dimensions[1], conv->mStride.height);
    filter.dimensions[2] = std::max(filter.dimensions[2], conv->mStride.width);
    return filter;
}

}  // namespace

// Tells whether the rescaling from the product of input and filter scales to the output scale has
// a shift below 32. It holds without computing a shift when either end is not quantized or when
// IsMultipilerSmallerThanOne is true.
template <typename T>
bool CheckQuantizationByElwRqu(const qir::ConvolutionBase& convolution) {
    if (!OutputShape(convolution).GetDataType().IsQuantized() ||
        !InputShape(convolution).GetDataType().IsQuantized() ||
        IsMultipilerSmallerThanOne(convolution)) {
        return true;
    }
    // Only the first filter scale enters, so a per-channel filter is represented here by its first
    // channel; the other scales are looked at in CheckQuantization.
    const float product =
        ScalesOf(*convolution.GetInput()).front() * ScalesOf(*convolution.GetFilter()).front();
    const float output = ScalesOf(*convolution.GetResult(0)).front();
    // The product is given as the scale of both inputs. A shift of 31 passes and one of 32 does
    // not.
    return elw_helper::GetBnAddMultiplierAndShift<T>(product, product, output).second < 32;
}

// The template body is visible only here, so a type used from another source file must be
// instantiated in this list. The four entries match the types that CheckElwRquByType selects.
template bool CheckQuantizationByElwRqu<int8_t>(const qir::ConvolutionBase&);
template bool CheckQuantizationByElwRqu<uint8_t>(const qir::ConvolutionBase&);
template bool CheckQuantizationByElwRqu<int16_t>(const qir::ConvolutionBase&);
template bool CheckQuantizationByElwRqu<Float16>(const qir::ConvolutionBase&);

// Maps the type to the element type used for the shift test: the 32-bit kinds share the 16-bit
// instantiations. Any other kind ends the process instead of returning false, so a new output type
// needs a case here before it may reach CheckQuantization.
bool CheckElwRquByType::Apply(qir::DataType type, const qir::ConvolutionBase& convolution) {
    switch (type.GetKind()) {
        case qir::DataType::Int8:
            return CheckQuantizationByElwRqu<int8_t>(convolution);
        case qir::DataType::UInt8:
            return CheckQuantizationByElwRqu<uint8_t>(convolution);
        case qir::DataType::Int16:
        case qir::DataType::Int32:
            return CheckQuantizationByElwRqu<int16_t>(convolution);
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            return CheckQuantizationByElwRqu<Float16>(convolution);
        default:
            QAVREN_LOG(FATAL) << "Unsupported data type: " << type;
            std::abort();
    }
}

// Applies three tests in turn: the shift of the element-wise rescaling, ValidateConvQuant for a
// quantized output, and the legality of the requantization. The first that fails decides.
bool CheckQuantization(compiler::TargetId::Kind kind, const qir::ConvolutionBase& convolution,
                       const compiler::CompilerOptions& options) {
    if (!CheckElwRquByType::Apply(OutputShape(convolution).GetDataType(), convolution)) {
        return false;
    }
    if (OutputShape(convolution).GetDataType().IsQuantized()) {
        const ArrayRef<float> inputScales = ScalesOf(*convolution.GetInput());
        const ArrayRef<float> filterScales = ScalesOf(*convolution.GetFilter());
        // The output scale is a parameter so that the same validation can be run a second time
        // with a substitute scale.
        const auto valid = [&](float outputScale) {
            const float outputScales[] = {outputScale};
            return ValidateConvQuant(kind, convolution.GetBias(), inputScales, filterScales,
                                     outputScales);
        };
        // A failure with the layer's own output scale is not yet final: a second attempt with a
        // scale just above the largest product may still pass. The layer itself is not changed;
        // the function only answers whether such a scale would do.
        if (!valid(ScalesOf(*convolution.GetResult(0)).front())) {
            // For per-channel quantization the second attempt is made only if reqPerChConv is set.
            if (convolution.UsePerChannelQuant() && !options.reqPerChConv) {
                return false;
            }
            // The largest filter scale gives the largest ratio of product to output scale, so an
            // output scale above this product is above that of every channel.
            float largest = filterScales.front();
            for (const float scale : filterScales) {
                largest = std::max(largest, scale);
            }
            const float product = largest * inputScales.front();
            // With input scale 0.5 and filter scales 0.25 and 0.5 the product is 0.25. A failing
            // output scale of 0.3 lies above it and is refused here, while one of 0.2 goes on to
            // the second attempt.
            if (product < ScalesOf(*convolution.GetResult(0)).front()) {
                return false;
            }
            // nextafter gives the smallest float above the product, which keeps the ratio of
            // product to output scale just below 1 for the largest channel.
            if (!valid(std::nextafter(product, std::numeric_limits<float>::infinity()))) {
                return false;
            }
        }
    }
    // Works from the layer's own output scale again, not from the substitute tried above, and also
    // covers outputs that are not quantized, which skip that block.
    return conv_rqu::IsSupportedByConvRqu(kind, convolution, false);
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckConvFilter(KRIXVerificationScope<kCheckBuffer>& scope,
                                        const qir::Convolution2DBase& convolution, uint32_t max) {
    CheckValue(scope, "filter height", FilterExtent(convolution, Dimensions::H), InRange(1, max));
    CheckValue(scope, "filter width", FilterExtent(convolution, Dimensions::W), InRange(1, max));
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckConvStride(KRIXVerificationScope<kCheckBuffer>& scope, NNSize stride,
                                        std::initializer_list<uint32_t> list, uint32_t maxH,
                                        uint32_t maxW) {
    // A stride must be in the list and also within the limit of its axis, so callers can tighten
    // the list by passing the filter extents as limits.
    CheckValue(scope, "stride height", stride.height, InList(list), AtMost(maxH));
    CheckValue(scope, "stride width", stride.width, InList(list), AtMost(maxW));
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckConvInputChannel(KRIXVerificationScope<kCheckBuffer>& scope,
                                              const qir::ConvolutionBase& convolution) {
    // The output type selects the limit, not the input type: with an output that is not 8-bit on
    // the target, even an 8-bit input is held to 4095 channels.
    const uint32_t limit = QirTypeToKRIXType::Is8BitTarget(OutputShape(convolution).GetDataType())
                               ? kMaxInputChannels8Bit
                               : kMaxInputChannels;
    if (InputShape(convolution).GetDimensions().GetLastSize() > limit) {
        scope.Fail("input channel should be less than or equal to " + std::to_string(limit));
    }
}

// The kind must be that of the convolution itself, because the depthwise case casts on the
// strength of it. Failures within a case add up, so one filter can break several rules.
template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckConvDynamicWeight(KRIXVerificationScope<kCheckBuffer>& scope,
                                               const qir::ConvolutionBase& convolution,
                                               qir::Layer::Kind kind) {
    const qir::Shape& filter = convolution.GetFilter()->GetShape();
    // Low bits that must be clear for 32-byte alignment, counted in elements: 32 elements of one
    // byte or 16 of two. A channel count of 48 passes with two-byte elements, as 48 & 15 is 0, but
    // fails with one-byte elements, as 48 & 31 is 16.
    const uint32_t mask = GetTargetUnitSize(filter.GetDataType()) == 1 ? 31 : 15;
    // The kinds are compared one by one, so a further target counts as not late until it is added
    // here.
    const bool late =
        mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1;
    const ArrayRef<uint32_t> extents = filter.GetDimensions().GetDims();
    switch (kind) {
        case qir::Layer::Kind::Conv2DLayer:
            if (!late) {
                scope.Fail("Dynamic wieght of Conv2D is only supported by KRIX 2.0 and later");
            }
            if (extents.front() % kDynamicBatchAlignment != 0) {
                scope.Fail("dynamic filter batch should be 16-aligned");
            }
            if ((extents.back() & mask) != 0) {
                scope.Fail("dynamic filter channel should be 32-bytes aligned");
            }
            return;
        // Depthwise filters have no condition on the target or on the batch; only the multiplier
        // and the channel alignment count.
        case qir::Layer::Kind::DepthwiseConv2DLayer: {
            const uint32_t multiplier =
                qir::cast<qir::DepthwiseConv2DLayer>(&convolution)->GetMultiplier();
            if (multiplier != 1) {
                scope.Fail("only support 1-1 DW dynamic weight " + std::to_string(multiplier));
            }
            if ((extents.back() & mask) != 0) {
                scope.Fail("channel size should be 32-bytes aligned for DW dynamic weight");
            }
            return;
        }
        case qir::Layer::Kind::FullyConnectedLayer:
            if (!late) {
                scope.Fail(std::string("Unsupported FC dynamic weight in ") +
                           compiler::TargetId::GetName(mKind));
            }
            if (extents.front() % kDynamicBatchAlignment != 0) {
                scope.Fail("dynamic filter batch should be 16-aligned");
            }
            // The channels are read at index 1 here and not from the last extent as in the other
            // cases. The size test has to come first to guard that access, and a filter of rank 1
            // gets the same message.
            if (extents.size() < 2 || (extents[1] & mask) != 0) {
                scope.Fail("dynamic filter channel should be 32-bytes aligned");
            }
            return;
        // Grouped and transposed convolutions with a run-time filter end up here and are refused.
        default:
            scope.Fail("Doesn't support dynamic weight for " + std::string(convolution.GetName()));
            return;
    }
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckBias(KRIXVerificationScope<kCheckBuffer>& scope,
                                  const qir::ConvolutionBase& convolution) {
    if (convolution.GetConstBias() == nullptr) {
        scope.Fail("bias should be constant");
    }
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckPackedFilterSize(KRIXVerificationScope<kCheckBuffer>& scope,
                                              const qir::ConvolutionBase& convolution) {
    const qir::Shape& filter = convolution.GetFilter()->GetShape();
    const size_t rank = filter.GetRank();
    // Only constant filters of a packable type and of rank 2 or 4 are measured. Anything else
    // passes without a message, and so does a filter for which no layout is found below.
    if (convolution.HasDynamicWeight() || !IsPackableFilterType(filter.GetDataType()) ||
        (rank != 2 && rank != 4)) {
        return;
    }
    // The layouts of four and one channels hold few output channels: the plain layout is the
    // largest.
    const std::optional<FilterLayout> layout =
        ChooseRepackLayout(convolution, false, false, kMostInvalidChannels, mKind);
    // The layout was chosen for the highest count of invalid leading channels. A size of
    // 4294967295 bytes still passes; one byte more fails.
    if (layout && ComputeFilterTargetSize(*layout, PackedFilterGeometry(convolution)) >
                      std::numeric_limits<uint32_t>::max()) {
        scope.Fail("The packed filter exceeds 4 GiB.");
    }
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckFilterType(KRIXVerificationScope<kCheckBuffer>& scope,
                                        const qir::ConvolutionBase& convolution) {
    static constexpr std::string_view kMismatch = "data type mismatch for input and filter";
    const qir::DataType input = InputShape(convolution).GetDataType();
    const qir::DataType filter = convolution.GetFilter()->GetShape().GetDataType();
    // Equal types need no further test. From here on only an asymmetric input with a quantized
    // filter can pass, and the steps below narrow that down.
    if (input == filter) {
        return;
    }
    if (!input.IsAsymmetric() || !filter.IsQuantized()) {
        scope.Fail(kMismatch);
        return;
    }
    // A symmetric filter meets an asymmetric input only once its constant data is rewritten.
    if (!filter.IsAsymmetric() && convolution.HasDynamicWeight()) {
        scope.Fail(kMismatch);
        return;
    }
    // There is no return here, so a pair such as an asymmetric UInt8 input and a quantized
    // constant Int16 filter gets this message and the signedness one below.
    if (input.GetSize() != filter.GetSize()) {
        scope.Fail("data size mismatch for input and filter");
    }
    // The only pair of mixed signedness that can pass, and only while every shape of the layer is
    // static. It has to be singled out before the signedness test, which would refuse it.
    if (input == qir::DataType(qir::DataType::UInt8, true, true) &&
        filter == qir::DataType(qir::DataType::Int8, true, false)) {
        if (HasAnyDynamicShape(convolution)) {
            scope.Fail(kMismatch);
        }
        return;
    }
    // Both types must be signed or both unsigned: an asymmetric Int8 input takes a constant
    // symmetric Int8 filter, but an asymmetric UInt8 input does not take an asymmetric Int8 one.
    if (!(IsUnsignedKind(input) && IsUnsignedKind(filter)) &&
        !(IsSignedKind(input) && IsSignedKind(filter))) {
        scope.Fail(kMismatch);
    }
}

template <bool kCheckBuffer>
void KRIXLayerVerifier::CheckQuantizationRule(KRIXVerificationScope<kCheckBuffer>& scope,
                                              const qir::ConvolutionBase& convolution) {
    if (!CheckQuantization(mKind, convolution, GetOptions())) {
        scope.Fail("Unsupported quantization parameters.");
    }
}

void KRIXLayerVerifier::CheckDilation(KRIXScope& scope, const qir::Convolution2DBase& convolution) {
    // A rate of 1 is in the list, so undilated layers pass and callers need not test for dilation
    // first. A rate of 3 fails.
    CheckValue(scope, "dilation rate width", convolution.mDilationRate.width, InList({1, 2, 4, 8}));
    CheckValue(scope, "dilation rate height", convolution.mDilationRate.height,
               InList({1, 2, 4, 8}));
}

// Both axes must have stride 1, even if only one of them is dilated.
void KRIXLayerVerifier::CheckDilatedStride(KRIXScope& scope,
                                           const qir::Convolution2DBase& convolution) {
    CheckValue(scope, "stride height should be 1", convolution.mStride.height, InRange(1, 1));
    CheckValue(scope, "stride width should be 1", convolution.mStride.width, InRange(1, 1));
}

void KRIXLayerVerifier::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    // A failure of the dynamic shape check ends the visit before the checks that take sizes from
    // the shapes.
    if (!scope.ok) {
        return;
    }
    // A convolution that can be treated as fully connected is exempt from the channel limit.
    // CheckLegalizedFullyConnected makes the same exception for the convolutions it checks.
    if (!FCChecker::IsFCLikeConv(mKind, layer)) {
        CheckConvInputChannel(scope, layer);
    }
    CheckConvFilter(scope, layer, 16);
    if (layer.HasDynamicWeight()) {
        CheckConvDynamicWeight(scope, layer, layer.GetKind());
    }
    CheckBias(scope, layer);
    CheckFilterType(scope, layer);
    CheckPackedFilterSize(scope, layer);
    if (layer.mPadding.HasPadding()) {
        CheckPadding(scope, layer, layer.mPadding, true);
    }
    if (!IsDilated(layer)) {
        // Both limits equal the largest list entry, so the list alone decides what passes here,
        // whatever the filter size.
        CheckConvStride(scope, layer.mStride, {1, 2, 3, 4, 8}, 8, 8);
    } else {
        CheckDilatedStride(scope, layer);
    }
    // The limit on the rates is lifted only when the option is set and UseSWDilated accepts the
    // layer. The stride rule for dilated layers above applies either way.
    if (!(GetOptions().useSwDilatedConv && UseSWDilated(layer, mKind))) {
        CheckDilation(scope, layer);
    }
    CheckQuantizationRule(scope, layer);
}

void KRIXLayerVerifier::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (!scope.ok) {
        return;
    }
    CheckConvInputChannel(scope, layer);
    CheckConvFilter(scope, layer, 8);
    if (layer.HasDynamicWeight()) {
        CheckConvDynamicWeight(scope, layer, layer.GetKind());
    }
    CheckBias(scope, layer);
    // Int8 to UInt8 passes and Int8 to Int16 does not. The other visits here have no such rule.
    if (OutputShape(layer).GetDataType().GetSize() != InputShape(layer).GetDataType().GetSize()) {
        scope.Fail("input and output should have the same data type size");
    }
    CheckFilterType(scope, layer);
    CheckPackedFilterSize(scope, layer);
    const uint32_t multiplier = layer.GetMultiplier();
    CheckValue(scope, "invalid multiplier", multiplier, InRange(1, kMaxMultiplier));
    // An input of one channel may have any multiplier from 1 to 255. With more channels the
    // multiplier must be 1 or a multiple of 16, so 240 is the largest that also meets the range
    // check above.
    if (InputShape(layer).GetDimensions().GetLastSize() >= 2 && multiplier != 1) {
        // The message shows the remainder, not the multiplier: 24 is reported as 8.
        if (multiplier % 16 != 0) {
            scope.Fail("multiplier must 16x (" + std::to_string(multiplier % 16) + ")");
        }
        // On this target an asymmetric input of several channels is limited to multiplier 1, so
        // even a multiple of 16 is refused.
        if (mKind == compiler::TargetId::KRIX_1_5 &&
            InputShape(layer).GetDataType().IsAsymmetric()) {
            scope.Fail("multiplier should be 1 for asymmetric type");
        }
    }
    if (layer.mPadding.HasPadding()) {
        CheckPadding(scope, layer, layer.mPadding, true);
    }
    if (!IsDilated(layer)) {
        // With the filter extents as limits the stride cannot step past the window: a stride of 3
        // is in the list but fails for a filter 2 wide.
        CheckConvStride(scope, layer.mStride, {1, 2, 3, 4}, FilterExtent(layer, Dimensions::H),
                        FilterExtent(layer, Dimensions::W));
    } else {
        CheckDilatedStride(scope, layer);
    }
    if (!(GetOptions().useSwDilatedConv && UseSWDilated(layer, mKind))) {
        CheckDilation(scope, layer);
    }
    CheckQuantizationRule(scope, layer);
}

void KRIXLayerVerifier::VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (!scope.ok) {
        return;
    }
    CheckConvFilter(scope, layer, 16);
    if (layer.HasDynamicWeight()) {
        CheckConvDynamicWeight(scope, layer, layer.GetKind());
    }
    CheckBias(scope, layer);
    CheckFilterType(scope, layer);
    CheckPackedFilterSize(scope, layer);
    if (layer.mPadding.HasPadding()) {
        CheckPadding(scope, layer, layer.mPadding, true);
    }
    if (!IsDilated(layer)) {
        CheckConvStride(scope, layer.mStride, {1, 2, 3, 4, 8}, FilterExtent(layer, Dimensions::H),
                        FilterExtent(layer, Dimensions::W));
    } else {
        CheckDilatedStride(scope, layer);
    }
    // The rate limit has no exception for software dilation here, unlike in the Conv2D and
    // depthwise visits.
    CheckDilation(scope, layer);
    CheckQuantizationRule(scope, layer);
}

void KRIXLayerVerifier::VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (!scope.ok) {
        return;
    }
    CheckBatch(scope, layer, {layer.GetInput()});
    CheckConvInputChannel(scope, layer);
    CheckConvFilter(scope, layer, 16);
    // Nothing binds or repacks a run-time filter of a transposed convolution.
    if (layer.HasDynamicWeight()) {
        CheckConvDynamicWeight(scope, layer, layer.GetKind());
    }
    CheckBias(scope, layer);
    CheckFilterType(scope, layer);
    CheckPackedFilterSize(scope, layer);
    CheckQuantizationRule(scope, layer);
    // Any dilation is refused, so neither the rate list nor the stride rule for dilated layers is
    // consulted.
    if (IsDilated(layer)) {
        scope.Fail("cannot be dliated");
    }
    const NNPadding& padding = layer.mPadding;
    if (padding.HasPadding()) {
        CheckPadding(scope, layer, padding, true);
    }
    const uint32_t filterH = FilterExtent(layer, Dimensions::H);
    const uint32_t filterW = FilterExtent(layer, Dimensions::W);
    // Each side is held strictly below the filter extent of its axis: a filter 3 high allows a top
    // padding of 0 to 2.
    if (padding.top >= filterH) {
        scope.Fail("The number of top padding should be smaller than filter height.");
    }
    if (padding.bottom >= filterH) {
        scope.Fail("The number of bottom padding should be smaller than filter height.");
    }
    if (padding.left >= filterW) {
        scope.Fail("The number of left padding should be smaller than filter width.");
    }
    if (padding.right >= filterW) {
        scope.Fail("The number of right padding should be smaller than filter width.");
    }
    // ComputePadding runs only for a layer without any failure so far, so it never sees a padding
    // that reaches the filter extent. The price is that the stride messages below are missing
    // whenever something above has failed.
    if (!scope.ok) {
        return;
    }
    CheckEncoding(scope, qir::TransposeConv2DVariant::ComputePadding(layer));
    // Unsigned, as the rate fields are: a stride of 0 shows as 4294967295.
    CheckValue(scope, "deconvolution rate height", uint32_t{layer.mStride.height - 1},
               InRange(0, kMaxDeconvolutionRate));
    CheckValue(scope, "deconvolution rate width", uint32_t{layer.mStride.width - 1},
               InRange(0, kMaxDeconvolutionRate));
    // Narrower than the rate check: a stride of 5 has the permitted rate 4 but is not in the list,
    // and a stride of 8 also needs a filter extent of at least 8 on its axis.
    CheckConvStride(scope, layer.mStride, {1, 2, 3, 4, 8}, filterH, filterW);
}

void KRIXLayerVerifier::VisitConv3DLayer(const qir::Conv3DLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (!scope.ok) {
        return;
    }
    const NNPadding3D& padding = layer.mPadding;
    const NNSize3D& stride = layer.mStride;
    const NNSize3D& dilation = layer.mDilationRate;
    // The layer is refused whatever its parameters. The failures after this one only put its
    // padding, stride and dilation into the report, the padding in the order front, back, top,
    // right, bottom, left.
    scope.Fail("Unsupported operation");
    scope.Fail("padding = " + std::to_string(padding.front) + " " + std::to_string(padding.back) +
               " " + std::to_string(padding.top) + " " + std::to_string(padding.right) + " " +
               std::to_string(padding.bottom) + " " + std::to_string(padding.left));
    scope.Fail("Stride depth = " + std::to_string(stride.depth) + " " +
               std::to_string(stride.height) + " " + std::to_string(stride.width));
    scope.Fail("Dilation depth = " + std::to_string(dilation.depth) + " " +
               std::to_string(dilation.height) + " " + std::to_string(dilation.width));
}

void KRIXLayerVerifier::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    // The buffer check is called explicitly on this scope in CheckLegalizedFullyConnected, since
    // what has to fit may be the replacement layers and not this one.
    KRIXBaseScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (!scope.ok) {
        return;
    }
    CheckBias(scope, layer);
    CheckFilterType(scope, layer);
    CheckPackedFilterSize(scope, layer);
    if (layer.HasDynamicWeight()) {
        CheckConvDynamicWeight(scope, layer, layer.GetKind());
    }
    CheckQuantizationRule(scope, layer);
    const uint32_t channels = layer.GetFilterChannelSize();
    if (!FCChecker::CheckSmallInputChannel(mKind, layer)) {
        scope.Fail("Small input channel FullyConnectedLayer. IC: " + std::to_string(channels));
    }
    const FCChecker checker;
    if (!checker.IsInRange(channels)) {
        scope.Fail("size of filter channel is not in the range");
    }
    // Contiguity of the input channels matters only when their count differs from that of the
    // filter, which is when the input has to be reshaped.
    if (!FCCheckerBase::AreInputWeightSameC(InputShape(layer), channels) &&
        !checker.IsDataContiguous(InputShape(layer).GetDimensions().GetLastSize())) {
        scope.Fail("FC input reshaping is not compatible with KRIX channel enlarging");
    }
    // Has to come last: it does nothing once the scope holds a failure, so a check placed after it
    // could not keep a bad layer from being legalized.
    CheckLegalizedFullyConnected(scope, layer);
}

void KRIXLayerVerifier::CheckLegalizedFullyConnected(KRIXBaseScope& scope,
                                                     const qir::FullyConnectedLayer& layer) {
    // A layer refused already is not rewritten: its rewrite may not be buildable.
    if (!scope.ok) {
        return;
    }
    // A batch the fully connected command does not take, or a run-time filter, becomes a
    // convolution: that convolution is what must keep its channel limit and fit. A layer kept
    // as it is must fit itself.
    const qir::LayerList replacements = Legalize(layer);
    // An empty list means that Legalize leaves the layer as it is.
    if (replacements.empty()) {
        scope.CheckKRIXBuffer(layer);
        return;
    }
    for (const qir::Layer& replacement : replacements) {
        const auto* const convolution = qir::dyn_cast<qir::Conv2DLayer>(&replacement);
        // Replacements of other kinds skip the channel limit but still count in the buffer check,
        // which takes the whole list at once.
        if (convolution != nullptr && !FCChecker::IsFCLikeConv(mKind, *convolution)) {
            CheckConvInputChannel(scope, *convolution);
        }
    }
    scope.CheckKRIXBuffer(replacements);
}

}  // namespace qavren::krix::V1_X
