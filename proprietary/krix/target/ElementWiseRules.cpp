/*
 * Decides which element-wise, activation and related layers the KRIX target can run, chiefly by
 * testing whether their quantisation scales become a multiplier and shift that the command fields
 * can hold. Free predicates answer with a bool for shapes, tensors or a layer; the
 * KRIXLayerVerifier visitors run their checks inside a callback given to Verify and turn a
 * negative answer into scope.Fail with a message. For the V1_X scale tests a data type is mapped
 * to a unit element, which picks the ScaleRule instantiation to run. Visitors usually carry on
 * after a failure, so Fail may be called more than once for one layer.
 */
#include "qavren/proprietary/krix/target/ElementWiseRules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/TypeDispatch.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/verify/NeedRequant.h"

namespace qavren::krix {

// Each filter scale is tested, so a filter quantised per channel passes only if all its channels
// do. With an input scale of 0.5 and an output scale of 0.1, a weight scale of 0.1 gives 0.05 and
// passes, while 0.4 gives 0.2 and fails the whole convolution. An input that is not quantised
// returns true before a scale is read.
bool IsMultipilerSmallerThanOne(const qir::ConvolutionBase& convolution) {
    const qir::Shape& input = convolution.GetInput()->GetShape();
    if (!input.GetDataType().IsQuantized()) {
        return true;
    }
    const float inputScale = input.GetQuantParams().GetScale();
    const float outputScale = convolution.GetResult(0)->GetShape().GetQuantParams().GetScale();
    for (const float weightScale :
         convolution.GetFilter()->GetShape().GetQuantParams().GetScales()) {
        // The negated less-than refuses a product equal to the output scale, and also a NaN, which
        // a plain >= would let through.
        if (!(inputScale * weightScale < outputScale)) {
            return false;
        }
    }
    return true;
}

namespace V3_0::elw_helper {

namespace {

// Adapter that gives TypeDispatch a static Run to call once it has turned a runtime data type into
// template arguments. Only Hardware reaches the scale test.
template <typename Source, typename Hardware, hardware::Data data, bool quantized>
struct CheckElwShiftInRangeDispatchee {
    static bool Run(float scale1, float scale2, float outputScale) {
        return CheckElwShiftInRange<Hardware>(scale1, scale2, outputScale);
    }
};

}  // namespace

// The parameters come as input1, output, input2, whereas the dispatched test wants both input
// scales first and the output scale last. All three have the same type, so a swapped argument
// still compiles and tests the wrong ratio.
template <bool isMul>
bool CheckElwShiftInRange(const qir::Tensor& input1, const qir::Tensor& output,
                          const qir::Tensor& input2) {
    static_assert(isMul, "only multiplications have their output shift checked");
    // The output's data type, not an input's, selects the instantiation.
    return TypeDispatch<CheckElwShiftInRangeDispatchee>(
        output.GetShape().GetDataType(), input1.GetShape().GetQuantParams().GetScale(),
        input2.GetShape().GetQuantParams().GetScale(),
        output.GetShape().GetQuantParams().GetScale());
}

// The template's body is in this source file, so other translation units link against this
// explicit instantiation. One for false would stop at the static_assert.
template bool CheckElwShiftInRange<true>(const qir::Tensor&, const qir::Tensor&,
                                         const qir::Tensor&);

}  // namespace V3_0::elw_helper
}  // namespace qavren::krix

namespace qavren::krix {

// Broadcasting may go either way, so both directions are asked. Only the presence of a result
// counts; its value is dropped.
bool AreDimensionsCompatible(const qir::Tensor& a, const qir::Tensor& b) {
    const qir::Dimensions& first = a.GetShape().GetDimensions();
    const qir::Dimensions& second = b.GetShape().GetDimensions();
    return first.IsBroadcastedFrom(second).has_value() ||
           second.IsBroadcastedFrom(first).has_value();
}

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

using qir::DataType;

namespace {

/// The shift fields of the element-wise unit hold 0 to 31.
constexpr bool IsShiftField(int shift) {
    return shift >= 0 && shift <= 31;
}

/// The scale rule of an element type T of the unit (Algorithms of the element-wise rules).
template <ElementWiseElement T>
struct ScaleRule {
    static bool AreValid(float s1, float s2, float so, bool isAdd) {
        // Both rules divide by the output scale, so zero has to be turned away before either runs.
        if (so == 0) {
            return false;
        }
        return isAdd ? AreAddScalesValid(s1, s2, so) : AreMulScalesValid(s1, s2, so);
    }

    // Works in two stages: each input's ratio to the output must give a multiplier other than zero
    // on its own, then the shifts chosen for the two inputs together must fit the fields.
    static bool AreAddScalesValid(float s1, float s2, float so) {
        int multiplier = 0;
        int shift = 0;
        elw_helper::GetElwMultiplier<T, true>(static_cast<double>(s1) / so, multiplier, shift);
        if (multiplier == 0) {
            return false;
        }
        elw_helper::GetElwMultiplier<T, true>(static_cast<double>(s2) / so, multiplier, shift);
        if (multiplier == 0) {
            return false;
        }
        const auto [m1, t1, m2, t2] = elw_helper::GetElwAddMultipliersAndShifts<T>(s1, s2, so);
        const int low = std::min(t1, t2);
        const int high = std::max(t1, t2);
        const int bias = elw_helper::kShiftBias<T>;
        // The smaller shift must lie in 0 to 31 once the element type's bias is taken off, and so
        // must the gap to the larger one. With a bias of b, shifts of b+3 and b+20 pass as 3 and
        // 17, while b+3 and b+35 fail because the gap is 32.
        return low >= bias && low <= bias + 31 && high - low < 32;
    }

    // Looks at the factor twice: the zero test uses a double-precision factor, the range test uses
    // the shift from MulPair. The two factors can round differently, so the shift found here must
    // not stand in for the encoded one.
    static bool AreMulScalesValid(float s1, float s2, float so) {
        int multiplier = 0;
        int shift = 0;
        elw_helper::GetElwMultiplier<T, false>(static_cast<double>(s1) * s2 / so, multiplier,
                                               shift);
        if (multiplier == 0) {
            return false;
        }
        // The encoder's pair comes from the factor in single precision.
        const int encodedShift = std::get<2>(MulPair(s1, s2, so));
        // The range is the 0 to 31 field before 31 is subtracted, as IsMulEncodable does: 31 is
        // stored as 0, 62 as 31, and 63 is refused.
        return encodedShift >= 31 && encodedShift <= 62;
    }

    /// The multiplication's factor in single precision, and its pair as the encoder takes it.
    static std::tuple<double, int, int> MulPair(float s1, float s2, float so) {
        // The product and quotient are formed in float and widened only afterwards. Widening an
        // operand first would change the result: two scales of 1e-30 underflow to a factor of zero
        // here, but not in double.
        const double factor = static_cast<double>(s1 * s2 / so);
        int multiplier = 0;
        int shift = 0;
        elw_helper::GetElwMultiplier<T, false>(factor, multiplier, shift);
        // For eight-bit elements the adjustment may rewrite both numbers in place, so the shift is
        // final only after this step.
        if constexpr (kIsEightBit<T>) {
            elw_helper::AdjustMultiplierShiftForMul<T>(factor, &multiplier, &shift);
        }
        return {factor, multiplier, shift};
    }

    /// The fields of a command that requantises its first input to the output.
    static bool IsPostRequantEncodable(float s1, float so) {
        const double factor = static_cast<double>(s1) / so;
        int multiplier = 0;
        int shift = 0;
        elw_helper::GetElwMultiplier<T, true>(factor, multiplier, shift);
        // A zero multiplier is accepted only for a zero factor; with any other factor it would
        // wipe out the input. The bias comes off before the range test, so a shift equal to the
        // bias is stored as 0.
        return (multiplier != 0 || factor == 0) && IsShiftField(shift - elw_helper::kShiftBias<T>);
    }

    // Takes the multiplier and the shift from the same single-precision pair, and lets a zero
    // factor through where AreMulScalesValid refuses a zero multiplier outright. A shift of 40 is
    // stored as 9.
    static bool IsMulEncodable(float s1, float s2, float so) {
        const auto [factor, multiplier, shift] = MulPair(s1, s2, so);
        return (multiplier != 0 || factor == 0) && IsShiftField(shift - 31);
    }

    // One multiplier and one shift describe this command, and the shift is tested as it comes,
    // with no bias to take off. The multiplier may be zero only when the first input's scale is
    // zero.
    static bool IsBnAddEncodable(float s1, float s2, float so) {
        const auto [multiplier, shift] = elw_helper::GetBnAddMultiplierAndShift<T>(s1, s2, so);
        return (multiplier != 0 || s1 == 0) && IsShiftField(shift);
    }

    // The shift ranges are those of AreAddScalesValid. The multipliers differ: here they come from
    // the joint computation, and each may be zero if its own input scale is zero, while there a
    // zero from either separate ratio fails.
    static bool IsAddEncodable(float s1, float s2, float so) {
        const auto [m1, t1, m2, t2] = elw_helper::GetElwAddMultipliersAndShifts<T>(s1, s2, so);
        const int low = std::min(t1, t2);
        const int high = std::max(t1, t2);
        return (m1 != 0 || s1 == 0) && (m2 != 0 || s2 == 0) &&
               IsShiftField(low - elw_helper::kShiftBias<T>) && IsShiftField(high - low);
    }
};

/// The element type of the unit that computes a type: none for floats.
enum class UnitElement { None, Signed8, Unsigned8, Sixteen };

/// Fatal for a kind that the unit does not compute in.
UnitElement GetUnitElement(DataType type) {
    switch (type.GetKind()) {
        case DataType::Float16:
        case DataType::Float32:
            return UnitElement::None;
        case DataType::Int8:
            return UnitElement::Signed8;
        case DataType::UInt8:
            return UnitElement::Unsigned8;
        // Int32 shares the 16-bit rule, so both kinds end in ScaleRule<short>.
        case DataType::Int16:
        case DataType::Int32:
            return UnitElement::Sixteen;
        default:
            QAVREN_LOG(FATAL) << "Unsupported data type: " << type;
            // Ends the path for certain, so the function cannot run off its end without a value.
            std::abort();
    }
}

/// `call` with the scale rule of the element type; true for floats.
template <typename F>
bool ForUnitElement(UnitElement element, F call) {
    // The rule is passed as an empty object whose type carries the element, so `call` has to be
    // generic: each case hands it a different type.
    switch (element) {
        case UnitElement::Signed8:
            return call(ScaleRule<signed char>{});
        case UnitElement::Unsigned8:
            return call(ScaleRule<unsigned char>{});
        case UnitElement::Sixteen:
            return call(ScaleRule<short>{});
        case UnitElement::None:
            break;
    }
    return true;
}

float ScaleOf(const qir::Tensor* tensor) {
    return tensor->GetShape().GetQuantParams().GetScale();
}

// Covers no kind that GetUnitElement would treat as fatal, which lets HasEncodableScales use it as
// a filter before asking for the unit element.
bool IsUnitQuantised(DataType type) {
    switch (type.GetKind()) {
        case DataType::Int8:
        case DataType::UInt8:
        case DataType::Int16:
        case DataType::Int32:
            return type.IsQuantized();
        default:
            return false;
    }
}

}  // namespace

// The first input's kind alone picks the rule; the types of the second input and the output are
// not consulted. Float inputs pass, and a kind outside the unit's set is fatal rather than false.
bool AreScalesValidForKRIX(const qir::Shape& input1, const qir::Shape& input2,
                           const qir::Shape& output, bool isAdd) {
    const float s1 = input1.GetQuantParams().GetScale();
    const float s2 = input2.GetQuantParams().GetScale();
    const float so = output.GetQuantParams().GetScale();
    return ForUnitElement(GetUnitElement(input1.GetDataType()),
                          [&](auto rule) { return rule.AreValid(s1, s2, so, isAdd); });
}

// Asks, by layer kind, whether the resulting command's fields can hold the scales. The rule comes
// from the output's type, whereas AreScalesValidForKRIX takes it from the first input. Kinds
// without a case of their own pass.
bool HasEncodableScales(const qir::Layer& layer) {
    using Kind = qir::Layer::Kind;
    const qir::Tensor* output = layer.GetResult(0);
    const DataType type = output->GetShape().GetDataType();
    // Operand 0 is read just below, so a layer without operands has to leave here.
    if (!IsUnitQuantised(type) || layer.GetNumOperands() == 0) {
        return true;
    }
    const float so = ScaleOf(output);
    const float s1 = ScaleOf(layer.GetOperand(0));
    // Deferred because a layer may have just one operand; only the channel-wise cases call it.
    const auto second = [&] { return ScaleOf(layer.GetOperand(1)); };
    const auto binary = [&] {
        // The cast is unchecked, so this lambda may be called only under the element-wise binary
        // kinds. Evaluating it before the switch would misread other layers.
        const auto& elementWise = static_cast<const qir::ElementWiseBase&>(layer);
        return std::pair{ScaleOf(elementWise.GetInput1()), ScaleOf(elementWise.GetInput2())};
    };
    return ForUnitElement(GetUnitElement(type), [&](auto rule) {
        switch (layer.GetKind()) {
            // These kinds are tested even when input and output scales agree, unlike the pooling
            // and resizing kinds below, which are excused when no requantisation is needed.
            case Kind::AbsLayer:
            case Kind::NegLayer:
            case Kind::RequantizeLayer:
                return rule.IsPostRequantEncodable(s1, so);
            case Kind::AvgPool2DLayer:
            case Kind::L2Pool2DLayer:
            case Kind::MaxPool2DLayer:
            case Kind::MinPool2DLayer:
            case Kind::ResizeLayer:
            case Kind::CropAndResizeLayer:
                // A requantisation brings the input to the output's quantisation, or the result.
                return !qir::NeedRequant(layer.GetOperand(0)->GetShape(), output->GetShape()) ||
                       rule.IsPostRequantEncodable(s1, so);
            case Kind::ElementWiseMaxLayer:
            case Kind::ElementWiseMinLayer:
                // Only the first input's scale enters: both inputs are taken to share it.
                return rule.IsPostRequantEncodable(binary().first, so);
            case Kind::ChannelWiseMulLayer:
                return rule.IsMulEncodable(s1, second(), so);
            case Kind::ChannelWiseAddLayer:
                return rule.IsBnAddEncodable(s1, second(), so);
            case Kind::ElementWiseMulLayer: {
                const auto [a, b] = binary();
                return rule.IsMulEncodable(a, b, so);
            }
            // Subtraction in either order shares the addition's rule, since the test involves
            // scales and not signs.
            case Kind::ElementWiseAddLayer:
            case Kind::ElementWiseSubLayer:
            case Kind::ElementWiseRSubLayer: {
                const auto [a, b] = binary();
                return rule.IsAddEncodable(a, b, so);
            }
            default:
                return true;
        }
    });
}

}  // namespace qavren::krix::V1_X

namespace qavren::krix::V1_X {

namespace {

constexpr float kMaxTanhScaleRatio = 842.0f;

/// Whether the difference that a quantised squared difference is rewritten into lies on its
/// inputs' step, so that only the square rounds: rounding the difference too would miss the
/// square by several of the output's steps.
bool HoldsDifferenceExactly(const qir::LayerList& replacements,
                            const qir::SquaredDifferenceLayer& layer) {
    // The last replacement squares the difference, whatever the subtraction became: an operand
    // of one value a channel or one spread over rows makes it a channel-wise or swapped one.
    if (replacements.empty()) {
        // Calling back() on an empty list would be undefined, so a layer without replacements
        // counts as not exact.
        return false;
    }
    const float difference =
        replacements.back().GetOperand(0)->GetShape().GetQuantParams().GetScale();
    const float step = layer.GetInput1()->GetShape().GetQuantParams().GetScale();
    // The scales must be equal as floats, not merely close. If both inputs and the difference have
    // a scale of 0.5, subtracting needs no rescaling; a difference held at 0.25 is refused
    // although that step is finer.
    return layer.GetInput2()->GetShape().GetQuantParams().GetScale() == step && difference == step;
}

/// The accelerator divides by multiplying with a reciprocal that it holds in the output's
/// quantization, which misses the quotient by several steps.
constexpr const char* kQuantisedDivision =
    "quantized division is unsupported: the reciprocal is rounded to the output's quantization";
// Serves the reciprocal layer as well as negative powers, which end in a reciprocal.
constexpr const char* kQuantisedReciprocal =
    "quantized reciprocal is unsupported: it is rounded to the output's quantization";
constexpr const char* kQuantisedPower =
    "quantized powers above the square are unsupported: the powers between are rounded to the "
    "output's quantization";

// Lets a ratio of scales be formed for float tensors too, by counting them as 1.
float ScaleOrOne(const qir::Tensor* tensor) {
    const qir::Shape& shape = tensor->GetShape();
    return shape.GetDataType().IsQuantized() ? shape.GetQuantParams().GetScale() : 1.0f;
}

/// A data type with its asymmetry bit cleared.
uint8_t WithoutAsymmetry(DataType type) {
    return type.GetValue() & ~DataType::kAsymmetricBit;
}

/// Whether every element of the exponent is the same finite integer within Int32; the value of
/// element 0 otherwise, as far as it has one.
struct Exponent {
    // Starts true and is only ever cleared, so an exponent without elements stays integral but has
    // no first value.
    bool integral = true;
    // Truncated towards zero, so it can hold a value even when the exponent is not integral.
    std::optional<int32_t> first;
};

// Exponents 2, 2, 2 give integral with a first value of 2; 2, 3 give not integral with 2; a lone
// 2.5 also gives not integral with 2. Keeping the first value in the failing cases lets
// VisitPowLayer still run its checks on sign and size.
Exponent ReadExponent(const qir::Constant& exponent) {
    Exponent result;
    const uint64_t count = exponent.GetShape().GetDimensions().GetSize();
    double firstValue = 0;
    for (uint64_t index = 0; index < count; ++index) {
        float value = 0;
        qir::TypeDispatch<qir::GetFloat>(exponent.GetShape().GetDataType(), exponent, value,
                                         static_cast<size_t>(index));
        // Double represents both Int32 limits exactly, which float does not: 2147483647 would
        // round up to 2147483648 and blur the upper bound.
        const double real = value;
        if (index == 0) {
            firstValue = real;
        }
        const bool inRange = std::isfinite(real) && real >= std::numeric_limits<int32_t>::min() &&
                             real <= std::numeric_limits<int32_t>::max();
        if (!inRange || std::trunc(real) != real || real != firstValue) {
            result.integral = false;
        }
    }
    // The exclusive bounds one past each limit admit exactly the values whose truncation fits
    // Int32: -2147483648 is taken, 2147483648 is not. Converting a value outside them, or a NaN,
    // would be undefined behaviour.
    if (count > 0 && std::isfinite(firstValue) &&
        firstValue > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1 &&
        firstValue < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1) {
        result.first = static_cast<int32_t>(firstValue);
    }
    return result;
}

}  // namespace

// Looks at operand 0 and the first result only. Floats pass whatever their width, since the size
// counts only for quantised types.
void KRIXLayerVerifier::CheckEightBitPrecision(KRIXScope& scope, const qir::Layer& layer,
                                               std::string_view reason) {
    const auto wide = [](const qir::Tensor* tensor) {
        const DataType type = tensor->GetShape().GetDataType();
        return type.IsQuantized() && type.GetSize() > 1;
    };
    if (wide(layer.GetOperand(0)) || wide(layer.GetResult(0))) {
        scope.Fail(reason);
    }
}

/// A lookup activation is exact in the 8-bit tables alone, which hold an entry for every input
/// code. A 16-bit table holds 256 straight segments of 256 codes each, which miss a curved
/// function by several output steps between their samples.
void KRIXLayerVerifier::CheckLookupPrecision(KRIXScope& scope, const qir::Layer& layer) {
    CheckEightBitPrecision(scope, layer, "16-bit lookup activations lose the precision.");
}

// The base check for most visitors below. Layers with a second operand, such as the channel-wise
// ones, use it too, and that operand then stays out of the batch check.
void KRIXLayerVerifier::CheckUnary(KRIXScope& scope, const qir::Layer& layer) {
    CheckInputOuputSameBitWidth(scope, layer);
    CheckBatch(scope, layer, {layer.GetOperand(0)});
}

// Callers pass false for `scales` when another test settles the quantisation, and `isAdd` then has
// no effect. Otherwise `isAdd` chooses between the sum rule, with one ratio per input, and the
// product rule.
void KRIXLayerVerifier::CheckBinary(KRIXScope& scope, const qir::ElementWiseBase& layer,
                                    bool scales, bool isAdd) {
    const qir::Tensor* input1 = layer.GetInput1();
    const qir::Tensor* input2 = layer.GetInput2();
    CheckInputOuputSameBitWidth(scope, layer);
    CheckBatch(scope, layer, {input1, input2});
    if (scales && !AreScalesValidForKRIX(input1->GetShape(), input2->GetShape(),
                                         layer.GetResult(0)->GetShape(), isAdd)) {
        scope.Fail("Quantization scale settings violate KRIX constraint.");
    }
    if (!AreDimensionsCompatible(*input1, *input2)) {
        scope.Fail("Dimensions of input1 and input2 should be equal or compatible.");
    }
}

// On an earlier version only the version message is given and the unary checks are skipped;
// whatever the caller tests next still runs.
void KRIXLayerVerifier::CheckLateUnary(KRIXScope& scope, const qir::Layer& layer) {
    if (IsLateVersion(mKind)) {
        CheckUnary(scope, layer);
    } else {
        scope.Fail("Only supported by KRIX 2.0 and later");
    }
}

// ReLU and its bounded forms need no more than the unary check. They are not held to the eight-bit
// limit of the table activations.
void KRIXLayerVerifier::VisitReLULayer(const qir::ReLULayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

void KRIXLayerVerifier::VisitReLU1Layer(const qir::ReLU1Layer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

void KRIXLayerVerifier::VisitReLU6Layer(const qir::ReLU6Layer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

void KRIXLayerVerifier::VisitSigmoidLayer(const qir::SigmoidLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckUnary(scope, layer);
        CheckLookupPrecision(scope, layer);
    });
}

// Scales are not tested here; for absolute value and negation HasEncodableScales judges them.
void KRIXLayerVerifier::VisitAbsLayer(const qir::AbsLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

void KRIXLayerVerifier::VisitNegLayer(const qir::NegLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

void KRIXLayerVerifier::VisitSquareLayer(const qir::SquareLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

// Unlike the channel-wise addition, no scale rule is applied here; HasEncodableScales has the one
// for this multiplication.
void KRIXLayerVerifier::VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckUnary(scope, layer); });
}

void KRIXLayerVerifier::VisitTanhLayer(const qir::TanhLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckUnary(scope, layer);
        // An input scale of 0.5 with an output scale of 1/128 gives a ratio of 64 and passes.
        // Float tensors on both sides give 1.
        if (ScaleOrOne(layer.GetOperand(0)) / ScaleOrOne(layer.GetResult(0)) > kMaxTanhScaleRatio) {
            scope.Fail("The output scales of TanH is too small. (inScale / outScale) should < 842");
        }
        CheckLookupPrecision(scope, layer);
    });
}

void KRIXLayerVerifier::VisitClipLayer(const qir::ClipLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckUnary(scope, layer);
        // Compares the two shapes as wholes rather than reading scale and zero point separately.
        if (!(layer.GetOperand(0)->GetShape() == layer.GetResult(0)->GetShape())) {
            scope.Fail("input1 and output should have same zero-point and scale.");
        }
    });
}

void KRIXLayerVerifier::VisitEluLayer(const qir::EluLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        // Only the batch is checked, without the bit-width comparison that CheckUnary would add.
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        if (layer.mAlpha != 1.0f) {
            scope.Fail("Alpha should be 1.0");
        }
        CheckLookupPrecision(scope, layer);
    });
}

void KRIXLayerVerifier::VisitHardSwishLayer(const qir::HardSwishLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckUnary(scope, layer);
        const DataType type = layer.GetOperand(0)->GetShape().GetDataType();
        // These three kinds bypass the precision estimate, which leaves it to other quantised
        // kinds such as Int32. A quantised Int16 is still refused by the lookup check that
        // follows.
        const bool computedExactly = type.GetKind() == DataType::Int8 ||
                                     type.GetKind() == DataType::Int16 ||
                                     type.GetKind() == DataType::UInt8;
        if (type.IsQuantized() && !computedExactly && !CheckHardSwishPrecision(layer)) {
            scope.Fail("HardSwish will lose the precision.");
        }
        CheckLookupPrecision(scope, layer);
    });
}

void KRIXLayerVerifier::VisitPReluLayer(const qir::PReluLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckUnary(scope, layer);
        // Clearing the asymmetry bit on both sides lets a symmetric input go with an asymmetric
        // output of the same type, and the reverse.
        if (WithoutAsymmetry(layer.GetOperand(0)->GetShape().GetDataType()) !=
            WithoutAsymmetry(layer.GetResult(0)->GetShape().GetDataType())) {
            scope.Fail("input and output should have the same data type");
        }
        const qir::Tensor* alpha = layer.GetAlpha();
        if (!qir::isa<qir::Constant>(alpha)) {
            scope.Fail("alpha should be a constant tensor");
        }
        const qir::Dimensions& slopes = alpha->GetShape().GetDimensions();
        // The sizes agree when the slopes lie along the last dimension alone: 1x1x1x32 gives 32
        // and 32, while 1x4x4x32 gives 512 against 32 and fails. A leaky ReLU is exempt.
        if (!layer.IsLeakyRelu() && slopes.GetSize() != slopes.GetLastSize()) {
            scope.Fail("the size of alpha should be equal to its channel size");
        }
    });
}

// Needs a late version and, when quantised, eight-bit types; the square root below has the same
// pair of conditions.
void KRIXLayerVerifier::VisitExpLayer(const qir::ExpLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckLateUnary(scope, layer);
        CheckLookupPrecision(scope, layer);
    });
}

// A quantised result is refused at any width, so a lookup check would add nothing.
void KRIXLayerVerifier::VisitRecipLayer(const qir::RecipLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckLateUnary(scope, layer);
        if (layer.GetResult(0)->GetShape().GetDataType().IsQuantized()) {
            scope.Fail(kQuantisedReciprocal);
        }
    });
}

void KRIXLayerVerifier::VisitSqrtLayer(const qir::SqrtLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckLateUnary(scope, layer);
        CheckLookupPrecision(scope, layer);
    });
}

void KRIXLayerVerifier::VisitRSqrtLayer(const qir::RSqrtLayer& layer) {
    // No condition is tested, as the layer is refused on each version. The scope is built directly
    // instead of through Verify, and the dynamic-shape check shares it.
    KRIXScope scope(*this, layer);
    scope.Fail("Unsupport RSqrt");
    RejectDynamicShape(scope, layer);
}

void KRIXLayerVerifier::VisitPowLayer(const qir::PowLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        const auto* exponent = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
        if (exponent == nullptr) {
            scope.Fail("KRIX only supports constant exponent in Pow layer.");
            // Every later check needs the exponent's values, so nothing more can be judged.
            return;
        }
        // The legalizer multiplies by one exponent for every element: all must be that integer.
        const Exponent value = ReadExponent(*exponent);
        if (!value.integral) {
            scope.Fail("KRIX only accepts integer exponent.");
        }
        // Element 0 alone decides the sign, even when the elements differ and the integer check
        // has already failed.
        if (!IsLateVersion(mKind) && value.first && *value.first < 0) {
            scope.Fail("Cannot support exp < 0. Now got " + std::to_string(*value.first));
        }
        // For a quantised result the exponents 0, 1 and 2 get through: -1 would need a reciprocal,
        // and 3 would need the square as a value in between.
        if (layer.GetResult(0)->GetShape().GetDataType().IsQuantized() && value.first) {
            // A negative power ends in a reciprocal; a power above the square multiplies by
            // powers held in the output's quantization.
            if (*value.first < 0) {
                scope.Fail(kQuantisedReciprocal);
            } else if (*value.first > 2) {
                scope.Fail(kQuantisedPower);
            }
        }
    });
}

void KRIXLayerVerifier::VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckUnary(scope, layer);
        // Applies the two-ratio rule of the element-wise addition, while HasEncodableScales tests
        // the same layer with the single pair of IsBnAddEncodable.
        if (!AreScalesValidForKRIX(layer.GetOperand(0)->GetShape(), layer.GetOperand(1)->GetShape(),
                                   layer.GetResult(0)->GetShape(), true)) {
            scope.Fail("Quantization scale settings violate KRIX constraint.");
        }
    });
}

void KRIXLayerVerifier::VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckBinary(scope, layer, true, true); });
}

// Passes `isAdd` as true: both subtractions are held to the addition's scale rule.
void KRIXLayerVerifier::VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckBinary(scope, layer, true, true); });
}

void KRIXLayerVerifier::VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckBinary(scope, layer, true, true); });
}

// Passes `isAdd` as false, so the product of the input scales over the output scale is what must
// fit.
void KRIXLayerVerifier::VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckBinary(scope, layer, true, false); });
}

void KRIXLayerVerifier::CheckSelection(KRIXScope& scope, const qir::ElementWiseBase& layer) {
    // The scale rule is switched off because the loop below demands something stricter: no
    // requantisation between either input and the output.
    CheckBinary(scope, layer, false, false);
    // The unit compares codes of one quantisation; bringing an input to the output's would take
    // a requantising command of its own, which this target does not make.
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    for (const qir::Tensor* input : {layer.GetOperand(0), layer.GetOperand(1)}) {
        if (qir::NeedRequant(input->GetShape(), output)) {
            scope.Fail(
                "the inputs of a maximum or minimum should have the quantization of its "
                "output");
            // One message speaks for both inputs, so the first mismatch ends the check.
            return;
        }
    }
}

void KRIXLayerVerifier::VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckSelection(scope, layer); });
}

void KRIXLayerVerifier::VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckSelection(scope, layer); });
}

// Repeats the parts of CheckBinary that apply and leaves out its scale rule, which would have no
// use: a quantised result is refused in any case.
void KRIXLayerVerifier::VisitElementWiseDivLayer(const qir::ElementWiseDivLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        const qir::Tensor* input1 = layer.GetInput1();
        const qir::Tensor* input2 = layer.GetInput2();
        CheckInputOuputSameBitWidth(scope, layer);
        CheckBatch(scope, layer, {input1, input2});
        // Late versions also take a divisor computed at run time.
        if (!IsLateVersion(mKind) && !qir::isa<qir::Constant>(input2)) {
            scope.Fail("input2 should be a constant tensor");
        }
        if (!CheckDiv2ndInputForRcp(layer)) {
            scope.Fail("Invalid 2nd constant input for Div");
        }
        if (layer.GetResult(0)->GetShape().GetDataType().IsQuantized()) {
            scope.Fail(kQuantisedDivision);
        }
        if (!AreDimensionsCompatible(*input1, *input2)) {
            scope.Fail("Dimensions of input1 and input2 should be equal or compatible.");
        }
    });
}

void KRIXLayerVerifier::VisitSquaredDifferenceLayer(const qir::SquaredDifferenceLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        const qir::Tensor* input1 = layer.GetInput1();
        const qir::Tensor* input2 = layer.GetInput2();
        CheckInputOuputSameBitWidth(scope, layer);
        // Each input is checked in a call of its own, whereas CheckBinary hands both over in one
        // list.
        CheckBatch(scope, layer, {input1});
        CheckBatch(scope, layer, {input2});
        // The sum rule applies because the rewriting starts with a subtraction of the two inputs.
        if (!AreScalesValidForKRIX(input1->GetShape(), input2->GetShape(),
                                   layer.GetResult(0)->GetShape(), true)) {
            scope.Fail("Quantization scale settings violate KRIX constraint.");
        }
        if (!AreDimensionsCompatible(*input1, *input2)) {
            scope.Fail("Dimensions of input1 and input2 should be equal or compatible.");
        }
        // Legalising builds replacement layers just to read one scale, so the short circuit spares
        // float layers that work. A list returned as a temporary lives until the whole condition
        // is evaluated, long enough for the call that reads it.
        if (layer.GetResult(0)->GetShape().GetDataType().IsQuantized() &&
            !HoldsDifferenceExactly(Legalize(layer), layer)) {
            scope.Fail(
                "the difference of a quantized squared difference cannot be held exactly in the "
                "output's type");
        }
    });
}

}  // namespace qavren::krix::V1_X
