// Resampling of the H and W axes of NHWC images.

#include <algorithm>
#include <cmath>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

/// Input extent per output extent; with aligned corners the first and last elements meet.
double ResizeScale(uint32_t input, uint32_t output, bool alignCorners) {
    // The test for more than one output element keeps the divisor from being 0; a single element
    // uses the plain ratio below. Going from 4 to 7 with aligned corners gives 3 / 6 = 0.5, so
    // output 6 samples input 3 exactly.
    if (alignCorners && output > 1) {
        return static_cast<double>(input - 1) / (output - 1);
    }
    return static_cast<double>(input) / output;
}

/// Where output position `o` samples the input: with half-pixel centres, the centres of the
/// elements correspond.
double SourcePosition(uint32_t o, double scale, bool halfPixelCenters) {
    // Half-pixel positions can fall outside the input: from 2 to 4 elements the scale is 0.5,
    // output 0 samples -0.25 and output 3 samples 1.25. Around clamps the neighbours for that
    // reason.
    return halfPixelCenters ? (o + 0.5) * scale - 0.5 : o * scale;
}

/// The two input neighbours of a position and the weight of the upper one.
struct Neighbours {
    // Both indices lie within the extent, and they are equal at a whole position or past an edge.
    uint32_t lower;
    uint32_t upper;
    double weight;
};

Neighbours Around(double position, uint32_t extent) {
    const double floor = std::floor(position);
    // Signed integers are needed because the floor can be -1 before clamping. At -0.25 both
    // neighbours clamp to 0, so the weight of 0.75 blends an element with itself and the edge
    // value comes out unchanged.
    const auto lower = static_cast<int64_t>(floor);
    const auto upper = static_cast<int64_t>(std::ceil(position));
    return {static_cast<uint32_t>(std::clamp<int64_t>(lower, 0, extent - 1)),
            static_cast<uint32_t>(std::clamp<int64_t>(upper, 0, extent - 1)), position - floor};
}

/// The nearest input element: rounded with aligned corners, else the one below.
uint32_t Nearest(uint32_t o, double scale, bool alignCorners, bool halfPixelCenters,
                 uint32_t extent) {
    // There is no final -0.5 as in SourcePosition, because the floor of the centre's coordinate is
    // already the element that contains it. From 4 to 2 elements, output 0 gives 0.5 * 2 = 1 with
    // half-pixel centres and 0 without.
    const double position = halfPixelCenters ? (o + 0.5) * scale : o * scale;
    const double chosen = alignCorners ? std::round(position) : std::floor(position);
    // Rounding can step past the end: at scale 1, output 3 of 4 with both options set gives 3.5,
    // which rounds to 4 and is clamped to 3.
    return static_cast<uint32_t>(std::clamp<double>(chosen, 0, extent - 1));
}

Arrays Resize(const Step& step) {
    const auto& layer = step.As<qir::ResizeLayer>();
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const qir::Dimensions& result = step.ResultShape().GetDimensions();
    // Only height and width have to be fixed, since the batch and channel extents are taken from
    // the input. The rank is tested first so that H and W name existing axes.
    if (result.GetRank() != 4 || result.IsDynamic(qir::Dimensions::H) ||
        result.IsDynamic(qir::Dimensions::W)) {
        Refuse(step.layer, "its result has no fixed height and width");
    }
    const uint32_t height = input.GetExtent(1);
    const uint32_t width = input.GetExtent(2);
    const uint32_t outH = result[qir::Dimensions::H];
    const uint32_t outW = result[qir::Dimensions::W];
    const double scaleH = ResizeScale(height, outH, layer.mAlignCorners);
    const double scaleW = ResizeScale(width, outW, layer.mAlignCorners);
    // Every mode other than NEAREST takes the bilinear path below.
    const bool nearest = layer.mMode == qir::ResizeLayer::Mode::NEAREST;
    Array output = Filled(input.dataType, {input.GetExtent(0), outH, outW, input.GetExtent(3)});
    for (uint32_t n = 0; n < input.GetExtent(0); ++n) {
        for (uint32_t oh = 0; oh < outH; ++oh) {
            for (uint32_t ow = 0; ow < outW; ++ow) {
                for (uint32_t c = 0; c < input.GetExtent(3); ++c) {
                    if (nearest) {
                        const uint32_t h = Nearest(oh, scaleH, layer.mAlignCorners,
                                                   layer.mHalfPixelCenters, height);
                        const uint32_t w = Nearest(ow, scaleW, layer.mAlignCorners,
                                                   layer.mHalfPixelCenters, width);
                        At(output, n, oh, ow, c) = At(input, n, h, w, c);
                        continue;
                    }
                    const Neighbours y =
                        Around(SourcePosition(oh, scaleH, layer.mHalfPixelCenters), height);
                    const Neighbours x =
                        Around(SourcePosition(ow, scaleW, layer.mHalfPixelCenters), width);
                    // Blends along the width in both rows, then along the height. With a top row
                    // of 0 and 4, a bottom row of 8 and 12, x weight 0.25 and y weight 0.5, the
                    // rows give 1 and 9 and the output is 5.
                    const double top = At(input, n, y.lower, x.lower, c) * (1 - x.weight) +
                                       At(input, n, y.lower, x.upper, c) * x.weight;
                    const double bottom = At(input, n, y.upper, x.lower, c) * (1 - x.weight) +
                                          At(input, n, y.upper, x.upper, c) * x.weight;
                    At(output, n, oh, ow, c) = top * (1 - y.weight) + bottom * y.weight;
                }
            }
        }
    }
    return {output};
}

const RuleRow kRows[] = {
    {Kind::ResizeLayer, Resize},
};

}  // namespace

ArrayRef<RuleRow> ResizeRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
