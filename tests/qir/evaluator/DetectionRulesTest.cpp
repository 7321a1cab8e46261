#include "tests/qir/evaluator/EvaluatorFixture.h"

namespace qavren::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;

constexpr uint32_t kDynamic = qir::Dimensions::kDynamic;

/// A 1 x S x S x 1 image whose pixel (h, w) is 4 h + w: bilinear sampling of it is exact,
/// 4 y + x at any point inside.
Array Plane(const qir::Shape& shape) {
    const uint32_t size = shape.GetDimensions().GetDims()[1];
    std::vector<float> values;
    for (uint32_t h = 0; h < size; ++h) {
        for (uint32_t w = 0; w < size; ++w) {
            values.push_back(static_cast<float>(4 * h + w));
        }
    }
    return MakeArray(shape, values);
}

/// Every result of `layer`, as the outputs of a graph without inputs.
std::vector<Array> AllResults(qir::LayerBuilder& builder, qir::Graph& graph, qir::Layer* layer) {
    for (size_t index = 0; index < layer->GetNumResults(); ++index) {
        builder.SetOutput(layer->GetResult(index), index, true);
    }
    return Evaluate(graph, {});
}

/// Region (0, 0, 10, 10) in an image 12 high and 20 wide: deltas (0.1, 0, 0, ln 2) move the
/// centre to (6, 5) and double the height, (1, -5, 11, 15), clipped to (1, 0, 11, 12); zero
/// deltas keep it.
TEST_F(EvaluatorTest, BboxTransformMovesAndClipsEachRegion) {
    auto* const transform =
        builder.CreateBboxTransform(Float({1, 8}), Floats({1, 4}, {0, 0, 10, 10}),
                                    Floats({1, 8}, {0.1f, 0, 0, std::log(2.0f), 0, 0, 0, 0}),
                                    Ints({1}, {0}), Floats({1, 2}, {12, 20}));
    EXPECT_THAT(Values(Output(transform, {})),
                Pointwise(DoubleNear(1e-5), std::vector<double>{1, 0, 11, 12, 0, 0, 10, 10}));
}

/// The region (0, 0, 4, 4) at ratio 2 covers the map's (0, 0)-(2, 2): one bin of 2 x 2 samples
/// averages 4 y + x over y, x in {0.5, 1.5}, 5; four bins of one sample each read their centres.
TEST_F(EvaluatorTest, RoiAlignAveragesBilinearSamplesOfEachBin) {
    const qir::Shape map = Float({1, 4, 4, 1});
    qir::Tensor* const x = Input(map);
    auto* const whole = builder.CreateRoiAlign(Float({1, 1, 1, 1}), x, Floats({1, 4}, {0, 0, 4, 4}),
                                               Ints({1}, {0}), 2, 2, 2, 2);
    auto* const bins = builder.CreateRoiAlign(Float({1, 2, 2, 1}), x, Floats({1, 4}, {0, 0, 4, 4}),
                                              Ints({1}, {0}), 2, 2, 1, 1);
    const std::vector<Array> results = Outputs({whole, bins}, {Plane(map)});
    EXPECT_THAT(Values(results[0]), ElementsAre(5));
    EXPECT_THAT(Values(results[1]), ElementsAre(2.5, 3.5, 6.5, 7.5));
}

/// On a 3 x 3 plane: the box (0, 0)-(0.5, 0.5) at 2 x 2 samples rows and columns 0 and 1; the box
/// (0, 0)-(0.25, 0.25) samples 0 and 0.5, which the nearest mode rounds to 1; a box reaching to
/// twice the image height samples row 4, outside, which takes the extrapolation value.
TEST_F(EvaluatorTest, CropAndResizeSamplesTheBoxOrExtrapolates) {
    const qir::Shape image = Float({1, 3, 3, 1});
    qir::Tensor* const x = Input(image);
    using Mode = qir::CropAndResizeLayer::Mode;
    const auto crop = [&](std::vector<float> box, Mode mode) {
        return builder.CreateCropAndResize(Float({1, 2, 2, 1}), x, Floats({1, 4}, box),
                                           Ints({1}, {0}), -7, mode);
    };
    const std::vector<Array> results = Outputs(
        {crop({0, 0, 0.5f, 0.5f}, Mode::BILINEAR), crop({0, 0, 0.25f, 0.25f}, Mode::NEAREST),
         crop({0, 0, 0.25f, 0.25f}, Mode::BILINEAR), crop({0, 0, 2, 1}, Mode::BILINEAR)},
        {Plane(image)});
    EXPECT_THAT(Values(results[0]), ElementsAre(0, 1, 4, 5));
    EXPECT_THAT(Values(results[1]), ElementsAre(0, 1, 4, 5));
    EXPECT_THAT(Values(results[2]), ElementsAre(0, 0.5, 2, 2.5));
    EXPECT_THAT(Values(results[3]), ElementsAre(0, 2, -7, -7));
}

/// The map 10 - (w - 1.25)^2 - (h - 0.75)^2 peaks on the grid at (1, 1); its 3 x 3 quadratic is
/// the map itself, so the refinement finds the true peak (w, h) = (1.25, 0.75) of score 10.
/// The box of 6 over 3 pixels maps it to ((1.25 + 0.5) 2, (0.75 + 0.5) 2) = (3.5, 2.5).
TEST_F(EvaluatorTest, HeatmapMaxKeyRefinesThePeak) {
    std::vector<float> map;
    for (int h = 0; h < 3; ++h) {
        for (int w = 0; w < 3; ++w) {
            map.push_back(10 - (w - 1.25f) * (w - 1.25f) - (h - 0.75f) * (h - 0.75f));
        }
    }
    auto* const keys = builder.CreateHeatmapMaxKey(
        Float({1, 1}), Float({1, 1, 2}), Floats({1, 3, 3, 1}, map), Floats({1, 4}, {0, 0, 6, 6}));
    const std::vector<Array> results = AllResults(builder, graph, keys);
    EXPECT_THAT(Values(results[0]), ElementsAre(DoubleNear(10, 1e-5)));
    EXPECT_THAT(Values(results[1]), ElementsAre(DoubleNear(3.5, 1e-5), DoubleNear(2.5, 1e-5)));
}

/// Class 1 of three regions: 0.9 at (0, 0, 10, 10), 0.8 at (1, 1, 11, 11), overlapping it by an
/// IoU of 81 / 119, and 0.6 far away; the background class 0 scores 1 and is never selected.
TEST(BoxNmsLimitRule, SuppressesOverlapsByTheKernelAndKeepsTheBest) {
    const struct {
        const char* name;
        int32_t kernel;
        int32_t maxNumBox;
        std::vector<double> scores;
    } kCases[] = {
        {"hard", 0, -1, {0.9, 0.6}},
        {"linear", 1, -1, {0.9, 0.6, 0.8 * (1 - 81.0 / 119)}},
        {"linear, two at most", 1, 2, {0.9, 0.6}},
        {"Gaussian", 2, -1, {0.9, 0.6, 0.8 * std::exp(-(81.0 / 119) * (81.0 / 119) / 0.5)}},
    };
    for (const auto& entry : kCases) {
        GraphBench bench;
        const auto dynamic = [](std::initializer_list<uint32_t> extents) {
            return GraphBench::Float(extents);
        };
        auto* const nms = bench.builder.CreateBoxNmsLimit(
            dynamic({kDynamic}), dynamic({kDynamic, 4}),
            qir::Shape(qir::DataType::Int32, {kDynamic}),
            qir::Shape(qir::DataType::Int32, {kDynamic}),
            bench.Floats({3, 2}, {1, 0.9f, 1, 0.8f, 1, 0.6f}),
            bench.Floats({3, 8}, {0, 0, 1,  1,  0, 0, 10, 10, 0,  0,  1,  1,
                                  1, 1, 11, 11, 0, 0, 1,  1,  20, 20, 30, 30}),
            bench.Ints({3}, {0, 0, 0}), 0.5f, entry.maxNumBox, entry.kernel, 0.5f, 0.5f, 0.2f);
        const std::vector<Array> results = AllResults(bench.builder, bench.graph, nms);
        EXPECT_THAT(Values(results[0]), Pointwise(DoubleNear(1e-6), entry.scores)) << entry.name;
        EXPECT_THAT(Values(results[2]),
                    ElementsAreArray(std::vector<double>(entry.scores.size(), 1)))
            << entry.name;
        EXPECT_THAT(Values(results[3]),
                    ElementsAreArray(std::vector<double>(entry.scores.size(), 0)))
            << entry.name;
        EXPECT_THAT(std::vector<double>(results[1].values.begin(), results[1].values.begin() + 8),
                    ElementsAre(0, 0, 10, 10, 20, 20, 30, 30))
            << entry.name;
    }
}

/// One anchor (0, 0, 4, 4) at two positions 8 apart, zero deltas, an image 10 wide: boxes
/// (0, 0, 4, 4) scoring 0.7 and (8, 0, 10, 4), clipped, scoring 0.9, which comes first. A
/// minimum size of 3 drops the clipped box; a post-suppression count of 1 keeps the best.
TEST(GenerateProposalsRule, MovesAnchorsAndSelectsByScore) {
    const struct {
        const char* name;
        float minSize;
        int32_t postCount;
        std::vector<double> scores;
        std::vector<double> boxes;
    } kCases[] = {
        {"both", 1, 0, {0.9, 0.7}, {8, 0, 10, 4, 0, 0, 4, 4}},
        {"minimum size", 3, 0, {0.7}, {0, 0, 4, 4}},
        {"best one", 1, 1, {0.9}, {8, 0, 10, 4}},
    };
    for (const auto& entry : kCases) {
        GraphBench bench;
        const qir::Shape scores = GraphBench::Float({kDynamic});
        auto* const proposals = bench.builder.Create<qir::GenerateProposalsLayer>(
            std::array{scores, GraphBench::Float({kDynamic, 4}),
                       qir::Shape(qir::DataType::Int32, {kDynamic})},
            bench.Floats({1, 1, 2, 1}, {0.7f, 0.9f}),
            bench.Floats({1, 1, 2, 4}, std::vector<float>(8, 0)),
            bench.Floats({1, 4}, {0, 0, 4, 4}), bench.Floats({1, 2}, {10, 10}), 8.0f, 8.0f, 0,
            entry.postCount, 0.5f, entry.minSize);
        const std::vector<Array> results = AllResults(bench.builder, bench.graph, proposals);
        EXPECT_THAT(Values(results[0]), Pointwise(DoubleNear(1e-6), entry.scores)) << entry.name;
        EXPECT_THAT(Values(results[1]), ElementsAreArray(entry.boxes)) << entry.name;
        EXPECT_THAT(Values(results[2]),
                    ElementsAreArray(std::vector<double>(entry.scores.size(), 0)))
            << entry.name;
    }
}

}  // namespace
}  // namespace qavren::testing
