/*
 * Checks the verification rules of layers that rearrange, join, split, reorder, pad, slice,
 * resample, load or store tensor data. Tables of RuleCase entries pair a name and a builder lambda
 * with a message text, and the tables are fed to the parameterised VerifyRulesTest. A builder
 * makes one layer from the Maker it is handed, so nothing is constructed while the tables
 * themselves are initialised. Small helper functions keep most shapes fixed and let a case vary
 * only the property under test. One standalone test covers the log layout instead, checking that
 * the layer's printed form follows the message.
 */
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "qavren/qir/print/Printing.h"
#include "tests/qir/verify/RuleCase.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;

// Shared by the cases whose block size, permutation or padding operand is passed as a bare I32
// type instead of values from m.Ints, so the wording has to change in one place only.
constexpr std::string_view kUnreadable = "Operand values should be constant Int32 data.";

// The output batch is batch / 4 in integer arithmetic, matching a 2 x 2 block: 8 gives 2, 6 gives
// 1 and 0 gives 0. The output rows and columns stay at 2 whatever block is passed. Leaving crops
// null supplies a 2 x 2 operand of zeros, so a case passes its own only to break the crops rule.
BatchToSpaceLayer* BatchToSpace(Maker& m, uint32_t batch, std::initializer_list<int32_t> block,
                                Tensor* crops = nullptr) {
    return m.Make<BatchToSpaceLayer>(F32({batch / 4, 2, 2, 1}), F32({batch, 1, 1, 1}),
                                     m.Ints({2}, block),
                                     crops != nullptr ? crops : m.Ints({2, 2}, {0, 0, 0, 0}));
}

// The input is fixed at 1 x 4 x 4 x 1, so a case chooses the output, block and padding that must
// agree with it. Padding is laid out as before and after for height, then before and after for
// width.
SpaceToBatchLayer* SpaceToBatch(Maker& m, Shape output, std::initializer_list<int32_t> block,
                                std::initializer_list<int32_t> padding) {
    return m.Make<SpaceToBatchLayer>(output, F32({1, 4, 4, 1}), m.Ints({2}, block),
                                     m.Ints({2, 2}, padding));
}

// These layers take no block size when made, so it is written to the field afterwards. That lets a
// case pair shapes with a block size that contradicts them. The pointer comes back with its own
// type, so the call can sit directly in a return statement.
template <typename T>
T* WithBlockSize(T* layer, int32_t blockSize) {
    layer->mBlockSize = blockSize;
    return layer;
}

// Neighbouring entries usually differ in a single property, which ties the expected text to that
// property. The lambdas capture nothing, so data they need beyond the Maker has to live at
// namespace scope.
const RuleCase kRearrangementCases[] = {
    {"BatchToSpaceOfWholeBlocks",
     [](Maker& m) {
         return BatchToSpace(m, 8, {2, 2});
     },
     ""},
    {"BatchToSpaceOfPartBlock",
     [](Maker& m) {
         // A 2 x 2 block needs a batch divisible by 4, and 6 leaves a remainder of 2.
         return BatchToSpace(m, 6, {2, 2});
     },
     "Invalid block size"},
    {"BatchToSpaceOfZeroBlock",
     [](Maker& m) {
         // With batch 0 the helper also makes output batch 0, so an equation such as output batch
         // * block product = input batch would hold as 0 = 0. The zero block has to be caught on
         // its own.
         return BatchToSpace(m, 0, {0, 2});
     },
     "Invalid block size"},
    {"BatchToSpaceOfWideCrops",
     [](Maker& m) {
         // The crop values are all zero, so the only thing wrong is the 2 x 3 shape where two
         // amounts per spatial axis are needed.
         return BatchToSpace(m, 8, {2, 2}, m.Ints({2, 3}, {0, 0, 0, 0, 0, 0}));
     },
     "Invalid crops"},
    {"BatchToSpaceOfThreeBlockValues",
     [](Maker& m) {
         // The product 2 * 2 * 1 is still 4 and divides batch 8, which leaves the number of block
         // values as the only fault.
         return m.Make<BatchToSpaceLayer>(F32({2, 2, 2, 1}), F32({8, 1, 1, 1}),
                                          m.Ints({3}, {2, 2, 1}), m.Ints({2, 2}, {0, 0, 0, 0}));
     },
     "BlockSize has two elements."},
    {"BatchToSpaceOfComputedBlock",
     [](Maker& m) {
         return m.Make<BatchToSpaceLayer>(F32({2, 2, 2, 1}), F32({8, 1, 1, 1}), I32({2}),
                                          m.Ints({2, 2}, {0, 0, 0, 0}));
     },
     kUnreadable},
    {"BatchToSpaceIntoOtherScale",
     [](Maker& m) {
         // The block and crops are computed here too, yet the expected text concerns the quantized
         // types and not kUnreadable. The type rule must therefore report before the operand
         // values are read.
         return m.Make<BatchToSpaceLayer>(QU8({2, 2, 2, 1}, 0), QU8({8, 1, 1, 1}), I32({2}),
                                          I32({2, 2}));
     },
     "requant output tensor is unsupported"},
    {"SpaceToBatchOfPaddedRows",
     [](Maker& m) {
         // Height is (4 + 1 + 1) / 2 = 3, width is 4 / 2 = 2, and the batch is 1 * 2 * 2 = 4.
         return SpaceToBatch(m, F32({4, 3, 2, 1}), {2, 2}, {1, 1, 0, 0});
     },
     ""},
    {"SpaceToBatchOfComputedBlock",
     [](Maker& m) {
         // Unlike the batch-to-space case with a computed block, this one is not paired with
         // kUnreadable.
         return m.Make<SpaceToBatchLayer>(F32({4, 3, 2, 1}), F32({1, 4, 4, 1}), I32({2}),
                                          m.Ints({2, 2}, {1, 1, 0, 0}));
     },
     ""},
    {"SpaceToBatchOfUnpaddedRows",
     [](Maker& m) {
         // Without padding, 3 * 2 = 6 no longer equals the input height of 4.
         return SpaceToBatch(m, F32({4, 3, 2, 1}), {2, 2}, {0, 0, 0, 0});
     },
     "Output height multiplied by block height should be input height plus padding."},
    {"SpaceToBatchIntoFewBatches",
     [](Maker& m) {
         // Height and width still fit; only the batch is wrong, since 1 * 2 * 2 is 4 and not 2.
         return SpaceToBatch(m, F32({2, 3, 2, 1}), {2, 2}, {1, 1, 0, 0});
     },
     "Invalid block size."},
    {"SpaceToBatchOfZeroBlock",
     [](Maker& m) {
         // The height equation would fail as well, 3 * 0 against 4 + 2, so the expected text fixes
         // the zero check as the one that reports.
         return SpaceToBatch(m, F32({4, 3, 2, 1}), {0, 2}, {1, 1, 0, 0});
     },
     "Block size should be greater than 0."},
    {"DepthToSpaceOfWholeBlocks",
     [](Maker& m) {
         // Eight channels divided by 2 * 2 leave 2, while rows and columns double from 2 to 4.
         return WithBlockSize(m.Make<DepthToSpaceLayer>(F32({1, 4, 4, 2}), F32({1, 2, 2, 8})), 2);
     },
     ""},
    {"DepthToSpaceOfPartBlock",
     [](Maker& m) {
         // Six channels cannot be shared out over the 4 positions of a 2 x 2 block.
         return WithBlockSize(m.Make<DepthToSpaceLayer>(F32({1, 4, 4, 2}), F32({1, 2, 2, 6})), 2);
     },
     "Invalid block size."},
    {"DepthToSpaceOfZeroBlock",
     [](Maker& m) {
         return WithBlockSize(m.Make<DepthToSpaceLayer>(F32({1, 4, 4, 2}), F32({1, 2, 2, 8})), 0);
     },
     "Block size should be greater than or equal to 1."},
    {"SpaceToDepthOfWholeBlocks",
     [](Maker& m) {
         return WithBlockSize(m.Make<SpaceToDepthLayer>(F32({1, 2, 2, 8}), F32({1, 4, 4, 2})), 2);
     },
     ""},
    {"DepthToSpaceIntoMoreChannels",
     [](Maker& m) {
         return WithBlockSize(m.Make<DepthToSpaceLayer>(F32({1, 4, 4, 4}), F32({1, 2, 2, 8})), 2);
     },
     "output shape is incompatible with inputs"},
    {"SpaceToDepthIntoMoreRows",
     [](Maker& m) {
         // Four rows divided by a block size of 2 give 2, so an output of 3 rows does not fit
         // although the channels do.
         return WithBlockSize(m.Make<SpaceToDepthLayer>(F32({1, 3, 3, 8}), F32({1, 4, 4, 2})), 2);
     },
     "output shape is incompatible with inputs"},
    {"BatchToSpaceIntoMoreRows",
     [](Maker& m) {
         // Built directly because the BatchToSpace helper fixes the output at 2 x 2. The batch is
         // right, 8 / 4 = 2, but 1 * 2 rows cannot give 3.
         return m.Make<BatchToSpaceLayer>(F32({2, 3, 3, 1}), F32({8, 1, 1, 1}), m.Ints({2}, {2, 2}),
                                          m.Ints({2, 2}, {0, 0, 0, 0}));
     },
     "output shape is incompatible with inputs"},
    {"SpaceToDepthOfZeroBlock",
     [](Maker& m) {
         // The wording differs from the zero-block message of depth to space, so the two expected
         // texts are not interchangeable.
         return WithBlockSize(m.Make<SpaceToDepthLayer>(F32({1, 2, 2, 8}), F32({1, 4, 4, 2})), 0);
     },
     "Invalid block size."},
    {"SpaceToDepthOfThreeDimensions",
     [](Maker& m) {
         return WithBlockSize(m.Make<SpaceToDepthLayer>(F32({2, 2, 8}), F32({4, 4, 2})), 2);
     },
     "input rank is invalid"},
    {"ChannelShuffleOfWholeGroups",
     [](Maker& m) {
         return m.Make<ChannelShuffleLayer>(F32({1, 6}), F32({1, 6}), 3u, 1);
     },
     ""},
    {"ChannelShuffleOfPartGroup",
     [](Maker& m) {
         // Axis 1 has 4 elements, and 4 divided by 3 groups leaves 1 over.
         return m.Make<ChannelShuffleLayer>(F32({1, 4}), F32({1, 4}), 3u, 1);
     },
     "The size of output's axis dimension must be the multiple of groups' number."},
    {"ChannelShuffleBeyondRank",
     [](Maker& m) {
         // For rank 2 the valid axes are -2 to 1, so 2 is the first value past the upper bound.
         return m.Make<ChannelShuffleLayer>(F32({1, 6}), F32({1, 6}), 3u, 2);
     },
     "Axis must be in the range [-n, n)."},
    {"ChannelShuffleIntoOtherScale",
     [](Maker& m) {
         // The extents are identical and only the second QU8 argument differs, so the comparison
         // behind this shape message must cover the quantization as well as the dimensions.
         return m.Make<ChannelShuffleLayer>(QU8({1, 6}, 0), QU8({1, 6}), 3u, 1);
     },
     "Input shape should be equal to output shape."},
};

// GoogleTest joins the first argument to the suite name, so each table instantiating
// VerifyRulesTest needs its own prefix. Names produced by CaseName must be unique within one table
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rearrangement, VerifyRulesTest, ::testing::ValuesIn(kRearrangementCases),
                         CaseName);

// The first operand is always 1 x 2 x 3, so along the default axis 2 the output must be 3 plus the
// second operand's extent.
ConcatLayer* Concat(Maker& m, Shape output, Shape second, int32_t axis = 2) {
    return ConcatLayer::Create(m.context, output, {m.In(F32({1, 2, 3})), m.In(second)}, axis);
}

// The input is fixed at 2 x 6. Along axis 1 the parts must therefore add up to 6, and equalSize
// additionally asks for identical parts.
SplitLayer* Split(Maker& m, std::initializer_list<Shape> outputs, int32_t axis, bool equalSize) {
    return SplitLayer::Create(m.context, outputs, m.In(F32({2, 6})), axis, equalSize);
}

const RuleCase kJoinCases[] = {
    {"ConcatOfAxisSum",
     [](Maker& m) {
         return Concat(m, F32({1, 2, 8}), F32({1, 2, 5}));
     },
     ""},
    {"ConcatIntoShortAxis",
     [](Maker& m) {
         return Concat(m, F32({1, 2, 7}), F32({1, 2, 5}));
     },
     "The size of the axis dimension mismatch for input and output."},
    {"ConcatOfDynamicOperand",
     [](Maker& m) {
         // The axis extents still disagree, 3 + 5 = 8 against 7, but the unknown extent on axis 0
         // sets this apart from the static case above, whose mismatch text is not expected here.
         return Concat(m, F32({1, 2, 7}), F32({kDynamic, 2, 5}));
     },
     ""},
    {"ConcatOfOtherRows",
     [](Maker& m) {
         return Concat(m, F32({1, 2, 8}), F32({1, 3, 5}));
     },
     "The dimensions except axis should be the same."},
    {"ConcatOfOtherRank",
     [](Maker& m) {
         return Concat(m, F32({1, 2, 8}), F32({2, 5}));
     },
     "output shape is incompatible with inputs"},
    {"ConcatOfOtherType",
     [](Maker& m) {
         return Concat(m, F32({1, 2, 8}), I32({1, 2, 5}));
     },
     "output type is incompatible with inputs"},
    {"ConcatBeyondRank",
     [](Maker& m) {
         // Rank 3 allows axes up to 2, so 3 is the first one too large.
         return Concat(m, F32({1, 2, 8}), F32({1, 2, 5}), 3);
     },
     "Axis should be less than input/output rank."},
    {"ConcatOfNothing",
     [](Maker& m) {
         return ConcatLayer::Create(m.context, F32({1, 2, 8}), {}, 0);
     },
     "Number of input should not be zero."},
    {"SplitIntoEqualParts",
     [](Maker& m) {
         return Split(m, {F32({2, 3}), F32({2, 3})}, 1, true);
     },
     ""},
    {"SplitIntoUnequalParts",
     [](Maker& m) {
         // The parts do add up to 2 + 4 = 6, so only the equalSize flag makes this split wrong.
         return Split(m, {F32({2, 2}), F32({2, 4})}, 1, true);
     },
     "Tensor should be split into equal size"},
    {"SplitBeyondInput",
     [](Maker& m) {
         // The parts sum to 8, more than the 6 available; the next case sums to 5. Together they
         // require an exact total, not merely an upper limit.
         return Split(m, {F32({2, 4}), F32({2, 4})}, 1, false);
     },
     "output shape is incompatible with inputs"},
    {"SplitShortOfInput",
     [](Maker& m) {
         return Split(m, {F32({2, 2}), F32({2, 3})}, 1, false);
     },
     "output shape is incompatible with inputs"},
    {"SplitOfDynamicPart",
     [](Maker& m) {
         return Split(m, {F32({2, 2}), F32({2, kDynamic})}, 1, false);
     },
     ""},
    {"SplitBeyondRank",
     [](Maker& m) {
         return Split(m, {F32({2, 3}), F32({2, 3})}, 2, true);
     },
     "Axis must be in the range [-n, n)."},
    {"PackAlongMiddle",
     [](Maker& m) {
         // Packing inserts a new axis whose extent is the operand count: two 2 x 3 operands packed
         // at axis 1 give 2 x 2 x 3.
         return PackLayer::Create(m.context, F32({2, 2, 3}), {m.In(F32({2, 3})), m.In(F32({2, 3}))},
                                  1);
     },
     ""},
    {"PackOfUnequalOperands",
     [](Maker& m) {
         return PackLayer::Create(m.context, F32({2, 2, 3}), {m.In(F32({2, 3})), m.In(F32({3, 2}))},
                                  1);
     },
     "input shapes are incompatible with each other"},
    {"PackIntoOtherExtent",
     [](Maker& m) {
         // The message pairs operand dimension i with output dimension j, where j skips the packed
         // axis. Operand dimension 1, of extent 3, thus lines up with output dimension 2, of
         // extent 4.
         return PackLayer::Create(m.context, F32({2, 2, 4}), {m.In(F32({2, 3})), m.In(F32({2, 3}))},
                                  1);
     },
     "The dimensions except packed axis should be the same i: 1 -> 3 j: 2 -> 4"},
    {"PackIntoSameRank",
     [](Maker& m) {
         // A 4 x 3 output is what concatenation on axis 0 would give; packing has to raise the
         // rank from 2 to 3.
         return PackLayer::Create(m.context, F32({4, 3}), {m.In(F32({2, 3})), m.In(F32({2, 3}))},
                                  0);
     },
     "output rank is invalid"},
    {"UnpackAlongMiddle",
     [](Maker& m) {
         return UnpackLayer::Create(m.context, {F32({2, 3}), F32({2, 3})}, m.In(F32({2, 2, 3})), 1);
     },
     ""},
    {"UnpackIntoOtherExtent",
     [](Maker& m) {
         // Both results share the wrong extent 4, so they agree with each other and only the
         // comparison with the input can fail.
         return UnpackLayer::Create(m.context, {F32({2, 4}), F32({2, 4})}, m.In(F32({2, 2, 3})), 1);
     },
     "The dimensions except unpacked axis should be the same"},
    {"UnpackIntoUnequalResults",
     [](Maker& m) {
         // The first result fits the input, which leaves the disagreement between the results as
         // the expected complaint.
         return UnpackLayer::Create(m.context, {F32({2, 3}), F32({3, 2})}, m.In(F32({2, 2, 3})), 1);
     },
     "Output dimensions should be equal to each other"},
};

INSTANTIATE_TEST_SUITE_P(Join, VerifyRulesTest, ::testing::ValuesIn(kJoinCases), CaseName);

const RuleCase kReorderCases[] = {
    {"TileOfPositiveMultiples",
     [](Maker& m) {
         return m.Make<TileLayer>(F32({4, 3}), F32({2, 3}), m.Ints({2}, {2, 1}));
     },
     ""},
    {"TileOfZeroMultiple",
     [](Maker& m) {
         // The output extent 0 equals 2 * 0, so the shape rule alone would accept it; multiples
         // need their own check for being positive.
         return m.Make<TileLayer>(F32({0, 3}), F32({2, 3}), m.Ints({2}, {0, 1}));
     },
     "multiples should be positive"},
    {"TileIntoOtherExtent",
     [](Maker& m) {
         return m.Make<TileLayer>(F32({4, 4}), F32({2, 3}), m.Ints({2}, {2, 1}));
     },
     "Output shape should be equal to input shape * multiples"},
    {"TileIntoHigherRank",
     [](Maker& m) {
         // The element count is unchanged by the trailing 1, but the output rank must still equal
         // the input rank.
         return m.Make<TileLayer>(F32({4, 3, 1}), F32({2, 3}), m.Ints({2}, {2, 1}));
     },
     "Output shape should be equal to input shape * multiples"},
    {"TileOfComputedMultiples",
     [](Maker& m) {
         // The output is the same 4 x 4 that is wrong for multiples 2 and 1, but computed
         // multiples give no values to compare it with, and kUnreadable is not expected either.
         return m.Make<TileLayer>(F32({4, 4}), F32({2, 3}), I32({2}));
     },
     ""},
    {"TileOfShortMultiples",
     [](Maker& m) {
         return m.Make<TileLayer>(F32({4, 3}), F32({2, 3}), m.Ints({1}, {2}));
     },
     "Invalid multiples size."},
    {"TransposeOfPermutation",
     [](Maker& m) {
         // Output dimension i takes the input extent at permutation[i]: entries 0, 3, 1, 2 pick 1,
         // 4, 2, 3 from the input 1, 2, 3, 4.
         return m.Make<TransposeLayer>(F32({1, 4, 2, 3}), F32({1, 2, 3, 4}),
                                       m.Ints({4}, {0, 3, 1, 2}));
     },
     ""},
    {"TransposeIntoOtherExtents",
     [](Maker& m) {
         return m.Make<TransposeLayer>(F32({1, 4, 3, 2}), F32({1, 2, 3, 4}),
                                       m.Ints({4}, {0, 3, 1, 2}));
     },
     "output shape is incompatible with inputs"},
    {"TransposeOfRepeatedAxis",
     [](Maker& m) {
         // The output 1, 3, 3, 2 follows the listed axes exactly, so the repeated axis 2 is the
         // only thing wrong.
         return m.Make<TransposeLayer>(F32({1, 3, 3, 2}), F32({1, 2, 3, 4}),
                                       m.Ints({4}, {0, 2, 2, 1}));
     },
     "Given permutation is invalid"},
    {"TransposeBeyondRank",
     [](Maker& m) {
         return m.Make<TransposeLayer>(F32({1, 4, 2, 3}), F32({1, 2, 3, 4}),
                                       m.Ints({4}, {0, 4, 1, 2}));
     },
     "Given permutation is invalid"},
    {"TransposeOfComputedPermutation",
     [](Maker& m) {
         return m.Make<TransposeLayer>(F32({1, 4, 2, 3}), F32({1, 2, 3, 4}), I32({4}));
     },
     kUnreadable},
    {"ReverseFromEnd",
     [](Maker& m) {
         // Rank 4 accepts axes -4 to 3, and this uses both ends; -4 means axis 0. The next case
         // goes one below, to -5.
         return m.Make<ReverseLayer>(F32({1, 2, 3, 4}), F32({1, 2, 3, 4}), m.Ints({2}, {-4, 3}));
     },
     ""},
    {"ReverseBeforeFirstAxis",
     [](Maker& m) {
         return m.Make<ReverseLayer>(F32({1, 2, 3, 4}), F32({1, 2, 3, 4}), m.Ints({1}, {-5}));
     },
     "Axis should be in the range [-rank(input), rank(input))."},
    {"ReshapeOfSameCount",
     [](Maker& m) {
         return m.Make<ReshapeLayer>(F32({3, 2}), F32({2, 3}));
     },
     ""},
    {"ReshapeIntoOtherScale",
     [](Maker& m) {
         return m.Make<ReshapeLayer>(QU8({3, 2}, 0), QU8({2, 3}));
     },
     "requant output tensor is unsupported"},
};

INSTANTIATE_TEST_SUITE_P(Reorder, VerifyRulesTest, ::testing::ValuesIn(kReorderCases), CaseName);

// Nine output elements against six input elements make Verify fail. The layer is printed before
// the capture starts, which gives the expected text independently of what Verify logs. StartsWith
// demands that the dump follow the message with nothing in between, while leaving room for further
// output afterwards.
TEST(ReshapeVerifyTest, ACountMismatchWritesTheLayerAfterItsCause) {
    Maker maker;
    const LayerPtr layer(maker.Make<ReshapeLayer>(F32({3, 3}), F32({2, 3})));
    std::ostringstream dump;
    dump << *layer;
    test::LogCapture log;

    EXPECT_FALSE(layer->Verify());

    EXPECT_THAT(log.Text(),
                ::testing::StartsWith(
                    "WARNING: The size of input and output shapes must be the same." + dump.str()));
}

// The padding goes after axis 0 only, and the output stays 3 x 3 whatever its amount, so the cases
// probe just the limit set by the mode. With extent 3, REFLECT allows at most 2 because the edge
// element is not repeated, while SYMMETRIC repeats it and allows 3.
MirrorPadLayer* MirrorPad(Maker& m, MirrorPadLayer::Mode mode, int32_t padding) {
    return m.Make<MirrorPadLayer>(F32({3, 3}), F32({3, 3}), m.Ints({2, 2}, {0, padding, 0, 0}),
                                  mode);
}

// Zero padding keeps the output equal to the input, so only the pad value's type, quantization or
// shape can matter.
PadLayer* Pad(Maker& m, Shape input, Tensor* padValue) {
    Shape output = input;
    return m.Make<PadLayer>(output, input, m.Ints({2, 2}, {0, 0, 0, 0}), padValue);
}

// The input is fixed at 4 x 5. The size operand takes its length from the list, so a short list
// yields a short operand, while begin is declared with two entries and must be given two values.
// The cast is needed because narrowing a size_t inside braces is ill-formed.
SliceLayer* Slice(Maker& m, Shape output, std::initializer_list<int32_t> begin,
                  std::initializer_list<int32_t> size) {
    return m.Make<SliceLayer>(output, F32({4, 5}), m.Ints({2}, begin),
                              m.Ints({static_cast<uint32_t>(size.size())}, size));
}

// Kept at namespace scope because the lambdas cannot capture and Constant::Create takes an
// address. Each constant provides one element, so the shapes used with it must describe exactly
// one, as {1} and {1, 1, 1} do.
const float kOne = 1.0f;
const uint8_t kQuantizedOne = 1;

const RuleCase kPadSliceCases[] = {
    {"PadOfNegativeAmount",
     [](Maker& m) {
         // The output matches the arithmetic, 4 + 0 + 1 = 5 and 2 + 2 - 1 = 3, so the negative
         // amount has to be rejected for itself.
         return m.Make<PadLayer>(F32({5, 3}), F32({4, 2}), m.Ints({2, 2}, {0, 1, 2, -1}), F32({1}));
     },
     "Paddings must be non-negative"},
    {"PadOfAmountPerAxisMissing",
     [](Maker& m) {
         return m.Make<RepeatPadLayer>(F32({4, 3}), F32({4, 2}), m.Ints({1, 2}, {0, 1}));
     },
     "Invalid paddings"},
    {"PadOfFlatAmounts",
     [](Maker& m) {
         // The number of amounts is right for rank 2, but they form a flat list instead of one row
         // of before and after per axis.
         return m.Make<RepeatPadLayer>(F32({4, 3}), F32({4, 2}), m.Ints({4}, {0, 0, 0, 1}));
     },
     "Invalid paddings"},
    {"PadOfComputedAmounts",
     [](Maker& m) {
         return m.Make<RepeatPadLayer>(F32({4, 3}), F32({4, 2}), I32({2, 2}));
     },
     kUnreadable},
    {"PadOfConstantScalar",
     [](Maker& m) {
         return Pad(m, F32({2, 2}), Constant::Create(m.context, F32({1}), &kOne));
     },
     ""},
    {"PadOfConstantList",
     [](Maker& m) {
         return Pad(m, F32({2, 2}), Constant::Create(m.context, F32({1, 1, 1}), &kOne));
     },
     ""},
    {"PadOfConstantOfOtherType",
     [](Maker& m) {
         return Pad(m, F32({2, 2}), m.Ints({1}, {1}));
     },
     "The data type of pad value must have the same type as input."},
    {"PadOfConstantOfOtherScale",
     [](Maker& m) {
         return Pad(m, QU8({2, 2}), Constant::Create(m.context, QU8({1}, 0), &kQuantizedOne));
     },
     "The scale and offset of pad value should be the same as in input."},
    {"PadOfComputedValue",
     [](Maker& m) {
         // The operand's type and length differ from a float scalar, as in the constant Int32
         // case, but it is a computed input and the type message is not expected.
         return Pad(m, F32({2, 2}), m.In(I32({2})));
     },
     ""},
    {"ReflectWithinExtent", [](Maker& m) { return MirrorPad(m, MirrorPadLayer::Mode::REFLECT, 2); },
     ""},
    {"ReflectOfWholeExtent",
     [](Maker& m) { return MirrorPad(m, MirrorPadLayer::Mode::REFLECT, 3); },
     "Reflect paddings must be less than the dimension size"},
    {"SymmetricOfWholeExtent",
     [](Maker& m) { return MirrorPad(m, MirrorPadLayer::Mode::SYMMETRIC, 3); }, ""},
    {"SymmetricBeyondExtent",
     [](Maker& m) { return MirrorPad(m, MirrorPadLayer::Mode::SYMMETRIC, 4); },
     "Symmetric paddings must be less equal than the dimension size"},
    {"SliceToEnd",
     [](Maker& m) {
         return Slice(m, F32({4, 2}), {0, 1}, {-1, 2});
     },
     ""},
    {"SliceToEndIntoShortOutput",
     [](Maker& m) {
         // A size of -1 stands for everything from begin to the end, here 4 - 0 = 4, and the
         // message reports that resolved value rather than -1.
         return Slice(m, F32({3, 2}), {0, 1}, {-1, 2});
     },
     "The offset of slice size axis 0 should be equal to output size: 3, now got 4"},
    {"SliceOfOtherSize",
     [](Maker& m) {
         return Slice(m, F32({4, 3}), {0, 1}, {4, 2});
     },
     "The offset of slice size axis 1 should be equal to output size: 3, now got 2"},
    {"SliceBeyondInput",
     [](Maker& m) {
         // Index 4 exists in the extent of 5 and the size agrees with the output, but 4 + 2 = 6
         // runs past the end.
         return Slice(m, F32({4, 2}), {0, 4}, {4, 2});
     },
     "output shape is incompatible with inputs"},
    {"SliceOfBeginBeyondInput",
     [](Maker& m) {
         // A begin equal to the extent is already invalid, so the message names begin and not the
         // range it would reach.
         return Slice(m, F32({4, 1}), {0, 5}, {4, 1});
     },
     "Invalid begin[1] : 5"},
    {"SliceOfNegativeBegin",
     [](Maker& m) {
         // Negative values have a meaning in size only; a begin of -1 is not counted from the end.
         return Slice(m, F32({4, 1}), {-1, 0}, {4, 1});
     },
     "Invalid begin[0] : -1"},
    {"SliceOfShortSize",
     [](Maker& m) {
         return Slice(m, F32({4, 2}), {0, 1}, {4});
     },
     "input shapes are incompatible with each other"},
    {"SliceIntoOtherRank",
     [](Maker& m) {
         // The element count 4 * 2 = 8 agrees, but slicing keeps the input's rank.
         return Slice(m, F32({8}), {0, 1}, {4, 2});
     },
     "output shape is incompatible with inputs"},
    {"StridedSliceOfStridePerAxis",
     [](Maker& m) {
         // Stepping by 2 over 4 rows keeps 2, and stepping by 1 keeps all 5 columns.
         return m.Make<StridedSliceLayer>(F32({2, 5}), F32({4, 5}), m.Ints({2}, {0, 0}),
                                          m.Ints({2}, {2, 1}));
     },
     ""},
    {"StridedSliceOfShortStrides",
     [](Maker& m) {
         return m.Make<StridedSliceLayer>(F32({2, 5}), F32({4, 5}), m.Ints({2}, {0, 0}),
                                          m.Ints({1}, {2}));
     },
     "input shapes are incompatible with each other"},
    {"StridedSliceOfShortBegin",
     [](Maker& m) {
         return m.Make<StridedSliceLayer>(F32({2, 5}), F32({4, 5}), m.Ints({1}, {0}),
                                          m.Ints({2}, {2, 1}));
     },
     "Begin output size should be equal to rank of input shape."},
};

INSTANTIATE_TEST_SUITE_P(PadSlice, VerifyRulesTest, ::testing::ValuesIn(kPadSliceCases), CaseName);

// The image batch is fixed at 1 while the output batch follows the number of boxes, so output,
// boxes and box indices must agree among themselves and not with the image.
CropAndResizeLayer* CropAndResize(Maker& m, Shape output, Shape boxes, Shape boxIndices) {
    return m.Make<CropAndResizeLayer>(output, F32({1, 8, 8, 3}), boxes, boxIndices, 0.0f,
                                      CropAndResizeLayer::Mode::BILINEAR);
}

// The pitches are set on the layer after it is made, so they can contradict its 1 x 4 x 4 x 8
// tensors. Their fields run width, height, channels, and steps accumulate from the channels:
// Pitch{4, 4, 8} means C 8, W 4 * 8 = 32 and H 4 * 32 = 128, the minimum for these tensors.
RelayoutLayer* Relayout(Maker& m, Pitch inputPitch, Pitch outputPitch) {
    RelayoutLayer* const layer = m.Make<RelayoutLayer>(F32({1, 4, 4, 8}), F32({1, 4, 4, 8}));
    layer->mInputPitch = inputPitch;
    layer->mOutputPitch = outputPitch;
    return layer;
}

LoadLayer* Load(Maker& m, NNTesseract offset, NNMultiplier multiplier) {
    return m.Make<LoadLayer>(F32({1, 2, 2, 4}), F32({1, 2, 2, 8}), offset, multiplier, false);
}

StoreLayer* Store(Maker& m, NNTesseract offset, NNMultiplier multiplier) {
    return StoreLayer::Create(m.context, F32({1, 2, 2, 4}), {m.In(F32({1, 2, 2, 4}))}, {offset},
                              {multiplier});
}

const RuleCase kResampleAndMemoryCases[] = {
    {"ResizeOfSameChannels",
     [](Maker& m) {
         return m.Make<ResizeLayer>(F32({1, 8, 8, 3}), F32({1, 4, 4, 3}),
                                    ResizeLayer::Mode::BILINEAR, false, false);
     },
     ""},
    {"ResizeIntoOtherChannels",
     [](Maker& m) {
         return m.Make<ResizeLayer>(F32({1, 8, 8, 4}), F32({1, 4, 4, 3}),
                                    ResizeLayer::Mode::BILINEAR, false, false);
     },
     "Input channel should be equal to output channel."},
    {"ResizeOfThreeDimensions",
     [](Maker& m) {
         return m.Make<ResizeLayer>(F32({1, 8, 8, 3}), F32({4, 4, 3}), ResizeLayer::Mode::NEAREST,
                                    false, false);
     },
     "input rank is invalid"},
    {"CropAndResizeOfBoxPerBatch",
     [](Maker& m) {
         return CropAndResize(m, F32({2, 4, 4, 3}), F32({2, 4}), I32({2}));
     },
     ""},
    {"CropAndResizeOfMoreBoxesThanBatches",
     [](Maker& m) {
         // Boxes and indices agree at 3, so the output batch of 2 is the only mismatch.
         return CropAndResize(m, F32({2, 4, 4, 3}), F32({3, 4}), I32({3}));
     },
     "Box number should be batch size."},
    {"CropAndResizeOfFewIndices",
     [](Maker& m) {
         return CropAndResize(m, F32({2, 4, 4, 3}), F32({2, 4}), I32({1}));
     },
     "Box index size should be equal to batch size."},
    {"CropAndResizeOfFlatBoxes",
     [](Maker& m) {
         return CropAndResize(m, F32({2, 4, 4, 3}), F32({8}), I32({2}));
     },
     "Box is a 2-D float tensor of shape [num_boxes, 4]."},
    {"CropAndResizeOfDynamicBoxes",
     [](Maker& m) {
         // The 5 columns and 7 indices would break the box rules if the shape were static; the
         // unknown box count sets this case apart, and none of those messages is expected.
         return CropAndResize(m, F32({2, 4, 4, 3}), F32({kDynamic, 5}), I32({7}));
     },
     ""},
    {"RelayoutIntoWiderPitch",
     [](Maker& m) {
         return Relayout(m, Pitch{4, 4, 8}, Pitch{8, 4, 16});
     },
     ""},
    {"RelayoutOfNarrowInputPitch",
     [](Maker& m) {
         // Four channels give W 4 * 4 = 16 and H 4 * 16 = 64, so one narrow field leaves every
         // step below its minimum.
         return Relayout(m, Pitch{4, 4, 4}, Pitch{8, 4, 16});
     },
     "Invalid input pitch: (H:64, W:16, C:4) smaller than (H:128, W:32, C:8)"},
    {"RelayoutOfShortOutputPitch",
     [](Maker& m) {
         // Only the height step falls short, 2 * 32 = 64 against 128, so each step must be
         // compared separately.
         return Relayout(m, Pitch{4, 4, 8}, Pitch{4, 2, 8});
     },
     "Invalid output pitch: (H:64, W:32, C:8) smaller than (H:128, W:32, C:8)"},
    {"LoadOfChannelsInsideInput",
     [](Maker& m) {
         // Offset 4 plus the 4 output channels ends exactly at the input's 8; the next case
         // reaches 9.
         return Load(m, NNTesseract{0, 0, 0, 4}, NNMultiplier{1, 1, 1});
     },
     ""},
    {"LoadOfChannelsBeyondInput",
     [](Maker& m) {
         return Load(m, NNTesseract{0, 0, 0, 5}, NNMultiplier{1, 1, 1});
     },
     "Invalid input offset."},
    {"LoadOfNoHeightStep",
     [](Maker& m) {
         return Load(m, NNTesseract{}, NNMultiplier{1, 0, 1});
     },
     "Multiplier of height dimension should not be zero."},
    {"StoreOfWholeOutput",
     [](Maker& m) {
         return Store(m, NNTesseract{}, NNMultiplier{1, 1, 1});
     },
     ""},
    {"StoreOfRowsBeyondOutput",
     [](Maker& m) {
         // The operand already fills both output rows, so shifting it down by one row would need a
         // third.
         return Store(m, NNTesseract{0, 1, 0, 0}, NNMultiplier{1, 1, 1});
     },
     "The input tensor should be a subset of output."},
    {"StoreOfWideSteps",
     [](Maker& m) {
         return Store(m, NNTesseract{}, NNMultiplier{2, 1, 1});
     },
     "The last pixel must be in the output range."},
    {"StoreOfHugeSteps",
     [](Maker& m) {
         // A step of -1 must end in the same message as one that is too wide, so the last-pixel
         // computation may not let a negative step count as in range.
         return Store(m, NNTesseract{}, NNMultiplier{-1, 1, 1});
     },
     "The last pixel must be in the output range."},
    {"StoreOfEmptyOperand",
     [](Maker& m) {
         // An operand with batch 0 has no elements, so there is no last pixel to place in the
         // output.
         return StoreLayer::Create(m.context, F32({1, 2, 2, 4}), {m.In(F32({0, 2, 2, 4}))},
                                   {NNTesseract{}}, {NNMultiplier{1, 1, 1}});
     },
     ""},
    {"StoreOfNoChannelStep",
     [](Maker& m) {
         return Store(m, NNTesseract{}, NNMultiplier{1, 1, 0});
     },
     "Multiplier of channel dimension should not be zero."},
    {"StoreOfOffsetsWithoutOperand",
     [](Maker& m) {
         // Two offsets and no multipliers accompany a single operand, so the lists cannot be
         // matched up one to one.
         return StoreLayer::Create(m.context, F32({1, 2, 2, 4}), {m.In(F32({1, 2, 2, 4}))},
                                   {NNTesseract{}, NNTesseract{}}, {});
     },
     "input shapes are incompatible with each other"},
    {"StoreOfOtherType",
     [](Maker& m) {
         // Offsets and multipliers are both empty here, yet the expected text is about the type
         // and not about the list lengths as in the case above.
         return StoreLayer::Create(m.context, F32({1, 2, 2, 4}), {m.In(I32({1, 2, 2, 4}))}, {}, {});
     },
     "output type is incompatible with inputs"},
};

INSTANTIATE_TEST_SUITE_P(ResampleAndMemory, VerifyRulesTest,
                         ::testing::ValuesIn(kResampleAndMemoryCases), CaseName);

}  // namespace
}  // namespace qavren::qir
