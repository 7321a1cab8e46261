// Binary element-wise, comparison and logical kinds, which broadcast one operand to the other, and
// the channel-wise kinds, whose second operand holds one value per channel or a single one.

#include "qavren/common/Arithmetic.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// The operand that the other broadcasts to, the first one first; dynamic extents pair only with
/// dynamic ones, and only one of the two operands may be stretched.
Derived Broadcast(const Layer& layer, ArrayRef<Dimensions> operands) {
    const Dimensions& first = operands[0];
    const Dimensions& second = operands[1];
    if (first.IsBroadcastedFrom(second)) {
        return Single(first);
    }
    if (second.IsBroadcastedFrom(first)) {
        return Single(second);
    }
    ShapeCheck(layer).Compatible(false);
    return std::nullopt;
}

}  // namespace

Derived DeriveShapeImpl(const ElementWiseBase& layer, ArrayRef<Dimensions> operands) {
    return Broadcast(layer, operands);
}

Derived DeriveShapeImpl(const ComparisonBase& layer, ArrayRef<Dimensions> operands) {
    return Broadcast(layer, operands);
}

Derived DeriveShapeImpl(const BinaryLogicalBase& layer, ArrayRef<Dimensions> operands) {
    return Broadcast(layer, operands);
}

Derived DeriveShapeImpl(const ChannelWiseBase& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& perChannel = operands[1];
    if (!check.Require(input.GetRank() != 0, "input 1 rank should not be 0") ||
        !check.Require(perChannel.GetRank() < 2, "input 2 rank should be 0 or 1") ||
        !check.StaticAt("input 1 last dimensions", input, input.GetRank() - 1) ||
        !check.Static("input 2 dimensions", perChannel)) {
        return std::nullopt;
    }
    const uint64_t size = perChannel.GetSize();
    if (!check.Require(size == input.GetLastSize() || size == 1,
                       "input 2 size should be equal to input 1 last size or 1.")) {
        return std::nullopt;
    }
    return Single(input);
}

Derived DeriveShapeImpl(const ChannelWiseMulAddLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& addend = operands[2];
    if (!check.Equal("3rd input rank", addend.GetRank(), "1", 1) ||
        !check.Static("3rd input dimensions", addend)) {
        return std::nullopt;
    }
    const uint64_t size = addend.GetSize();
    if (!check.Require(size == operands[0].GetLastSize() || size == 1,
                       "3rd input size should be equal to 1 or the last size of 1st input.")) {
        return std::nullopt;
    }
    return DeriveShapeImpl(static_cast<const ChannelWiseBase&>(layer), operands);
}

Derived DeriveShapeImpl(const ChannelShuffleLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const uint32_t axis = layer.mAxis;
    if (!check.Smaller("axis", axis, "input rank", input.GetRank()) ||
        !check.StaticAt("input dimensions", input, axis)) {
        return std::nullopt;
    }
    if (!check.Equal("input dimension[axis] % numGroups",
                     SafeRemainder(input.GetDims()[axis], layer.mNumGroups), "0", 0)) {
        return std::nullopt;
    }
    return Single(input);
}

}  // namespace qavren::qir::shape
