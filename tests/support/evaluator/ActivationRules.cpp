// Activations and the softmax kinds.

#include <algorithm>
#include <cmath>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

Arrays ReLU(const Step& step) {
    // With x as the first argument a NaN comes through, because std::max returns its first
    // argument when the comparison is false.
    return {Map(step.Operand(0), [](double x) { return std::max(x, 0.0); })};
}

Arrays ReLU1(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::clamp(x, -1.0, 1.0); })};
}

Arrays ReLU6(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::clamp(x, 0.0, 6.0); })};
}

Arrays Sigmoid(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return 1.0 / (1.0 + std::exp(-x)); })};
}

Arrays Tanh(const Step& step) {
    return {Map(step.Operand(0), [](double x) { return std::tanh(x); })};
}

Arrays Clip(const Step& step) {
    const auto& clip = step.As<qir::ClipLayer>();
    const double floor = clip.mFloor;
    const double ceiling = clip.mCeiling;
    // Unlike std::clamp, this order is defined even when the floor exceeds the ceiling: the result
    // is then the ceiling.
    return {Map(step.Operand(0), [&](double x) { return std::min(std::max(x, floor), ceiling); })};
}

Arrays Elu(const Step& step) {
    const double alpha = step.As<qir::EluLayer>().mAlpha;
    // expm1 keeps the digits that exp(x) - 1 would lose to cancellation when x is close to zero.
    return {Map(step.Operand(0), [&](double x) { return x < 0 ? alpha * std::expm1(x) : x; })};
}

/// The slopes broadcast against the input.
Arrays PRelu(const Step& step) {
    const Array& input = step.Operand(0);
    const Array& alpha = step.Operand(1);
    if (alpha.GetRank() > input.GetRank()) {
        Refuse(step.layer, "alpha has a higher rank than the input");
    }
    Array result = input;
    for (size_t index = 0; index < input.values.size(); ++index) {
        const double x = input.values[index];
        const double slope = BroadcastAt(alpha, Coordinates(input.dimensions, index));
        result.values[index] = x < 0 ? slope * x : x;
    }
    return {result};
}

Arrays HardSwish(const Step& step) {
    // For example x = 1 gives 1 * 4 / 6, about 0.667; from 3 upwards x is returned unchanged, and
    // from -3 downwards the result is zero.
    return {Map(step.Operand(0), [](double x) { return x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0; })};
}

/// exp(beta (x - max)) over its sum along `axis`, or its logarithm.
Array SoftMaxAlong(const Step& step, double beta, size_t axis, bool logarithm) {
    const Array& input = step.Operand(0);
    if (axis >= input.GetRank()) {
        Refuse(step.layer, "the axis lies outside the input's rank");
    }
    const size_t extent = input.GetExtent(axis);
    const size_t stride = StridesOf(input.dimensions)[axis];
    Array result = input;
    for (size_t index = 0; index < input.values.size(); ++index) {
        // The expression is the element's coordinate along the axis. For extents [2, 3, 4] and
        // axis 1 the stride is 4, so elements 0 to 3 and 12 to 15 start rows, while element 4 has
        // coordinate 1 and is skipped.
        if ((index / stride) % extent != 0) {
            continue;  // each row is done once, from its first element
        }
        // Subtracting the largest element keeps the exponents at or below zero for a positive
        // beta, so exp cannot overflow; the common factor cancels in the division. The row {1, 3}
        // with beta 1 shifts to {-2, 0}, sums to about 1.135 and gives about {0.119, 0.881}.
        double largest = -INFINITY;
        for (size_t k = 0; k < extent; ++k) {
            largest = std::max(largest, input.values[index + k * stride]);
        }
        double sum = 0;
        for (size_t k = 0; k < extent; ++k) {
            sum += std::exp(beta * (input.values[index + k * stride] - largest));
        }
        for (size_t k = 0; k < extent; ++k) {
            const double shifted = beta * (input.values[index + k * stride] - largest);
            // The logarithm is formed from the exponent itself, so an element whose exp underflows
            // to zero still gets a finite result.
            result.values[index + k * stride] =
                logarithm ? shifted - std::log(sum) : std::exp(shifted) / sum;
        }
    }
    return result;
}

Arrays SoftMax(const Step& step) {
    const auto& layer = step.As<qir::SoftMaxLayer>();
    return {SoftMaxAlong(step, layer.mBeta, layer.mAxis, false)};
}

Arrays LogSoftMax(const Step& step) {
    const auto& layer = step.As<qir::LogSoftMaxLayer>();
    return {SoftMaxAlong(step, layer.mBeta, layer.mAxis, true)};
}

const RuleRow kRows[] = {
    {Kind::ReLULayer, ReLU},
    {Kind::ReLU1Layer, ReLU1},
    {Kind::ReLU6Layer, ReLU6},
    {Kind::SigmoidLayer, Sigmoid},
    {Kind::TanhLayer, Tanh},
    {Kind::ClipLayer, Clip},
    {Kind::EluLayer, Elu},
    {Kind::PReluLayer, PRelu},
    {Kind::SoftMaxLayer, SoftMax},
    {Kind::LogSoftMaxLayer, LogSoftMax},
    {Kind::HardSwishLayer, HardSwish},
};

}  // namespace

// The table has static storage, so the returned reference stays valid after the call.
ArrayRef<RuleRow> ActivationRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
