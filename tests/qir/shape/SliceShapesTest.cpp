/*
 * Checks the extents derived by layers that cut, split, stack, unstack, reorder or select along an
 * axis. Begins, sizes, strides, permutations and k are constant operands whose values the
 * derivation reads from the layer, while all operand extents come from the list given to Derive;
 * the two need not agree, and several failing cases rely on that. Split, pack and unpack take
 * their axis and their number of operands or results at construction. One test calls
 * Layer::DeriveOutputShapes instead, to see that a failure leaves the results alone.
 */
#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;

class SliceShapesTest : public ::testing::Test {
protected:
    // The layer's first operand is the shared `input`, which has no extents of its own; the values
    // to cut by are fixed here.
    LayerPtr MakeSlice(std::vector<int32_t> begin, std::vector<int32_t> sizes) {
        return maker.Make<SliceLayer>(input, maker.Ints(std::move(begin)),
                                      maker.Ints(std::move(sizes)));
    }

    // There is no operand for the end: the steps run up to the extent of the input.
    LayerPtr MakeStridedSlice(std::vector<int32_t> begin, std::vector<int32_t> strides) {
        return maker.Make<StridedSliceLayer>(input, maker.Ints(std::move(begin)),
                                             maker.Ints(std::move(strides)));
    }

    /// A split of an input of `from` along `axis` into results of `parts`.
    LayerPtr MakeSplit(std::initializer_list<uint32_t> from, int32_t axis,
                       std::vector<std::vector<uint32_t>> parts) {
        // The shapes of the results carry the sizes to cut, so they are inputs to the derivation
        // as well as its target.
        std::vector<Shape> shapes;
        for (const std::vector<uint32_t>& part : parts) {
            shapes.emplace_back(DataType::Float32, Dimensions(part));
        }
        return LayerPtr(
            SplitLayer::Create(maker.GetContext(), shapes, maker.Input(from), axis, false));
    }

    // `count` sets the number of operands, and zero gives a pack without inputs. Since the same
    // tensor is repeated, differing extents have to come from the list passed to Derive.
    LayerPtr MakePack(size_t count, std::initializer_list<uint32_t> to, int32_t axis) {
        const std::vector<Tensor*> inputs(count, input);
        return LayerPtr(
            PackLayer::Create(maker.GetContext(), Shape(DataType::Float32, to), inputs, axis));
    }

    // The results start out as {1}, which no test expects, so a match can only come from the
    // derivation. `count` sets the number of results.
    LayerPtr MakeUnpack(size_t count, std::initializer_list<uint32_t> from, int32_t axis) {
        const std::vector<Shape> shapes(count, Shape(DataType::Float32, {1}));
        return LayerPtr(UnpackLayer::Create(maker.GetContext(), shapes, maker.Input(from), axis));
    }

    LayerPtr MakeTopK(std::vector<int32_t> k) {
        // Both results start as {1}, and the second one has an integer type.
        const Shape shapes[] = {Shape(DataType::Float32, {1}), Shape(DataType::Int32, {1})};
        return LayerPtr(new (maker.GetContext().GetAllocator().allocate<TopKLayer>())
                            TopKLayer(shapes, input, maker.Ints(std::move(k))));
    }

    LayerMaker maker;
    Tensor* const input = maker.Input();
};

TEST_F(SliceShapesTest, SliceCutsFromTheBeginForTheSize) {
    const DimensionsList operands = {{4, 6}, {2}, {2}};
    // A size of -1 means up to the end: on the second axis 6 - 2 = 4.
    EXPECT_EQ(Derive(*MakeSlice({1, 2}, {2, -1}), operands), Derived({{2, 4}}));
    // 5 + 1 = 6 just touches the end and is accepted.
    EXPECT_EQ(Derive(*MakeSlice({0, 5}, {4, 1}), operands), Derived({{4, 1}}));
    // A begin equal to the extent is already outside, because the last valid index is 5.
    EXPECT_EQ(Derive(*MakeSlice({1, 6}, {1, 1}), operands),
              Failed("SliceLayer: begin index should be smaller than input dimensions, got 6 >= "
                     "6."));
    EXPECT_EQ(Derive(*MakeSlice({-1, 0}, {1, 1}), operands),
              Failed("SliceLayer: begin index should be greater than or equal to 0, got -1 < 0."));
    // 3 + 2 = 5 goes past the extent 4. The second axis is fine, so the message shows the first
    // axis.
    EXPECT_EQ(Derive(*MakeSlice({3, 0}, {2, 1}), operands),
              Failed("SliceLayer: input dimensions[i] should be greater than or equal to "
                     "begin[i] + sliceSize[i], got 4 < 5."));
    // What is counted are the constant's values, of which there is one, not the extent {2} listed
    // for that operand.
    EXPECT_EQ(Derive(*MakeSlice({0}, {1}), operands),
              Failed("SliceLayer: input rank should be equal to begin size, got 2 != 1."));
    // Even with a fixed size of 1 the extent must be known, since begin and size are checked
    // against it.
    EXPECT_EQ(Derive(*MakeSlice({0, 0}, {1, 1}), {{4, kDyn}, {2}, {2}}),
              Failed("SliceLayer: input shape should not be dynamic."));
}

TEST_F(SliceShapesTest, SliceRefusesSizesItCannotRead) {
    const DimensionsList operands = {{4, 6}, {2}, {2}};
    // A size of -2 would become an extent of 4294967294.
    EXPECT_EQ(Derive(*MakeSlice({1, 2}, {2, -2}), operands),
              Failed("SliceLayer: sliceSize[i] should be greater than or equal to -1, got -2 < "
                     "-1."));
    // The begins are complete, so the missing second size is what gets reported; reading it would
    // run past the constant.
    EXPECT_EQ(Derive(*MakeSlice({1, 2}, {2}), operands),
              Failed("SliceLayer: number of sliceSize should be greater than or equal to input "
                     "rank, got 1 < 2."));
    // `input` is no constant, so there are no sizes to read, whatever extents are listed for it.
    LayerPtr unread = maker.Make<SliceLayer>(input, maker.Ints({0, 0}), input);
    EXPECT_EQ(Derive(*unread, operands), Failed("SliceLayer: sliceSize should be a constant."));
}

TEST_F(SliceShapesTest, StridedSliceStepsFromTheBeginToTheEnd) {
    const DimensionsList operands = {{10, 7}, {2}, {2}};
    // The count rounds up: (10 - 1) / 3 = 3 exactly, and 7 / 2 = 3.5 becomes 4.
    EXPECT_EQ(Derive(*MakeStridedSlice({1, 0}, {3, 2}), operands), Derived({{3, 4}}));
    // A stride longer than what is left still yields the first element, so 1 / 5 rounds up to 1.
    EXPECT_EQ(Derive(*MakeStridedSlice({9, 6}, {5, 1}), operands), Derived({{1, 1}}));
    EXPECT_EQ(Derive(*MakeStridedSlice({10, 0}, {1, 1}), operands),
              Failed("StridedSliceLayer: input dimensions should be greater than begin index, "
                     "got 10 <= 10."));
    // The begins and strides are checked before the input.
    EXPECT_EQ(Derive(*MakeStridedSlice({0, 0}, {0, 1}), {{10, kDyn}, {2}, {2}}),
              Failed("StridedSliceLayer: stride size should be greater than 0, got 0 <= 0."));
    // The zero stride is on the first axis and the negative begin on the second, yet the begin is
    // reported: all begins are checked before the strides.
    EXPECT_EQ(Derive(*MakeStridedSlice({0, -1}, {0, 1}), operands),
              Failed("StridedSliceLayer: begin index should be greater than or equal to 0, got "
                     "-1 < 0."));
    // The same dynamic input as above, now with valid begins and strides, so its own failure
    // shows.
    EXPECT_EQ(Derive(*MakeStridedSlice({0, 0}, {1, 1}), {{10, kDyn}, {2}, {2}}),
              Failed("StridedSliceLayer: input shape should not be dynamic."));
    // Both constants are one value short; the number of begins is compared first.
    EXPECT_EQ(Derive(*MakeStridedSlice({0}, {1}), operands),
              Failed("StridedSliceLayer: input rank should be equal to begin size, got 2 != 1."));
    EXPECT_EQ(Derive(*MakeStridedSlice({0, 0}, {1}), operands),
              Failed("StridedSliceLayer: input rank should be equal to stride size, got 2 != "
                     "1."));
}

TEST_F(SliceShapesTest, SplitCutsTheSizesItWasBuiltWith) {
    LayerPtr split = MakeSplit({2, 10}, 1, {{2, 3}, {2, 7}});
    // The sizes 3 and 7 come from the built results, while the 5 on the other axis comes from the
    // operand.
    EXPECT_EQ(Derive(*split, {{5, 10}}), Derived({{5, 3}, {5, 7}}));
    // The parts must use up the whole axis, and 3 + 7 = 10 leaves two of the 12 over.
    EXPECT_EQ(Derive(*split, {{5, 12}}),
              Failed("SplitLayer: input dimensions[axis] should be equal to sum of split sizes, "
                     "got 12 != 10."));
    EXPECT_EQ(Derive(*split, {{5, kDyn}}),
              Failed("SplitLayer: input dimensions[1] should not be dynamic."));
    // Axis 2 was valid for the rank 3 input at construction; the list passed to Derive has rank 2.
    EXPECT_EQ(Derive(*MakeSplit({2, 10, 1}, 2, {{2, 10, 1}}), {{2, 10}}),
              Failed("SplitLayer: input rank should be greater than split axis, got 2 <= 2."));
    EXPECT_EQ(Derive(*MakeSplit({2, 10}, 1, {{2, kDyn}, {2, 7}}), {{2, 10}}),
              Failed("SplitLayer: result dimensions[1] should not be dynamic."));
    // The second result has rank 1 and so no extent at axis 1 that could be added to the sum.
    EXPECT_EQ(Derive(*MakeSplit({2, 10}, 1, {{2, 3}, {10}}), {{2, 10}}),
              Failed("SplitLayer: result rank should be greater than split axis, got 1 <= 1."));
    // Summed in 32 bits the sizes would wrap to 10.
    EXPECT_EQ(Derive(*MakeSplit({2, 10}, 1, {{2, 4294967290u}, {2, 16}}), {{2, 10}}),
              Failed("SplitLayer: input dimensions[axis] should be equal to sum of split sizes, "
                     "got 10 != 4294967306."));
}

TEST_F(SliceShapesTest, PackStacksEqualInputsAlongANewAxis) {
    const DimensionsList operands = {{2, 3}, {2, 3}, {2, 3}};
    EXPECT_EQ(Derive(*MakePack(3, {3, 2, 3}, 0), operands), Derived({{3, 2, 3}}));
    // An axis equal to the input rank is allowed, because the result has one more axis than the
    // inputs; the new one goes last.
    EXPECT_EQ(Derive(*MakePack(3, {2, 3, 3}, 2), operands), Derived({{2, 3, 3}}));
    // A negative axis counts from the end of the result, not of the input: -1 + 3 = 2, the same as
    // the case above.
    EXPECT_EQ(Derive(*MakePack(3, {2, 3, 3}, -1), operands), Derived({{2, 3, 3}}));
    // Both inputs hold six elements, but the extents are compared one by one.
    EXPECT_EQ(Derive(*MakePack(2, {2, 2, 3}, 0), {{2, 3}, {3, 2}}),
              Failed("inputs to pack should have the same dimensions."));
    EXPECT_EQ(Derive(*MakePack(2, {2, 2, 3}, 0), {{2, 3}, {2, 3, 1}}),
              Failed("inputs to pack should have the same ranks."));
    EXPECT_EQ(Derive(*MakePack(2, {2, 2, 3, 1}, 3), {{2, 3}, {2, 3}}),
              Failed("PackLayer: input rank should be greater than or equal to axis, got 2 < 3."));
    // Without a first input there are no extents to copy or compare with.
    EXPECT_EQ(Derive(*MakePack(0, {1}, 0), {}),
              Failed("PackLayer: number of inputs should be greater than 0, got 0 <= 0."));
}

TEST_F(SliceShapesTest, UnpackMakesAnEntryPerElementOfTheAxis) {
    EXPECT_EQ(Derive(*MakeUnpack(4, {4, 5}, 0), {{4, 5}}), Derived({{5}, {5}, {5}, {5}}));
    // The unpacked axis disappears from the results, so {4, 5} along axis 1 gives five entries of
    // {4}.
    EXPECT_EQ(Derive(*MakeUnpack(5, {4, 5}, 1), {{4, 5}}), Derived({{4}, {4}, {4}, {4}, {4}}));
    // The layer was built on an axis of 4, but the listed extent 2 decides the number of entries.
    EXPECT_EQ(Derive(*MakeUnpack(2, {4, 5}, 0), {{2, 5}}), Derived({{5}, {5}}));
    // The number of entries is the extent of this axis, so it cannot be dynamic.
    EXPECT_EQ(Derive(*MakeUnpack(4, {4, 5}, 0), {{kDyn, 5}}),
              Failed("UnpackLayer: input dimensions[0] should not be dynamic."));
    EXPECT_EQ(Derive(*MakeUnpack(4, {4, 5, 1}, 2), {{4, 5}}),
              Failed("UnpackLayer: input rank should be greater than axis, got 2 <= 2."));
}

TEST_F(SliceShapesTest, UnpackResultsDoNotTakeEntriesOfAnotherCount) {
    LayerMaker local;
    const std::vector<Shape> shapes(3, Shape(DataType::Float32, {7}));
    // Layer::DeriveOutputShapes reads the extents of the operand itself, so this input is given
    // real ones. Axis 0 has four elements for three results.
    LayerPtr unpack(UnpackLayer::Create(local.GetContext(), shapes, local.Input({4, 5}), 0));
    const test::LogCapture log;
    EXPECT_FALSE(Layer::DeriveOutputShapes(*unpack));
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: UnpackLayer: number of derived dimensions should "
                                         "be equal to number of results, got 4 != 3."));
    // The counts are compared before anything is written, so even the three results that could
    // have taken an entry keep {7}.
    for (const OpResult& result : unpack->GetResults()) {
        EXPECT_EQ(result.GetShape().GetDimensions(), Dimensions{7});
    }
}

TEST_F(SliceShapesTest, TransposeReordersTheExtents) {
    LayerPtr transpose = maker.Make<TransposeLayer>(input, maker.Ints({2, 0, 1}));
    const DimensionsList operands = {{2, 3, 4}, {3}};
    // Result axis i takes the input extent at perm[i], so {2, 3, 4} becomes {4, 2, 3}. Applying
    // the permutation the other way round would give {3, 4, 2}.
    EXPECT_EQ(Derive(*transpose, operands), Derived({{4, 2, 3}}));
    EXPECT_EQ(Derive(*maker.Make<TransposeLayer>(input, maker.Ints({0, 0, 1})), operands),
              Failed("TransposeLayer: perm data is valid should be equal to true, got false != "
                     "true."));
    // {1, 0} is a valid permutation by itself, so this case reaches the comparison with the rank.
    EXPECT_EQ(Derive(*maker.Make<TransposeLayer>(input, maker.Ints({1, 0})), operands),
              Failed("TransposeLayer: input rank should be equal to perm size, got 3 != 2."));
    EXPECT_EQ(Derive(*transpose, {{2, kDyn, 4}, {3}}),
              Failed("TransposeLayer: input shape should not be dynamic."));
}

TEST_F(SliceShapesTest, TopKKeepsKOfTheLastAxisTwice) {
    const DimensionsList operands = {{3, 10}, {1}};
    // The last extent is replaced by k in both results, and the others are copied.
    EXPECT_EQ(Derive(*MakeTopK({4}), operands), Derived({{3, 4}, {3, 4}}));
    // Taking the whole axis is the largest k allowed; 11 of 10 is refused below.
    EXPECT_EQ(Derive(*MakeTopK({10}), operands), Derived({{3, 10}, {3, 10}}));
    EXPECT_EQ(Derive(*MakeTopK({11}), operands),
              Failed("TopKLayer: last dimension of input should be greater than or equal to k, "
                     "got 10 < 11."));
    EXPECT_EQ(Derive(*MakeTopK({0}), operands),
              Failed("TopKLayer: k should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*MakeTopK({4}), {{3, kDyn}, {1}}),
              Failed("TopKLayer: input dimensions[1] should not be dynamic."));
    // An operand of rank 0 has no last axis to select from.
    EXPECT_EQ(Derive(*MakeTopK({4}), {Dimensions(), {1}}),
              Failed("TopKLayer: input rank should be greater than 0, got 0 <= 0."));
    // The constant holds no value, so there is no k to read.
    EXPECT_EQ(Derive(*MakeTopK({}), operands),
              Failed("TopKLayer: number of k should be greater than or equal to 1, got 0 < 1."));
}

}  // namespace
}  // namespace qavren::qir
