// Detection kinds. The box-selection kinds keep as many boxes as their data lets through, so
// their result extents are dynamic.

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

constexpr uint32_t kDyn = Dimensions::kDynamic;
constexpr uint32_t kBoxCoordinates = 4;

void WarnDynamicResults(const Layer& layer) {
    ShapeCheck(layer).Warn(
        "output shapes can't be derived from input shapes, dynamic shape is used currently.");
}

}  // namespace

// Scores, boxes, classes and batch indices of the kept boxes.
Derived DeriveShapeImpl(const BoxNmsLimitLayer& layer, ArrayRef<Dimensions>) {
    WarnDynamicResults(layer);
    return DimensionsList{
        Dimensions{kDyn}, {kDyn, kBoxCoordinates}, Dimensions{kDyn}, Dimensions{kDyn}};
}

// Scores, boxes and batch indices of the kept proposals.
Derived DeriveShapeImpl(const GenerateProposalsLayer& layer, ArrayRef<Dimensions>) {
    WarnDynamicResults(layer);
    return DimensionsList{Dimensions{kDyn}, {kDyn, kBoxCoordinates}, Dimensions{kDyn}};
}

// One row per proposal, one column per delta.
Derived DeriveShapeImpl(const BboxTransformLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    if (!check.Equal("input rank", operands[0].GetRank(), "4", 4) ||
        !check.Equal("input rank", operands[1].GetRank(), "4", 4)) {
        return std::nullopt;
    }
    return Single(Dimensions{operands[0].GetDims()[0], operands[1].GetDims()[1]});
}

// The score and the coordinates of each heatmap's maximum.
Derived DeriveShapeImpl(const HeatmapMaxKeyLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& heatmaps = operands[0];
    if (!check.Equal("input rank", heatmaps.GetRank(), "4", 4) ||
        !check.Static("input shape", heatmaps)) {
        return std::nullopt;
    }
    const uint32_t batch = heatmaps[Dimensions::N];
    const uint32_t channels = heatmaps[Dimensions::C];
    return DimensionsList{{batch, channels}, {batch, channels, 2}};
}

}  // namespace qavren::qir::shape
