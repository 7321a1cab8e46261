// The refusals of the grouped, transposed, three-dimensional and depthwise convolutions, each
// just inside and just outside its limit, word for word.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/proprietary/krix/target/VerifierFixture.h"

namespace qavren::krix::V1_X {
namespace {

using namespace test;

using qir::DataType;
using qir::Shape;
using ::testing::HasSubstr;

// One transposed convolution and the refusal lines expected for it. Rows come in pairs around a
// limit, such as strides 8 and 9.
struct TransposeCase {
    const char* what;
    uint32_t filter;  ///< Height and width.
    // The width comes first: {1, 9} is the row whose refusal names a stride height of 9.
    NNSize stride;
    NNSize dilation;
    // In the order top, right, bottom, left, as the four rows with a single padding of 3 show.
    NNPadding padding;
    // Empty when the rules accept the convolution.
    std::string reasons;
};

/// The extent that a transposed convolution makes of `input`.
uint32_t TransposedExtent(uint32_t input, uint32_t filter, uint32_t stride, uint32_t padding) {
    // `padding` is the sum of both sides and `input` must be at least 1. An input of 4 with filter
    // 3, stride 2 and paddings of 2 and 2 gives 3 * 2 + 3 - 4 = 5.
    return (input - 1) * stride + filter - padding;
}

class TransposeRulesTest : public KRIXVerifierTest,
                           public ::testing::WithParamInterface<TransposeCase> {};

// clang-format off
const TransposeCase kTransposeCases[] = {
    // what                     k  stride  dilation padding       reasons
    {"stride 8",                8, {8, 8}, {1, 1}, {},           ""},
    {"stride 9 high",           9, {1, 9}, {1, 1}, {},
     Lines({"deconvolution rate height (8)", "stride height (9)"})},
    {"stride 9 wide",           9, {9, 1}, {1, 1}, {},
     Lines({"deconvolution rate width (8)", "stride width (9)"})},
    // The rate of a stride of 0 wraps below zero.
    {"stride 0 high", 3, {1, 0}, {1, 1}, {},
     Lines({"deconvolution rate height (4294967295)", "stride height (0)"})},
    {"stride above the filter", 3, {4, 4}, {1, 1}, {},
     Lines({"stride height (4)", "stride width (4)"})},
    {"undilated",               3, {2, 2}, {1, 1}, {},           ""},
    {"dilated",                 3, {2, 2}, {2, 2}, {},           Lines({"cannot be dliated"})},
    {"paddings below the filter", 3, {2, 2}, {1, 1}, {2, 2, 2, 2}, ""},
    {"top padding of the filter", 3, {2, 2}, {1, 1}, {3, 0, 0, 0},
     Lines({"The number of top padding should be smaller than filter height."})},
    {"bottom padding of the filter", 3, {2, 2}, {1, 1}, {0, 0, 3, 0},
     Lines({"The number of bottom padding should be smaller than filter height."})},
    {"left padding of the filter", 3, {2, 2}, {1, 1}, {0, 0, 0, 3},
     Lines({"The number of left padding should be smaller than filter width."})},
    {"right padding of the filter", 3, {2, 2}, {1, 1}, {0, 3, 0, 0},
     Lines({"The number of right padding should be smaller than filter width."})},
    // A refusal of the paddings ends the rules: no rate or stride line follows.
    {"padding, then a rate",    3, {9, 9}, {1, 1}, {3, 0, 0, 0},
     Lines({"The number of top padding should be smaller than filter height."})},
};
// clang-format on

TEST_P(TransposeRulesTest, ReasonsOfTransposeConv2D) {
    const TransposeCase& c = GetParam();
    // The output shape follows from the geometry of the row, so that a row is refused for the
    // value it varies and not for a mismatched shape.
    const uint32_t height =
        TransposedExtent(4, c.filter, c.stride.height, c.padding.top + c.padding.bottom);
    const uint32_t width =
        TransposedExtent(4, c.filter, c.stride.width, c.padding.left + c.padding.right);
    builder.CreateTransposeConv2D(Quantised(kAsymUInt8, {1, height, width, 8}),
                                  In(Quantised(kAsymUInt8, {1, 4, 4, 8})),
                                  Filter(Quantised(kAsymUInt8, {8, c.filter, c.filter, 8})),
                                  Bias(8), c.stride, c.padding, c.dilation);
    // The text is compared as a whole, so an extra, missing or reordered line fails the row. The
    // rate in it is the stride less one: stride 8 passes with 7, while stride 9 is refused with 8.
    EXPECT_EQ(WithoutFit(Report()), c.reasons);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransposeRulesTest, ::testing::ValuesIn(kTransposeCases));

TEST_F(KRIXVerifierTest, EveryConv3DIsRefusedWithItsGeometry) {
    // As plain as the operation gets: unit strides and dilations, and a padding of 1 that keeps
    // the extent at 4. Its refusal shows that no geometry makes the operation acceptable.
    builder.CreateConv3D(Quantised(kAsymUInt8, {1, 4, 4, 4, 16}),
                         In(Quantised(kAsymUInt8, {1, 4, 4, 4, 8})),
                         Filter(Quantised(kAsymUInt8, {16, 3, 3, 3, 8})), Bias(16), {1, 1, 1},
                         {1, 1, 1, 1, 1, 1}, {1, 1, 1});
    // Strides, dilations and paddings are uneven here, so that values printed in the wrong order
    // would show in the report.
    builder.CreateConv3D(Quantised(kAsymUInt8, {1, 2, 1, 2, 16}),
                         In(Quantised(kAsymUInt8, {1, 6, 7, 8, 8})),
                         Filter(Quantised(kAsymUInt8, {16, 2, 2, 2, 8})), Bias(16), {3, 4, 2},
                         {0, 1, 2, 0, 0, 3}, {1, 2, 2});
    // One report for each convolution, in the order of creation. The labels name only the depth,
    // but the three numbers behind them cover all three directions.
    EXPECT_THAT(Reports(),
                ::testing::ElementsAre(Lines({"Unsupported operation", "padding = 1 1 1 1 1 1",
                                              "Stride depth = 1 1 1", "Dilation depth = 1 1 1"}),
                                       Lines({"Unsupported operation", "padding = 0 1 2 0 0 3",
                                              "Stride depth = 3 4 2", "Dilation depth = 1 2 2"})));
}

// One dilation of a grouped convolution, with software dilation on or off, and the lines expected
// for it.
struct GroupCase {
    const char* what;
    NNSize dilation;
    // Copied into the compiler options. The last row repeats dilation 3 with it switched on and
    // expects the same refusal.
    bool softwareDilation;
    std::string reasons;
};

class GroupRulesTest : public KRIXVerifierTest, public ::testing::WithParamInterface<GroupCase> {};

// clang-format off
const GroupCase kGroupCases[] = {
    // what                          dilation software reasons
    {"dilation 8",                   {8, 8}, false, ""},
    {"dilation 3",                   {3, 3}, false,
     Lines({"dilation rate width (3)", "dilation rate height (3)"})},
    {"dilation 3 wide",              {3, 1}, false, Lines({"dilation rate width (3)"})},
    {"dilation 3 high",              {1, 3}, false, Lines({"dilation rate height (3)"})},
    // Software dilation is for Conv2D and DepthwiseConv2D alone.
    {"dilation 3 with software dilation", {3, 3}, true,
     Lines({"dilation rate width (3)", "dilation rate height (3)"})},
};
// clang-format on

TEST_P(GroupRulesTest, DilationsOfGroupConv2D) {
    const GroupCase& c = GetParam();
    // Set before the report is asked for, so that the rules run with the option of this row.
    options.useSwDilatedConv = c.softwareDilation;
    // A filter of 3 at dilation d spans 2 * d + 1 elements, so 20 of them leave 20 - 2 * d: 14 at
    // dilation 3 and 4 at dilation 8. The subtraction is unsigned, so a dilation must stay below
    // 10.
    const uint32_t height = 20 - 2 * c.dilation.height;
    const uint32_t width = 20 - 2 * c.dilation.width;
    // The input has 8 channels and the filter reads 4 of them, which makes two groups.
    builder.CreateGroupConv2D(
        Quantised(kAsymUInt8, {1, height, width, 16}), In(Quantised(kAsymUInt8, {1, 20, 20, 8})),
        Filter(Quantised(kAsymUInt8, {16, 3, 3, 4})), Bias(16), {1, 1}, {}, c.dilation);
    EXPECT_EQ(WithoutFit(Report()), c.reasons);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupRulesTest, ::testing::ValuesIn(kGroupCases));

TEST_F(KRIXVerifierTest, ADepthwiseOutputHasTheSizeOfItsInputsElements) {
    // The filter takes the type of the input, so the output is the one type that can differ in
    // size.
    const auto depthwise = [&](DataType input, DataType output) {
        builder.CreateDepthwiseConv2D(
            Quantised(output, {1, 2, 2, 16}), In(Quantised(input, {1, 4, 4, 16})),
            Filter(Quantised(input, {1, 3, 3, 16})), Bias(16), {1, 1}, {}, {1, 1});
    };
    depthwise(kSymInt16, kSymInt16);
    // A mismatch is refused in both directions: 8 bits into 16 here, and 16 bits into 8 in the
    // next call.
    depthwise(kSymInt8, kSymInt16);
    depthwise(kSymInt16, kSymInt8);
    const std::string reason = "input and output should have the same data type size";
    // The version's tables give 8-bit and 16-bit types alike to the rule.
    KRIXLayerVerifier verifier(compiler::TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(compiler::TargetId::KRIX_2_1));
    verifier.Run();
    const std::vector<std::string> reports = RuleLines(verifier);
    // An assertion, because the checks below index three reports.
    ASSERT_EQ(reports.size(), 3U);
    // The absence is checked with the bare text, which would be found in any line, while the two
    // checks below look for the reason in the form that Lines gives it. Other reasons may appear
    // in any of the reports.
    EXPECT_THAT(reports[0], ::testing::Not(HasSubstr(reason)));
    EXPECT_THAT(reports[1], HasSubstr(Lines({reason})));
    EXPECT_THAT(reports[2], HasSubstr(Lines({reason})));
}

// Run-time filters: the lines that these rules give, whatever other rules of run-time filters
// add to the report.
TEST_F(KRIXVerifierTest, RunTimeFiltersOfGroupedAndDepthwiseConvolutions) {
    // The filter is passed through In() and not Filter(), which makes it an input known only at
    // run time. The 32 input channels in groups of 16 make two groups.
    builder.CreateGroupConv2D(
        Quantised(kAsymUInt8, {1, 2, 2, 16}), In(Quantised(kAsymUInt8, {1, 4, 4, 32})),
        In(Quantised(kAsymUInt8, {16, 3, 3, 16})), Bias(16), {1, 1}, {}, {1, 1});
    // The filter has one channel for each output, which is `channels` times `multiplier`.
    const auto depthwise = [&](uint32_t channels, uint32_t multiplier) {
        const uint32_t outputs = channels * multiplier;
        builder.CreateDepthwiseConv2D(Quantised(kAsymUInt8, {1, 2, 2, outputs}),
                                      In(Quantised(kAsymUInt8, {1, 4, 4, channels})),
                                      In(Quantised(kAsymUInt8, {1, 3, 3, outputs})), Bias(outputs),
                                      {1, 1}, {}, {1, 1});
    };
    // The three calls separate the two rules: 32 channels one to one meet both, 16 channels one to
    // one miss the alignment, and 16 channels with a multiplier of 2 break the one-to-one rule.
    depthwise(32, 1);
    depthwise(16, 1);
    depthwise(16, 2);
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 4U);
    EXPECT_THAT(reports[0],
                HasSubstr(Lines({"Doesn't support dynamic weight for GroupConv2DLayer"})));
    const std::string aligned = "channel size should be 32-bytes aligned for DW dynamic weight";
    // The trailing space belongs to the message, because the multiplier follows it: the last check
    // looks for the text with 2 appended.
    const std::string oneToOne = "only support 1-1 DW dynamic weight ";
    EXPECT_THAT(reports[1], ::testing::Not(HasSubstr(aligned)));
    EXPECT_THAT(reports[1], ::testing::Not(HasSubstr(oneToOne)));
    EXPECT_THAT(reports[2], HasSubstr(Lines({aligned})));
    EXPECT_THAT(reports[3], HasSubstr(Lines({oneToOne + "2"})));
    // With 16 input channels and 32 outputs, only the one-to-one line is expected and not the
    // alignment line as well.
    EXPECT_THAT(reports[3], ::testing::Not(HasSubstr(aligned)));
}

}  // namespace
}  // namespace qavren::krix::V1_X
