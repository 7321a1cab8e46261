/*
 * Pins shape derivation for reductions, element-wise layers, reshape, reverse, select and store.
 * Factories build the layers whose attributes matter, and Derive tries them with different operand
 * extents. Reshape is special in that the shape its result already has serves as the target, so
 * what one derivation stores decides what the next accepts. Store works the other way round and
 * computes a result just large enough for what its inputs write.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

class ReductionAndReshapeShapesTest : public ::testing::Test {
protected:
    LayerPtr MakeReshape(std::initializer_list<uint32_t> target) {
        // The target is passed as the shape of the layer's result, which is where derivation looks
        // for it.
        return LayerPtr(new (maker.GetContext().GetAllocator().allocate<ReshapeLayer>())
                            ReshapeLayer(Shape(DataType::Float32, target), input));
    }

    LayerPtr MakeStore(size_t count, std::vector<NNTesseract> offsets,
                       std::vector<NNMultiplier> multipliers) {
        // The number of inputs is given apart from the offsets and multipliers, so that the tests
        // can make them disagree.
        const std::vector<Tensor*> inputs(count, input);
        return LayerPtr(StoreLayer::Create(maker.GetContext(), Shape(DataType::Float32, {1}),
                                           inputs, offsets, multipliers));
    }

    LayerMaker maker;
    Tensor* const input = maker.Input();
};

TEST_F(ReductionAndReshapeShapesTest, ReductionsRemoveOrKeepTheirAxes) {
    LayerPtr sum = maker.Make<SumLayer>(input, maker.Ints({0, 2}), false);
    LayerPtr kept = maker.Make<ReduceMaxLayer>(input, maker.Ints({0, 2}), true);
    LayerPtr fromEnd = maker.Make<SumLayer>(input, maker.Ints({-1}), false);
    LayerPtr unread = maker.Make<MeanLayer>(input, input, false);
    const DimensionsList operands = {{2, 3, 4}, {2}};
    // Axes 0 and 2 of {2, 3, 4} disappear, or become 1 when they are kept as in the next case.
    EXPECT_EQ(Derive(*sum, operands), Derived({{3}}));
    EXPECT_EQ(Derive(*kept, operands), Derived({{1, 3, 1}}));
    // Unlike the axes of Reverse, a negative reduction axis is not counted from the end.
    EXPECT_EQ(Derive(*fromEnd, operands), Failed("SumLayer: axis and input shape doesn't match."));
    EXPECT_EQ(Derive(*unread, operands), Failed("MeanLayer: axis should be a constant."));
}

TEST_F(ReductionAndReshapeShapesTest, PassThroughKindsCopyTheirInput) {
    LayerPtr layers[] = {maker.Make<AbsLayer>(input), maker.Make<SquareLayer>(input),
                         maker.Make<RequantizeLayer>(input), maker.Make<CastLayer>(input),
                         maker.Make<IdentityLayer>(input)};
    for (const LayerPtr& layer : layers) {
        EXPECT_EQ(Derive(*layer, {{kDyn, 7}}), Derived({{kDyn, 7}})) << layer->GetName();
        // A scalar has to stay a scalar; the streamed name tells which kind failed.
        EXPECT_EQ(Derive(*layer, {Dimensions()}), Derived({{}})) << layer->GetName();
    }
}

TEST_F(ReductionAndReshapeShapesTest, ReshapeResolvesOneDynamicTargetExtent) {
    const DimensionsList operands = {{2, 3, 4}};
    // The open extent is the input's element count over the product of the known ones: 24 / 6 = 4.
    EXPECT_EQ(Derive(*MakeReshape({6, kDyn}), operands), Derived({{6, 4}}));
    EXPECT_EQ(Derive(*MakeReshape({kDyn, 5}), operands),
              Failed("ReshapeLayer: size of input % size of un-dynamic dimensions of output "
                     "should be equal to 0, got 4 != 0."));
    EXPECT_EQ(Derive(*MakeReshape({kDyn, kDyn}), operands),
              Failed("ReshapeLayer: number of output dynamic dimensions should be equal to 1, got "
                     "2 != 1."));
    EXPECT_EQ(Derive(*MakeReshape({4, 6}), operands), Derived({{4, 6}}));
    EXPECT_EQ(Derive(*MakeReshape({5, 5}), operands),
              Failed("ReshapeLayer: output size should be equal to input size, got 25 != 24."));
    EXPECT_EQ(Derive(*MakeReshape({4, 6}), {{2, kDyn, 4}}),
              Failed("ReshapeLayer: input shape should not be dynamic."));
    // With nothing to place, a known product of 0 is accepted and the open extent becomes 0. The
    // same target with six elements fails below, the remainder by 0 being reported as 6.
    EXPECT_EQ(Derive(*MakeReshape({0, kDyn}), {{3, 0}}), Derived({{0, 0}}));
    EXPECT_EQ(Derive(*MakeReshape({2, kDyn}), {{3, 0}}), Derived({{2, 0}}));
    EXPECT_EQ(Derive(*MakeReshape({0, kDyn}), {{3, 2}}),
              Failed("ReshapeLayer: size of input % size of un-dynamic dimensions of output "
                     "should be equal to 0, got 6 != 0."));
}

TEST_F(ReductionAndReshapeShapesTest, ReshapeKeepsExtentsItCannotHold) {
    // 65536 x 65537 wraps to 65536 in 32 bits, which divides the input's count.
    EXPECT_EQ(Derive(*MakeReshape({65536, 65537, kDyn}), {{65536, 5}}),
              Failed("ReshapeLayer: size of input % size of un-dynamic dimensions of output "
                     "should be equal to 0, got 327680 != 0."));
    // The quotient 65536 * 65536 / 1 = 4294967296 does not fit in an extent.
    EXPECT_EQ(Derive(*MakeReshape({1, kDyn}), {{65536, 65536}}),
              Failed("ReshapeLayer: output dynamic dimension should be smaller than 4294967295, "
                     "got 4294967296 >= 4294967295."));
}

TEST_F(ReductionAndReshapeShapesTest, AStoredReshapeResultIsTheNextTarget) {
    // A maker of its own gives the input a real shape, since the direct derivation below reads the
    // operand's own extents. It is declared before the layer built from its allocator, so it is
    // destroyed after it.
    LayerMaker local;
    Tensor* const source = local.Input({4, 2, 5});
    LayerPtr reshape(new (local.GetContext().GetAllocator().allocate<ReshapeLayer>())
                         ReshapeLayer(Shape(DataType::Float32, {kDyn, 10}), source));
    const test::LogCapture log;
    // Resolves {kDyn, 10} against 40 elements and stores {4, 10} in the result.
    ASSERT_TRUE(Layer::DeriveOutputShapes(*reshape));
    EXPECT_EQ(reshape->GetResult(0)->GetShape().GetDimensions(), Dimensions({4, 10}));
    EXPECT_EQ(Derive(*reshape, {{8, 5}}), Derived({{4, 10}}));
    // The open extent is gone after the first derivation. Twenty elements would have given {2, 10}
    // before, but now they are held against the stored 4 * 10 = 40.
    EXPECT_EQ(Derive(*reshape, {{2, 10}}),
              Failed("ReshapeLayer: output size should be equal to input size, got 40 != 20."));
}

TEST_F(ReductionAndReshapeShapesTest, ReverseAcceptsAxesFromBothEnds) {
    LayerPtr both = maker.Make<ReverseLayer>(input, maker.Ints({-3, 2}));
    LayerPtr beyond = maker.Make<ReverseLayer>(input, maker.Ints({3}));
    LayerPtr below = maker.Make<ReverseLayer>(input, maker.Ints({-4}));
    const DimensionsList operands = {{2, 3, 4}, {2}};
    // For rank 3 the valid axes run from -3 to 2, so this case uses both ends of the range; 3 and
    // -4 lie just outside.
    EXPECT_EQ(Derive(*both, operands), Derived({{2, 3, 4}}));
    EXPECT_EQ(Derive(*beyond, operands), Failed("axis should be in [-rank, rank)."));
    EXPECT_EQ(Derive(*below, operands), Failed("axis should be in [-rank, rank)."));
}

TEST_F(ReductionAndReshapeShapesTest, SelectNeedsEqualOperands) {
    LayerPtr select = maker.Make<SelectLayer>(input, input, input);
    EXPECT_EQ(Derive(*select, {{2, 3}, {2, 3}, {2, 3}}), Derived({{2, 3}}));
    // An extent of 1 is not broadcast, and the third operand is the one reported as the condition.
    EXPECT_EQ(Derive(*select, {{2, 3}, {2, 3}, {2, 1}}),
              Failed("dimensions of input 1 and condition should be the same."));
    EXPECT_EQ(Derive(*select, {{2, 3}, {2, 3, 1}, {2, 3}}),
              Failed("dimensions of input 1 and 2 should be the same."));
}

TEST_F(ReductionAndReshapeShapesTest, StoreHoldsEveryWrittenElement) {
    const NNMultiplier plain = {1, 1, 1};
    // Along each axis an input reaches offset + (extent - 1) * step + 1, and the result takes the
    // largest reach. The second input starts at channel 8, so it ends at 8 + 7 + 1 = 16.
    EXPECT_EQ(Derive(*MakeStore(2, {{0, 0, 0, 0}, {0, 0, 0, 8}}, {plain, plain}),
                     {{1, 2, 2, 8}, {1, 2, 2, 8}}),
              Derived({{1, 2, 2, 16}}));
    // The width multiplier steps the rows.
    EXPECT_EQ(Derive(*MakeStore(1, {{0, 0, 0, 0}}, {{2, 1, 1}}), {{1, 4, 4, 8}}),
              Derived({{1, 7, 4, 8}}));
    // The height multiplier steps the batches, the channel multiplier the columns.
    EXPECT_EQ(Derive(*MakeStore(1, {{1, 2, 3, 4}}, {{1, 3, 2}}), {{2, 2, 2, 2}}),
              Derived({{5, 4, 6, 6}}));
    // Different inputs can set different axes: the first reaches height 8, past the second's 4 + 1
    // = 5, while the second sets the width of 4.
    EXPECT_EQ(Derive(*MakeStore(2, {{0, 0, 0, 0}, {0, 4, 0, 0}}, {plain, plain}),
                     {{1, 8, 2, 2}, {1, 1, 4, 2}}),
              Derived({{1, 8, 4, 2}}));
    // Without inputs no axis is reached, and the result is an empty shape of rank 4, not a
    // failure.
    EXPECT_EQ(Derive(*MakeStore(0, {}, {}), {}), Derived({{0, 0, 0, 0}}));
}

TEST_F(ReductionAndReshapeShapesTest, StoreRefusesInputsItCannotPlace) {
    const NNMultiplier plain = {1, 1, 1};
    // The inputs have the wrong rank too, but the counts are compared first.
    EXPECT_EQ(Derive(*MakeStore(2, {{}}, {plain, plain}), {{1}, {1}}),
              Failed("StoreLayer: number of inputs should be equal to number of offsets, got 2 "
                     "!= 1."));
    EXPECT_EQ(Derive(*MakeStore(1, {{}}, {}), {{1, 1, 1, 1}}),
              Failed("StoreLayer: number of inputs should be equal to number of "
                     "pitchMultipliers, got 1 != 0."));
    EXPECT_EQ(Derive(*MakeStore(1, {{}}, {plain}), {{1, 1, 1}}),
              Failed("StoreLayer: input rank should be equal to 4, got 3 != 4."));
    EXPECT_EQ(Derive(*MakeStore(1, {{}}, {plain}), {{1, kDyn, 1, 1}}),
              Failed("StoreLayer: input shape should not be dynamic."));
    // Wrapping would give 2^31 x 2 + 1 = 1 and hide the overflow.
    EXPECT_EQ(Derive(*MakeStore(1, {{}}, {{1 << 30, 1, 1}}), {{1, 5, 1, 1}}),
              Failed("StoreLayer: stored height should be smaller than 4294967295, got "
                     "4294967297 >= 4294967295."));
    // A negative step can move the end below zero: 1 + (3 - 1) * -2 + 1 = -2. It is refused before
    // it could turn into a huge unsigned extent.
    EXPECT_EQ(Derive(*MakeStore(1, {{0, 0, 1, 0}}, {{1, 1, -2}}), {{1, 1, 3, 1}}),
              Failed("StoreLayer: stored width should be greater than or equal to 0, got -2 < "
                     "0."));
}

}  // namespace
}  // namespace qavren::qir
