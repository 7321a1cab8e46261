/*
 * Pins shape derivation for layers that move, join, pick or window data. Small factories build
 * each layer with its constants or attributes, and Derive then supplies the operand extents for
 * each case. Large numbers are used on purpose: products and sums have to be formed in more than
 * 32 bits, and a result that reaches 4294967295, the value of kDyn, has to be refused. Load
 * differs from the rest in taking part of its answer from the result shape it was built with.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

class RearrangementShapesTest : public ::testing::Test {
protected:
    // Block sizes and crops become constant operands. The lists given to Derive for them describe
    // their shapes; the values used in the calculation come from here.
    LayerPtr MakeBatchToSpace(std::vector<int32_t> blocks, std::vector<int32_t> crops) {
        return maker.Make<BatchToSpaceLayer>(input, maker.Ints(std::move(blocks)),
                                             maker.Ints(std::move(crops)));
    }

    LayerPtr MakeDepthToSpace(int32_t blockSize) {
        LayerPtr layer = maker.Make<DepthToSpaceLayer>(input);
        // Written straight into the layer so that the tests can set sizes such as 0 or 65537.
        cast<DepthToSpaceLayer>(*layer).mBlockSize = blockSize;
        return layer;
    }

    LayerPtr MakeConcat(size_t count, int32_t axis) {
        const std::vector<Tensor*> inputs(count, input);
        // The {1, 1} result shape is a placeholder that derivation replaces. The same tensor
        // stands for every input, which is harmless because Derive is given a list for each
        // position. A count of 0 is allowed, to reach the check for missing inputs.
        return LayerPtr(ConcatLayer::Create(maker.GetContext(), Shape(DataType::Float32, {1, 1}),
                                            inputs, axis));
    }

    LayerMaker maker;
    Tensor* const input = maker.Input();
};

TEST_F(RearrangementShapesTest, BatchToSpaceMovesBlocksOfTheBatchIntoHeightAndWidth) {
    const DimensionsList operands = {{4, 2, 2, 3}, {2}, {4}};
    // The batch is divided by the block count, 4 / (2 * 2) = 1, and height and width are
    // multiplied by their block, 2 * 2 = 4.
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {0, 0, 0, 0}), operands), Derived({{1, 4, 4, 3}}));
    // The first two crops belong to the height and the last two to the width: 4 - (1 + 1) = 2.
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {1, 1, 0, 0}), operands), Derived({{1, 2, 4, 3}}));
    // A negative crop is not refused and widens the result: 4 - (-1 + 0) = 5.
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {0, 0, -1, 0}), operands), Derived({{1, 4, 5, 3}}));
    // Crops that use up the whole extent are refused, so cropping cannot leave an empty height or
    // width.
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {2, 2, 0, 0}), operands),
              Failed("BatchToSpaceLayer: dimensions[1] should be greater than crops[0] + "
                     "crops[1], got 4 <= 4."));
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {0, 0, 3, 1}), operands),
              Failed("BatchToSpaceLayer: dimensions[2] should be greater than crops[2] + "
                     "crops[3], got 4 <= 4."));
    // 4 % (2 * 3) = 4.
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 3}, {0, 0, 0, 0}), operands),
              Failed("BatchToSpaceLayer: input dimensions[0] % (blockSize[0] * blockSize[1]) "
                     "should be equal to 0, got 4 != 0."));
    // The block count 65536 x 65537 is not cut to 32 bits, where it would be 65536.
    EXPECT_EQ(Derive(*MakeBatchToSpace({65536, 65537}, {0, 0, 0, 0}), {{65536, 1, 1, 1}, {2}, {4}}),
              Failed("BatchToSpaceLayer: input dimensions[0] % (blockSize[0] * blockSize[1]) "
                     "should be equal to 0, got 65536 != 0."));
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 0}, {0, 0, 0, 0}), operands),
              Failed("BatchToSpaceLayer: blockSize should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {0, 0, 0, 0}), {{kDyn, 2, 2, 3}, {2}, {4}}),
              Failed("BatchToSpaceLayer: input shape[0] should not be dynamic."));
}

TEST_F(RearrangementShapesTest, BatchToSpaceRefusesBlocksOrCropsItCannotRead) {
    const DimensionsList operands = {{4, 2, 2, 3}, {2}, {4}};
    // The number of block sizes is taken from the constant, which holds 1, although the shape list
    // still says 2.
    EXPECT_EQ(Derive(*MakeBatchToSpace({2}, {0, 0, 0, 0}), operands),
              Failed("BatchToSpaceLayer: number of blockSize should be greater than or equal to "
                     "2, got 1 < 2."));
    EXPECT_EQ(Derive(*MakeBatchToSpace({2, 2}, {0, 0, 0}), operands),
              Failed("BatchToSpaceLayer: number of crops should be greater than or equal to 4, "
                     "got 3 < 4."));
    LayerPtr dynamicBlocks = maker.Make<BatchToSpaceLayer>(input, input, maker.Ints({0, 0, 0, 0}));
    EXPECT_EQ(Derive(*dynamicBlocks, operands),
              Failed("BatchToSpaceLayer: blockSize should be a constant."));
}

TEST_F(RearrangementShapesTest, DepthToSpaceMovesChannelsIntoHeightAndWidth) {
    // Each block of 2 * 2 = 4 channels becomes a square of pixels: 12 / 4 = 3 channels, and both
    // sides double.
    EXPECT_EQ(Derive(*MakeDepthToSpace(2), {{1, 2, 2, 12}}), Derived({{1, 4, 4, 3}}));
    // The batch takes no part in the calculation and may stay dynamic, unlike the width below.
    EXPECT_EQ(Derive(*MakeDepthToSpace(2), {{kDyn, 2, 2, 8}}), Derived({{kDyn, 4, 4, 2}}));
    EXPECT_EQ(Derive(*MakeDepthToSpace(2), {{1, 2, 2, 10}}),
              Failed("DepthToSpaceLayer: input dimensions[3] % (blockSize * blockSize) should be "
                     "equal to 0, got 2 != 0."));
    EXPECT_EQ(Derive(*MakeDepthToSpace(0), {{1, 2, 2, 12}}),
              Failed("DepthToSpaceLayer: blockSize should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*MakeDepthToSpace(2), {{1, 2, kDyn, 12}}),
              Failed("DepthToSpaceLayer: input shape[2] should not be dynamic."));
    // 65537 squared does not wrap to 131073, which would divide the channels.
    EXPECT_EQ(Derive(*MakeDepthToSpace(65537), {{1, 1, 1, 131073}}),
              Failed("DepthToSpaceLayer: input dimensions[3] % (blockSize * blockSize) should be "
                     "equal to 0, got 131073 != 0."));
    // Zero channels divide by any block count, which lets this case reach the height: 65536 *
    // 65536 = 4294967296, which would be 0 if cut to 32 bits.
    EXPECT_EQ(Derive(*MakeDepthToSpace(65536), {{1, 65536, 1, 0}}),
              Failed("DepthToSpaceLayer: output height should be smaller than 4294967295, got "
                     "4294967296 >= 4294967295."));
}

TEST_F(RearrangementShapesTest, ConcatAddsTheExtentsAlongItsAxis) {
    EXPECT_EQ(Derive(*MakeConcat(2, 1), {{2, 3}, {2, 5}}), Derived({{2, 8}}));
    // A negative axis counts from the end of the input rank: -2 + 2 = 0, so the rows add up to 1 +
    // 2 + 4 = 7.
    EXPECT_EQ(Derive(*MakeConcat(3, -2), {{1, 3}, {2, 3}, {4, 3}}), Derived({{7, 3}}));
    EXPECT_EQ(Derive(*MakeConcat(1, 1), {{2, 3}}), Derived({{2, 3}}));
    EXPECT_EQ(Derive(*MakeConcat(2, 1), {{2, 3}, {3, 5}}),
              Failed("Inputs to concat should have the same dimensions except concat axis."));
    // A single empty input is not the issue here; the sum along the axis is what must be above 0.
    EXPECT_EQ(Derive(*MakeConcat(2, 1), {{2, 0}, {2, 0}}),
              Failed("ConcatLayer: concatenated dims should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*MakeConcat(2, 2), {{2, 3}, {2, 5}}),
              Failed("ConcatLayer: concat axis should be smaller than input rank, got 2 >= 2."));
    EXPECT_EQ(Derive(*MakeConcat(2, 1), {{2, 3}, {2, 3, 1}}),
              Failed("Inputs to concat should have the same ranks."));
    EXPECT_EQ(Derive(*MakeConcat(2, 1), {{2, 3}, {2, kDyn}}),
              Failed("ConcatLayer: input shape should not be dynamic."));
    // 4294967294 + 4 would wrap to 2 in 32 bits and pass for a small, valid extent.
    EXPECT_EQ(Derive(*MakeConcat(2, 0), {{4294967294u}, {4}}),
              Failed("ConcatLayer: concatenated dims should be smaller than 4294967295, got "
                     "4294967298 >= 4294967295."));
    EXPECT_EQ(Derive(*MakeConcat(0, 0), {}),
              Failed("ConcatLayer: number of inputs should be greater than 0, got 0 <= 0."));
}

TEST_F(RearrangementShapesTest, GatherPutsTheIndicesInPlaceOfTheAxis) {
    LayerPtr gather = maker.Make<GatherLayer>(input, input, 1);
    LayerPtr last = maker.Make<GatherLayer>(input, input, -1);
    LayerPtr beyond = maker.Make<GatherLayer>(input, input, 4);
    // The extent at the axis is replaced by all extents of the indices: 4, then {2, 3} in place of
    // 5, then 6.
    EXPECT_EQ(Derive(*gather, {{4, 5, 6}, {2, 3}}), Derived({{4, 2, 3, 6}}));
    // The axis -1 is resolved against the rank given to Derive, 4, so it replaces the 7.
    EXPECT_EQ(Derive(*last, {{4, 5, 6, 7}, {2}}), Derived({{4, 5, 6, 2}}));
    EXPECT_EQ(Derive(*gather, {Dimensions(), {2}}),
              Failed("GatherLayer: input rank should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*gather, {{4, 5}, Dimensions()}),
              Failed("GatherLayer: indices rank should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*gather, {{4, 5}, {kDyn}}),
              Failed("GatherLayer: indices shape should not be dynamic."));
    EXPECT_EQ(Derive(*beyond, {{4, 5}, {2}}),
              Failed("GatherLayer: axis should be smaller than input rank, got 4 >= 2."));
}

TEST_F(RearrangementShapesTest, LoadKeepsTheWindowOfItsResult) {
    // Constructed in place rather than through the maker, to give the result a shape of its own:
    // the window extents 7, 7 and 3 are kept from it.
    LayerPtr load(new (maker.GetContext().GetAllocator().allocate<LoadLayer>())
                      LoadLayer(Shape(DataType::Float32, {1, 7, 7, 3}), input));
    LayerPtr flat = maker.Make<LoadLayer>(input);
    // The first extent follows the input, here dynamic, and the input's 10, 10 and 8 are ignored.
    // The expected Derivation carries the warning as well, since Derive also reports logged lines.
    EXPECT_EQ(Derive(*load, {{kDyn, 10, 10, 8}}),
              (Derivation{ExtentLists{{kDyn, 7, 7, 3}},
                          {"WARNING: LoadLayer: derive only the first dim."}}));
    // The maker's own result has rank 1, which holds no window to keep.
    EXPECT_EQ(Derive(*flat, {{2, 10, 10, 8}}),
              Failed("LoadLayer: output rank should be greater than or equal to 4, got 1 < 4."));
}

TEST_F(RearrangementShapesTest, InitOnceNeedsEqualDimensions) {
    LayerPtr initOnce = maker.Make<InitOnceLayer>(input, input);
    EXPECT_EQ(Derive(*initOnce, {{2, 3}, {2, 3}}), Derived({{2, 3}}));
    // Extents are compared as plain values, so two dynamic ones count as equal.
    EXPECT_EQ(Derive(*initOnce, {{2, kDyn}, {2, kDyn}}), Derived({{2, kDyn}}));
    // Equal element counts are not enough; 2 x 3 and 3 x 2 differ.
    EXPECT_EQ(Derive(*initOnce, {{2, 3}, {3, 2}}),
              Failed("dimensions of input 1 and 2 should be the same."));
}

}  // namespace
}  // namespace qavren::qir
