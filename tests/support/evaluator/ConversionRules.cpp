// Conversions between element types. Quantise, dequantise and requantise keep the real value;
// putting it on the grid of the result type, as every result is, does their work.

#include <cmath>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

Arrays KeepRealValue(const Step& step) {
    return {step.Operand(0)};
}

/// The single scale and zero point of a quantised shape; refuses per-channel ones.
std::pair<double, double> SingleGrid(const Step& step, const qir::Shape& shape) {
    const qir::QuantParams& quant = shape.GetQuantParams();
    if (quant.HasScalePerChannel() || quant.HasOffsetPerChannel()) {
        Refuse(step.layer, "it casts per-channel quantised elements");
    }
    return {quant.GetScale(), quant.GetOffset()};
}

/// Casts the stored element, not the real value: a quantised element is its integer on both
/// sides, and a floating value becomes an integer by truncation toward zero.
Arrays Cast(const Step& step) {
    Array result = step.Operand(0);
    const qir::Shape& from = step.layer.GetOperand(0)->GetShape();
    const qir::Shape& to = step.ResultShape();
    if (from.GetDataType().IsQuantized()) {
        const auto [scale, offset] = SingleGrid(step, from);
        for (double& value : result.values) {
            value = std::round(value / scale) + offset;
        }
    }
    if (to.GetDataType().IsQuantized()) {
        const auto [scale, offset] = SingleGrid(step, to);
        for (double& value : result.values) {
            value = (std::trunc(value) - offset) * scale;
        }
    }
    return {result};
}

const RuleRow kRows[] = {
    {Kind::CastLayer, Cast},
    {Kind::QuantizeLayer, KeepRealValue},
    {Kind::DequantizeLayer, KeepRealValue},
    {Kind::RequantizeLayer, KeepRealValue},
};

}  // namespace

ArrayRef<RuleRow> ConversionRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
