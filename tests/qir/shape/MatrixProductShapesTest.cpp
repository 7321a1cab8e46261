/*
 * Pins the result shapes and refusal messages of the fully connected and batch matrix product
 * layers. Each test builds a layer over one shared placeholder tensor and hands Derive one extent
 * list per operand, so a single layer can be tried under many shapes. The outcome is compared with
 * the result extents or with the exact text of the failure, so a reworded message breaks a test
 * just as a changed shape does.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

class MatrixProductShapesTest : public ::testing::Test {
protected:
    LayerPtr MakeBatchMatMul(bool adjX, bool adjY) {
        return maker.Make<BatchMatMulLayer>(input, input, adjX, adjY);
    }

    // Must stay declared ahead of input, whose initializer calls it: members are initialized in
    // declaration order.
    LayerMaker maker;
    Tensor* const input = maker.Input();
};

TEST_F(MatrixProductShapesTest, FullyConnectedFlattensItsInputIntoRows) {
    LayerPtr fc = maker.Make<FullyConnectedLayer>(input, input, input);
    // The input is flattened: 2 x 3 x 4 = 24 elements over 12 weight input channels give 2 rows,
    // and weight dims[0] gives the 5 columns.
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 12}, {5}}), Derived({{2, 5}}));
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 1, 1, 12}, {5}}), Derived({{2, 5}}));
    EXPECT_EQ(Derive(*fc, {{24}, {5, 6}, {5}}), Derived({{4, 5}}));
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 2, 1, 12}, {5}}), Failed("weight dims[1] should be 1."));
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 1, 2, 12}, {5}}), Failed("weight dims[2] should be 1."));
    // 24 % 7 = 3, so the elements do not fill whole rows.
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 7}, {5}}),
              Failed("FullyConnectedLayer: input size % weight in-channel should be equal to 0, "
                     "got 3 != 0."));
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 1, 12}, {kDyn}}),
              Failed("weight rank should be 2 or 4."));
    EXPECT_EQ(Derive(*fc, {{2, 3, 4}, {5, 12}, {1, 5}}),
              Failed("FullyConnectedLayer: bias rank should be equal to 1, got 2 != 1."));
    EXPECT_EQ(Derive(*fc, {{kDyn, 12}, {5, 12}, {5}}),
              Failed("FullyConnectedLayer: input shape should not be dynamic."));
    EXPECT_EQ(Derive(*fc, {{2, 12}, {5, 12}, {6}}),
              Failed("FullyConnectedLayer: output channel should be equal to bias dim, got 5 != "
                     "6."));
}

TEST_F(MatrixProductShapesTest, FullyConnectedWithoutInputChannelsDividesNothing) {
    LayerPtr fc = maker.Make<FullyConnectedLayer>(input, input, input);
    // Six elements cannot be spread over zero channels. The remainder by 0 is reported as the 6
    // itself, while an empty input passes below and gets 0 rows.
    EXPECT_EQ(Derive(*fc, {{2, 3}, {5, 0}, {5}}),
              Failed("FullyConnectedLayer: input size % weight in-channel should be equal to 0, "
                     "got 6 != 0."));
    EXPECT_EQ(Derive(*fc, {{2, 0}, {5, 0}, {5}}), Derived({{0, 5}}));
}

TEST_F(MatrixProductShapesTest, BatchMatMulMultipliesTheLastTwoExtents) {
    EXPECT_EQ(Derive(*MakeBatchMatMul(false, false), {{2, 3, 4}, {2, 4, 5}}), Derived({{2, 3, 5}}));
    // An adjoint flag swaps the last two extents of its operand, so {5, 4} counts as 4 x 5 here.
    EXPECT_EQ(Derive(*MakeBatchMatMul(false, true), {{2, 3, 4}, {2, 5, 4}}), Derived({{2, 3, 5}}));
    EXPECT_EQ(Derive(*MakeBatchMatMul(true, false), {{2, 4, 3}, {2, 4, 5}}), Derived({{2, 3, 5}}));
    EXPECT_EQ(Derive(*MakeBatchMatMul(true, true), {{2, 4, 3}, {2, 5, 4}}), Derived({{2, 3, 5}}));
    // In the messages W is the second to last extent and C the last. The flags decide which pair
    // must agree: with both set, it is 4 of {4, 3} and 6 of {5, 6}.
    EXPECT_EQ(Derive(*MakeBatchMatMul(true, true), {{4, 3}, {5, 6}}),
              Failed("BatchMatMulLayer: input1 W should be equal to input2 C, got 4 != 6."));
    EXPECT_EQ(Derive(*MakeBatchMatMul(true, false), {{4, 3}, {5, 6}}),
              Failed("BatchMatMulLayer: input1 W should be equal to input2 W, got 4 != 5."));
    EXPECT_EQ(Derive(*MakeBatchMatMul(false, true), {{4, 3}, {5, 6}}),
              Failed("BatchMatMulLayer: input1 C should be equal to input2 C, got 3 != 6."));
}

TEST_F(MatrixProductShapesTest, BatchMatMulNeedsEqualRanksAndBatches) {
    LayerPtr product = MakeBatchMatMul(false, false);
    EXPECT_EQ(Derive(*product, {{2, 3, 4}, {3, 4, 5}}),
              Failed("input2 dim except last 2 dims should be equal input1."));
    // A batch extent of 1 is not broadcast against 2.
    EXPECT_EQ(Derive(*product, {{1, 3, 4}, {2, 4, 5}}),
              Failed("input2 dim except last 2 dims should be equal input1."));
    EXPECT_EQ(Derive(*product, {{3, 4}, {2, 4, 5}}),
              Failed("input1 rank should be equal to input2."));
    EXPECT_EQ(Derive(*product, {{3, 4}, {5, 6}}),
              Failed("BatchMatMulLayer: input1 C should be equal to input2 W, got 4 != 5."));
    EXPECT_EQ(Derive(*product, {{4}, {4, 5}}), Failed("input1 rank should be >=2."));
    EXPECT_EQ(Derive(*product, {{3, 4}, {4}}), Failed("input2 rank should be >=2."));
    EXPECT_EQ(Derive(*product, {{3, kDyn}, {4, 5}}),
              Failed("BatchMatMulLayer: input1 shape should not be dynamic."));
    EXPECT_EQ(Derive(*product, {{3, 4}, {kDyn, 5}}),
              Failed("BatchMatMulLayer: input2 shape should not be dynamic."));
}

}  // namespace
}  // namespace qavren::qir
