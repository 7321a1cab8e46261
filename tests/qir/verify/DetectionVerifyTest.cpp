#include <array>
#include <string>

#include <gmock/gmock.h>

#include "tests/qir/verify/RuleCase.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;

const DataType kAsymmetricUInt8(DataType::UInt8, true, true);
const DataType kAsymmetricUInt16(DataType::UInt16, true, true);

BoxNmsLimitLayer* BoxNms(Maker& m, Shape boxes, Shape coordinates) {
    return m.Make<BoxNmsLimitLayer>(
        std::array{F32({kDynamic}), coordinates, I32({kDynamic}), I32({kDynamic})},
        F32({kDynamic, 2}), boxes, I32({kDynamic}));
}

BboxTransformLayer* Bbox(Maker& m, Shape deltas, Shape imageInfo, Shape output) {
    return m.Make<BboxTransformLayer>(output, F32({3, 4}), deltas, I32({3}), imageInfo);
}

HeatmapMaxKeyLayer* Heatmap(Maker& m, Shape heatmap, Shape boxes, Shape keypoints) {
    const Shape scores = F32({heatmap.GetSizeOf(Dimensions::N), 17});
    return m.Make<HeatmapMaxKeyLayer>(std::array{scores, keypoints}, heatmap, boxes);
}

GenerateProposalsLayer* Proposals(Maker& m, Shape scores, Shape anchors, Shape imageSizes,
                                  Shape boxes) {
    const Shape outputScores(scores.GetDataType(), {kDynamic}, scores.GetQuantParams());
    return m.Make<GenerateProposalsLayer>(std::array{outputScores, boxes, I32({kDynamic})}, scores,
                                          Shape(scores.GetDataType(), {1, 4, 4, 8}), anchors,
                                          imageSizes, 1.0f, 1.0f, 10, 5, 0.5f, 1.0f);
}

RoiAlignLayer* RoiAlign(Maker& m, Shape regions, Shape batchIndices, Shape output) {
    return m.Make<RoiAlignLayer>(output, F32({1, 8, 8, 3}), regions, batchIndices);
}

const RuleCase kDetectionCases[] = {
    {"BoxNmsOfDynamicRois",
     [](Maker& m) {
         return BoxNms(m, F32({kDynamic, 8}), F32({kDynamic, 4}));
     },
     ""},
    {"BoxNmsOfPartBox",
     [](Maker& m) {
         return BoxNms(m, F32({kDynamic, 6}), F32({kDynamic, 4}));
     },
     "Input box dimension 1 should be multiple of 4"},
    {"BoxNmsOfDynamicCoordinates",
     [](Maker& m) {
         return BoxNms(m, F32({kDynamic, 8}), F32({kDynamic, kDynamic}));
     },
     "Box coordinate's dimension 1 should be fixed."},
    {"BoxNmsOfFlatCoordinates",
     [](Maker& m) {
         return BoxNms(m, F32({kDynamic, 8}), F32({kDynamic}));
     },
     "output rank is invalid"},
    {"BoxNmsOfFewBoxes",
     [](Maker& m) {
         return m.Make<BoxNmsLimitLayer>(
             std::array{F32({kDynamic}), F32({kDynamic, 4}), I32({kDynamic}), I32({kDynamic})},
             F32({3, 2}), F32({2, 8}), I32({3}));
     },
     "Input box should have the same ROI number as input score."},
    {"BboxOfFixedImageInfo",
     [](Maker& m) {
         return Bbox(m, F32({3, 8}), F32({3, 2}), F32({3, 8}));
     },
     ""},
    {"BboxOfQuantizedDeltas",
     [](Maker& m) {
         return m.Make<BboxTransformLayer>(Shape(kAsymmetricUInt16, {3, 4}),
                                           Shape(kAsymmetricUInt16, {3, 4}), QU8({3, 4}), I32({3}),
                                           Shape(kAsymmetricUInt16, {3, 2}));
     },
     ""},
    {"BboxOfOtherOutput",
     [](Maker& m) {
         return Bbox(m, F32({3, 8}), F32({3, 2}), F32({3, 4}));
     },
     "The output tensor should have the same shape as box delta."},
    {"BboxOfWideImageInfo",
     [](Maker& m) {
         return Bbox(m, F32({3, 8}), F32({3, 3}), F32({3, 8}));
     },
     "Image dimension info's dimension 1 should be 2."},
    {"BboxOfFewDeltas",
     [](Maker& m) {
         return Bbox(m, F32({2, 8}), F32({3, 2}), F32({2, 8}));
     },
     "Box delta dimension 0 should be same as number of ROIs"},
    {"HeatmapOfDynamicBatch",
     [](Maker& m) {
         return Heatmap(m, F32({kDynamic, 8, 8, 17}), F32({kDynamic, 4}), F32({kDynamic, 17, 2}));
     },
     ""},
    {"HeatmapOfOneRow",
     [](Maker& m) {
         return Heatmap(m, F32({kDynamic, 1, 1, 17}), F32({kDynamic, 4}), F32({kDynamic, 17, 2}));
     },
     "Invalid input size."},
    {"HeatmapOfFixedAndDynamicBatch",
     [](Maker& m) {
         return Heatmap(m, F32({2, 8, 8, 17}), F32({kDynamic, 4}), F32({2, 17, 2}));
     },
     "The dimension 0 of input shape and boxes should be both dynamic, or both non-dynamic and "
     "equal."},
    {"HeatmapOfOtherKeypointCount",
     [](Maker& m) {
         return m.Make<HeatmapMaxKeyLayer>(std::array{F32({2, 16}), F32({2, 17, 2})},
                                           F32({2, 8, 8, 17}), F32({2, 4}));
     },
     "The dimension 3 of input shape (17) and dimension 1 of the shape for the first output (16) "
     "should be both dynamic, or both non-dynamic and equal."},
    {"HeatmapOfFlatKeypoints",
     [](Maker& m) {
         return Heatmap(m, F32({2, 8, 8, 17}), F32({2, 4}), F32({2, 34}));
     },
     "output rank is invalid"},
    {"HeatmapOfThreeCoordinates",
     [](Maker& m) {
         return Heatmap(m, F32({2, 8, 8, 17}), F32({2, 4}), F32({2, 17, 3}));
     },
     "Invalid output size."},
    {"ProposalsOfFloat",
     [](Maker& m) {
         return Proposals(m, F32({1, 4, 4, 2}), F32({2, 4}), F32({1, 2}), F32({kDynamic, 4}));
     },
     ""},
    {"ProposalsOfQuantizedScoresAndFloatImage",
     [](Maker& m) {
         return Proposals(m, QU8({1, 4, 4, 2}),
                          Shape(DataType(DataType::Int16, true, false), {2, 4}), F32({1, 2}),
                          F32({kDynamic, 4}));
     },
     "Input image data type should be U16 when input scores is U8."},
    {"ProposalsOfFlatAnchors",
     [](Maker& m) {
         return Proposals(m, F32({1, 4, 4, 2}), F32({8}), F32({1, 2}), F32({kDynamic, 4}));
     },
     "Input anchors rank should be equal to 2."},
    {"RoiAlignOfBatchIndexPerRoi",
     [](Maker& m) {
         return RoiAlign(m, F32({5, 4}), I32({5}), F32({5, 2, 2, 3}));
     },
     ""},
    {"RoiAlignOfFewBatchIndices",
     [](Maker& m) {
         return RoiAlign(m, F32({5, 4}), I32({4}), F32({5, 2, 2, 3}));
     },
     "Input ROI number should be equal to batch index number."},
    {"RoiAlignIntoFewRois",
     [](Maker& m) {
         return RoiAlign(m, F32({5, 4}), I32({5}), F32({4, 2, 2, 3}));
     },
     "Input ROI number should be equal to output ROI number."},
    {"RoiAlignOfQuantizedInputAndFloatRois",
     [](Maker& m) {
         return m.Make<RoiAlignLayer>(QU8({5, 2, 2, 3}), QU8({1, 8, 8, 3}), F32({5, 4}), I32({5}));
     },
     "ROI should be Asymmetric UInt16 when input is Asymmetric UInt8."},
};

INSTANTIATE_TEST_SUITE_P(Detection, VerifyRulesTest, ::testing::ValuesIn(kDetectionCases),
                         CaseName);

TEST(BboxTransformVerifyTest, ADynamicImageInfoExtentIsReportedAndPasses) {
    Maker maker;
    const LayerPtr layer(Bbox(maker, F32({3, 8}), F32({3, kDynamic}), F32({3, 8})));
    test::LogCapture log;

    EXPECT_TRUE(layer->Verify());
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: Image dimension info's dimension 1 should be fixed."));
}

}  // namespace
}  // namespace qavren::qir
