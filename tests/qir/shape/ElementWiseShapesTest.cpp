/*
 * Checks the shape rules of layers that work element by element: activations, axis reductions,
 * broadcasting binaries, channel-wise operations and the channel shuffle. A test builds a layer
 * over placeholder tensors and passes the operand shapes under test to Derive, whose results and
 * log records are compared together. A success must therefore log nothing, and a failure must log
 * exactly the one message given.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

// Holds the maker and a default tensor of rank 3. The maker comes first because the initialiser of
// `input` calls it.
class ElementWiseShapesTest : public ::testing::Test {
protected:
    LayerMaker maker;
    Tensor* const input = maker.Input({1, 2, 3});
};

TEST_F(ElementWiseShapesTest, PassThroughKindsCopyTheFirstOperand) {
    LayerPtr relu = maker.Make<ReLULayer>(input);
    LayerPtr prelu = maker.Make<PReluLayer>(input, input);
    LayerPtr pow = maker.Make<PowLayer>(input, input);
    EXPECT_EQ(Derive(*relu, {{kDyn, 3}}), Derived({{kDyn, 3}}));
    // The second operand has no influence on the result: neither {7, 7} here nor {5} below is
    // checked against {2, 3}.
    EXPECT_EQ(Derive(*prelu, {{2, 3}, {7, 7}}), Derived({{2, 3}}));
    EXPECT_EQ(Derive(*pow, {{2, 3}, {5}}), Derived({{2, 3}}));
}

TEST_F(ElementWiseShapesTest, SoftMaxAndArgMaxNeedAnAxisWithinTheRank) {
    LayerPtr softMax = maker.Make<SoftMaxLayer>(input, 1.0f, 2);
    // The axis is not refused when the layer is built. It is measured against the rank of the
    // operand at derivation, where 3 is one past the last axis of a rank of 3.
    LayerPtr logSoftMax = maker.Make<LogSoftMaxLayer>(input, 1.0f, 3);
    LayerPtr argMax = maker.Make<ArgMaxLayer>(input, 1);
    LayerPtr argMin = maker.Make<ArgMinLayer>(input, 3);
    EXPECT_EQ(Derive(*softMax, {{2, 3, 4}}), Derived({{2, 3, 4}}));
    EXPECT_EQ(Derive(*logSoftMax, {{2, 3, 4}}),
              Failed("LogSoftMaxLayer: axis should be smaller than input rank, got 3 >= 3."));
    // The extent at the axis is removed, so a dynamic one there leaves a fully known result.
    EXPECT_EQ(Derive(*argMax, {{2, kDyn, 4}}), Derived({{2, 4}}));
    EXPECT_EQ(Derive(*argMax, {{2, 3}}), Derived({{2}}));
    EXPECT_EQ(Derive(*argMin, {{2, 3, 4}}),
              Failed("ArgMinLayer: input rank should be greater than axis, got 3 <= 3."));
}

// Two operands and the expected result; no result means that the pair must be refused.
struct BroadcastCase {
    DimensionsList operands;
    std::optional<std::vector<uint32_t>> result;
};

TEST_F(ElementWiseShapesTest, BinaryKindsBroadcastOneOperandToTheOther) {
    // One operand must stretch to the exact shape of the other, so the result equals one of the
    // two. {2, 1, 4} with {3, 1} fails because both would have to grow, and so does {5, 1} with
    // {5}, which would need 5 x 5. A dynamic extent matches another dynamic one but not a known 2.
    const BroadcastCase kCases[] = {
        {{{2, 3, 4}, {4}}, {{2, 3, 4}}},
        {{{4}, {2, 3, 4}}, {{2, 3, 4}}},
        {{{2, 1, 4}, {3, 1}}, std::nullopt},
        {{{1, 5}, {3, 1}}, std::nullopt},
        {{{kDyn, 4}, {kDyn, 4}}, {{kDyn, 4}}},
        {{{kDyn, 4}, {2, 4}}, std::nullopt},
        {{{3, 1}, {3, 1}}, {{3, 1}}},
        {{{5, 1}, {5}}, std::nullopt},
        {{Dimensions(), {kDyn, 2}}, {{kDyn, 2}}},
        {{{2, 3}, Dimensions()}, {{2, 3}}},
    };
    // An arithmetic, a comparison and a logical layer go through the same table, as they are
    // expected to share one rule.
    LayerPtr layers[] = {
        maker.Make<ElementWiseSubLayer>(input, input),
        maker.Make<LessLayer>(input, input),
        maker.Make<LogicalAndLayer>(input, input),
    };
    for (const LayerPtr& layer : layers) {
        for (size_t index = 0; index < std::size(kCases); ++index) {
            const BroadcastCase& testCase = kCases[index];
            // The message starts with the layer's own name, so the expected text is built for the
            // layer at hand.
            const Derivation expected =
                testCase.result ? Derived({*testCase.result})
                                : Failed(std::string(layer->GetName()) +
                                         ": Dimensions of input1 and input2 should be compatible.");
            EXPECT_EQ(Derive(*layer, testCase.operands), expected) << "case " << index;
        }
    }
}

TEST_F(ElementWiseShapesTest, BroadcastKeepsTheStoredOrderOfSwappedInputs) {
    LayerPtr sub = maker.Make<ElementWiseSubLayer>(maker.Input({4}), maker.Input({2, 4}));
    // The swap turns the subtraction into its reversed kind, as the name in the message below
    // shows. The rest of the test relies on it, hence the assertion that stops on failure.
    ASSERT_TRUE(cast<ElementWiseBase>(*sub).TrySwapInputs());
    // Operands are still passed in the order in which the layer was built, and the larger second
    // one decides the result.
    EXPECT_EQ(Derive(*sub, {{4}, {2, 4}}), Derived({{2, 4}}));
    EXPECT_EQ(
        Derive(*sub, {{2, 1}, {1, 5}}),
        Failed("ElementWiseRSubLayer: Dimensions of input1 and input2 should be compatible."));
}

TEST_F(ElementWiseShapesTest, ChannelWiseKindsTakeOneValueOrOnePerChannel) {
    LayerPtr add = maker.Make<ChannelWiseAddLayer>(input, input);
    // The second operand may be a scalar, one value or 16 values, one per channel; the result is
    // the first operand's shape in all three cases.
    const Dimensions tensor{1, 8, 8, 16};
    EXPECT_EQ(Derive(*add, {tensor, {16}}), Derived({{1, 8, 8, 16}}));
    EXPECT_EQ(Derive(*add, {tensor, {1}}), Derived({{1, 8, 8, 16}}));
    EXPECT_EQ(Derive(*add, {tensor, Dimensions()}), Derived({{1, 8, 8, 16}}));
    // Dynamic extents are accepted in front of the last one, which is the one compared with the
    // second operand.
    EXPECT_EQ(Derive(*add, {{kDyn, kDyn, 8, 16}, {16}}), Derived({{kDyn, kDyn, 8, 16}}));
    EXPECT_EQ(Derive(*add, {tensor, {8}}),
              Failed("input 2 size should be equal to input 1 last size or 1."));
    EXPECT_EQ(Derive(*add, {tensor, {1, 16}}), Failed("input 2 rank should be 0 or 1"));
    EXPECT_EQ(Derive(*add, {Dimensions(), {1}}), Failed("input 1 rank should not be 0"));
    // The index in the message is that of the last extent, 4 - 1 = 3.
    EXPECT_EQ(Derive(*add, {{1, 8, 8, kDyn}, {16}}),
              Failed("ChannelWiseAddLayer: input 1 last dimensions[3] should not be dynamic."));
    EXPECT_EQ(Derive(*add, {tensor, {kDyn}}),
              Failed("ChannelWiseAddLayer: input 2 dimensions should not be dynamic."));
}

TEST_F(ElementWiseShapesTest, ChannelWiseMulAddChecksItsAddendFirst) {
    LayerPtr mulAdd = maker.Make<ChannelWiseMulAddLayer>(input, input, input);
    const Dimensions tensor{1, 8, 8, 16};
    EXPECT_EQ(Derive(*mulAdd, {tensor, {16}, {1}}), Derived({{1, 8, 8, 16}}));
    // Both the second and the third operand have a wrong rank here, and the message about the
    // third shows which is looked at first.
    EXPECT_EQ(Derive(*mulAdd, {tensor, {1, 16}, {1, 16}}),
              Failed("ChannelWiseMulAddLayer: 3rd input rank should be equal to 1, got 2 != 1."));
    EXPECT_EQ(Derive(*mulAdd, {tensor, {16}, {kDyn}}),
              Failed("ChannelWiseMulAddLayer: 3rd input dimensions should not be dynamic."));
    EXPECT_EQ(Derive(*mulAdd, {tensor, {16}, {8}}),
              Failed("3rd input size should be equal to 1 or the last size of 1st input."));
    // With a valid addend the check of the second operand follows, and its message is the same as
    // for the channel-wise addition.
    EXPECT_EQ(Derive(*mulAdd, {tensor, {8}, {16}}),
              Failed("input 2 size should be equal to input 1 last size or 1."));
}

TEST_F(ElementWiseShapesTest, ChannelShuffleNeedsWholeGroups) {
    // An axis of -1 counts from the end: on four extents it means index 3, as the message for the
    // dynamic extent confirms. The 15 channels split into three groups, while 16 leave a remainder
    // of 1.
    LayerPtr byThree = maker.Make<ChannelShuffleLayer>(maker.Input({1, 1, 1, 1}), 3u, -1);
    LayerPtr byNone = maker.Make<ChannelShuffleLayer>(input, 0u, 1);
    LayerPtr outside = maker.Make<ChannelShuffleLayer>(input, 2u, 5);
    EXPECT_EQ(Derive(*byThree, {{1, 2, 2, 15}}), Derived({{1, 2, 2, 15}}));
    EXPECT_EQ(Derive(*byThree, {{1, 2, 2, 16}}),
              Failed("ChannelShuffleLayer: input dimension[axis] % numGroups should be equal to "
                     "0, got 1 != 0."));
    EXPECT_EQ(Derive(*byThree, {{1, 2, 2, kDyn}}),
              Failed("ChannelShuffleLayer: input dimensions[3] should not be dynamic."));
    // Zero groups must not cause a division: the remainder is the extent itself, so 0 passes and 3
    // is reported as 3 in the next case.
    EXPECT_EQ(Derive(*byNone, {{2, 0}}), Derived({{2, 0}}));
    EXPECT_EQ(Derive(*byNone, {{2, 3}}),
              Failed("ChannelShuffleLayer: input dimension[axis] % numGroups should be equal to "
                     "0, got 3 != 0."));
    // An axis of 5 on two extents must be refused before it is used as an index.
    EXPECT_EQ(Derive(*outside, {{2, 3}}),
              Failed("ChannelShuffleLayer: axis should be smaller than input rank, got 5 >= 2."));
}

}  // namespace
}  // namespace qavren::qir
