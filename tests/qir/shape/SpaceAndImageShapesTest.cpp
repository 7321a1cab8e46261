/*
 * Checks the extents derived by layers that trade height and width for batch or channels, and by a
 * relayout that keeps its input but compares it with two pitches. The tests compare exact results
 * or exact failure texts, including extents that outgrow 32 or even 64 bits. Settings reach the
 * layers in three ways: as constant operands, as members set after construction, or as constructor
 * arguments. Derive has to run after such members are set, which is why the fixture methods return
 * finished layers.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

class SpaceAndImageShapesTest : public ::testing::Test {
protected:
    // The paddings are listed as before and after for the height, then before and after for the
    // width.
    LayerPtr MakeSpaceToBatch(std::vector<int32_t> blocks, std::vector<int32_t> pads) {
        return maker.Make<SpaceToBatchLayer>(input, maker.Ints(std::move(blocks)),
                                             maker.Ints(std::move(pads)));
    }

    LayerPtr MakeSpaceToDepth(int32_t blockSize) {
        LayerPtr layer = maker.Make<SpaceToDepthLayer>(input);
        // The block size is a member of the layer rather than an operand, so it is stored here
        // before a test derives anything.
        cast<SpaceToDepthLayer>(*layer).mBlockSize = blockSize;
        return layer;
    }

    LayerPtr MakeRelayout(Pitch inputPitch, Pitch outputPitch) {
        LayerPtr layer = maker.Make<RelayoutLayer>(input);
        cast<RelayoutLayer>(*layer).mInputPitch = inputPitch;
        cast<RelayoutLayer>(*layer).mOutputPitch = outputPitch;
        return layer;
    }

    // The tensor is a parameter because the derivation also looks at the rank of the layer's own
    // operand, not just at the listed extents.
    LayerPtr MakeBayerToRGB(Tensor* image) {
        return maker.Make<BayerToRGBLayer>(image, BayerToRGBLayer::Mode::BAYER_10_TO_RGGB_16,
                                           Pitch{}, Pitch{}, NNSize{});
    }

    LayerPtr MakeRGBToBayer(Tensor* image) {
        return maker.Make<RGBToBayerLayer>(image, RGBToBayerLayer::Mode::RGGB_16_TO_BAYER_12,
                                           Pitch{}, Pitch{}, NNSize{});
    }

    LayerMaker maker;
    // Initialised from `maker`, so it has to be declared after it.
    Tensor* const input = maker.Input();
};

TEST_F(SpaceAndImageShapesTest, SpaceToBatchMovesPaddedBlocksIntoTheBatch) {
    const DimensionsList operands = {{1, 4, 4, 3}, {2}, {4}};
    // Height and width are halved, and the batch grows by both blocks: 1 x 2 x 2 = 4.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 2}, {0, 0, 0, 0}), operands), Derived({{4, 2, 2, 3}}));
    // Padding is added before dividing: (4 + 1 + 1) / 3 = 2 for the height, and the batch becomes
    // 1 x 3 x 2 = 6.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({3, 2}, {1, 1, 0, 0}), operands), Derived({{6, 2, 2, 3}}));
    // The channels are copied unchanged, so they may be dynamic.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 2}, {0, 0, 0, 0}), {{1, 4, 4, kDyn}, {2}, {4}}),
              Derived({{4, 2, 2, kDyn}}));
    EXPECT_EQ(Derive(*MakeSpaceToBatch({3, 2}, {0, 0, 0, 0}), operands),
              Failed("SpaceToBatchLayer: dimensions[1] % blockSize[0] should be equal to 0, got 1 "
                     "!= 0."));
    // The width is padded to 5, and 5 % 3 = 2. The height divides evenly, so the failure is about
    // the width.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 3}, {0, 0, 0, 1}), operands),
              Failed("SpaceToBatchLayer: dimensions[2] % blockSize[1] should be equal to 0, got 2 "
                     "!= 0."));
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 2}, {0, -1, 0, 0}), operands),
              Failed("SpaceToBatchLayer: number of pad should be greater than or equal to 0, got "
                     "-1 < 0."));
    // A block of zero has to be refused before it is used as a divisor.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 0}, {0, 0, 0, 0}), operands),
              Failed("SpaceToBatchLayer: blockSize should be greater than 0, got 0 <= 0."));
    // Unlike the channels, the batch is multiplied by the blocks and must be known.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 2}, {0, 0, 0, 0}), {{kDyn, 4, 4, 3}, {2}, {4}}),
              Failed("SpaceToBatchLayer: input dimensions[0] should not be dynamic."));
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 2}, {0, 0, 0, 0}), {{4, 4, 3}, {2}, {4}}),
              Failed("SpaceToBatchLayer: input rank should be equal to 4, got 3 != 4."));
}

TEST_F(SpaceAndImageShapesTest, SpaceToBatchRefusesBlocksOrPaddingsItCannotRead) {
    const DimensionsList operands = {{1, 4, 4, 3}, {2}, {4}};
    LayerPtr computed = maker.Make<SpaceToBatchLayer>(input, input, maker.Ints({0, 0, 0, 0}));
    // The listed input is wrong too, with rank 1 and a dynamic extent, but the missing constant is
    // reported first.
    EXPECT_EQ(Derive(*computed, {{kDyn}, {2}, {4}}),
              Failed("SpaceToBatchLayer: shape derivation without const block size is "
                     "unsupported."));
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2}, {0, 0, 0, 0}), operands),
              Failed("SpaceToBatchLayer: number of blockSize should be greater than or equal to "
                     "2, got 1 < 2."));
    EXPECT_EQ(Derive(*MakeSpaceToBatch({2, 2}, {0, 0}), operands),
              Failed("SpaceToBatchLayer: number of paddings should be greater than or equal to "
                     "4, got 2 < 4."));
    // Each side is padded to 4 + 65532 = 65536 and divides evenly, so the batch alone is too
    // large: 65536 x 65536 = 4294967296.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({65536, 65536}, {0, 65532, 0, 65532}), operands),
              Failed("SpaceToBatchLayer: output batch should be smaller than 4294967295, got "
                     "4294967296 >= 4294967295."));
    // 16 x 2^30 x 2^30 does not fit 64 bits either.
    EXPECT_EQ(Derive(*MakeSpaceToBatch({1 << 30, 1 << 30}, {0, 0, 0, 0}),
                     {{16, 1u << 30, 1u << 30, 3}, {2}, {4}}),
              Failed("SpaceToBatchLayer: output batch should be smaller than 4294967295, got "
                     "18446744073709551615 >= 4294967295."));
}

TEST_F(SpaceAndImageShapesTest, SpaceToDepthMovesBlocksIntoTheChannels) {
    // Each 2 x 2 block becomes channels: 3 x 2 x 2 = 12, while height and width are halved.
    EXPECT_EQ(Derive(*MakeSpaceToDepth(2), {{1, 4, 6, 3}}), Derived({{1, 2, 3, 12}}));
    EXPECT_EQ(Derive(*MakeSpaceToDepth(2), {{kDyn, 4, 6, 3}}), Derived({{kDyn, 2, 3, 12}}));
    // The height divides by 4, so the check gets as far as the width, where 6 % 4 = 2.
    EXPECT_EQ(Derive(*MakeSpaceToDepth(4), {{1, 4, 6, 3}}),
              Failed("SpaceToDepthLayer: input dimensions[2] % blockSize should be equal to 0, "
                     "got 2 != 0."));
    // Here the width would divide by 3, but the height leaves 4 % 3 = 1.
    EXPECT_EQ(Derive(*MakeSpaceToDepth(3), {{1, 4, 6, 3}}),
              Failed("SpaceToDepthLayer: input dimensions[1] % blockSize should be equal to 0, "
                     "got 1 != 0."));
    EXPECT_EQ(Derive(*MakeSpaceToDepth(0), {{1, 4, 6, 3}}),
              Failed("SpaceToDepthLayer: blockSize should be greater than 0, got 0 <= 0."));
    // The channels are multiplied by the square of the block size, so here they must be known
    // while the batch may be dynamic.
    EXPECT_EQ(Derive(*MakeSpaceToDepth(2), {{1, 4, 6, kDyn}}),
              Failed("SpaceToDepthLayer: input dimensions[3] should not be dynamic."));
    EXPECT_EQ(Derive(*MakeSpaceToDepth(65536), {{1, 65536, 65536, 1}}),
              Failed("SpaceToDepthLayer: output channel should be smaller than 4294967295, got "
                     "4294967296 >= 4294967295."));
    // 16 x 2^30 x 2^30 is 2^64, which would wrap to 0 in 64 bits and pass the limit. The largest
    // 64-bit value is reported instead.
    EXPECT_EQ(Derive(*MakeSpaceToDepth(1 << 30), {{1, 1u << 30, 1u << 30, 16}}),
              Failed("SpaceToDepthLayer: output channel should be smaller than 4294967295, got "
                     "18446744073709551615 >= 4294967295."));
}

TEST_F(SpaceAndImageShapesTest, RelayoutKeepsAnInputThatFitsBothPitches) {
    const DimensionsList operands = {{1, 8, 8, 3}};
    // Both pitches are listed as width, height, channels; the output pitch may be larger than the
    // image, here 16 for a width of 8.
    EXPECT_EQ(Derive(*MakeRelayout({8, 8, 4}, {16, 8, 4}), operands), Derived({{1, 8, 8, 3}}));
    // The batch has no counterpart in a pitch, so it may be dynamic.
    EXPECT_EQ(Derive(*MakeRelayout({8, 8, 4}, {16, 8, 4}), {{kDyn, 8, 8, 3}}),
              Derived({{kDyn, 8, 8, 3}}));
    // The input pitch has room for two channels out of three. The next case fails on the output
    // pitch, a height of 7 for 8 rows, with the same text.
    EXPECT_EQ(Derive(*MakeRelayout({8, 8, 2}, {16, 8, 4}), operands),
              Failed("Dimensions should be less than or equal to pitches"));
    EXPECT_EQ(Derive(*MakeRelayout({8, 8, 4}, {16, 7, 4}), operands),
              Failed("Dimensions should be less than or equal to pitches"));
    // A dynamic extent cannot be compared with a pitch, so it is refused before the comparison.
    EXPECT_EQ(Derive(*MakeRelayout({8, 8, 4}, {16, 8, 4}), {{1, 8, 8, kDyn}}),
              Failed("RelayoutLayer: input channel[3] should not be dynamic."));
    EXPECT_EQ(Derive(*MakeRelayout({8, 8, 4}, {16, 8, 4}), {{8, 8, 3}}),
              Failed("RelayoutLayer: input rank should be equal to 4, got 3 != 4."));
}

TEST_F(SpaceAndImageShapesTest, BayerToRGBHalvesHeightAndWidth) {
    LayerPtr bayer = MakeBayerToRGB(input);
    // Height and width are halved and four channels come out, so the number of values stays the
    // same: 8 x 6 x 1 = 4 x 3 x 4.
    EXPECT_EQ(Derive(*bayer, {{1, 8, 6, 1}}), Derived({{1, 4, 3, 4}}));
    EXPECT_EQ(Derive(*bayer, {{1, 7, 6, 1}}),
              Failed("BayerToRGBLayer: input dimensions[1] % 2 should be equal to 0, got 1 != 0."));
    EXPECT_EQ(Derive(*bayer, {{1, 8, 5, 1}}),
              Failed("BayerToRGBLayer: input dimensions[2] % 2 should be equal to 0, got 1 != 0."));
    EXPECT_EQ(Derive(*bayer, {{1, 8, kDyn, 1}}),
              Failed("BayerToRGBLayer: input dimensions[2] should not be dynamic."));
    // The listed extents are valid, so the failure comes from the rank 2 tensor the layer was
    // built on. The next case is the reverse.
    EXPECT_EQ(Derive(*MakeBayerToRGB(maker.Input({8, 6})), {{1, 8, 6, 1}}),
              Failed("BayerToRGBLayer: input rank should be equal to 4, got 2 != 4."));
    EXPECT_EQ(Derive(*bayer, {{8, 6}}),
              Failed("BayerToRGBLayer: input rank should be equal to 4, got 2 != 4."));
}

TEST_F(SpaceAndImageShapesTest, RGBToBayerDoublesHeightAndWidth) {
    LayerPtr rgb = MakeRGBToBayer(input);
    // The inverse of the case above: height and width double, and 4 / (2 x 2) = 1 channel is left.
    EXPECT_EQ(Derive(*rgb, {{1, 4, 3, 4}}), Derived({{1, 8, 6, 1}}));
    // The channels must divide by four, and 6 % 4 = 2.
    EXPECT_EQ(Derive(*rgb, {{1, 4, 3, 6}}),
              Failed("RGBToBayerLayer: input dimensions[3] % (2 * 2) should be equal to 0, got 2 "
                     "!= 0."));
    EXPECT_EQ(Derive(*rgb, {{1, kDyn, 3, 4}}),
              Failed("RGBToBayerLayer: input shape[1] should not be dynamic."));
    EXPECT_EQ(Derive(*MakeRGBToBayer(maker.Input({4, 3, 4})), {{1, 4, 3, 4}}),
              Failed("RGBToBayerLayer: input rank should be equal to 4, got 3 != 4."));
    // 2147483648 still fits 32 bits, but doubled it is 4294967296, which would wrap to 0.
    EXPECT_EQ(Derive(*rgb, {{1, 2147483648u, 3, 4}}),
              Failed("RGBToBayerLayer: output height should be smaller than 4294967295, got "
                     "4294967296 >= 4294967295."));
}

}  // namespace
}  // namespace qavren::qir
