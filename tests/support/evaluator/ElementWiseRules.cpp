// Element-wise kinds: binary arithmetic, comparisons and logic with broadcasting, single-operand
// math, the channel-wise kinds, power and selection.

#include <algorithm>
#include <cmath>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

/// f(a, b) for every element of the broadcast extents of `a` and `b`.
template <typename Function>
Array Broadcast(const qir::Layer& layer, const Array& a, const Array& b, Function function) {
    // Extents of [2, 1] and [1, 3] broadcast to [2, 3], so the loop runs six times although the
    // operands hold two and three elements.
    const qir::Dimensions dims = BroadcastDims(layer, a.dimensions, b.dimensions);
    // The result takes the type of the first operand. Comparisons come through here too, so their
    // 1 and 0 are held under the type of the values compared.
    Array result = Filled(a.dataType, dims);
    for (size_t index = 0; index < result.values.size(); ++index) {
        // The flat index becomes coordinates in the broadcast extents, from which both operands
        // are read. At [1, 2] of a [2, 3] result, an operand of [2, 1] gives its element [1, 0]
        // and one of [1, 3] its element [0, 2].
        const std::vector<uint32_t> coordinates = Coordinates(dims, index);
        result.values[index] = function(BroadcastAt(a, coordinates), BroadcastAt(b, coordinates));
    }
    return result;
}

/// f(input 1, input 2), the inputs in the order that the layer's order bytes name.
template <typename Base, typename Function>
Arrays Ordered(const Step& step, Function function) {
    // The bytes are operand slots. With order {1, 0}, Sub computes operand 1 less operand 0, so a
    // rule that is not commutative depends on going through here rather than reading slots 0 and 1
    // itself.
    const uint8_t* order = step.As<Base>().GetOrder();
    return {Broadcast(step.layer, step.Operand(order[0]), step.Operand(order[1]), function)};
}

// Binary rules whose function already gives the result value. The layer is read as ElementWiseBase
// for its order bytes, so a kind routed here has to derive from that class.
template <typename Function>
Arrays Arithmetic(const Step& step, Function function) {
    return Ordered<qir::ElementWiseBase>(step, function);
}

template <typename Function>
Arrays Comparison(const Step& step, Function function) {
    // The order bytes come from ComparisonBase here. The predicate's bool is turned into 1 or 0
    // because arrays hold their elements as doubles.
    return Ordered<qir::ComparisonBase>(step,
                                        [&](double a, double b) { return function(a, b) ? 1 : 0; });
}

template <typename Function>
Arrays Logical(const Step& step, Function function) {
    // Operands are reduced to truth values before the function sees them: anything other than 0
    // counts as true, so 2 and -1 both do, and the result is exactly 1 or 0.
    return Ordered<qir::BinaryLogicalBase>(
        step, [&](double a, double b) { return function(a != 0, b != 0) ? 1 : 0; });
}

Arrays Add(const Step& step) {
    return Arithmetic(step, [](double a, double b) { return a + b; });
}

/// An integer quotient rounds toward negative infinity, as the neural-network division of
/// integer tensors does.
Arrays Div(const Step& step) {
    // The type that decides the rounding is the result's, not an operand's.
    const qir::DataType type = step.ResultShape().GetDataType();
    // The range test relies on the enumerators from Int4 to UInt64 being the integer kinds without
    // a gap; a kind inserted between them would be floored as well. Quantised types are excluded
    // because their elements stand for real numbers, whose quotient keeps its fraction.
    const bool integer = !type.IsQuantized() && type.GetKind() >= qir::DataType::Int4 &&
                         type.GetKind() <= qir::DataType::UInt64;
    // With integers, -7 / 2 is -3.5 and becomes -4, where the C++ integer operator would give -3.
    // The division itself is done in doubles, so a zero divisor yields an infinity or NaN instead
    // of trapping. Capturing by reference is sound because Broadcast finishes calling the function
    // before Div returns.
    return Arithmetic(step,
                      [&](double a, double b) { return integer ? std::floor(a / b) : a / b; });
}

// When the operands do not compare, as with a NaN, std::max returns its first argument, so the
// operand order decides the outcome.
Arrays Max(const Step& step) {
    return Arithmetic(step, [](double a, double b) { return std::max(a, b); });
}

Arrays Min(const Step& step) {
    return Arithmetic(step, [](double a, double b) { return std::min(a, b); });
}

Arrays Mul(const Step& step) {
    return Arithmetic(step, [](double a, double b) { return a * b; });
}

/// Input 2 less input 1.
Arrays RSub(const Step& step) {
    // The lambda swaps the operands, after the order bytes have been applied. With first input 2
    // and second input 5 the result is 3, where Sub gives -3.
    return Arithmetic(step, [](double a, double b) { return b - a; });
}

Arrays Sub(const Step& step) {
    return Arithmetic(step, [](double a, double b) { return a - b; });
}

// The difference is formed once per factor in double precision; the order of the inputs does not
// affect the result.
Arrays SquaredDifference(const Step& step) {
    return Arithmetic(step, [](double a, double b) { return (a - b) * (a - b); });
}

Arrays Less(const Step& step) {
    return Comparison(step, [](double a, double b) { return a < b; });
}

Arrays LessEqual(const Step& step) {
    return Comparison(step, [](double a, double b) { return a <= b; });
}

// Exact equality of the doubles, with no tolerance. A NaN equals nothing, itself included, so it
// gives 0 here and 1 in NotEqual.
Arrays Equal(const Step& step) {
    return Comparison(step, [](double a, double b) { return a == b; });
}

Arrays NotEqual(const Step& step) {
    return Comparison(step, [](double a, double b) { return a != b; });
}

Arrays Greater(const Step& step) {
    return Comparison(step, [](double a, double b) { return a > b; });
}

Arrays GreaterEqual(const Step& step) {
    return Comparison(step, [](double a, double b) { return a >= b; });
}

// The arguments arrive as bools that Logical has already derived from the elements, so no
// comparison with 0 is needed here.
Arrays LogicalAnd(const Step& step) {
    return Logical(step, [](bool a, bool b) { return a && b; });
}

Arrays LogicalOr(const Step& step) {
    return Logical(step, [](bool a, bool b) { return a || b; });
}

Arrays LogicalNot(const Step& step) {
    // A single operand needs neither order bytes nor broadcasting, so it goes through Map. The
    // test against 0 matches the truth rule of the binary logic: 0 becomes 1, and 3 becomes 0.
    return {Map(step.Operand(0), [](double x) { return x == 0 ? 1.0 : 0.0; })};
}

Arrays Abs(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::fabs(x); })};
}

Arrays Ceil(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::ceil(x); })};
}

Arrays Floor(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::floor(x); })};
}

Arrays Exp(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::exp(x); })};
}

// The natural logarithm. Zero gives negative infinity and a negative element gives NaN; neither is
// refused.
Arrays Log(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::log(x); })};
}

Arrays Neg(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return -x; })};
}

Arrays Recip(const Step& step) {
    // A zero element gives an infinity with the sign of that zero, not an error.
    return {Map(step.Operand(0), [](double x) { return 1.0 / x; })};
}

/// Halves go to the even neighbour, as the neural-network round operation defines it.
Arrays Round(const Step& step) {
    // std::nearbyint follows the current floating-point rounding mode, which is to nearest even
    // unless something changes it: 2.5 becomes 2 and 3.5 becomes 4. std::round would send 2.5 to
    // 3.
    return {Map(step.Operand(0), [](double x) { return std::nearbyint(x); })};
}

Arrays RSqrt(const Step& step) {
    // The reciprocal is taken after the root, so 4 gives 0.5, 0 gives infinity and a negative
    // element gives NaN.
    return {Map(step.Operand(0), [](double x) { return 1.0 / std::sqrt(x); })};
}

Arrays Sqrt(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::sqrt(x); })};
}

Arrays Square(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return x * x; })};
}

/// The exponent broadcasts against the base.
Arrays Pow(const Step& step) {
    // Slots 0 and 1 are read directly, without order bytes, because base and exponent are not
    // interchangeable.
    return {Broadcast(step.layer, step.Operand(0), step.Operand(1),
                      [](double a, double b) { return std::pow(a, b); })};
}

/// The true values where the condition holds, else the false values; all three broadcast.
Arrays Select(const Step& step) {
    // The condition sits in the last slot, after both value operands.
    const Array& trueValues = step.Operand(0);
    const Array& falseValues = step.Operand(1);
    const Array& condition = step.Operand(2);
    // Broadcasting is pairwise, so the three extents are folded in two steps. Values of [2, 1] and
    // [1, 3] give [2, 3], and a condition of [4, 1, 1] then widens the result to [4, 2, 3].
    const qir::Dimensions dims = BroadcastDims(
        step.layer, BroadcastDims(step.layer, trueValues.dimensions, falseValues.dimensions),
        condition.dimensions);
    Array result = Filled(trueValues.dataType, dims);
    for (size_t index = 0; index < result.values.size(); ++index) {
        const std::vector<uint32_t> coordinates = Coordinates(dims, index);
        // Any nonzero condition picks the true value. The choice is made per broadcast coordinate,
        // so one condition element can steer several result elements.
        result.values[index] = BroadcastAt(condition, coordinates) != 0
                                   ? BroadcastAt(trueValues, coordinates)
                                   : BroadcastAt(falseValues, coordinates);
    }
    return {result};
}

/// The per-channel operand's element for `index` of the input: its last coordinate, or the one
/// element.
double ChannelValue(const Step& step, size_t operand, size_t index) {
    const Array& input = step.Operand(0);
    const Array& values = step.Operand(operand);
    // One element serves any channel count, so this case comes before the size check that would
    // refuse it.
    if (values.GetSize() == 1) {
        return values.values[0];
    }
    // A scalar input has no last axis and counts as one channel.
    const size_t channels = input.GetRank() == 0 ? 1 : input.GetExtent(input.GetRank() - 1);
    if (values.GetSize() != channels) {
        Refuse(step.layer, "a per-channel operand does not have one element per channel");
    }
    // The last axis varies fastest in the flat order, so the remainder is the channel: with 3
    // channels, index 7 lies in channel 1. The divisor cannot be 0 here, since an input with a
    // zero extent has no elements to ask about.
    return values.values[index % channels];
}

// Applies the function to input element and operand 1 value, in that order. The result keeps the
// input's extents; unlike Broadcast, the second operand cannot enlarge it.
template <typename Function>
Arrays ChannelWise(const Step& step, Function function) {
    // Starting from a copy supplies the type and extents, and allows updating in place, since an
    // element is read just before it is overwritten and no other element depends on it.
    Array result = step.Operand(0);
    for (size_t index = 0; index < result.values.size(); ++index) {
        result.values[index] = function(result.values[index], ChannelValue(step, 1, index));
    }
    return {result};
}

Arrays ChannelWiseAdd(const Step& step) {
    return ChannelWise(step, [](double x, double p) { return x + p; });
}

Arrays ChannelWiseMul(const Step& step) {
    return ChannelWise(step, [](double x, double p) { return x * p; });
}

Arrays ChannelWiseSub(const Step& step) {
    return ChannelWise(step, [](double x, double p) { return x - p; });
}

/// The per-channel operand less the input.
Arrays ChannelWiseRSub(const Step& step) {
    return ChannelWise(step, [](double x, double p) { return p - x; });
}

Arrays ChannelWiseMin(const Step& step) {
    return ChannelWise(step, [](double x, double p) { return std::min(x, p); });
}

Arrays ChannelWiseMax(const Step& step) {
    return ChannelWise(step, [](double x, double p) { return std::max(x, p); });
}

/// input x multiplier + addend.
Arrays ChannelWiseMulAdd(const Step& step) {
    Array result = step.Operand(0);
    for (size_t index = 0; index < result.values.size(); ++index) {
        // The two operands are looked up separately, so one may hold a single value while the
        // other has one per channel. Input 2 with multiplier 3 and addend 1 gives 7, and the
        // product is not rounded to the tensor's type before the addition.
        result.values[index] =
            result.values[index] * ChannelValue(step, 1, index) + ChannelValue(step, 2, index);
    }
    return {result};
}

// Ties a layer kind to the function that evaluates it. The functions have internal linkage, so a
// new rule is out of reach for other sources until it has a row here.
const RuleRow kRows[] = {
    {Kind::ElementWiseAddLayer, Add},
    {Kind::ElementWiseDivLayer, Div},
    {Kind::ElementWiseMaxLayer, Max},
    {Kind::ElementWiseMinLayer, Min},
    {Kind::ElementWiseMulLayer, Mul},
    {Kind::ElementWiseRSubLayer, RSub},
    {Kind::ElementWiseSubLayer, Sub},
    {Kind::SquaredDifferenceLayer, SquaredDifference},
    {Kind::LessLayer, Less},
    {Kind::LessEqualLayer, LessEqual},
    {Kind::EqualLayer, Equal},
    {Kind::NotEqualLayer, NotEqual},
    {Kind::GreaterLayer, Greater},
    {Kind::GreaterEqualLayer, GreaterEqual},
    {Kind::LogicalNotLayer, LogicalNot},
    {Kind::LogicalAndLayer, LogicalAnd},
    {Kind::LogicalOrLayer, LogicalOr},
    {Kind::AbsLayer, Abs},
    {Kind::CeilLayer, Ceil},
    {Kind::FloorLayer, Floor},
    {Kind::ExpLayer, Exp},
    {Kind::LogLayer, Log},
    {Kind::NegLayer, Neg},
    {Kind::RecipLayer, Recip},
    {Kind::RoundLayer, Round},
    {Kind::RSqrtLayer, RSqrt},
    {Kind::SqrtLayer, Sqrt},
    {Kind::SquareLayer, Square},
    {Kind::PowLayer, Pow},
    {Kind::SelectLayer, Select},
    {Kind::ChannelWiseAddLayer, ChannelWiseAdd},
    {Kind::ChannelWiseMulLayer, ChannelWiseMul},
    {Kind::ChannelWiseMulAddLayer, ChannelWiseMulAdd},
    {Kind::ChannelWiseSubLayer, ChannelWiseSub},
    {Kind::ChannelWiseRSubLayer, ChannelWiseRSub},
    {Kind::ChannelWiseMinLayer, ChannelWiseMin},
    {Kind::ChannelWiseMaxLayer, ChannelWiseMax},
};

}  // namespace

// The returned view refers to a table of static storage duration, so it stays valid after the
// call.
ArrayRef<RuleRow> ElementWiseRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
