// Image-format kinds: a Bayer mosaic holds each 2 x 2 block of an image with four times the
// channels.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// The rank of the operand's own shape is checked as well as that of its entry, which the
/// extents are read from.
bool HasImageRank(const ShapeCheck& check, const Layer& layer, const Dimensions& input) {
    return check.Equal("input rank", layer.GetOperand(0)->GetShape().GetRank(), "4", 4) &&
           check.Equal("input rank", input.GetRank(), "4", 4);
}

}  // namespace

Derived DeriveShapeImpl(const BayerToRGBLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!HasImageRank(check, layer, input) ||
        !check.StaticFrom("input dimensions", input, Dimensions::H) ||
        !check.Equal("input dimensions[1] % 2", input[Dimensions::H] % 2, "0", 0) ||
        !check.Equal("input dimensions[2] % 2", input[Dimensions::W] % 2, "0", 0)) {
        return std::nullopt;
    }
    const uint64_t channels = uint64_t{input[Dimensions::C]} * 4;
    if (!check.Smaller("output channel", channels, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return Single(Dimensions(input[Dimensions::N], input[Dimensions::H] / 2,
                             input[Dimensions::W] / 2, static_cast<uint32_t>(channels)));
}

Derived DeriveShapeImpl(const RGBToBayerLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!HasImageRank(check, layer, input) ||
        !check.StaticFrom("input shape", input, Dimensions::H) ||
        !check.Equal("input dimensions[3] % (2 * 2)", input[Dimensions::C] % 4, "0", 0)) {
        return std::nullopt;
    }
    const uint64_t height = uint64_t{input[Dimensions::H]} * 2;
    const uint64_t width = uint64_t{input[Dimensions::W]} * 2;
    if (!check.Smaller("output height", height, "4294967295", Dimensions::kDynamic) ||
        !check.Smaller("output width", width, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return Single(Dimensions(input[Dimensions::N], static_cast<uint32_t>(height),
                             static_cast<uint32_t>(width), input[Dimensions::C] / 4));
}

}  // namespace qavren::qir::shape
