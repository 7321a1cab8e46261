/*
 * Builds small graphs layer by layer and checks, word for word, the reasons the KRIX layer
 * verifier gives for refusing a layer. The included fixture supplies the builder, the options and
 * the helpers for inputs, filters and biases. A test adds layers first and then calls Report() or
 * Reports(), which may be asked again for another version over the same graph. An empty string
 * means the layer is accepted, and the entries follow the order in which the layers were built.
 * The closing tests read the capability tables and the target registry directly, without a graph.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qavren/compiler/TargetRegistry.h"
#include "qavren/proprietary/krix/target/KRIXCapability.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "tests/proprietary/krix/target/VerifierFixture.h"

namespace qavren::krix::V1_X {
namespace {

using namespace test;

using compiler::TargetId;
using qir::DataType;
using qir::Dimensions;
using qir::Shape;
using ::testing::ElementsAre;

// Output extent of a convolution along one axis, where `padding` is the sum of both sides. The
// division rounds down: 17 wide, filter 3, stride 8 gives (17 - 3) / 8 + 1 = 2.
uint32_t OutputExtent(uint32_t input, uint32_t filter, uint32_t stride, uint32_t dilation,
                      uint32_t padding) {
    // Span of the filter once its taps are spread out: 2 taps at dilation 8 cover 9 elements, 3
    // taps at dilation 3 cover 7.
    const uint32_t dilated = (filter - 1) * dilation + 1;
    // The arithmetic is unsigned, so a window wider than the padded input would wrap to a huge
    // extent; such a case gets an extent of 1 and still yields a shape the verifier can be asked
    // about.
    return input + padding < dilated ? 1 : (input + padding - dilated) / stride + 1;
}

// One row of the Conv2D table. Input and filter are square, while stride, dilation and padding may
// differ between the axes.
struct ConvCase {
    const char* what;
    uint32_t input;  ///< Height and width.
    uint32_t channels;
    uint32_t filter;  ///< Height and width.
    // Width comes first, then height: the row with {1, 9} expects its reasons to name the height.
    NNSize stride;
    NNSize dilation;
    // Top, right, bottom, left: {1, 1, 0, 1} is reported as T:1, R:1, B:0, L:1.
    NNPadding padding;
    // Set explicitly to make the output disagree with the padding. In "padding short of output"
    // the window gives (5 + 1 - 3) / 1 + 1 = 4 rows, but the row declares 5 and so expects the
    // padding height to be refused.
    uint32_t output;  ///< Height and width; 0 for what the window gives.
    // The whole expected report, with reasons in order and repeats included; empty when the layer
    // is accepted.
    std::string reasons;
};

// Joins the graph-building fixture with gtest's parameter interface, so that one test body can use
// both `builder` and GetParam().
class ConvRulesTest : public KRIXVerifierTest, public ::testing::WithParamInterface<ConvCase> {};

// How the report prints the padding {1, 1, 0, 1}. It has to stand above the table, whose
// initialiser appends it to a reason.
const std::string kBadPadding = "(T:1, R:1, B:0, L:1)";

// clang-format off
const ConvCase kConvCases[] = {
    // what                    in  C     k   stride  dilation padding       out reasons
    {"plain",                  8,  16,   3,  {1, 1}, {1, 1}, {},           0,  ""},
    {"largest filter",         16, 16,   16, {1, 1}, {1, 1}, {},           0,  ""},
    {"filter too large",       17, 16,   17, {1, 1}, {1, 1}, {},           0,
     Lines({"filter height (17)", "filter width (17)"})},
    {"stride 8",               17, 16,   3,  {8, 8}, {1, 1}, {},           0,  ""},
    {"stride 5",               17, 16,   3,  {5, 5}, {1, 1}, {},           0,
     Lines({"stride height (5)", "stride width (5)"})},
    {"stride 9 fails twice",   17, 16,   3,  {1, 9}, {1, 1}, {},           0,
     Lines({"stride height (9)", "stride height (9)"})},
    {"dilated and strided",    17, 16,   3,  {2, 2}, {2, 2}, {},           0,
     Lines({"stride height should be 1 (2)", "stride width should be 1 (2)"})},
    {"dilation 8",             17, 16,   2,  {1, 1}, {8, 8}, {},           0,  ""},
    {"dilation 3",             17, 16,   3,  {1, 1}, {3, 3}, {},           0,
     Lines({"dilation rate width (3)", "dilation rate height (3)"})},
    {"same padding",           5,  16,   3,  {1, 1}, {1, 1}, {1, 1, 1, 1}, 5,  ""},
    {"padding short of output", 5, 16,   3,  {1, 1}, {1, 1}, {1, 1, 0, 1}, 5,
     Lines({"invalid padding height: " + kBadPadding})},
    {"padding 15",             5,  16,   3,  {1, 1}, {1, 1}, {15, 15, 0, 0}, 0, ""},
    {"padding 16",             5,  16,   3,  {1, 1}, {1, 1}, {16, 0, 0, 16}, 0,
     Lines({"invalid padding.top: 16", "invalid padding.left: 16"})},
    {"strided point-wise",     8,  16,   1,  {2, 2}, {1, 1}, {1, 1, 1, 1}, 0,
     Lines({"strided point-wise conv2d should not have padding"})},
    // No tile holds that many input channels at once: computed over chunks that fit.
    {"8-bit channel limit",    4,  8194, 3,  {1, 1}, {1, 1}, {},           0,  ""},
    {"8-bit channels above",   4,  8195, 3,  {1, 1}, {1, 1}, {},           0,
     Lines({"input channel should be less than or equal to 8194"})},
};
// clang-format on

TEST_P(ConvRulesTest, ReasonsOfConv2D) {
    const ConvCase& c = GetParam();
    // The height's stride, dilation and padding size both output axes, so the output stays square
    // even where the axes differ: stride {1, 9} on 17 gives (17 - 3) / 9 + 1 = 2 for height and
    // width alike.
    const uint32_t out = c.output != 0
                             ? c.output
                             : OutputExtent(c.input, c.filter, c.stride.height, c.dilation.height,
                                            c.padding.top + c.padding.bottom);
    qir::Tensor* input = In(Quantised(kAsymUInt8, {1, c.input, c.input, c.channels}));
    // The filter is laid out as outputs, height, width, input channels. Its 16 outputs must match
    // the output's last extent and the bias length, so that a row fails for the rule it names
    // alone.
    builder.CreateConv2D(Quantised(kAsymUInt8, {1, out, out, 16}), input,
                         Filter(Quantised(kAsymUInt8, {16, c.filter, c.filter, c.channels})),
                         Bias(16), c.stride, c.padding, c.dilation);
    EXPECT_EQ(Report(), c.reasons);
}

// No name generator is given, so gtest names the tests by row index: a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ConvRulesTest, ::testing::ValuesIn(kConvCases));

// 65535 is the last width accepted and 65536 the first refused. The 1 x 1 filter at stride 1 keeps
// the width, so input and output reach the limit together.
TEST_F(KRIXVerifierTest, CommandExtentsMustFitTheirFields) {
    for (const uint32_t width : {65535U, 65536U}) {
        qir::Tensor* input = In(Quantised(kAsymUInt8, {1, 1, width, 16}));
        builder.CreateConv2D(Quantised(kAsymUInt8, {1, 1, width, 16}), input,
                             Filter(Quantised(kAsymUInt8, {16, 1, 1, 16})), Bias(16), {1, 1}, {},
                             {1, 1});
    }
    // Both layers sit in one graph, so the first entry belongs to width 65535 and the second to
    // 65536.
    EXPECT_THAT(Reports(), ElementsAre("", Lines({"cannot fit on internal buffers"})));
}

TEST_F(KRIXVerifierTest, ElementTypesOfInputAndFilter) {
    // Adds one convolution per call. A 3 x 3 filter over 4 x 4 without padding leaves 4 - 3 + 1 =
    // 2, hence the 2 x 2 output.
    const auto conv = [&](DataType input, DataType filter, DataType output, uint32_t channels,
                          bool dynamic) {
        const Shape filterShape = Quantised(filter, {16, 3, 3, channels});
        builder.CreateConv2D(
            Quantised(output, {1, 2, 2, 16}), In(Quantised(input, {1, 4, 4, channels})),
            dynamic ? In(filterShape) : Filter(filterShape), Bias(16), {1, 1}, {}, {1, 1});
    };
    // Mixed types are accepted here: asymmetric UInt8 input with a constant symmetric Int8 filter.
    conv(kAsymUInt8, kSymInt8, kAsymUInt8, 32, false);
    // The other way round is refused: the filter is constant, but asymmetric.
    conv(kAsymInt8, kAsymUInt8, kAsymInt8, 32, false);
    // Only a constant symmetric filter can be rewritten for an asymmetric input.
    conv(kAsymUInt8, kSymInt8, kAsymUInt8, 32, true);
    conv(kSymInt16, kSymInt16, kSymInt16, 4095, false);
    // One channel above the 16-bit limit; the call before it sits exactly on the limit.
    conv(kSymInt16, kSymInt16, kSymInt16, 4096, false);
    const std::string mismatch = Lines({"data type mismatch for input and filter"});
    // The 16-bit channel rule passes at 4095, over chunks of channels that fit a tile.
    EXPECT_THAT(Reports(),
                ElementsAre("", mismatch, mismatch, "",
                            Lines({"input channel should be less than or equal to 4095"})));
}

TEST_F(KRIXVerifierTest, DynamicConvolutionWeightsByVersion) {
    // The filter comes from In() instead of Filter(), which makes it a run-time operand and brings
    // the alignment rules into play.
    const auto conv = [&](uint32_t outputs, uint32_t channels) {
        builder.CreateConv2D(Quantised(kAsymUInt8, {1, 2, 2, outputs}),
                             In(Quantised(kAsymUInt8, {1, 4, 4, channels})),
                             In(Quantised(kAsymUInt8, {outputs, 3, 3, channels})), Bias(outputs),
                             {1, 1}, {}, {1, 1});
    };
    conv(16, 32);
    // Breaks both alignments at once: 8 outputs are no multiple of 16, and 16 one-byte channels
    // are no multiple of 32 bytes. The call before it, with 16 and 32, meets both.
    conv(8, 16);
    const std::string late = "Dynamic wieght of Conv2D is only supported by KRIX 2.0 and later";
    EXPECT_THAT(Reports(TargetId::KRIX_2_0),
                ElementsAre("", Lines({"dynamic filter batch should be 16-aligned",
                                       "dynamic filter channel should be 32-bytes aligned"})));
    // The same graph asked again for an older version. The version reason comes first and does not
    // end the check: the second layer still lists its alignment reasons after it.
    EXPECT_THAT(
        Reports(TargetId::KRIX_1_7),
        ElementsAre(Lines({late}), Lines({late, "dynamic filter batch should be 16-aligned",
                                          "dynamic filter channel should be 32-bytes aligned"})));
}

TEST_F(KRIXVerifierTest, BiasMustBeConstantAndQuantisationEncodable) {
    // Input and filter are shared by both layers, so that each differs from an acceptable one in a
    // single operand: the bias in the first, the output's scale in the second.
    qir::Tensor* input = In(Quantised(kAsymUInt8, {1, 4, 4, 16}));
    qir::Constant* filter = Filter(Quantised(kAsymUInt8, {16, 3, 3, 16}));
    builder.CreateConv2D(Quantised(kAsymUInt8, {1, 2, 2, 16}), input, filter,
                         In(Shape(kQuantInt32, {16}, 0.25f, 0)), {1, 1}, {}, {1, 1});
    // An output step a million million times below the accumulator's.
    builder.CreateConv2D(Shape(kAsymUInt8, {1, 2, 2, 16}, 0.25e-12f, 128), input, filter, Bias(16),
                         {1, 1}, {}, {1, 1});
    EXPECT_THAT(Reports(), ElementsAre(Lines({"bias should be constant"}),
                                       Lines({"Unsupported quantization parameters."})));
}

// One row of the depthwise table; filter and stride apply to both axes. Filter and stride have to
// be read together: stride 4 is accepted with a filter of 4 but refused with a filter of 3.
struct DepthwiseCase {
    uint32_t filter;
    uint32_t stride;
    uint32_t multiplier;
    std::string reasons;
};

class DepthwiseRulesTest : public KRIXVerifierTest,
                           public ::testing::WithParamInterface<DepthwiseCase> {};

// clang-format off
const DepthwiseCase kDepthwiseCases[] = {
    // filter stride multiplier reasons
    {3, 1, 1,   ""},
    {8, 1, 1,   ""},
    {9, 1, 1,   Lines({"filter height (9)", "filter width (9)"})},
    {4, 4, 1,   ""},
    {3, 4, 1,   Lines({"stride height (4)", "stride width (4)"})},
    {3, 8, 1,   Lines({"stride height (8)", "stride height (8)",
                                         "stride width (8)", "stride width (8)"})},
    {3, 1, 2,   Lines({"multiplier must 16x (2)"})},
    {3, 1, 32,  ""},
    {3, 1, 256, Lines({"invalid multiplier (256)"})},
};
// clang-format on

TEST_P(DepthwiseRulesTest, ReasonsOfDepthwiseConv2D) {
    const DepthwiseCase& c = GetParam();
    // The input is 9 x 9, unpadded and undilated. Filter 4 at stride 4 gives (9 - 4) / 4 + 1 = 2,
    // and filter 9 at stride 1 gives 1.
    const uint32_t out = OutputExtent(9, c.filter, c.stride, 1, 0);
    // The multiplier reaches the verifier only through the shapes: 8 input channels and a
    // multiplier of 32 make 256 output channels.
    const uint32_t channels = 8 * c.multiplier;
    builder.CreateDepthwiseConv2D(Quantised(kAsymUInt8, {1, out, out, channels}),
                                  In(Quantised(kAsymUInt8, {1, 9, 9, 8})),
                                  Filter(Quantised(kAsymUInt8, {1, c.filter, c.filter, channels})),
                                  Bias(channels), {c.stride, c.stride}, {}, {1, 1});
    EXPECT_EQ(Report(), c.reasons);
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthwiseRulesTest, ::testing::ValuesIn(kDepthwiseCases));

// 8 input channels to 128 outputs is a multiplier of 16, which KRIX_1_7 accepts and KRIX_1_5
// refuses for an asymmetric type.
TEST_F(KRIXVerifierTest, DepthwiseMultiplierOfAsymmetricInputsOnTheEarliestVersion) {
    builder.CreateDepthwiseConv2D(
        Quantised(kAsymUInt8, {1, 2, 2, 128}), In(Quantised(kAsymUInt8, {1, 4, 4, 8})),
        Filter(Quantised(kAsymUInt8, {1, 3, 3, 128})), Bias(128), {1, 1}, {}, {1, 1});
    EXPECT_EQ(Report(TargetId::KRIX_1_7), "");
    EXPECT_EQ(Report(TargetId::KRIX_1_5), Lines({"multiplier should be 1 for asymmetric type"}));
}

TEST_F(KRIXVerifierTest, KindsOfLaterVersionsAreRefusedByTheTableBeforeTheirRules) {
    // The version rule of the kind is not asked.
    builder.CreateSoftMax(Quantised(kAsymUInt8, {1, 16}), In(Quantised(kAsymUInt8, {1, 16})), 1.0f,
                          1);
    // The table entry of SoftMax is 0 for KRIX_1_7, as TablesByVersion checks below, so input and
    // output are both refused by type.
    const std::string types =
        Lines({"cannot support UInt8-Asymmetric input", "cannot support UInt8-Asymmetric output"});
    EXPECT_EQ(Report(TargetId::KRIX_1_7), types);
}

TEST_F(KRIXVerifierTest, GroupedAndTransposedConvolutionsAreAskedTheirRules) {
    const Shape input = Quantised(kAsymUInt8, {1, 9, 9, 8});
    // Filters of 4 channels over an input of 8 make two groups. Stride 4 draws the same reasons as
    // stride 5 does for a plain convolution, which shows that the grouped kind is checked too.
    builder.CreateGroupConv2D(Quantised(kAsymUInt8, {1, 2, 2, 16}), In(input),
                              Filter(Quantised(kAsymUInt8, {16, 3, 3, 4})), Bias(16), {4, 4}, {},
                              {1, 1});
    builder.CreateTransposeConv2D(
        Quantised(kAsymUInt8, {1, 9, 9, 8}), In(Quantised(kAsymUInt8, {1, 4, 4, 8})),
        Filter(Quantised(kAsymUInt8, {8, 3, 3, 8})), Bias(8), {2, 2}, {1, 1, 1, 1}, {1, 1});
    EXPECT_THAT(Reports(), ElementsAre(Lines({"stride height (4)", "stride width (4)"}), ""));
}

TEST_F(KRIXVerifierTest, FullyConnectedRules) {
    // Adds one fully connected layer per call. `channels` is the filter's second extent and has to
    // equal the product of the input extents after the batch: {1, 2, 3} goes with 6.
    const auto fc = [&](std::initializer_list<uint32_t> input, uint32_t outputs, uint32_t channels,
                        bool dynamic) {
        const Shape filter = Quantised(kAsymUInt8, {outputs, channels});
        builder.CreateFullyConnected(Quantised(kAsymUInt8, {1, outputs}),
                                     In(Quantised(kAsymUInt8, input)),
                                     dynamic ? In(filter) : Filter(filter), Bias(outputs));
    };
    fc({1, 32}, 16, 32, false);
    fc({1, 32}, 16, 32, true);
    // 8 outputs are no multiple of 16. With a run-time filter that is refused, while the call
    // before it passes with 16.
    fc({1, 32}, 8, 32, true);
    fc({1, 2, 3}, 16, 6, false);
    // Inside the channel range, but one output's weights exceed the convolution buffer.
    fc({1, 1048574}, 1, 1048574, false);
    // One channel more than the call before, and the reason changes: 1048574 still passes the
    // range check and fails on buffer size, 1048575 fails the range check itself.
    fc({1, 1048575}, 1, 1048575, false);
    EXPECT_THAT(Reports(),
                ElementsAre("", "", Lines({"dynamic filter batch should be 16-aligned"}),
                            Lines({"FC input reshaping is not compatible with KRIX channel "
                                   "enlarging"}),
                            Lines({"cannot fit on internal buffers"}),
                            Lines({"size of filter channel is not in the range"})));
    // Entry 1 is the second fc call, the accepted run-time filter; on KRIX_1_5 the same layer is
    // refused for its dynamic weight.
    EXPECT_THAT(Reports(TargetId::KRIX_1_5)[1],
                Lines({"Unsupported FC dynamic weight in KRIX_1_5"}));
}

TEST_F(KRIXVerifierTest, CommonChecksComeFirst) {
    const Shape filter = Quantised(kAsymUInt8, {16, 1, 1, 16});
    // Too high a rank, and a dynamic extent: the kind's rules are not asked.
    builder.CreateConv2D(Quantised(kAsymUInt8, {1, 8, 8, 16}),
                         In(Quantised(kAsymUInt8, {1, 1, 8, 8, 16})), Filter(filter), Bias(16),
                         {9, 9}, {}, {1, 1});
    // The stride of 9 would be refused by the convolution rules, so its absence from the expected
    // report proves that the common check ended the matter. The layer before it relies on the same
    // stride.
    builder.CreateConv2D(Quantised(kAsymUInt8, {1, 8, 8, 16}),
                         In(Quantised(kAsymUInt8, {Dimensions::kDynamic, 8, 8, 16})),
                         Filter(filter), Bias(16), {9, 9}, {}, {1, 1});
    // Half precision runs, and so does relaxed Float32, as half precision.
    qir::Tensor* half = In(Shape(DataType::Float16, {1, 8, 8, 16}));
    builder.CreateConv2D(Shape(DataType::Float16, {1, 8, 8, 16}), half,
                         Filter(Shape(DataType::Float16, {16, 1, 1, 16})),
                         Filter(Shape(DataType::Float16, {16})), {1, 1}, {}, {1, 1});
    qir::Tensor* single = In(Shape(DataType::Float32, {1, 8, 8, 16}));
    builder.CreateConv2D(Shape(DataType::Float32, {1, 8, 8, 16}), single,
                         Filter(Shape(DataType::Float32, {16, 1, 1, 16})),
                         Filter(Shape(DataType::Float32, {16})), {1, 1}, {}, {1, 1});
    // A type outside the kind's table is refused by its types; a kind never run, whole.
    builder.CreateL2Pool2D(Shape(DataType::Float16, {1, 4, 4, 16}),
                           In(Shape(DataType::Float16, {1, 8, 8, 16})), {2, 2}, {2, 2}, {});
    builder.Create<qir::IdentityLayer>(Quantised(kAsymUInt8, {1, 16}),
                                       In(Quantised(kAsymUInt8, {1, 16})));
    // Marking the output adds an entry of its own to the reports: six layers are built above, and
    // the seventh, empty string belongs to this one.
    builder.SetOutput(half, 0, true);
    // Has to be set before Reports() runs the verifier, since the Float32 convolution is expected
    // to pass as relaxed.
    options.relaxFp32 = true;
    EXPECT_THAT(
        Reports(),
        ElementsAre(Lines({"the rank of shape should be in range [0, 4]"}),
                    Lines({"Dynamic shape not supported."}), "", "",
                    Lines({"cannot support Float16 input", "cannot support Float16 output"}),
                    Lines({"unsupported operation"}), ""));
}

TEST_F(KRIXVerifierTest, SupportFlagsMatchTheReports) {
    qir::Tensor* input = In(Quantised(kAsymUInt8, {1, 8, 8, 16}));
    const Shape output = Quantised(kAsymUInt8, {1, 8, 8, 16});
    // Kept in a variable because its result's id is looked up after the run.
    qir::Layer* good = builder.CreateConv2D(
        output, input, Filter(Quantised(kAsymUInt8, {16, 1, 1, 16})), Bias(16), {1, 1}, {}, {1, 1});
    builder.CreateConv2D(output, input, Filter(Quantised(kAsymUInt8, {16, 1, 1, 16})), Bias(16),
                         {5, 5}, {}, {1, 1});
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true);
    // Run() comes first and gives one flag per layer in graph order; the reports and the lookup by
    // result id are read afterwards. A true flag has to go with an empty report.
    EXPECT_THAT(verifier.Run(), ElementsAre(true, false));
    EXPECT_THAT(verifier.GetReports(),
                ElementsAre("", Lines({"stride height (5)", "stride width (5)"})));
    EXPECT_TRUE(verifier.IsSupportedResult(good->GetResult(0)->GetId()));
    // The target's own entry points must agree with the verifier used directly, for the same
    // version and options.
    KRIXTarget target(TargetId::KRIX_2_1, options);
    EXPECT_THAT(target.GetSupportedLayers(graph.GetLayers()), ElementsAre(true, false));
    EXPECT_THAT(target.GetTargetReport(graph.GetLayers()),
                ElementsAre("", Lines({"stride height (5)", "stride width (5)"})));
}

TEST(KRIXCapabilityTest, TablesByVersion) {
    using Kind = qir::Layer::Kind;
    // The table is indexed by the numeric value of the layer kind, so reordering the kinds without
    // the tables would shift every entry.
    const auto mask = [](TargetId::Kind version, Kind kind) {
        return GetArchitectureTable(version)[static_cast<size_t>(kind)];
    };
    EXPECT_EQ(mask(TargetId::KRIX_1_5, Kind::Conv2DLayer), 0x80802080U);
    EXPECT_EQ(mask(TargetId::KRIX_1_7, Kind::Conv2DLayer), 0x808020C0U);
    EXPECT_EQ(mask(TargetId::KRIX_1_5, Kind::L2Pool3DLayer), 0x802080U);
    EXPECT_EQ(mask(TargetId::KRIX_2_1, Kind::L2Pool2DLayer), 0x8020C0U);
    // A mask of 0 means that the version does not run the kind at all.
    EXPECT_EQ(mask(TargetId::KRIX_1_7, Kind::SoftMaxLayer), 0U);
    EXPECT_EQ(mask(TargetId::KRIX_2_0, Kind::SqrtLayer), 0x808020C0U);
    EXPECT_EQ(mask(TargetId::KRIX_2_1, Kind::ArgMaxLayer), 0U);
    // Counts the kinds with at least one bit set. The totals catch a kind added to or dropped from
    // a table that none of the single masks above looks at.
    const auto kinds = [](TargetId::Kind version) {
        return std::ranges::count_if(GetArchitectureTable(version),
                                     [](uint64_t bits) { return bits != 0; });
    };
    EXPECT_EQ(kinds(TargetId::KRIX_1_5), 66);
    EXPECT_EQ(kinds(TargetId::KRIX_2_0), 73);

    // Offered: the architecture's table itself.
    const compiler::TargetCapability capability = GetKRIXTargetCapability(TargetId::KRIX_2_1);
    EXPECT_STREQ(capability.name, "KRIX2.1 Supported NN Operation Overview");
    // Compares every entry, so the capability offered to callers cannot drift from the
    // architecture's table.
    for (size_t kind = 0; kind < kNumLayerKinds; ++kind) {
        EXPECT_EQ(capability.opTable[kind], GetArchitectureTable(TargetId::KRIX_2_1)[kind]);
    }
    // Literal masks again, because the loop above would still pass if both tables changed
    // together.
    EXPECT_EQ(capability.opTable[static_cast<size_t>(Kind::ElementWiseDivLayer)], 0x808020C0U);
    EXPECT_EQ(capability.opTable[static_cast<size_t>(Kind::MinPool2DLayer)], 0x808020C0U);
    EXPECT_EQ(capability.opTable[static_cast<size_t>(Kind::L2Pool3DLayer)], 0x8020C0U);
    EXPECT_EQ(GetKRIXTargetCapability(TargetId::KRIX_1_5)
                  .opTable[static_cast<size_t>(Kind::FullyConnectedLayer)],
              0x80802080U);
}

TEST(KRIXTargetTest, OnlyTheLatestVersionIsRegisteredByName) {
    // Called before the registry is read, so that the lookups below see the registered targets.
    compiler::Initialize();
    const compiler::TargetRegistry& registry = compiler::TargetRegistry::Get();
    // The name and the identifier differ: "krix1.7e" finds KRIX_2_1.
    EXPECT_EQ(registry.FindByName("krix1.7e"), TargetId(TargetId::KRIX_2_1));
    // The tests above verify against KRIX_1_5 and KRIX_2_0 by passing a TargetId; a lookup by
    // these names gives an empty optional.
    EXPECT_EQ(registry.FindByName("krix1.5"), std::nullopt);
    EXPECT_EQ(registry.FindByName("krix2.0"), std::nullopt);
}

}  // namespace
}  // namespace qavren::krix::V1_X
