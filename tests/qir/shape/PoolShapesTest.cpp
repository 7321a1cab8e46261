/*
 * Pins shape derivation for pooling, padding and normalization layers. Pooling computes new
 * spatial extents from filter, stride and padding, padding adds constant amounts to each axis, and
 * the normalization layers hand their input shape on once their operands pass the checks. The
 * tests pass Derive one extent list per operand, while values such as pad amounts and axes come
 * from constants fixed when the layer is built. Dynamic extents are let through where they are
 * merely copied and refused where pooling or padding has to calculate with them.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

class PoolShapesTest : public ::testing::Test {
protected:
    LayerMaker maker;
    Tensor* const input = maker.Input();
};

TEST_F(PoolShapesTest, Pool2DSlidesItsFilterOverHeightAndWidth) {
    LayerPtr max =
        maker.Make<MaxPool2DLayer>(input, NNSize{3, 3}, NNSize{2, 2}, NNPadding{0, 1, 1, 0});
    LayerPtr global = maker.Make<AvgPool2DLayer>(input, NNSize{7, 7}, NNSize{1, 1}, NNPadding{});
    // Each spatial extent is (input + padding - filter) / stride + 1, here (112 + 1 - 3) / 2 + 1 =
    // 56 with one unit of padding per axis.
    EXPECT_EQ(Derive(*max, {{1, 112, 112, 64}}), Derived({{1, 56, 56, 64}}));
    // Batch and channels are copied, so they may stay dynamic; a filter as large as the input
    // leaves one position.
    EXPECT_EQ(Derive(*global, {{kDyn, 7, 7, kDyn}}), Derived({{kDyn, 1, 1, kDyn}}));
    EXPECT_EQ(Derive(*max, {{1, kDyn, 8, 2}}),
              Failed("MaxPool2DLayer: input height[1] should not be dynamic."));
    EXPECT_EQ(Derive(*max, {{1, 8, kDyn, 2}}),
              Failed("MaxPool2DLayer: input width[2] should not be dynamic."));
    EXPECT_EQ(Derive(*max, {{8, 8, 2}}),
              Failed("MaxPool2DLayer: input rank should be equal to 4, got 3 != 4."));
}

TEST_F(PoolShapesTest, AFilterTallerThanTheInputFitsOnlyWhenTheQuotientTruncatesToZero) {
    // Filter width 1, height 3.
    LayerPtr byOne = maker.Make<AvgPool2DLayer>(input, NNSize{1, 3}, NNSize{1, 1}, NNPadding{});
    LayerPtr byTwo = maker.Make<AvgPool2DLayer>(input, NNSize{1, 3}, NNSize{1, 2}, NNPadding{});
    LayerPtr byNone = maker.Make<AvgPool2DLayer>(input, NNSize{1, 3}, NNSize{0, 0}, NNPadding{});
    // (2 - 3) / 1 + 1 = 0, which is refused.
    EXPECT_EQ(Derive(*byOne, {{1, 2, 4, 1}}),
              Failed("AvgPool2DLayer: output height should be greater than 0, got 0 <= 0."));
    // Division truncates toward zero, so (2 - 3) / 2 is 0 and the height becomes 1. Rounding down
    // would give -1 and a height of 0.
    EXPECT_EQ(Derive(*byTwo, {{1, 2, 4, 1}}), Derived({{1, 1, 4, 1}}));
    // A stride of 0 is accepted and yields an extent of 1 on both axes, even for the width, where
    // the filter of 1 would fit four times.
    EXPECT_EQ(Derive(*byNone, {{1, 2, 4, 1}}), Derived({{1, 1, 1, 1}}));
}

TEST_F(PoolShapesTest, Pool3DSlidesOverDepthHeightAndWidth) {
    LayerPtr pool = maker.Make<L2Pool3DLayer>(input, NNSize3D{2, 3, 1}, NNSize3D{2, 1, 2},
                                              NNPadding3D{0, 0, 1, 1, 1, 0});
    // The triples run depth, height, width and the padding holds a pair for each. Depth is (4 - 2)
    // / 2 + 1 = 2, height (5 + 2 - 3) / 1 + 1 = 5 and width (6 + 1 - 1) / 2 + 1 = 4.
    EXPECT_EQ(Derive(*pool, {{kDyn, 4, 5, 6, kDyn}}), Derived({{kDyn, 2, 5, 4, kDyn}}));
    EXPECT_EQ(Derive(*pool, {{1, kDyn, 5, 6, 2}}),
              Failed("L2Pool3DLayer: input depth[1] should not be dynamic."));
    EXPECT_EQ(Derive(*pool, {{1, 4, 5, kDyn, 2}}),
              Failed("L2Pool3DLayer: input width[3] should not be dynamic."));
    // The truncation seen in 2D applies to depth too: (1 - 2) / 2 + 1 = 1.
    EXPECT_EQ(Derive(*pool, {{1, 1, 5, 6, 2}}), Derived({{1, 1, 5, 4, 2}}));
    // An empty height is not refused as such but through its result: (0 + 2 - 3) / 1 + 1 = 0.
    EXPECT_EQ(Derive(*pool, {{1, 4, 0, 6, 2}}),
              Failed("L2Pool3DLayer: output height should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*pool, {{1, 4, 5, 6}}),
              Failed("L2Pool3DLayer: input rank should be equal to 5, got 4 != 5."));
}

TEST_F(PoolShapesTest, PadAddsTheAmountsOfEachAxis) {
    // The amounts are a row of two for each axis, before and after: 2 + 1 + 1 = 4 and 3 + 0 + 2 =
    // 5.
    LayerPtr pad = maker.Make<PadLayer>(input, maker.Ints({1, 1, 0, 2}, {2, 2}), input);
    LayerPtr mirror = maker.Make<MirrorPadLayer>(input, maker.Ints({0, 1}, {1, 2}),
                                                 MirrorPadLayer::Mode::REFLECT);
    EXPECT_EQ(Derive(*pad, {{2, 3}, {2, 2}, {}}), Derived({{4, 5}}));
    EXPECT_EQ(Derive(*mirror, {{3}, {1, 2}}), Derived({{4}}));
    EXPECT_EQ(Derive(*pad, {{kDyn, 3}, {2, 2}, {}}),
              Failed("PadLayer: input shape should not be dynamic."));
    EXPECT_EQ(Derive(*pad, {{2, 3, 4}, {2, 2}, {}}),
              Failed("PadLayer: input rank should be equal to pad dimensions[0], got 3 != 2."));
}

TEST_F(PoolShapesTest, PadRefusesNegativeOrMissingAmounts) {
    LayerPtr negative = maker.Make<PadLayer>(input, maker.Ints({1, -1, 0, 2}, {2, 2}), input);
    LayerPtr tooFew = maker.Make<RepeatPadLayer>(input, maker.Ints({1, 1, 0}, {3, 1}));
    alignas(4) static const int32_t kAmount = 1;
    // A scalar input asks for 2 * 0 = 0 amounts, so comparing counts would let a scalar pad
    // operand through; the check of its rank stops it.
    LayerPtr scalar = maker.Make<RepeatPadLayer>(
        input,
        Constant::Create(maker.GetContext(), Shape(DataType::Int32, Dimensions()), &kAmount));
    // The amounts are read while deriving, so an operand without constant values is refused even
    // though its shape fits.
    LayerPtr notConstant = maker.Make<RepeatPadLayer>(input, maker.Input({2, 2}));
    EXPECT_EQ(Derive(*negative, {{2, 3}, {2, 2}, {}}),
              Failed("PadLayer: number of pad should be greater than or equal to 0, got -1 < 0."));
    EXPECT_EQ(Derive(*tooFew, {{2, 3, 4}, {3, 1}}),
              Failed("RepeatPadLayer: number of pads should be greater than or equal to 2 * input "
                     "rank, got 3 < 6."));
    EXPECT_EQ(Derive(*scalar, {Dimensions(), Dimensions()}),
              Failed("RepeatPadLayer: pad rank should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*notConstant, {{2, 3}, {2, 2}}),
              Failed("RepeatPadLayer: paddings should be a constant."));
}

TEST_F(PoolShapesTest, L2NormRefusesAxesAtOrBeyondTheRank) {
    LayerPtr negative = maker.Make<L2NormLayer>(input, maker.Ints({-1}));
    LayerPtr beyond = maker.Make<L2NormLayer>(input, maker.Ints({0, 3}));
    LayerPtr notConstant = maker.Make<L2NormLayer>(input, input);
    // Only the upper bound is checked here: -1 passes, while an axis equal to the rank, 3 of 3,
    // fails below. The input shape is copied, dynamic extent included.
    EXPECT_EQ(Derive(*negative, {{2, kDyn}, {1}}), Derived({{2, kDyn}}));
    EXPECT_EQ(Derive(*beyond, {{2, 3, 4}, {2}}),
              Failed("L2NormLayer: input rank should be greater than axis, got 3 <= 3."));
    EXPECT_EQ(Derive(*notConstant, {{2, 3, 4}, {2}}),
              Failed("L2NormLayer: axis should be a constant."));
}

TEST_F(PoolShapesTest, InstanceNormComparesTheLastExtentPerChannel) {
    LayerPtr perChannel = maker.Make<InstanceNormLayer>(input, maker.Input({8}), input, 0.1f);
    // The two layers differ in the tensor they are built with as second operand: {8} for one, a
    // scalar for the other.
    LayerPtr single = maker.Make<InstanceNormLayer>(
        input, maker.GetContext().CreateTensor<Auxiliary>(Shape(DataType::Float32, Dimensions())),
        input, 0.1f);
    // The third operand is not compared, so its 3 does no harm; below, its 8 does not make up for
    // a 4 in the second.
    EXPECT_EQ(Derive(*perChannel, {{1, 4, 8}, {8}, {3}}), Derived({{1, 4, 8}}));
    EXPECT_EQ(Derive(*perChannel, {{1, 4, 8}, {4}, {8}}),
              Failed("When PerChannel, last size should be the same."));
    EXPECT_EQ(Derive(*perChannel, {{1, 4, 1}, Dimensions(), {}}), Derived({{1, 4, 1}}));
    // The same 4 against 8 that failed above passes, because the scalar given at construction, not
    // the list passed to Derive, rules out the per channel comparison.
    EXPECT_EQ(Derive(*single, {{1, 4, 8}, {4}, {}}), Derived({{1, 4, 8}}));
}

TEST_F(PoolShapesTest, LayerNormMatchesGammaWithTheInputFromTheParamsAxis) {
    const auto MakeLayerNorm = [&](int32_t normAxis, int32_t paramsAxis) {
        // The real input shape is given here because the axes are converted at construction, which
        // takes the rank.
        return maker.Make<LayerNormLayer>(maker.Input({2, 5, 8}), input, input, normAxis,
                                          paramsAxis);
    };
    EXPECT_EQ(Derive(*MakeLayerNorm(-1, -1), {{2, 5, 8}, {8}, {}}), Derived({{2, 5, 8}}));
    // An axis of 1 or more is stored counted from the end: 1 becomes -2.
    EXPECT_EQ(Derive(*MakeLayerNorm(0, 1), {{2, 5, 8}, {5, 8}, {}}), Derived({{2, 5, 8}}));
    EXPECT_EQ(Derive(*MakeLayerNorm(-1, -1), {{2, 5, 8}, {7}, {}}),
              Failed("LayerNormLayer: gamma dimensions[i] should be equal to input "
                     "dimensions[beginParamsAxis + i], got 7 != 8."));
    // There is no separate check for dynamic extents: kDyn is the largest 32 bit value,
    // 4294967295, and simply fails to match the 2.
    EXPECT_EQ(Derive(*MakeLayerNorm(0, 0), {{kDyn, 5, 8}, {2, 5, 8}, {}}),
              Failed("LayerNormLayer: gamma dimensions[i] should be equal to input "
                     "dimensions[beginParamsAxis + i], got 2 != 4294967295."));
    EXPECT_EQ(Derive(*MakeLayerNorm(-4, -1), {{2, 5, 8}, {8}, {}}),
              Failed("beginNormAxis should be in [-rank, rank)"));
    EXPECT_EQ(Derive(*MakeLayerNorm(-1, -4), {{2, 5, 8}, {8}, {}}),
              Failed("beginParamsAxis should be in [-rank, rank)"));
    // Axis -1 is 2 for rank 3, and two gamma extents from there would end at 4.
    EXPECT_EQ(Derive(*MakeLayerNorm(0, -1), {{2, 5, 8}, {8, 1}, {}}),
              Failed("LayerNormLayer: input rank should be greater than or equal to "
                     "beginParamsAxis + gamma rank, got 3 < 4."));
}

TEST_F(PoolShapesTest, LrnKeepsItsInput) {
    LayerPtr lrn = maker.Make<LRNLayer>(input, 2, 1.0f, 1.0f, 0.5f);
    EXPECT_EQ(Derive(*lrn, {{kDyn, 3}}), Derived({{kDyn, 3}}));
}

}  // namespace
}  // namespace qavren::qir
