// Matrix products: fully connected layers flatten their input into rows; batched products multiply
// the last two extents of equally ranked operands, either of which may be taken transposed.

#include <algorithm>

#include "qavren/common/Arithmetic.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

Derived DeriveShapeImpl(const FullyConnectedLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& weight = operands[1];
    const Dimensions& bias = operands[2];
    if (!check.Require(weight.GetRank() == 2 || weight.GetRank() == 4,
                       "weight rank should be 2 or 4.") ||
        !check.Equal("bias rank", bias.GetRank(), "1", 1) || !check.Static("input shape", input) ||
        !check.Static("weight shape", weight) || !check.Static("bias shape", bias)) {
        return std::nullopt;
    }
    if (weight.GetRank() == 4 &&
        (!check.Require(weight.GetDims()[1] == 1, "weight dims[1] should be 1.") ||
         !check.Require(weight.GetDims()[2] == 1, "weight dims[2] should be 1."))) {
        return std::nullopt;
    }
    const uint32_t outputChannels = weight.GetDims()[0];
    if (!check.Equal("output channel", outputChannels, "bias dim", bias.GetDims()[0])) {
        return std::nullopt;
    }
    const uint64_t size = input.GetSize();
    const uint64_t inputChannels = weight.GetLastSize();
    const uint64_t rows = SafeDivide(size, inputChannels);
    if (!check.Equal("input size % weight in-channel", SafeRemainder(size, inputChannels), "0",
                     0) ||
        !check.Smaller("input size / weight in-channel", rows, "4294967295",
                       Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return Single(Dimensions{static_cast<uint32_t>(rows), outputChannels});
}

Derived DeriveShapeImpl(const BatchMatMulLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& lhs = operands[0];
    const Dimensions& rhs = operands[1];
    if (!check.Require(lhs.GetRank() >= 2, "input1 rank should be >=2.") ||
        !check.Require(rhs.GetRank() >= 2, "input2 rank should be >=2.") ||
        !check.Static("input1 shape", lhs) || !check.Static("input2 shape", rhs) ||
        !check.Require(lhs.GetRank() == rhs.GetRank(), "input1 rank should be equal to input2.")) {
        return std::nullopt;
    }
    const size_t rank = lhs.GetRank();
    if (!check.Require(std::equal(lhs.begin(), lhs.end() - 2, rhs.begin()),
                       "input2 dim except last 2 dims should be equal input1.")) {
        return std::nullopt;
    }
    // W is the extent before the last, C the last one.
    const uint32_t lhsW = lhs.GetDims()[rank - 2];
    const uint32_t lhsC = lhs.GetDims()[rank - 1];
    const uint32_t rhsW = rhs.GetDims()[rank - 2];
    const uint32_t rhsC = rhs.GetDims()[rank - 1];
    const bool isInnerEqual =
        layer.mAdj_x ? (layer.mAdj_y ? check.Equal("input1 W", lhsW, "input2 C", rhsC)
                                     : check.Equal("input1 W", lhsW, "input2 W", rhsW))
                     : (layer.mAdj_y ? check.Equal("input1 C", lhsC, "input2 C", rhsC)
                                     : check.Equal("input1 C", lhsC, "input2 W", rhsW));
    if (!isInnerEqual) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(lhs);
    extents[rank - 2] = layer.mAdj_x ? lhsC : lhsW;
    extents[rank - 1] = layer.mAdj_y ? rhsW : rhsC;
    return Single(Dimensions(extents));
}

}  // namespace qavren::qir::shape
