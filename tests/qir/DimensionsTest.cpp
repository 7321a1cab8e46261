/*
 * Covers the list of extents that describes a tensor: bringing it to rank four, indexing it by
 * layout position, counting elements, comparing and broadcasting. One extent value, kDynamic,
 * stands for a size not known yet, and much of the table data is about where it may appear. Misuse
 * such as an unsupported rank ends the process, so those cases are death tests, while the Try form
 * reports the refusal as an empty optional. Pitch is derived from a rank-four list at the end.
 */
#include "qavren/qir/Dimensions.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint32_t kAny = Dimensions::kDynamic;

// Copies the extents into a vector so that the container matchers can compare and print them.
std::vector<uint32_t> Extents(const Dimensions& dims) {
    return {dims.begin(), dims.end()};
}

TEST(Dimensions, NormalizeTo4DFillsOuterExtentsOrFoldsThemIntoTheBatch) {
    // Fixed lists of lower rank are padded with ones in front. Above rank four the surplus leading
    // extents are multiplied into the batch: {2, 3, 4, 5, 6} gives 2 * 3 = 6 and so {6, 4, 5, 6},
    // and one rank more gives 2 * 3 * 4 = 24. A dynamic first extent stays first and the ones go
    // in behind it, but a dynamic extent elsewhere, as in {3, kAny}, gets the ordinary padding.
    const struct {
        std::vector<uint32_t> input;
        std::vector<uint32_t> expected;
    } kCases[] = {
        {{}, {1, 1, 1, 1}},
        {{5}, {1, 1, 1, 5}},
        {{2, 3}, {1, 1, 2, 3}},
        {{2, 3, 4}, {1, 2, 3, 4}},
        {{2, 3, 4, 5}, {2, 3, 4, 5}},
        {{kAny, 3, 4, 5}, {kAny, 3, 4, 5}},
        {{2, 3, 4, 5, 6}, {6, 4, 5, 6}},
        {{2, 3, 4, 5, 6, 7}, {24, 5, 6, 7}},
        {{kAny}, {kAny, 1, 1, 1}},
        {{kAny, 7}, {kAny, 1, 1, 7}},
        {{kAny, 7, 8}, {kAny, 1, 7, 8}},
        {{3, kAny}, {1, 1, 3, kAny}},
    };
    for (const auto& c : kCases) {
        EXPECT_THAT(Extents(Dimensions::NormalizeTo4D(Dimensions(c.input))),
                    ElementsAreArray(c.expected))
            << ::testing::PrintToString(c.input);
    }
    // This form keeps the first extent in front even when it is fixed; NormalizeTo4D would turn
    // the same {2, 3} into {1, 1, 2, 3}.
    EXPECT_THAT(Extents(Dimensions::NormalizeTo4DDynamicBatch(Dimensions{2, 3})),
                ElementsAre(2, 1, 1, 3));
    // Rank two is read as batch and channel, with ones between them. A list already of rank four
    // passes through unchanged.
    EXPECT_THAT(Extents(Dimensions::Normalize2DTo4DNC(Dimensions{2, 3})), ElementsAre(2, 1, 1, 3));
    EXPECT_THAT(Extents(Dimensions::Normalize2DTo4DNC(Dimensions{1, 1, 2, 3})),
                ElementsAre(1, 1, 2, 3));
}

TEST(Dimensions, TryNormalizeTo4DRefusesOnlyWhatWouldBeFatal) {
    // Folding into the batch needs a product, which a dynamic extent cannot give, so rank five
    // with one is refused wherever it stands in these two lists.
    EXPECT_EQ(Dimensions::TryNormalizeTo4D(Dimensions{2, 3, kAny, 5, 6}), std::nullopt);
    EXPECT_EQ(Dimensions::TryNormalizeTo4D(Dimensions{kAny, 3, 4, 5, 6}), std::nullopt);
    EXPECT_EQ(Dimensions::TryNormalizeTo4D(Dimensions{2, 3, 4, 5, 6}), (Dimensions{6, 4, 5, 6}));
    EXPECT_EQ(Dimensions::TryNormalizeTo4D(Dimensions{kAny, 7}), (Dimensions{kAny, 1, 1, 7}));
}

TEST(DimensionsDeathTest, NormalisationBeyondItsRanksIsFatal) {
    // The two messages differ because the first extent picks the path: a dynamic one leads to the
    // dynamic-batch form, which reports the rank, and otherwise the fixed-shape rule is what
    // fails.
    EXPECT_DEATH(Dimensions::NormalizeTo4D(Dimensions{2, 3, kAny, 5, 6}),
                 HasSubstr("FATAL: NormalizeTo4D() supports only fixed shape if rank > 4"));
    EXPECT_DEATH(Dimensions::NormalizeTo4D(Dimensions{kAny, 3, 4, 5, 6}),
                 HasSubstr("FATAL: NormalizeTo4DDynamicBatch() supports only 1D~4D. Got : 5"));
    EXPECT_DEATH(Dimensions::NormalizeTo4DDynamicBatch(Dimensions()),
                 HasSubstr("FATAL: NormalizeTo4DDynamicBatch() supports only 1D~4D. Got : 0"));
    EXPECT_DEATH(Dimensions::Normalize2DTo4DNC(Dimensions{1, 2, 3}), HasSubstr("Check failed"));
}

TEST(Dimensions, NormalizeReplacesEveryListButOneOfRankFour) {
    // Counts the calls, because the resulting extents alone could not show that the callback was
    // skipped for the rank-four list.
    int calls = 0;
    const auto normalize = [&calls](const Dimensions& dims) {
        ++calls;
        return Dimensions::NormalizeTo4D(dims);
    };

    Dimensions four{2, 3, 4, 5};
    four.Normalize(normalize);
    Dimensions two{2, 3};
    two.Normalize(normalize);

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(four, (Dimensions{2, 3, 4, 5}));
    EXPECT_EQ(two, (Dimensions{1, 1, 2, 3}));
}

TEST(Dimensions, IndicesNameLayoutPositionsAndSkipTheDepthOfRankFive) {
    Dimensions four(1, 2, 3, 4);
    const Dimensions five{1, 2, 3, 4, 5};
    const Dimensions two{7, 8};

    EXPECT_EQ(four[Dimensions::N], 1u);
    EXPECT_EQ(four[Dimensions::H], 2u);
    EXPECT_EQ(four[Dimensions::W], 3u);
    EXPECT_EQ(four[Dimensions::C], 4u);
    EXPECT_EQ(five[Dimensions::N], 1u);
    // In rank five the position after N is skipped, so H reads index 2, W index 3 and C index 4.
    // In the other ranks used here H is index 1.
    EXPECT_EQ(five[Dimensions::H], 3u);
    EXPECT_EQ(five[Dimensions::W], 4u);
    EXPECT_EQ(five[Dimensions::C], 5u);
    EXPECT_EQ(two[Dimensions::H], 8u);

    // The non-const index gives a reference, so writing through it changes the list that IsDynamic
    // then examines.
    four[Dimensions::C] = kAny;
    EXPECT_TRUE(four.IsDynamic());
    EXPECT_TRUE(four.IsDynamic(Dimensions::C));
    EXPECT_FALSE(four.IsDynamic(Dimensions::W));
    EXPECT_FALSE(five.IsDynamic());
}

TEST(DimensionsDeathTest, AnIndexAtOrBeyondTheRankIsFatal) {
    const Dimensions two{7, 8};
    // W is position 2 and the list has two extents, so the index equals the rank, the first value
    // out of range.
    EXPECT_DEATH(two[Dimensions::W], HasSubstr("Check failed"));
    EXPECT_DEATH(Dimensions()[Dimensions::N], HasSubstr("Check failed"));
}

TEST(Dimensions, SizesCountElementsWithADynamicExtentAsItsWholeValue) {
    // The product over no extents is 1, as for a scalar.
    EXPECT_EQ(Dimensions().GetSize(), 1u);
    EXPECT_EQ(Dimensions().GetLastSize(), 1u);
    EXPECT_EQ((Dimensions{2, 3, 4}).GetSize(), 24u);
    EXPECT_EQ((Dimensions{2, 3, 4}).GetLastSize(), 4u);
    // A dynamic extent is not treated specially here. It counts as 4294967295, and twice that
    // needs more than 32 bits, so callers have to ask IsDynamic before trusting a size.
    EXPECT_EQ(Dimensions(kAny).GetSize(), 4294967295u);
    EXPECT_EQ((Dimensions{kAny, 2}).GetSize(), 8589934590u);
    EXPECT_EQ((Dimensions{0, 5}).GetSize(), 0u);
}

TEST(Dimensions, CompareByRankAndExtents) {
    const std::vector<uint32_t> extents = {1, 2};
    EXPECT_EQ(Dimensions(extents), (Dimensions{1, 2}));
    EXPECT_NE((Dimensions{1, 2}), (Dimensions{1, 2, 1}));
    EXPECT_NE((Dimensions{1, 2}), (Dimensions{2, 1}));
    EXPECT_EQ(Dimensions(5), (Dimensions{5}));
    EXPECT_EQ(Dimensions(1, 2, 3, 4), (Dimensions{1, 2, 3, 4}));
}

TEST(Dimensions, BroadcastingGivesARepeatFactorPerExtentOfTheResult) {
    using Factors = std::optional<std::vector<uint32_t>>;
    // Lists are aligned at their last extent. For {2, 3, 4} from {3, 1} the missing extent repeats
    // 2 times, 3 matches 3 and gives 1, and 1 grows to 4. Dynamic extents match only another
    // dynamic one or a missing one, with factor 1. Strict broadcasting additionally needs some
    // factor other than 1, so equal lists fail it.
    const struct {
        std::vector<uint32_t> result;
        std::vector<uint32_t> source;
        Factors factors;
        bool strict;
    } kCases[] = {
        {{2, 3, 4}, {3, 1}, std::vector<uint32_t>{2, 1, 4}, true},
        {{2, 3}, {2, 3}, std::vector<uint32_t>{1, 1}, false},
        {{3}, {2, 3}, std::nullopt, false},
        {{kAny}, {3}, std::nullopt, false},
        {{3}, {kAny}, std::nullopt, false},
        {{kAny, 3}, {kAny, 1}, std::vector<uint32_t>{1, 3}, true},
        {{kAny, 5, 3}, {3}, std::vector<uint32_t>{1, 5, 1}, true},
        {{kAny, 3}, {3}, std::vector<uint32_t>{1, 1}, false},
        {{4, 3}, {2, 3}, std::nullopt, false},
        {{1, 3}, {2, 3}, std::nullopt, false},
        {{}, {}, std::vector<uint32_t>{}, false},
    };
    for (const auto& c : kCases) {
        const Dimensions result(c.result);
        const Dimensions source(c.source);
        const auto factors = result.IsBroadcastedFrom(source);
        const auto strict = result.IsStrictlyBroadcastedFrom(source);
        const std::string label =
            ::testing::PrintToString(c.result) + " from " + ::testing::PrintToString(c.source);

        // Fatal, because the comparison below dereferences the expected factors whenever the
        // actual ones are present.
        ASSERT_EQ(factors.has_value(), c.factors.has_value()) << label;
        EXPECT_EQ(strict.has_value(), c.strict) << label;
        if (factors) {
            EXPECT_THAT(*factors, ElementsAreArray(*c.factors)) << label;
        }
        if (strict) {
            EXPECT_THAT(*strict, ElementsAreArray(*c.factors)) << label;
        }
    }
}

TEST(Pitch, TakesWidthHeightAndChannelOfARankFourList) {
    const Pitch pitch = Pitch::FromDimensions(Dimensions(1, 2, 3, 4));

    // The order changes from N, H, W, C to width, height, channel, so {1, 2, 3, 4} becomes {3, 2,
    // 4} and the batch is dropped.
    EXPECT_EQ(pitch, (Pitch{3, 2, 4}));
    EXPECT_NE(pitch, (Pitch{3, 2, 5}));
    EXPECT_TRUE(pitch.IsValid());
    // Zero width and height do not make a pitch invalid as long as the channel is set; the default
    // one is invalid.
    EXPECT_TRUE((Pitch{0, 0, 1}).IsValid());
    EXPECT_FALSE(Pitch().IsValid());
}

}  // namespace
}  // namespace qavren::qir
