// Resampling kinds: a resize scales the height and width by the factors it was built with, a crop
// and resize does so for each box, and a region alignment keeps the height and width of its own
// result for each region.

#include <cmath>
#include <limits>

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// The extent times the scaling, rounded up. A product within 1e-9 of an integer, relative to
/// it, is that integer: the factor of 7 to 29 times 7 is 29.000000000000004 in double arithmetic,
/// and rounding that up would not give back the extents the layer was built with. Nothing, after
/// the check's record, when the product is no extent.
std::optional<uint32_t> ScaledExtent(const ShapeCheck& check, std::string_view name,
                                     uint32_t extent, double scaling) {
    constexpr double kTolerance = 1e-9;
    const double product = static_cast<double>(extent) * scaling;
    const double nearest = std::round(product);
    const double scaled =
        std::abs(product - nearest) <= kTolerance * nearest ? nearest : std::ceil(product);
    // The test is also false for a product that is not a number, of an extent 0 and a layer
    // built from an empty input.
    constexpr double kLimit = 18446744073709551615.0;
    if (!(scaled < Dimensions::kDynamic)) {
        check.Smaller(
            name,
            scaled < kLimit ? static_cast<uint64_t>(scaled) : std::numeric_limits<uint64_t>::max(),
            "4294967295", Dimensions::kDynamic);
        return std::nullopt;
    }
    return static_cast<uint32_t>(scaled);
}

/// The checks that the image and the scalings of a resize allow its height and width to be
/// derived, then those two extents.
std::optional<std::pair<uint32_t, uint32_t>> ScaledImage(const ShapeCheck& check,
                                                         const Dimensions& image,
                                                         double heightScale, double widthScale) {
    if (!check.StaticAt("input height", image, Dimensions::H) ||
        !check.StaticAt("input width", image, Dimensions::W) ||
        !check.Require(heightScale != ResizeBase::kDynamicScale,
                       "Height Scaling should not be dynamic for shape derivation.") ||
        !check.Require(widthScale != ResizeBase::kDynamicScale,
                       "Width Scaling should not be dynamic for shape derivation.")) {
        return std::nullopt;
    }
    const std::optional<uint32_t> height =
        ScaledExtent(check, "output height", image[Dimensions::H], heightScale);
    const std::optional<uint32_t> width =
        height ? ScaledExtent(check, "output width", image[Dimensions::W], widthScale)
               : std::nullopt;
    if (!width) {
        return std::nullopt;
    }
    return std::pair(*height, *width);
}

}  // namespace

Derived DeriveShapeImpl(const ResizeLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& image = operands[0];
    if (!check.Equal("input rank", image.GetRank(), "4", 4)) {
        return std::nullopt;
    }
    const auto scaled = ScaledImage(check, image, layer.mHeightScale, layer.mWidthScale);
    if (!scaled) {
        return std::nullopt;
    }
    return Single(
        Dimensions(image[Dimensions::N], scaled->first, scaled->second, image[Dimensions::C]));
}

Derived DeriveShapeImpl(const CropAndResizeLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& image = operands[0];
    const Dimensions& boxes = operands[1];
    if (!check.Equal("input rank", image.GetRank(), "4", 4) ||
        !check.Equal("box rank", boxes.GetRank(), "2", 2)) {
        return std::nullopt;
    }
    const auto scaled = ScaledImage(check, image, layer.mHeightScale, layer.mWidthScale);
    if (!scaled) {
        return std::nullopt;
    }
    return Single(
        Dimensions(boxes.GetDims()[0], scaled->first, scaled->second, image[Dimensions::C]));
}

Derived DeriveShapeImpl(const RoiAlignLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& regions = operands[1];
    const Dimensions& output = layer.GetResult(0)->GetShape().GetDimensions();
    if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.Greater("regions rank", regions.GetRank(), "0", 0) ||
        !check.Equal("output rank", output.GetRank(), "4", 4) ||
        !check.StaticAt("output dimensions[i]", output, Dimensions::H) ||
        !check.StaticAt("output dimensions[i]", output, Dimensions::W)) {
        return std::nullopt;
    }
    return Single(Dimensions(regions.GetDims()[0], output[Dimensions::H], output[Dimensions::W],
                             input[Dimensions::C]));
}

}  // namespace qavren::qir::shape
