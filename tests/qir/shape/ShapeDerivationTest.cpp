/*
 * Tests shape derivation across the layer kinds of a catalog, along with four helper functions for
 * ranks, reduced axes, permutations and pitches. The first tests call Layer::DeriveOutputShapes,
 * which writes into the layer's own results, and check what it changes and logs. Later ones mostly
 * use Derive, which takes operand extents from the caller and hands back the results with the
 * logged lines. Two of the catalog tests share one list of refusing kinds, so that a kind is
 * expected either to refuse or to have a rule.
 */
#include "qavren/qir/shape/ShapeDerivation.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Kind = Layer::Kind;

// The extents follow from 8 - 3 + 1 = 6 for height and width, and from the four filters for the
// channels.
TEST(DeriveOutputShapesTest, WritesOnlyTheDimensionsOfTheResults) {
    LayerMaker maker;
    Tensor* const input = maker.Input({1, 8, 8, 3});
    Tensor* const filter = maker.Input({4, 3, 3, 3});
    Tensor* const bias = maker.Input({4});
    // The stale shape differs from the answer in rank and extents, and carries a flagged data type
    // and two further values, so losing any of these while writing the extents would show up.
    const Shape stale(DataType(DataType::Int8, true, true), {9, 9}, 0.5f, 3);
    LayerPtr conv(new (maker.GetContext().GetAllocator().allocate<Conv2DLayer>())
                      Conv2DLayer(stale, input, filter, bias, {1, 1}, {}, {1, 1}));

    // Capturing starts once the layer exists, so the lines checked below come from the derivation.
    const test::LogCapture log;
    EXPECT_TRUE(Layer::DeriveOutputShapes(*conv));
    const Shape& shape = conv->GetResult(0)->GetShape();
    EXPECT_EQ(shape, Shape(stale.GetDataType(), {1, 6, 6, 4}, 0.5f, 3));
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(DeriveOutputShapesTest, ChangesNothingWhenTheDerivationFails) {
    LayerMaker maker;
    // Five bias entries against four output channels.
    LayerPtr conv(new (maker.GetContext().GetAllocator().allocate<Conv2DLayer>()) Conv2DLayer(
        Shape(DataType::Float16, {7}, 0.25f, 1), maker.Input({1, 8, 8, 3}),
        maker.Input({4, 3, 3, 3}), maker.Input({5}), {1, 1}, {}, {1, 1}));

    const test::LogCapture log;
    EXPECT_FALSE(Layer::DeriveOutputShapes(*conv));
    // The result keeps its old extents {7} as well as its type, so a failed derivation must not
    // leave a half-written shape behind.
    EXPECT_EQ(conv->GetResult(0)->GetShape(), Shape(DataType::Float16, {7}, 0.25f, 1));
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Conv2DLayer: output channel should be equal to "
                                         "bias dim, got 4 != 5."));
}

TEST(DeriveOutputShapesTest, AnOperandWithoutDataTypeHasNoExtents) {
    LayerMaker maker;
    // The tensor lists four extents, but with an invalid data type they must count as absent,
    // which makes its rank 0.
    Tensor* const untyped =
        maker.GetContext().CreateTensor<Auxiliary>(Shape(DataType::Invalid, {1, 8, 8, 16}));
    LayerPtr relu = maker.Make<ReLULayer>(untyped);
    LayerPtr add = maker.Make<ChannelWiseAddLayer>(untyped, maker.Input({16}));

    const test::LogCapture log;
    // ReLU passes its operand's extents on, so having none is a success with a result of rank 0.
    EXPECT_TRUE(Layer::DeriveOutputShapes(*relu));
    EXPECT_EQ(relu->GetResult(0)->GetShape().GetRank(), 0u);
    // The add has to match channels against its operand and therefore refuses rank 0. The other
    // operand has rank 1, so "input 1" in the message counts from one.
    EXPECT_FALSE(Layer::DeriveOutputShapes(*add));
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: input 1 rank should not be 0"));
}

TEST(DeriveShapeTest, KindsWithoutResultsDeriveNothingWhateverTheirOperands) {
    test::LayerCatalog catalog;
    for (const Kind kind : {Kind::UpdateInputLayer, Kind::OutputLayer, Kind::WaitLayer,
                            Kind::WakeLayer, Kind::NopLayer}) {
        LayerPtr layer(catalog.Make(kind));
        // An empty list of results is a success, unlike a failure, which has no list at all.
        EXPECT_EQ(Derive(*layer, {}), Derived({})) << layer->GetName();
        // Entries beyond the layer's operands are ignored here rather than refused.
        EXPECT_EQ(Derive(*layer, {{1, 2}, {3}}), Derived({})) << layer->GetName();
        EXPECT_TRUE(Layer::DeriveOutputShapes(*layer));
    }
}

// Too few entries must be caught before a rule reads the missing one. The bound is "greater than
// or equal", so surplus entries pass.
TEST(DeriveShapeTest, RefusesAListWithoutAnEntryForEachOperand) {
    LayerMaker maker;
    LayerPtr add = maker.Make<ElementWiseAddLayer>(maker.Input(), maker.Input());
    EXPECT_EQ(Derive(*add, {{2, 3}}),
              Failed("ElementWiseAddLayer: number of operand dimensions should be greater than "
                     "or equal to number of operands, got 1 < 2."));
}

// Shared by the next two tests. A kind that gains a rule has to leave this list or the first test
// fails; a kind that refuses as unsupported without being listed fails the second.
constexpr Kind kRefusingKinds[] = {
    Kind::TileLayer,         Kind::FillLayer,
    Kind::AfbcCompressLayer, Kind::AfbcDecompressLayer,
    Kind::IfLayer,           Kind::WhileLayer,
    Kind::UnknownLayer,      Kind::BackendCustomLayer,
    Kind::CommonCustomLayer, Kind::CVCommonLayer,
};

TEST(DeriveShapeTest, KindsWithoutRulesRefuse) {
    test::LayerCatalog catalog;
    for (const Kind kind : kRefusingKinds) {
        LayerPtr layer(catalog.Make(kind));
        // One entry per operand satisfies the check on the number of entries, so the refusal
        // expected below is about the kind itself.
        const DimensionsList operands(layer->GetNumOperands(), Dimensions{1, 4, 4, 8});
        EXPECT_EQ(Derive(*layer, operands),
                  Failed(std::string(layer->GetName()) + " shape derivation is not supported."));
    }
}

TEST(DeriveShapeTest, EveryOtherKindHasARule) {
    for (const test::LayerCatalog::Entry& entry : test::LayerCatalog::Entries()) {
        // The listed kinds are covered by the test above and would log the very text that is ruled
        // out here.
        if (std::ranges::find(kRefusingKinds, entry.kind) != std::end(kRefusingKinds)) {
            continue;
        }
        test::LayerCatalog catalog;
        LayerPtr layer(catalog.Make(entry.kind));
        const test::LogCapture log;
        // The returned value is ignored on purpose: a rule may still reject the catalog's operands
        // for a reason of its own, and that counts as having a rule.
        Layer::DeriveOutputShapes(*layer);
        EXPECT_THAT(log.Lines(), Each(Not(HasSubstr("shape derivation is not supported"))))
            << layer->GetName();
    }
}

/// Every kind either derives one entry per result, with at most a WARNING, or fails after one
/// ERROR.
TEST(DeriveShapeTest, EveryKindOfTheCatalogKeepsTheConventions) {
    for (const test::LayerCatalog::Entry& entry : test::LayerCatalog::Entries()) {
        test::LayerCatalog catalog;
        LayerPtr layer(catalog.Make(entry.kind));
        DimensionsList operands;
        // The operand extents are those the catalog gave the layer, listed in operand order
        // because Derive matches them by position.
        for (const Tensor* tensor : layer->GetInputTensors()) {
            operands.push_back(tensor->GetShape().GetDimensions());
        }
        const Derivation derivation = Derive(*layer, operands);
        if (!derivation.results) {
            // The size is checked separately because Each also holds for an empty list, which
            // would let a silent failure pass.
            EXPECT_THAT(derivation.lines, SizeIs(1)) << layer->GetName();
            EXPECT_THAT(derivation.lines, Each(StartsWith("ERROR: "))) << layer->GetName();
            // Without results there is nothing to dereference, so the checks for a success must be
            // skipped.
            continue;
        }
        EXPECT_THAT(*derivation.results, SizeIs(layer->GetNumResults())) << layer->GetName();
        // No line at all is fine too: Le(1) admits zero, and Each holds for an empty list.
        EXPECT_THAT(derivation.lines, AllOf(SizeIs(Le(1)), Each(StartsWith("WARNING: "))))
            << layer->GetName();
    }
}

TEST(HasSameRankTest, ComparesEveryRankWithTheFirst) {
    // With no entries there is nothing to differ, so the answer is true.
    EXPECT_TRUE(HasSameRank({}));
    EXPECT_TRUE(HasSameRank({{2, 3}}));
    // The extents play no part, so a dynamic one compares like any other.
    EXPECT_TRUE(HasSameRank({{2, 3}, {4, 5}, {kDyn, 1}}));
    EXPECT_FALSE(HasSameRank({{2, 3}, {4, 5}, {4}}));
    // Rank 0 is a rank of its own and does not match rank 1.
    EXPECT_FALSE(HasSameRank({Dimensions(), {1}}));
}

// One row of the table below. A `result` of nullopt means that the derivation has to fail.
struct KeepDimsCase {
    std::vector<int32_t> axes;
    bool keepDims;
    std::optional<std::vector<uint32_t>> result;
};

TEST(DeriveKeepDimsKindTest, ReducesTheListedAxes) {
    // For the input {2, 3, 4}, axis 1 is dropped to give {2, 4} or kept as 1 to give {2, 1, 4}.
    // The order of the axes has no effect, a repeated axis counts once, and an empty list reduces
    // nothing. Axis 3 is past the end, -1 is not counted from the back, and one bad axis refuses
    // the whole list.
    const KeepDimsCase kCases[] = {
        {{1}, false, {{2, 4}}},        {{1}, true, {{2, 1, 4}}},   {{0, 2}, false, {{3}}},
        {{2, 0}, true, {{1, 3, 1}}},   {{}, false, {{2, 3, 4}}},   {{1, 1}, false, {{2, 4}}},
        {{1, 1}, true, {{2, 1, 4}}},   {{3}, false, std::nullopt}, {{-1}, true, std::nullopt},
        {{0, 3}, false, std::nullopt},
    };
    const Dimensions input{2, 3, 4};
    for (const KeepDimsCase& testCase : kCases) {
        const test::LogCapture log;
        const std::optional<DimensionsList> derived =
            DeriveKeepDimsKind("MeanLayer", input, testCase.axes, testCase.keepDims);
        // The cases run in a loop, so the axes are printed to tell which one failed.
        const std::string label = ::testing::PrintToString(testCase.axes);
        if (!testCase.result) {
            EXPECT_FALSE(derived) << label;
            EXPECT_THAT(log.Lines(),
                        ElementsAre("ERROR: MeanLayer: axis and input shape doesn't match."))
                << label;
            continue;
        }
        // The fatal form is needed because the next lines dereference the optional and index its
        // first entry.
        ASSERT_TRUE(derived) << label;
        ASSERT_THAT(*derived, SizeIs(1)) << label;
        EXPECT_EQ((*derived)[0], Dimensions(*testCase.result)) << label;
        EXPECT_THAT(log.Lines(), IsEmpty()) << label;
    }
}

// Three entries must be 0, 1 and 2 in some order: a repeat, a 3 or a negative value breaks that.
// The empty list is the permutation of nothing.
TEST(IsPermutationTest, AcceptsEachPositionOnce) {
    EXPECT_TRUE(IsPermutation({2, 0, 1}));
    EXPECT_TRUE(IsPermutation({0}));
    EXPECT_TRUE(IsPermutation({}));
    EXPECT_FALSE(IsPermutation({0, 0, 1}));
    EXPECT_FALSE(IsPermutation({0, 3, 1}));
    EXPECT_FALSE(IsPermutation({-1, 0, 1}));
}

// A pitch lists width, height, channels, while the extents list batch, height, width, channels. So
// {6, 4, 8} is an exact fit for {1, 4, 6, 8}, and the failing cases fall short by one in one
// place.
TEST(PitchCoversTest, ComparesWidthHeightAndChannels) {
    const Dimensions dims{1, 4, 6, 8};
    EXPECT_TRUE(PitchCovers({6, 4, 8}, dims));
    EXPECT_TRUE(PitchCovers({7, 5, 16}, dims));
    EXPECT_FALSE(PitchCovers({5, 4, 8}, dims));
    EXPECT_FALSE(PitchCovers({6, 3, 8}, dims));
    EXPECT_FALSE(PitchCovers({6, 4, 7}, dims));
    EXPECT_TRUE(PitchCovers({6, 4, 8}, {1, 2, 4, 6, 8}));
    // Rank 3 is refused although 4, 6 and 8 would fit if read as height, width and channels.
    EXPECT_FALSE(PitchCovers({6, 4, 8}, {4, 6, 8}));
}

}  // namespace
}  // namespace qavren::qir
