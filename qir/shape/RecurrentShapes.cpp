// Recurrent kinds: their results are sized by the batch of the input and the unit and output
// counts of two weights.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// Input-to-input weight: units x input size; recurrent-to-output weight: units x output size.
constexpr size_t kInput2InputWeight = 1;
constexpr size_t kRecurrent2OutputWeight = 8;

struct RecurrentSizes {
    uint32_t batch;
    uint32_t units;
    uint32_t outputs;  ///< only when the output weight is read
};

std::optional<RecurrentSizes> CheckRecurrent(const Layer& layer, ArrayRef<Dimensions> operands,
                                             bool readsOutputWeight) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& inputWeight = operands[kInput2InputWeight];
    const Dimensions* const outputWeight =
        readsOutputWeight ? &operands[kRecurrent2OutputWeight] : nullptr;
    if (!check.Equal("input rank", input.GetRank(), "2", 2) ||
        !check.Equal("Input2InputWeight rank", inputWeight.GetRank(), "2", 2) ||
        (outputWeight != nullptr &&
         !check.Equal("Recurrent2OutputWeight rank", outputWeight->GetRank(), "2", 2)) ||
        !check.Static("input shape", input) ||
        !check.Static("Input2InputWeight shape", inputWeight) ||
        (outputWeight != nullptr && !check.Static("Recurrent2OutputWeight shape", *outputWeight)) ||
        !check.Equal("input shape[1]", input.GetDims()[1], "Input2InputWeight shape[1]",
                     inputWeight.GetDims()[1])) {
        return std::nullopt;
    }
    return RecurrentSizes{input.GetDims()[0], inputWeight.GetDims()[0],
                          outputWeight != nullptr ? outputWeight->GetDims()[1] : 0};
}

}  // namespace

// The first result has three times the units, not four.
Derived DeriveShapeImpl(const LSTMLayer& layer, ArrayRef<Dimensions> operands) {
    const std::optional<RecurrentSizes> sizes = CheckRecurrent(layer, operands, true);
    if (!sizes) {
        return std::nullopt;
    }
    const auto [batch, units, outputs] = *sizes;
    const uint64_t gateUnits = 3 * uint64_t{units};
    if (!ShapeCheck(layer).Smaller("3 * Input2InputWeight shape[0]", gateUnits, "4294967295",
                                   Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return DimensionsList{{batch, static_cast<uint32_t>(gateUnits)},
                          {batch, outputs},
                          {batch, units},
                          {batch, outputs}};
}

Derived DeriveShapeImpl(const QLSTMLayer& layer, ArrayRef<Dimensions> operands) {
    const std::optional<RecurrentSizes> sizes = CheckRecurrent(layer, operands, false);
    if (!sizes) {
        return std::nullopt;
    }
    return DimensionsList{{sizes->batch, sizes->units}, {sizes->batch, sizes->units}};
}

Derived DeriveShapeImpl(const QLSTMV2Layer& layer, ArrayRef<Dimensions> operands) {
    const std::optional<RecurrentSizes> sizes = CheckRecurrent(layer, operands, true);
    if (!sizes) {
        return std::nullopt;
    }
    const auto [batch, units, outputs] = *sizes;
    return DimensionsList{{batch, outputs}, {batch, units}, {batch, outputs}};
}

}  // namespace qavren::qir::shape
