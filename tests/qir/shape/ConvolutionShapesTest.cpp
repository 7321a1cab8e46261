/*
 * Checks the output extents and the error messages of the convolution layers: plain, dilated,
 * depthwise, grouped, transposed and three-dimensional. A fixture builds a layer with given
 * strides, padding and dilation, and Derive then runs its rule on an operand list in the order
 * input, weight, bias. Shapes are channel-last, and a plain convolution gives (input + padding -
 * span) / stride + 1 along an axis. The expected values also fix the behaviour at the edges:
 * truncating division, zero divisors and results beyond 32 bits.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

// Builds the layers under test around one placeholder tensor that serves as input, weight and bias
// alike. This works because the extents under test come from the operand list passed to Derive.
class ConvolutionShapesTest : public ::testing::Test {
protected:
    // NNSize holds the width first and the height second. In the padding, the first and third
    // members apply to the height, the second and fourth to the width.
    template <typename T>
    LayerPtr Make2D(NNSize stride, NNPadding padding = {}, NNSize dilation = {1, 1}) {
        return maker.Make<T>(input, input, input, stride, padding, dilation);
    }

    // Takes the stride first, while the constructor expects the deconvolution rate ahead of it;
    // all are NNSize or padding values, so a swapped pair of sizes would still compile.
    LayerPtr MakeVariant(NNSize stride, NNPadding padding, NNSize deconvRate = {1, 1}) {
        return maker.Make<TransposeConv2DVariant>(input, input, input, deconvRate, stride, padding,
                                                  NNSize{1, 1});
    }

    // Must be declared before `input`, whose initialiser already uses it.
    LayerMaker maker;
    Tensor* const input = maker.Input();
};

TEST_F(ConvolutionShapesTest, Conv2DSlidesItsKernelOverHeightAndWidth) {
    // One row and one column of padding in total: (224 + 1 - 3) / 2 + 1 = 112.
    LayerPtr strided = Make2D<Conv2DLayer>({2, 2}, {0, 1, 1, 0});
    // A dilation of 2 in width and 3 in height spreads three kernel elements over (3 - 1) * 2 + 1
    // = 5 columns and (3 - 1) * 3 + 1 = 7 rows.
    LayerPtr dilated = Make2D<Conv2DLayer>({1, 1}, {}, {2, 3});
    LayerPtr plain = Make2D<Conv2DLayer>({1, 1});
    EXPECT_EQ(Derive(*strided, {{1, 224, 224, 3}, {32, 3, 3, 3}, {32}}),
              Derived({{1, 112, 112, 32}}));
    // The batch extent may be dynamic and is passed through, while height and width become 8 - 3 +
    // 1 = 6.
    EXPECT_EQ(Derive(*plain, {{kDyn, 8, 8, 3}, {4, 3, 3, 3}, {4}}), Derived({{kDyn, 6, 6, 4}}));
    // Spans 7 high and 5 wide.
    EXPECT_EQ(Derive(*dilated, {{1, 9, 9, 3}, {4, 3, 3, 3}, {4}}), Derived({{1, 3, 5, 4}}));
}

TEST_F(ConvolutionShapesTest, AnInputShorterThanTheKernelFailsUnlessTheQuotientTruncatesToZero) {
    // One row against a kernel of three rows leaves 1 - 3 = -2 to divide by the vertical stride.
    // Strides of 1, 2 and 3 give quotients of -2, -1 and 0, so the height is -1, 0 and 1, and the
    // last one is accepted.
    const DimensionsList operands = {{1, 1, 5, 3}, {4, 3, 1, 3}, {4}};
    EXPECT_EQ(Derive(*Make2D<Conv2DLayer>({1, 1}), operands),
              Failed("Conv2DLayer: output height should be greater than 0, got -1 <= 0."));
    EXPECT_EQ(Derive(*Make2D<Conv2DLayer>({1, 2}), operands),
              Failed("Conv2DLayer: output height should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*Make2D<Conv2DLayer>({1, 3}), operands), Derived({{1, 1, 5, 4}}));
}

TEST_F(ConvolutionShapesTest, ChecksRanksThenFixedExtentsThenChannels) {
    LayerPtr conv = Make2D<Conv2DLayer>({1, 1});
    const Dimensions input{1, 8, 8, 3};
    const Dimensions weight{4, 3, 3, 3};
    // The rows follow the order of the checks, and a row breaks one rule against the valid shapes
    // above. The batch extent has no row, because it is allowed to be dynamic.
    const struct {
        DimensionsList operands;
        const char* message;
    } kCases[] = {
        {{{8, 8, 3}, weight, {4}}, "input rank should be equal to 4, got 3 != 4."},
        {{input, {4, 3, 3}, {4}}, "weight rank should be equal to 4, got 3 != 4."},
        {{input, weight, {1, 4}}, "bias rank should be equal to 1, got 2 != 1."},
        {{{1, kDyn, 8, 3}, weight, {4}}, "input shape[1] should not be dynamic."},
        {{{1, 8, 8, kDyn}, weight, {4}}, "input shape[3] should not be dynamic."},
        {{input, {4, 3, kDyn, 3}, {4}}, "weight shape should not be dynamic."},
        {{input, weight, {kDyn}}, "bias shape should not be dynamic."},
        {{input, {4, 3, 3, 2}, {4}},
         "input channel should be equal to weight channel, got 3 != 2."},
        {{input, weight, {5}}, "output channel should be equal to bias dim, got 4 != 5."},
    };
    for (const auto& testCase : kCases) {
        // The layer puts its own name in front of the message, so the table leaves it out.
        EXPECT_EQ(Derive(*conv, testCase.operands),
                  Failed(std::string("Conv2DLayer: ") + testCase.message));
    }
}

TEST_F(ConvolutionShapesTest, DepthwiseAndGroupConvolutionsDivideTheirChannels) {
    LayerPtr depthwise = Make2D<DepthwiseConv2DLayer>({1, 1});
    LayerPtr group = Make2D<GroupConv2DLayer>({1, 1});
    const Dimensions input{1, 5, 5, 8};
    // The weight's last extent gives the output channels, and it must be a multiple of the
    // input's: 16 % 8 = 0 here, but 12 % 8 = 4 in the next case.
    EXPECT_EQ(Derive(*depthwise, {input, {1, 3, 3, 16}, {16}}), Derived({{1, 3, 3, 16}}));
    EXPECT_EQ(Derive(*depthwise, {input, {1, 3, 3, 12}, {12}}),
              Failed("DepthwiseConv2DLayer: weight channel % input channel should be equal to 0, "
                     "got 4 != 0."));
    // Eight input channels over four per group make 2 groups, and 16 % 2 = 0. With 5 output
    // channels the remainder is 1.
    EXPECT_EQ(Derive(*group, {input, {16, 3, 3, 4}, {16}}), Derived({{1, 3, 3, 16}}));
    EXPECT_EQ(Derive(*group, {input, {5, 3, 3, 4}, {5}}),
              Failed("GroupConv2DLayer: weight output channel % numGroups should be equal to 0, "
                     "got 1 != 0."));
    // Here the group count itself is not whole, as 8 % 3 = 2, and this is reported ahead of the
    // output channels.
    EXPECT_EQ(Derive(*group, {input, {16, 3, 3, 3}, {16}}),
              Failed("GroupConv2DLayer: input channel % weight channel should be equal to 0, got "
                     "2 != 0."));
}

TEST_F(ConvolutionShapesTest, ZeroStridesAndChannelsNeverDivide) {
    LayerPtr conv = Make2D<Conv2DLayer>({0, 0});
    LayerPtr depthwise = Make2D<DepthwiseConv2DLayer>({1, 1});
    LayerPtr group = Make2D<GroupConv2DLayer>({1, 1});
    // A stride of zero makes the quotient 0 instead of dividing, so both extents come out as 0 + 1
    // = 1.
    EXPECT_EQ(Derive(*conv, {{1, 8, 8, 3}, {4, 3, 3, 3}, {4}}), Derived({{1, 1, 1, 4}}));
    // A remainder by zero is taken to be the dividend: 0 % 0 counts as 0 and passes, while 4 % 0
    // counts as 4 and fails in the next case.
    EXPECT_EQ(Derive(*depthwise, {{1, 5, 5, 0}, {1, 3, 3, 0}, {0}}), Derived({{1, 3, 3, 0}}));
    EXPECT_EQ(Derive(*depthwise, {{1, 5, 5, 0}, {1, 3, 3, 4}, {4}}),
              Failed("DepthwiseConv2DLayer: weight channel % input channel should be equal to 0, "
                     "got 4 != 0."));
    EXPECT_EQ(Derive(*group, {{1, 5, 5, 8}, {16, 3, 3, 0}, {16}}),
              Failed("GroupConv2DLayer: input channel % weight channel should be equal to 0, got "
                     "8 != 0."));
    // Eight channels in groups of 16: no group, so only zero output channels fit.
    EXPECT_EQ(Derive(*group, {{1, 5, 5, 8}, {4, 3, 3, 16}, {4}}),
              Failed("GroupConv2DLayer: input channel % weight channel should be equal to 0, got "
                     "8 != 0."));
    // Zero input channels pass the first check, as 0 % 16 = 0, but leave 0 groups. The remainder
    // of 4 output channels by 0 is then 4, so the second check fails.
    EXPECT_EQ(Derive(*group, {{1, 5, 5, 0}, {4, 3, 3, 16}, {4}}),
              Failed("GroupConv2DLayer: weight output channel % numGroups should be equal to 0, "
                     "got 4 != 0."));
}

TEST_F(ConvolutionShapesTest, TransposedConvolutionStretchesItsInput) {
    const DimensionsList operands = {{1, 4, 4, 2}, {6, 3, 3, 2}, {6}};
    // A transposed convolution gives (4 - 1) * 2 + 3 = 9, the reverse of the sliding rule.
    EXPECT_EQ(Derive(*Make2D<TransposeConv2DLayer>({2, 2}), operands), Derived({{1, 9, 9, 6}}));
    // Padding is taken off the output here: the height loses 1 + 1 and becomes 7, and the width
    // stays 9.
    EXPECT_EQ(Derive(*Make2D<TransposeConv2DLayer>({2, 2}, {1, 0, 1, 0}), operands),
              Derived({{1, 7, 9, 6}}));
    // The width is (4 - 1) * 1 + 3 = 6 less 3 + 3 of padding, which leaves 0 and is refused.
    EXPECT_EQ(Derive(*Make2D<TransposeConv2DLayer>({1, 1}, {0, 3, 0, 3}), operands),
              Failed("TransposeConv2DLayer: width should be greater than 0, got 0 <= 0."));
    // With zero strides the input adds nothing and the kernel extent of 3 remains, even for an
    // input of height 0.
    EXPECT_EQ(Derive(*Make2D<TransposeConv2DLayer>({0, 0}), {{1, 0, 4, 2}, {6, 3, 3, 2}, {6}}),
              Derived({{1, 3, 3, 6}}));
}

TEST_F(ConvolutionShapesTest, AnExtentTooLargeForThirtyTwoBitsFails) {
    // The height fits in 32 bits by itself; the arithmetic on it does not, so it must be done in a
    // wider type.
    const DimensionsList operands = {{1, 4000000000u, 4, 2}, {6, 1, 1, 2}, {6}};
    // The vertical stride of 2 gives (4000000000 - 1) * 2 + 1 = 7999999999, which is reported
    // unwrapped.
    EXPECT_EQ(Derive(*Make2D<TransposeConv2DLayer>({1, 2}), operands),
              Failed("TransposeConv2DLayer: height should be smaller than 4294967295, got "
                     "7999999999 >= 4294967295."));
    // The padding alone pushes the sum over the limit: 4000000000 + 300000000 - 1 + 1 =
    // 4300000000.
    EXPECT_EQ(Derive(*Make2D<Conv2DLayer>({1, 1}, {300000000u, 0, 0, 0}), operands),
              Failed("Conv2DLayer: output height should be smaller than 4294967295, got "
                     "4300000000 >= 4294967295."));
}

TEST_F(ConvolutionShapesTest, Conv3DSlidesOverDepthHeightAndWidth) {
    LayerPtr conv = maker.Make<Conv3DLayer>(input, input, input, NNSize3D{1, 1, 1}, NNPadding3D{},
                                            NNSize3D{1, 1, 1});
    // The three-dimensional sizes run depth, height, width, and the padding holds one pair for
    // each in that order. Depth is (4 + 2 - 2) / 2 + 1 = 3, height (8 - 3) / 1 + 1 = 6 and width
    // (8 + 1 - 3) / 3 + 1 = 3.
    LayerPtr strided = maker.Make<Conv3DLayer>(input, input, input, NNSize3D{2, 1, 3},
                                               NNPadding3D{1, 1, 0, 0, 0, 1}, NNSize3D{1, 1, 1});
    EXPECT_EQ(Derive(*conv, {{1, 4, 8, 8, 2}, {6, 2, 3, 3, 2}, {6}}), Derived({{1, 3, 6, 6, 6}}));
    EXPECT_EQ(Derive(*strided, {{1, 4, 8, 8, 2}, {6, 2, 3, 3, 2}, {6}}),
              Derived({{1, 3, 6, 3, 6}}));
    EXPECT_EQ(Derive(*conv, {{1, 4, 8, 8}, {6, 2, 3, 3, 2}, {6}}),
              Failed("Conv3DLayer: input rank should be equal to 5, got 4 != 5."));
    // One slice under a kernel two deep gives 1 - 2 + 1 = 0.
    EXPECT_EQ(Derive(*conv, {{1, 1, 8, 8, 2}, {6, 2, 3, 3, 2}, {6}}),
              Failed("Conv3DLayer: output depth should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*conv, {{1, 4, 8, 8, 2}, {6, 2, 3, 3, 3}, {6}}),
              Failed("Conv3DLayer: input channel should be equal to weight channel, got 2 != 3."));
}

TEST_F(ConvolutionShapesTest, TransposeConv2DVariantSlidesOverTheStretchedInput) {
    // A deconvolution rate of 1 puts one zero between neighbours, so 4 becomes (4 - 1) * 2 + 1 = 7
    // before the kernel slides over it. Padding enlarges this stretched input, unlike in
    // TransposeConv2DLayer, where it shrinks the output.
    const DimensionsList operands = {{1, 4, 4, 8}, {16, 3, 3, 8}, {16}};
    // Stretched to 7, padded by 4 and spanned by 3.
    EXPECT_EQ(Derive(*MakeVariant({1, 1}, {2, 2, 2, 2}), operands), Derived({{1, 9, 9, 16}}));
    // Without padding the same stretched extent gives 7 - 3 + 1 = 5.
    EXPECT_EQ(Derive(*MakeVariant({1, 1}, {}), operands), Derived({{1, 5, 5, 16}}));
    // Stretched to 4 high without zeros, to 7 wide with one between neighbours.
    EXPECT_EQ(
        Derive(*MakeVariant({1, 1}, {1, 0, 1, 0}, {1, 0}), {{kDyn, 4, 4, 8}, {16, 3, 3, 8}, {16}}),
        Derived({{kDyn, 4, 5, 16}}));
    // A single element has no neighbours to separate and stays 1, so the result is 1 - 3 + 1 = -1.
    EXPECT_EQ(Derive(*MakeVariant({1, 1}, {}), {{1, 1, 1, 8}, {16, 3, 3, 8}, {16}}),
              Failed("TransposeConv2DVariant: output height should be greater than 0, got -1 <= "
                     "0."));
    // -1 truncates to 0 by a stride of 2.
    EXPECT_EQ(Derive(*MakeVariant({2, 2}, {0, 1, 1, 0}), {{1, 1, 1, 8}, {16, 3, 3, 8}, {16}}),
              Derived({{1, 1, 1, 16}}));
}

TEST_F(ConvolutionShapesTest, TransposeConv2DVariantChecksRanksExtentsAndChannels) {
    LayerPtr variant = MakeVariant({1, 1}, {});
    const Dimensions input{1, 4, 4, 8};
    const Dimensions weight{16, 3, 3, 8};
    // As for Conv2DLayer, a row breaks one rule, but the wording is pinned separately: a dynamic
    // input extent is reported under `dimensions` here and under `shape` there.
    const struct {
        DimensionsList operands;
        const char* message;
    } kCases[] = {
        {{{4, 4, 8}, weight, {16}}, "input rank should be equal to 4, got 3 != 4."},
        {{input, {16, 3, 3}, {16}}, "weight rank should be equal to 4, got 3 != 4."},
        {{input, weight, {1, 16}}, "bias rank should be equal to 1, got 2 != 1."},
        {{{1, 4, kDyn, 8}, weight, {16}}, "input dimensions[2] should not be dynamic."},
        {{input, {16, kDyn, 3, 8}, {16}}, "weight shape should not be dynamic."},
        {{input, {16, 3, 3, 4}, {16}},
         "input channel should be equal to weight channel, got 8 != 4."},
        {{input, weight, {8}}, "output channel should be equal to bias dim, got 16 != 8."},
    };
    for (const auto& testCase : kCases) {
        EXPECT_EQ(Derive(*variant, testCase.operands),
                  Failed(std::string("TransposeConv2DVariant: ") + testCase.message));
    }
}

TEST_F(ConvolutionShapesTest, TransposeConv2DVariantStretchesWithoutWrapping) {
    // Stretched in 32 bits, 65536 x 65536 would wrap to 1.
    EXPECT_EQ(Derive(*MakeVariant({1, 1}, {}, {65535, 1}), {{1, 4, 65537, 8}, {16, 1, 1, 8}, {16}}),
              Failed("TransposeConv2DVariant: output width should be smaller than 4294967295, got "
                     "4294967297 >= 4294967295."));
    // An empty input stretches to nothing.
    EXPECT_EQ(Derive(*MakeVariant({1, 1}, {}), {{1, 0, 4, 8}, {16, 1, 1, 8}, {16}}),
              Failed("TransposeConv2DVariant: output height should be greater than 0, got -1 <= "
                     "0."));
}

}  // namespace
}  // namespace qavren::qir
