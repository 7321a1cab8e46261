/*
 * Checks the input regions and paddings derived for layers that slide a window or pad their input,
 * and the parts of filter, weights and bias that go with them. The table tests state results
 * worked out by hand for chosen regions, including ones that touch or leave the input. The
 * brute-force tests draw random layers from a fixed seed, recompute from the window definition
 * which indices are read, and require the derived region to hold them. Regions are in N, H, W, C
 * order, so index 1 is H throughout, while strides, kernels and dilations are given with W first.
 */
#include <algorithm>
#include <cstdint>
#include <random>

#include <gmock/gmock.h>

#include "tests/qir/inverse/InverseTesting.h"

namespace qavren::qir {
namespace {

using Pairs = PaddingPairs;

/// Pairs of the H and W axes, zero at N and C.
Pairs HW(PaddingPair h, PaddingPair w = {}) {
    // The outer pairs are value-initialized, so a test that names only H also requires that W, N
    // and C have no padding.
    return {{}, h, w, {}};
}

// Holds the context for the layers of one test. The brute-force fixture extends it with random
// numbers.
class WindowRegionsTest : public ::testing::Test {
protected:
    InverseMaker maker;
};

// An output range of n from o reads input positions o x s - p to (o + n - 1) x s - p + k - 1. What
// lies inside 0 to E - 1 becomes size and offset, and the overshoot on either side becomes
// padding. For k 3, s 1, p 1, o 8, n 2 that is 7 to 10 of an input of 10: size 3 at 7, with 1
// after.
TEST_F(WindowRegionsTest, AWindowIsCutAtTheInputAndTheRestBecomesPadding) {
    const struct {
        uint32_t kernel, stride, pad, extent, offset, size;
        uint32_t inputSize, inputOffset;
        PaddingPair padding;
    } kCases[] = {
        // k  s  p   E   o   n  size offset padding
        {3, 1, 1, 10, 0, 10, 10, 0, {1, 1}},
        {3, 1, 1, 10, 4, 3, 5, 3, {0, 0}},
        {3, 1, 1, 10, 8, 2, 3, 7, {0, 1}},
        {3, 2, 0, 9, 3, 1, 3, 6, {0, 0}},
        {3, 2, 0, 9, 0, 4, 9, 0, {0, 0}},
        {2, 2, 0, 8, 2, 2, 4, 4, {0, 0}},
        // The window lies wholly in the trailing padding, then in the leading padding.
        {1, 1, 0, 10, 10, 1, 0, 9, {0, 1}},
        {1, 1, 2, 10, 0, 1, 0, 0, {2, 0}},
    };
    for (const auto& c : kCases) {
        Tensor* const input = maker.Input({1, c.extent, 6, 3});
        // Calls the pooling rule without a layer. Only the leading H padding is passed, yet the
        // first case expects 1 after as well: the trailing amount comes from how far the window
        // runs past the input, not from the argument. The kernel and stride of W are 1, so W keeps
        // its 4 from 2.
        const std::optional<InvShapeDerivation> derived =
            poolingDerive(input, {1, c.stride}, {c.pad, 0, 0, 0}, {1, c.kernel},
                          {{2, c.size, 4, 3}}, {{1, c.offset, 2, 0}});
        ASSERT_TRUE(derived);
        EXPECT_THAT(derived->descriptions,
                    ::testing::ElementsAre(InvShapeDescription(
                        {2, c.inputSize, 4, 3}, {1, c.inputOffset, 2, 0}, HW(c.padding), input)))
            << "kernel " << c.kernel << " stride " << c.stride << " offset " << c.offset;
    }
}

TEST_F(WindowRegionsTest, Conv2DReadsTheWindowAllInputChannelsAndItsOutputChannelsOfFilterAndBias) {
    Tensor* const input = maker.Input({1, 10, 10, 8});
    Tensor* const filter = maker.Input({16, 3, 3, 8});
    Tensor* const bias = maker.Input({16});
    LayerPtr conv = maker.Make<Conv2DLayer>({1, 10, 10, 16}, input, filter, bias, NNSize{1, 1},
                                            NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    // Rows 4 to 6 read rows 3 to 7, which all exist, so H has no padding. W is asked for whole and
    // reads -1 to 10, which is cut to 10 columns with 1 on each side. Output channels 4 to 7
    // select on the first axis of the filter and in the bias, while all 8 input channels are read.
    EXPECT_EQ(InvDerive(*conv, {{1, 3, 10, 4}}, {{0, 4, 0, 4}}),
              Regions({{{1, 5, 10, 8}, {0, 3, 0, 0}, HW({0, 0}, {1, 1}), input},
                       Region({4, 3, 3, 8}, {4, 0, 0, 0}, filter),
                       Region({4}, {4}, bias)}));

    // A dilation of 2 spreads the kernel over 5 positions.
    LayerPtr dilated = maker.Make<Conv2DLayer>({1, 10, 10, 16}, input, filter, bias, NNSize{1, 1},
                                               NNPadding{2, 0, 0, 0}, NNSize{1, 2});
    // Output row 0 starts at -2 and ends at 2, which leaves rows 0 to 2 and a padding of 2 before.
    // W is not dilated, so 8 columns read 8 + 3 - 1 = 10. Only the input's description is
    // compared.
    EXPECT_EQ(InvDerive(*dilated, {{1, 1, 8, 16}}, {{0, 0, 0, 0}}).descriptions->front(),
              InvShapeDescription({1, 3, 10, 8}, {0, 0, 0, 0}, HW({2, 0}), input));
}

TEST_F(WindowRegionsTest, DepthwiseConv2DReadsTheInputChannelsOfItsMultiplier) {
    Tensor* const input = maker.Input({1, 6, 6, 8});
    Tensor* const filter = maker.Input({1, 3, 3, 16});
    Tensor* const bias = maker.Input({16});
    LayerPtr conv = maker.Make<DepthwiseConv2DLayer>({1, 4, 4, 16}, input, filter, bias,
                                                     NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    // Rows 1 and 2 under a kernel of 3 read rows 1 to 4. The filter keeps its output channels on
    // the last axis, so it is cut there and not on the first axis as for Conv2D.
    EXPECT_EQ(InvDerive(*conv, {{1, 2, 4, 6}}, {{0, 1, 0, 10}}),
              Regions({{{1, 4, 6, 8}, {0, 1, 0, 0}, HW({}), input},
                       Region({1, 3, 3, 6}, {0, 0, 0, 10}, filter),
                       Region({6}, {}, bias)}));
}

// The output channels are divided by the channels per group, and each group that is touched is
// read whole. With 8 outputs in 4 groups, channels 3 to 5 touch groups 1 and 2 although group 1 is
// only half used, so the input channels are 3 to 8.
TEST_F(WindowRegionsTest, GroupConv2DReadsTheInputChannelsOfTheGroupsOfItsOutputChannels) {
    const struct {
        uint32_t outputs, groups, groupChannels, first, count;
        uint32_t inputOffset, inputSize;
    } kCases[] = {
        // One output channel per group: channels 6..10 read 12..20.
        {16, 16, 2, 6, 4, 12, 8},
        // Two per group: channels 3..6 are groups 1 to 2 of three channels each.
        {8, 4, 3, 3, 3, 3, 6},
        {8, 4, 3, 4, 2, 6, 3},
        {8, 4, 3, 0, 8, 0, 12},
    };
    for (const auto& c : kCases) {
        Tensor* const input = maker.Input({1, 4, 4, c.groups * c.groupChannels});
        Tensor* const filter = maker.Input({c.outputs, 1, 1, c.groupChannels});
        Tensor* const bias = maker.Input({c.outputs});
        LayerPtr conv = maker.Make<GroupConv2DLayer>({1, 4, 4, c.outputs}, input, filter, bias,
                                                     NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        // The filter and the bias are cut to exactly the requested output channels. Only the input
        // is widened to whole groups.
        EXPECT_EQ(InvDerive(*conv, {{1, 4, 4, c.count}}, {{0, 0, 0, c.first}}),
                  Regions({{{1, 4, 4, c.inputSize}, {0, 0, 0, c.inputOffset}, HW({}), input},
                           Region({c.count, 1, 1, c.groupChannels}, {c.first, 0, 0, 0}, filter),
                           Region({c.count}, {c.first}, bias)}))
            << c.outputs << " outputs in " << c.groups << " groups from " << c.first;
    }
}

TEST_F(WindowRegionsTest, FullyConnectedCutsItsInputRowsAndItsWeightsWithTheOutput) {
    Tensor* const input = maker.Input({8, 64});
    Tensor* const weights = maker.Input({32, 64});
    Tensor* const bias = maker.Input({32});
    LayerPtr fc = maker.Make<FullyConnectedLayer>({8, 32}, input, weights, bias);
    // The two output axes cut different operands: rows 5 and 6 select input rows, and columns 10
    // to 19 select rows of the weights and elements of the bias. The 64 shared columns are read in
    // full by both matrices.
    EXPECT_EQ(InvDerive(*fc, {{2, 10}}, {{5, 10}}),
              Regions({Region({2, 64}, {5, 0}, input), Region({10, 64}, {10, 0}, weights),
                       Region({10}, {10}, bias)}));
}

TEST_F(WindowRegionsTest, APaddingKindReadsTheInputPartOfTheRegion) {
    // Before 2 on H over an input H of 5, after 2: an output H of 9.
    Tensor* const input = maker.Input({1, 5, 3, 2});
    // The amounts are pairs of before and after for each axis in order, so the third and fourth
    // values belong to H.
    LayerPtr pad =
        maker.Make<PadLayer>({1, 9, 3, 2}, input, maker.Ints({0, 0, 2, 2, 0, 0, 0, 0}), input);
    // Output row y holds input row y - 2. Rows 5 to 8 map to 3 to 6, of which 3 and 4 exist, so
    // the size is 2 at 3 with 2 after. A region that lies in the padding alone gives size 0 at
    // offset 0 and is not refused.
    const struct {
        uint32_t offset, size, inputOffset, inputSize;
        PaddingPair padding;
    } kCases[] = {
        {0, 3, 0, 1, {2, 0}},
        {3, 3, 1, 3, {0, 0}},
        {5, 4, 3, 2, {0, 2}},
        {0, 9, 0, 5, {2, 2}},
        {0, 1, 0, 0, {2, 0}},
        // In the trailing padding.
        {8, 1, 0, 0, {0, 1}},
    };
    for (const auto& c : kCases) {
        // One description is expected, for the padded input. The amounts get none, not even an
        // empty one.
        EXPECT_EQ(
            InvDerive(*pad, {{1, c.size, 3, 2}}, {{0, c.offset, 0, 0}}),
            Regions({{{1, c.inputSize, 3, 2}, {0, c.inputOffset, 0, 0}, HW(c.padding), input}}))
            << "output H " << c.offset << " size " << c.size;
    }
    // Four amounts describe two axes only, while a region of rank 4 needs a pair for each of its
    // axes.
    LayerPtr unread = maker.Make<PadLayer>({1, 9, 3, 2}, input, maker.Ints({0, 0, 2, 2}), input);
    EXPECT_EQ(InvDerive(*unread, {{1, 1, 3, 2}}, {{0, 0, 0, 0}}),
              Refused("PadLayer: number of paddings should be greater than or equal to twice the "
                      "region rank, got 4 < 8."));
}

TEST_F(WindowRegionsTest, ATransposedConvolutionReadsTheInputsUnderTheStretchedWindow) {
    // Stride 2, kernel 3, padding 1: an input of 4 gives an output of 7.
    Tensor* const input = maker.Input({1, 4, 4, 5});
    Tensor* const filter = maker.Input({6, 3, 3, 5});
    Tensor* const bias = maker.Input({6});
    LayerPtr transposed = maker.Make<TransposeConv2DLayer>(
        {1, 7, 7, 6}, input, filter, bias, NNSize{2, 2}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    // The variant inserts one zero between elements and keeps its padding as it is.
    LayerPtr variant =
        maker.Make<TransposeConv2DVariant>({1, 7, 7, 6}, input, filter, bias, NNSize{1, 1},
                                           NNSize{5, 5}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    // Input x reaches outputs 2x - 1 to 2x + 1, so outputs 5 and 6 need inputs 2 and 3. The
    // paddings count positions of the stretched input, where the elements sit at 0, 2, 4 and 6.
    // Outputs 5 and 6 read positions 4 to 7 there, which leaves 1 after. Outputs 2 to 4 read 1 to
    // 5 around elements 2 and 4, so a padding of 1 on each side can also stand for inserted zeros
    // in the middle of the input.
    const struct {
        uint32_t offset, size, start, count;
        PaddingPair padding;
    } kCases[] = {
        {0, 3, 0, 2, {1, 1}},
        {2, 3, 1, 2, {1, 1}},
        {5, 2, 2, 2, {0, 1}},
        {0, 7, 0, 4, {1, 1}},
    };
    // Both layers must give the same answer. The transposed layer's padding of 1 turns into 3 - 1
    // - 1 = 1 on the stretched input, which is the value the variant is given directly.
    for (const Layer* layer : {transposed.get(), variant.get()}) {
        for (const auto& c : kCases) {
            EXPECT_EQ(
                InvDerive(*layer, {{1, c.size, 7, 2}}, {{0, c.offset, 0, 3}}),
                Regions({{{1, c.count, 4, 5}, {0, c.start, 0, 0}, HW(c.padding, {1, 1}), input},
                         Region({2, 3, 3, 5}, {3, 0, 0, 0}, filter),
                         Region({2}, {3}, bias)}))
                << layer->GetName() << " from " << c.offset;
        }
    }
}

// Brute force: every input index that an output range depends on lies in the derived region,
// which stays inside the input. The layers slide along H only.
class WindowBruteForceTest : public WindowRegionsTest {
protected:
    // Both bounds are inclusive, and low must not exceed high.
    uint32_t Draw(uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    }

    // Seeded with a constant and built anew for each test, so a failing trial comes back on the
    // next run with the same standard library. Adding, removing or reordering draws changes all
    // the trials after it.
    std::mt19937 random{20240511};
};

// For each random layer the H positions of every tap are enumerated. Those inside the input must
// fall in the region, and the outermost ones fix the exact paddings.
TEST_F(WindowBruteForceTest, ConvolutionAndPoolingRegionsHoldEveryInputTheyRead) {
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t extent = Draw(1, 12);
        const uint32_t kernel = Draw(1, 4);
        const uint32_t stride = Draw(1, 3);
        // Even trials are undilated and thus go to the pooling rule. Odd ones go to Conv2D unless
        // they happen to draw 1.
        const uint32_t dilation = trial % 2 == 0 ? 1 : Draw(1, 3);
        const uint32_t before = Draw(0, 3);
        const uint32_t after = Draw(0, 3);
        const int64_t span = int64_t{dilation} * (kernel - 1) + 1;
        // Signed and 64 bits wide, because the window may be larger than the padded input: an
        // extent of 1, a kernel of 4 and no padding give -3. Such a layer has no output, and the
        // trial is skipped.
        const int64_t padded = int64_t{extent} + before + after - span;
        if (padded < 0) {
            continue;
        }
        // The division rounds down, which drops a last step that does not fit: 9 positions at
        // stride 2 give 9 / 2 + 1 = 5 outputs.
        const auto outputs = static_cast<uint32_t>(padded / stride + 1);
        const uint32_t offset = Draw(0, outputs - 1);
        // The offset is below the output count, so at least one output remains and the range never
        // runs past the result.
        const uint32_t size = Draw(1, outputs - offset);

        Tensor* const input = maker.Input({1, extent, 1, 2});
        Tensor* const filter = maker.Input({3, kernel, 1, 2});
        LayerPtr conv = maker.Make<Conv2DLayer>({1, outputs, 1, 3}, input, filter, maker.Input({3}),
                                                NNSize{1, stride}, NNPadding{before, 0, after, 0},
                                                NNSize{1, dilation});
        std::optional<InvShapeDerivation> derived;
        // The pooling rule takes no dilation, so only undilated trials can use it. Its region has
        // the 2 channels of the input, the convolution's has the 3 outputs of its filter.
        if (dilation == 1) {
            derived = poolingDerive(input, {1, stride}, {before, 0, after, 0}, {1, kernel},
                                    {{1, size, 1, 2}}, {{0, offset, 0, 0}});
        } else {
            derived = conv->InvDeriveShape({{1, size, 1, 3}}, {{0, offset, 0, 0}});
        }
        ASSERT_TRUE(derived);
        const InvShapeDescription& region = derived->descriptions.front();
        const uint32_t first = region.offset.GetDims()[1];
        const uint32_t count = region.size.GetDims()[1];
        SCOPED_TRACE(::testing::Message()
                     << "E " << extent << " k " << kernel << " s " << stride << " d " << dilation
                     << " p " << before << "," << after << " out " << offset << "+" << size);
        // Widened before the addition, so that a wrapped offset cannot pass as a small sum.
        EXPECT_LE(uint64_t{first} + count, extent);
        int64_t lowest = INT64_MAX;
        int64_t highest = INT64_MIN;
        for (uint32_t y = offset; y < offset + size; ++y) {
            for (uint32_t tap = 0; tap < kernel; ++tap) {
                const int64_t x = int64_t{y} * stride - before + int64_t{tap} * dilation;
                // Taken before the bounds check, since positions outside the input are the ones
                // that determine the padding.
                lowest = std::min(lowest, x);
                highest = std::max(highest, x);
                if (x >= 0 && x < extent) {
                    EXPECT_GE(x, first);
                    EXPECT_LT(x, int64_t{first} + count);
                }
            }
        }
        // Exact, unlike the containment checks above. A lowest position of -2 means 2 before, and
        // a highest of 5 over an extent of 4 means 5 - 3 = 2 after. A window that stays inside
        // gives 0.
        EXPECT_EQ(region.paddings[1].before, std::max<int64_t>(0, -lowest));
        EXPECT_EQ(region.paddings[1].after, std::max<int64_t>(0, highest - (extent - 1)));
    }
}

// Checks that the groups are held, not that the region is the smallest one. The exact extents are
// covered by the table test on GroupConv2D.
TEST_F(WindowBruteForceTest, GroupConvolutionRegionsHoldTheChannelsOfTheirGroups) {
    for (int trial = 0; trial < 100; ++trial) {
        const uint32_t groups = Draw(1, 5);
        const uint32_t perGroup = Draw(1, 4);
        const uint32_t groupChannels = Draw(1, 3);
        // A multiple of the group count, so that each group has the same number of output
        // channels.
        const uint32_t outputs = groups * perGroup;
        const uint32_t first = Draw(0, outputs - 1);
        const uint32_t count = Draw(1, outputs - first);
        Tensor* const input = maker.Input({1, 2, 2, groups * groupChannels});
        LayerPtr conv = maker.Make<GroupConv2DLayer>(
            {1, 2, 2, outputs}, input, maker.Input({outputs, 1, 1, groupChannels}),
            maker.Input({outputs}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        const std::optional<InvShapeDerivation> derived =
            conv->InvDeriveShape({{1, 2, 2, count}}, {{0, 0, 0, first}});
        ASSERT_TRUE(derived);
        const uint32_t offset = derived->descriptions[0].offset.GetDims()[3];
        const uint32_t size = derived->descriptions[0].size.GetDims()[3];
        EXPECT_LE(offset + size, groups * groupChannels);
        for (uint32_t channel = first; channel < first + count; ++channel) {
            // With 3 channels per group, output channel 7 is in group 2, so the region must reach
            // from 2 x groupChannels to 3 x groupChannels.
            const uint32_t group = channel / perGroup;
            EXPECT_LE(offset, group * groupChannels) << "output channel " << channel;
            EXPECT_GE(offset + size, (group + 1) * groupChannels) << "output channel " << channel;
        }
    }
}

// Works from the input side: for each input it finds the outputs it contributes to, and an input
// that reaches the requested range must be in the region. Paddings are left to the table test.
TEST_F(WindowBruteForceTest, TransposedConvolutionRegionsHoldEveryInputTheyRead) {
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t extent = Draw(1, 6);
        const uint32_t kernel = Draw(1, 4);
        const uint32_t stride = Draw(1, 3);
        const uint32_t dilation = Draw(1, 2);
        const uint32_t span = dilation * (kernel - 1) + 1;
        const uint32_t pad = Draw(0, span);
        // The inverse of the convolution's output formula: an extent of 4 with stride 2, span 3
        // and padding 1 gives 6 + 3 - 2 = 7. A large padding can consume the whole result, hence
        // the signed type and the skip below.
        const int64_t outputs = int64_t{extent - 1} * stride + span - 2 * pad;
        if (outputs < 1) {
            continue;
        }
        const auto results = static_cast<uint32_t>(outputs);
        const uint32_t offset = Draw(0, results - 1);
        const uint32_t size = Draw(1, results - offset);
        Tensor* const input = maker.Input({1, extent, 1, 2});
        LayerPtr transposed = maker.Make<TransposeConv2DLayer>(
            {1, results, 1, 3}, input, maker.Input({3, kernel, 1, 2}), maker.Input({3}),
            NNSize{1, stride}, NNPadding{pad, 0, pad, 0}, NNSize{1, dilation});
        const std::optional<InvShapeDerivation> derived =
            transposed->InvDeriveShape({{1, size, 1, 3}}, {{0, offset, 0, 0}});
        ASSERT_TRUE(derived);
        const uint32_t first = derived->descriptions[0].offset.GetDims()[1];
        const uint32_t count = derived->descriptions[0].size.GetDims()[1];
        SCOPED_TRACE(::testing::Message()
                     << "E " << extent << " k " << kernel << " s " << stride << " d " << dilation
                     << " p " << pad << " out " << offset << "+" << size);
        EXPECT_LE(uint64_t{first} + count, extent);
        // Input x reaches outputs x s - pad + tap d.
        for (uint32_t x = 0; x < extent; ++x) {
            for (uint32_t tap = 0; tap < kernel; ++tap) {
                const int64_t y = int64_t{x} * stride - pad + int64_t{tap} * dilation;
                // With a stride above the span some outputs receive no input: stride 3 and kernel
                // 1 leave two empty outputs between neighbours. A range made of those alone
                // triggers no check here, but the derivation must still succeed and stay within
                // the input.
                if (y >= offset && y < int64_t{offset} + size) {
                    EXPECT_GE(x, first) << "read by output " << y;
                    EXPECT_LT(x, first + count) << "read by output " << y;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qavren::qir
