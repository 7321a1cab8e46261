// Padding: every axis grows by its two pad amounts, read from the constant second operand.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

Derived DeriveShapeImpl(const PadBase& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!check.Static("input shape", input)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> pads =
        check.ConstantInts("paddings", layer.GetPaddings());
    if (!pads) {
        return std::nullopt;
    }
    for (const int32_t amount : *pads) {
        if (!check.AtLeast("number of pad", amount, "0", 0)) {
            return std::nullopt;
        }
    }
    const Dimensions& padDims = layer.GetPaddings()->GetShape().GetDimensions();
    if (!check.Greater("pad rank", padDims.GetRank(), "0", 0) ||
        !check.Equal("input rank", input.GetRank(), "pad dimensions[0]", padDims.GetDims()[0]) ||
        !check.AtLeast("number of pads", pads->size(), "2 * input rank", 2 * input.GetRank())) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(input);
    for (size_t axis = 0; axis < extents.size(); ++axis) {
        const int64_t extent = int64_t{extents[axis]} + (*pads)[2 * axis] + (*pads)[2 * axis + 1];
        if (!check.Smaller("padded dimension", extent, "4294967295", Dimensions::kDynamic)) {
            return std::nullopt;
        }
        extents[axis] = static_cast<uint32_t>(extent);
    }
    return Single(Dimensions(extents));
}

}  // namespace qavren::qir::shape
