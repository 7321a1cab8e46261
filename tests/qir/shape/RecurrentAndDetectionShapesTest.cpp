/*
 * Pins shape derivation for recurrent layers and for layers that select or transform boxes and
 * keypoints. The layers come ready made from a catalog because they take many operands, and the
 * tests then replace the operand extents through Derive. Recurrent results are put together from
 * the batch, the units and the output size, while box selection yields dynamic extents and a
 * logged warning in place of a failure.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using Kind = Layer::Kind;

class RecurrentAndDetectionShapesTest : public ::testing::Test {
protected:
    /// The operands of a recurrent layer: only the input and two weights are read.
    static DimensionsList Recurrent(size_t count, const Dimensions& input,
                                    const Dimensions& inputWeight,
                                    const Dimensions& outputWeight = {}) {
        // Operands that should not matter get a dynamic extent, so a rule that starts to use one
        // of them meets an unknown size and not a plausible one. The count must be at least 9,
        // because index 8 is written below.
        DimensionsList operands(count, Dimensions{kDyn});
        operands[0] = input;
        operands[1] = inputWeight;
        operands[8] = outputWeight;
        return operands;
    }

    test::LayerCatalog catalog;
};

TEST_F(RecurrentAndDetectionShapesTest, RecurrentKindsAreSizedByBatchUnitsAndOutputs) {
    LayerPtr lstm(catalog.Make(Kind::LSTMLayer));
    LayerPtr qlstm(catalog.Make(Kind::QLSTMLayer));
    LayerPtr qlstmV2(catalog.Make(Kind::QLSTMV2Layer));
    // The batch 2 comes from the input, the 20 units from the input weight's first extent and the
    // 5 outputs from the output weight's second. The first result is three times the units wide: 3
    // * 20 = 60.
    EXPECT_EQ(Derive(*lstm, Recurrent(26, {2, 10}, {20, 10}, {20, 5})),
              Derived({{2, 60}, {2, 5}, {2, 20}, {2, 5}}));
    EXPECT_EQ(Derive(*qlstmV2, Recurrent(24, {2, 10}, {20, 10}, {20, 5})),
              Derived({{2, 5}, {2, 20}, {2, 5}}));
    // No output weight is given, and the output is as wide as the units.
    EXPECT_EQ(Derive(*qlstm, Recurrent(15, {2, 10}, {20, 10})), Derived({{2, 20}, {2, 20}}));
}

TEST_F(RecurrentAndDetectionShapesTest, RecurrentKindsCheckRanksThenFixedExtentsThenSizes) {
    LayerPtr lstm(catalog.Make(Kind::LSTMLayer));
    LayerPtr qlstm(catalog.Make(Kind::QLSTMLayer));
    EXPECT_EQ(Derive(*lstm, Recurrent(26, {2, 10}, {20, 9}, {20, 5})),
              Failed("LSTMLayer: input shape[1] should be equal to Input2InputWeight shape[1], "
                     "got 10 != 9."));
    // The input's second extent, 2, does not match the weight's 10 either, but the rank is
    // reported first.
    EXPECT_EQ(Derive(*qlstm, Recurrent(15, {1, 2, 10}, {20, 10})),
              Failed("QLSTMLayer: input rank should be equal to 2, got 3 != 2."));
    EXPECT_EQ(Derive(*lstm, Recurrent(26, {2, 10}, {20, 10}, {20})),
              Failed("LSTMLayer: Recurrent2OutputWeight rank should be equal to 2, got 1 != 2."));
    EXPECT_EQ(Derive(*lstm, Recurrent(26, {2, 10}, {20, 10}, {kDyn, 5})),
              Failed("LSTMLayer: Recurrent2OutputWeight shape should not be dynamic."));
    EXPECT_EQ(Derive(*qlstm, Recurrent(15, {kDyn, 10}, {20, 10})),
              Failed("QLSTMLayer: input shape should not be dynamic."));
}

TEST_F(RecurrentAndDetectionShapesTest, BoxSelectionKindsDeriveDynamicExtentsWithAWarning) {
    LayerPtr nms(catalog.Make(Kind::BoxNmsLimitLayer));
    LayerPtr proposals(catalog.Make(Kind::GenerateProposalsLayer));
    EXPECT_EQ(Derive(*proposals, {{}, {}, {}, {}}),
              (Derivation{ExtentLists{{kDyn}, {kDyn, 4}, {kDyn}},
                          {"WARNING: GenerateProposalsLayer: output shapes can't be derived from "
                           "input shapes, dynamic shape is used currently."}}));

    // Must exist before the derivation, or the warning would be missed. This layer is derived
    // directly, with the operand shapes the catalog gave it, and its results are then read back.
    const test::LogCapture log;
    // Stops the test on failure, so the results below are not read from an underived layer.
    ASSERT_TRUE(Layer::DeriveOutputShapes(*nms));
    std::vector<Dimensions> results;
    for (const OpResult& result : nms->GetResults()) {
        results.push_back(result.GetShape().GetDimensions());
    }
    EXPECT_THAT(results, ElementsAre(Dimensions{kDyn}, Dimensions{kDyn, 4}, Dimensions{kDyn},
                                     Dimensions{kDyn}));
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: BoxNmsLimitLayer: output shapes can't be derived from input "
                            "shapes, dynamic shape is used currently."));
}

TEST_F(RecurrentAndDetectionShapesTest, BboxTransformAndHeatmapMaxKey) {
    LayerPtr transform(catalog.Make(Kind::BboxTransformLayer));
    LayerPtr heatmap(catalog.Make(Kind::HeatmapMaxKeyLayer));
    // The result joins the first operand's 8 with the second's 12. The second's own first extent
    // is not used, so it may be dynamic.
    EXPECT_EQ(Derive(*transform, {{8, 1, 1, 4}, {kDyn, 12, 1, 1}, {}, {}}), Derived({{8, 12}}));
    // Both operands need rank 4 and share one message, which does not tell which of them failed.
    EXPECT_EQ(Derive(*transform, {{8, 4}, {8, 12, 1, 1}, {}, {}}),
              Failed("BboxTransformLayer: input rank should be equal to 4, got 2 != 4."));
    EXPECT_EQ(Derive(*transform, {{8, 1, 1, 4}, {8, 12}, {}, {}}),
              Failed("BboxTransformLayer: input rank should be equal to 4, got 2 != 4."));
    // Batch 1 and the 17 channels make both results, the second with a further extent of 2; the 56
    // x 56 area drops out.
    EXPECT_EQ(Derive(*heatmap, {{1, 56, 56, 17}, {}}), Derived({{1, 17}, {1, 17, 2}}));
    EXPECT_EQ(Derive(*heatmap, {{kDyn, 56, 56, 17}, {}}),
              Failed("HeatmapMaxKeyLayer: input shape should not be dynamic."));
}

}  // namespace
}  // namespace qavren::qir
