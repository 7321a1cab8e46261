/*
 * Builds small graphs of element-wise, activation, pooling and resize layers and compares the
 * verifier's refusals with the lines expected, an empty string meaning that a layer is accepted.
 * Layers enter the fixture's graph through its builder; a verifier, run directly or through the
 * fixture's report helpers, then gives one report per layer in the order of creation. Many cases
 * sit in pairs on the two sides of a limit, so that a moved bound fails a test. The graph keeps
 * its layers between runs: tests clear it before building an unrelated case and reuse it when
 * another target is to judge the same layers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qavren/compiler/plan/OpCapability.h"
#include "tests/proprietary/krix/target/VerifierFixture.h"

namespace qavren::krix::V1_X {
namespace {

using namespace test;

using compiler::TargetId;
using qir::DataType;
using qir::Shape;

// These strings must stay above the case tables that use them. Globals of one source file are
// initialised in the order of their definition, so a table placed higher would read strings that
// are not constructed yet.
const std::string kScales = "Quantization scale settings violate KRIX constraint.";
const std::string kDimensions = "Dimensions of input1 and input2 should be equal or compatible.";
const std::string kFinerAverage =
    "an average into a finer quantization should keep its input's range";
// Expected wherever a lookup activation has a 16-bit output, also as a second line after another
// reason, as for HardSwish below.
const std::string kLookup = "16-bit lookup activations lose the precision.";
const std::string kSelection =
    "the inputs of a maximum or minimum should have the quantization of its output";

// The default zero point is the middle of UInt8, so the range is nearly even around 0: a scale of
// 0.5 covers (0 - 128) * 0.5 = -64 to (255 - 128) * 0.5 = 63.5.
Shape Scaled(std::initializer_list<uint32_t> extents, float scale, int32_t zeroPoint = 128) {
    return Shape(kAsymUInt8, extents, scale, zeroPoint);
}

TEST_F(KRIXVerifierTest, TanhScaleRatioUpTo842) {
    for (const float scale : {842.0f, 843.0f}) {
        // The output scale is 1, so the input scale is itself the ratio that the rule looks at.
        builder.CreateTanh(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 4, 4, 16}, scale)));
        // The limit belongs to the accepted side: a ratio of 842 gives no line, and 843 is the
        // first whole ratio refused.
        EXPECT_EQ(RuleReport(),
                  scale == 842.0f
                      ? ""
                      : Lines({"The output scales of TanH is too small. (inScale / outScale) "
                               "should < 842"}));
        // Without this the next pass would verify the layer of this pass as well, and its report
        // would no longer stand for one scale.
        graph.GetLayers().clear();
    }
}

TEST_F(KRIXVerifierTest, ClipKeepsTheQuantisation) {
    for (const int32_t zeroPoint : {128, 127}) {
        // The scales agree and the input keeps the default zero point of 128, so an output zero
        // point of 127 is the sole difference: one code is enough for a refusal.
        builder.CreateClip(Scaled({1, 4, 4, 16}, 0.5f, zeroPoint), In(Scaled({1, 4, 4, 16}, 0.5f)),
                           6.0f, 0.0f);
        EXPECT_EQ(RuleReport(), zeroPoint == 128
                                    ? ""
                                    : Lines({"input1 and output should have same zero-point and "
                                             "scale."}));
        graph.GetLayers().clear();
    }
}

TEST_F(KRIXVerifierTest, EluAlphaExactlyOne) {
    // 0.9999 is close enough to pass a tolerant comparison; its refusal shows that alpha is not
    // compared with a margin.
    for (const float alpha : {1.0f, 0.9999f}) {
        builder.CreateElu(Scaled({1, 4, 4, 16}, 0.5f), In(Scaled({1, 4, 4, 16}, 0.5f)), alpha);
        EXPECT_EQ(RuleReport(), alpha == 1.0f ? "" : Lines({"Alpha should be 1.0"}));
        graph.GetLayers().clear();
    }
}

// Quantised Int8, Int16 and UInt8 inputs are computed exactly; of the others, which no
// version's table offers, -3 must lie in the type's range and 6 on its grid.
TEST_F(KRIXVerifierTest, HardSwishOfOtherQuantisedTypesKeepsItsPrecision) {
    const DataType type(DataType::UInt16, true, true);
    // A copy of the architecture's table, widened by one bit for HardSwish. Without that bit the
    // data type would be refused before the precision rule could be seen.
    CapabilityTable offered = GetArchitectureTable(TargetId::KRIX_2_1);
    offered[static_cast<size_t>(qir::Layer::Kind::HardSwishLayer)] |=
        compiler::GetCapabilityBit(type);
    // With a step of 1/4096, -3 lies 12288 codes below the zero point. A zero point of 12288 puts
    // it on code 0, the lowest of UInt16, while 12287 would need code -1. 6 is 24576 steps in both
    // cases, so it is on the grid and the lower end alone decides.
    for (const int32_t zeroPoint : {12288, 12287}) {
        const Shape shape(type, {1, 4, 4, 16}, 1.0f / 4096, zeroPoint);
        builder.CreateHardSwish(shape, In(shape));
    }
    // -3 below the range of this Int8, which is computed exactly all the same.
    const Shape int8(kAsymInt8, {1, 4, 4, 16}, 0.05f, -128);
    builder.CreateHardSwish(int8, In(int8));
    const std::string lost = "HardSwish will lose the precision.";
    const std::vector<std::string> reports = OfferedReports(offered);
    // The checks below index the vector, so a wrong count has to end the test here instead of
    // reading past its end.
    ASSERT_EQ(reports.size(), 3U);
    // The first passes the rule on to the fit check, which no engine of 16-bit unsigned data
    // passes yet.
    EXPECT_EQ(reports[0].find(lost), std::string::npos) << reports[0];
    EXPECT_EQ(reports[1], Lines({lost, kLookup}));
    EXPECT_EQ(reports[2], "");
}

TEST_F(KRIXVerifierTest, PReluTypesAndSlopes) {
    // Adds one PReLU layer with an Int8 input of 32 channels. The output type, the shape of the
    // slopes and whether they are constant vary, so that a call can break one condition at a time.
    const auto prelu = [&](DataType output, std::initializer_list<uint32_t> slopes, bool constant) {
        const Shape alpha = Quantised(kSymInt8, slopes);
        builder.CreatePRelu(Quantised(output, {1, 4, 4, 32}),
                            In(Quantised(kSymInt8, {1, 4, 4, 32})),
                            constant ? Filter(alpha) : In(alpha));
    };
    // Int8 to Int8 with a different symmetry is accepted: the width has to match, not the whole
    // type.
    prelu(kAsymInt8, {1, 1, 1, 32}, true);
    // An Int16 output differs in width from both the input and the slopes, which gives one line
    // per operand, and a third line for the data type itself.
    prelu(kSymInt16, {1, 1, 1, 32}, true);
    // The slopes number 2 * 16 = 32, as many as the channels, yet they are refused: a matching
    // element count is not enough when the last extent is 16.
    prelu(kSymInt8, {2, 16}, true);
    // The same 32 values' worth of slopes, but from a graph input, so the report names the lack of
    // a constant.
    prelu(kSymInt8, {32}, false);
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    EXPECT_EQ(verifier.GetReports(),
              (std::vector<std::string>{
                  "",
                  Lines({"Non-CONV OPs should have identical input/output bitwidth: "
                         "opeand[0]:Int8-Symmetric, output: Int16-Symmetric",
                         "Non-CONV OPs should have identical input/output bitwidth: "
                         "opeand[1]:Int8-Symmetric, output: Int16-Symmetric",
                         "input and output should have the same data type"}),
                  Lines({"the size of alpha should be equal to its channel size"}),
                  Lines({"alpha should be a constant tensor"})}));
}

TEST_F(KRIXVerifierTest, RSqrtIsRefusedBeforeItsShapesAreLookedAt) {
    builder.CreateRSqrt(Scaled({qir::Dimensions::kDynamic, 4, 4, 16}, 0.5f),
                        In(Scaled({1, 4, 4, 16}, 0.5f)));
    // Both lines are expected in this order: the refusal of the kind comes first, and the dynamic
    // batch of the output is reported after it.
    EXPECT_EQ(RuleReport(), Lines({"Unsupport RSqrt", "Dynamic shape not supported."}));
}

TEST_F(KRIXVerifierTest, LateUnaryKindsFromVersion20) {
    builder.CreateExp(Shape(DataType::Float16, {1, 4, 4, 16}),
                      In(Shape(DataType::Float16, {1, 4, 4, 16})));
    EXPECT_EQ(RuleReport(TargetId::KRIX_2_0), "");
    // The architecture of 1.7 has no type for them: the data types already refuse them, and
    // the rule says why with the types of a later version.
    EXPECT_EQ(RuleReport(TargetId::KRIX_1_7),
              Lines({"cannot support Float16 input", "cannot support Float16 output"}));
    // The target is 1.7 but the table is that of 2.0. Float16 then gets past the check of data
    // types, which leaves the version rule as the one reason reported.
    KRIXLayerVerifier verifier(TargetId::KRIX_1_7, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_0));
    verifier.Run();
    EXPECT_EQ(verifier.GetReports(),
              std::vector<std::string>{Lines({"Only supported by KRIX 2.0 and later"})});
}

// One row of the power test: an exponent, the target that judges it and the report expected for a
// quantised base.
struct PowCase {
    const char* what;
    // The values fill a tensor of one dimension. NaN and 3e9 are among the rows because neither
    // has an Int32 value, the largest of which is 2147483647.
    std::vector<float> exponent;  ///< Empty: an input.
    TargetId::Kind kind;
    // Reasons add up in a fixed order: integer, then sign, then reciprocal. For -2.5 on 1.5 the
    // sign line prints -2, the exponent with its fraction cut off. On 2.1 the sign line does not
    // appear, and -1 is refused for its reciprocal alone.
    std::string reasons;
};

const std::string kInteger = "KRIX only accepts integer exponent.";
const std::string kReciprocal =
    "quantized reciprocal is unsupported: it is rounded to the output's quantization";

// The powers are quantised: a negative one ends in a reciprocal, one above the square in a
// product of powers held in the output's quantisation.
const PowCase kPowCases[] = {
    {"square", {2.0f}, TargetId::KRIX_1_7, ""},
    {"first power", {1.0f}, TargetId::KRIX_2_1, ""},
    {"cube",
     {3.0f},
     TargetId::KRIX_2_1,
     Lines({"quantized powers above the square are unsupported: the powers between are rounded "
            "to the output's quantization"})},
    {"half", {2.5f}, TargetId::KRIX_2_1, Lines({kInteger})},
    {"negative on 2.1", {-1.0f}, TargetId::KRIX_2_1, Lines({kReciprocal})},
    {"negative on 1.7",
     {-1.0f},
     TargetId::KRIX_1_7,
     Lines({"Cannot support exp < 0. Now got -1", kReciprocal})},
    {"negative half on 1.5",
     {-2.5f},
     TargetId::KRIX_1_5,
     Lines({kInteger, "Cannot support exp < 0. Now got -2", kReciprocal})},
    // Every element is used, not only the first.
    {"unequal", {2.0f, 3.0f}, TargetId::KRIX_2_1, Lines({kInteger})},
    {"not a number",
     {std::numeric_limits<float>::quiet_NaN()},
     TargetId::KRIX_2_1,
     Lines({kInteger})},
    {"beyond Int32", {3e9f}, TargetId::KRIX_2_1, Lines({kInteger})},
    {"input",
     {},
     TargetId::KRIX_2_1,
     Lines({"KRIX only supports constant exponent in Pow layer."})},
};

class PowRulesTest : public KRIXVerifierTest, public ::testing::WithParamInterface<PowCase> {};

// Builds one power layer per row and expects its whole report. The base and the output share one
// shape, so no difference of type or scale between them can add a line.
TEST_P(PowRulesTest, ExponentIsOneConstantInteger) {
    const PowCase& c = GetParam();
    const Shape exponent(DataType::Float32, {static_cast<uint32_t>(c.exponent.size())});
    // Starts as a graph input, which is what an empty row tests, and is replaced by a constant
    // when the row has values.
    qir::Tensor* power = In(Scaled({1}, 0.5f));
    if (!c.exponent.empty()) {
        // The values are copied to memory from the context's allocator, so the constant does not
        // depend on the vector inside the test parameter.
        auto* data = context.GetAllocator().allocate<float>(c.exponent.size());
        std::copy(c.exponent.begin(), c.exponent.end(), data);
        power = qir::Constant::Create(context, exponent, data);
    }
    // The lines expected on 1.5 hold no refusal of a data type, so that row needs a type its
    // version accepts: symmetric Int8 in place of the asymmetric UInt8 used for the others.
    const Shape shape = c.kind == TargetId::KRIX_1_5 ? Quantised(kSymInt8, {1, 4, 4, 16})
                                                     : Scaled({1, 4, 4, 16}, 0.5f);
    builder.CreatePow(shape, In(shape), power);
    // A power that passes the rules is asked of the fit check as its products, which fit.
    EXPECT_EQ(RuleReport(c.kind), c.reasons) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, PowRulesTest, ::testing::ValuesIn(kPowCases));

// One row of the two-input test. The first input and the output have the extents {1, 8, 8, 16}
// throughout; a row chooses the extents of the second input and the three scales.
struct BinaryCase {
    const char* what;
    qir::Layer::Kind kind;
    // A view that owns nothing. The arrays behind it live as long as the table they are written
    // in, so copies of a row made by the test framework stay valid because the table is a global;
    // a row built as a local variable would leave such copies dangling.
    std::initializer_list<uint32_t> second;
    // For sums the ratio is this scale over the output's: 2^19 gives the shift 30 - 19 = 11, just
    // allowed, and 2^20 gives 10, refused. With 1 and 2^-31 the shifts are 30 and 61, 31 apart;
    // 2^-32 makes it 62 and 32 apart, refused.
    float scale1;
    float scale2;
    // For products the ratio is scale1 * scale2 / outputScale: 0.5 * 0.5 / 1 = 2^-2 has the shift
    // 32, and 2^-32 has 62, the last allowed. A ratio of 1 falls to 30 and 2^-33 rises to 63, both
    // refused. A scale of 0 gives no finite ratio at all.
    float outputScale;
    std::string reasons;
};

using Kind = qir::Layer::Kind;

// Scales of the 8-bit unit: a ratio 2^k has the shift 30 - k; an addition's smaller shift must
// lie in 11 to 42 and the two differ by less than 32; a product's shift in 31 to 62, its factor
// below 1.
// clang-format off
const BinaryCase kBinaryCases[] = {
    // what                    kind                        second         s1     s2              so      reasons
    {"equal",                  Kind::ElementWiseAddLayer,  {1, 8, 8, 16}, 0.5f,  0.5f,           0.5f,   ""},
    {"channel broadcast",      Kind::ElementWiseAddLayer,  {1, 1, 1, 16}, 0.5f,  0.5f,           0.5f,   ""},
    {"incompatible",           Kind::ElementWiseSubLayer,  {1, 8, 4, 16}, 0.5f,  0.5f,           0.5f,   Lines({kDimensions})},
    {"output scale 0",         Kind::ElementWiseAddLayer,  {1, 8, 8, 16}, 0.5f,  0.5f,           0.0f,   Lines({kScales})},
    {"shifts 31 apart",        Kind::ElementWiseRSubLayer, {1, 8, 8, 16}, 1.0f,  0x1p-31f,       1.0f,   ""},
    {"shifts 32 apart",        Kind::ElementWiseRSubLayer, {1, 8, 8, 16}, 1.0f,  0x1p-32f,       1.0f,   Lines({kScales})},
    {"ratio 2^19",             Kind::ElementWiseAddLayer,  {1, 8, 8, 16}, 0x1p19f, 0x1p19f,      1.0f,   ""},
    {"ratio 2^20",             Kind::ElementWiseAddLayer,  {1, 8, 8, 16}, 0x1p20f, 0x1p20f,      1.0f,   Lines({kScales})},
    {"product 1/4",            Kind::ElementWiseMulLayer,  {1, 8, 8, 16}, 0.5f,  0.5f,           1.0f,   ""},
    {"product 1",              Kind::ElementWiseMulLayer,  {1, 8, 8, 16}, 1.0f,  1.0f,           1.0f,   Lines({kScales})},
    {"product 2^-32",          Kind::ElementWiseMulLayer,  {1, 8, 8, 16}, 0x1p-16f, 0x1p-16f,    1.0f,   ""},
    {"product 2^-33",          Kind::ElementWiseMulLayer,  {1, 8, 8, 16}, 0x1p-16f, 0x1p-17f,    1.0f,   Lines({kScales})},
    {"maximum of any scales",  Kind::ElementWiseMaxLayer,  {1, 8, 4, 16}, 1.0f,  1.0f,           1.0f,   Lines({kDimensions})},
    {"minimum over channels",  Kind::ElementWiseMinLayer,  {1, 1, 1, 16}, 1.0f,  1.0f,           1.0f,   ""},
    {"minimum, W apart",       Kind::ElementWiseMinLayer,  {1, 8, 4, 16}, 1.0f,  1.0f,           1.0f,   Lines({kDimensions})},
    {"squared difference",     Kind::SquaredDifferenceLayer, {1, 8, 8, 16}, 0x1p20f, 0x1p20f,    1.0f,   Lines({kScales})},
};
// clang-format on

class BinaryRulesTest : public KRIXVerifierTest,
                        public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(BinaryRulesTest, ScalesAndDimensions) {
    const BinaryCase& c = GetParam();
    qir::Tensor* input1 = In(Scaled({1, 8, 8, 16}, c.scale1));
    // {1, 1, 1, 16} broadcasts over height and width. {1, 8, 4, 16} does not fit: its width of 4
    // is neither 8 nor 1.
    qir::Tensor* input2 = In(Scaled(c.second, c.scale2));
    const Shape output = Scaled({1, 8, 8, 16}, c.outputScale);
    switch (c.kind) {
        case Kind::ElementWiseAddLayer:
            builder.CreateElementWiseAdd(output, input1, input2);
            break;
        case Kind::ElementWiseSubLayer:
            builder.CreateElementWiseSub(output, input1, input2);
            break;
        case Kind::ElementWiseRSubLayer:
            builder.Create<qir::ElementWiseRSubLayer>(output, input1, input2);
            break;
        case Kind::ElementWiseMulLayer:
            builder.CreateElementWiseMul(output, input1, input2);
            break;
        case Kind::ElementWiseMaxLayer:
            builder.CreateElementWiseMax(output, input1, input2);
            break;
        case Kind::ElementWiseMinLayer:
            builder.CreateElementWiseMin(output, input1, input2);
            break;
        // Takes the rows of the squared difference. A kind newly added to the table needs a case
        // of its own above, or its row would be tested as a squared difference.
        default:
            builder.CreateSquaredDifference(output, input1, input2);
            break;
    }
    EXPECT_EQ(RuleReport(), c.reasons) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, BinaryRulesTest, ::testing::ValuesIn(kBinaryCases));

// The output and the first input have a batch of 300, and the second input's batch of 1 is within
// the limit. Two tensors are too large but three lines are expected, the output being counted
// twice. The batch of 1 broadcasts, so no line about dimensions joins them.
TEST_F(KRIXVerifierTest, SquaredDifferenceChecksTheOutputBatchTwice) {
    builder.CreateSquaredDifference(Scaled({300, 2, 2, 16}, 0.5f),
                                    In(Scaled({300, 2, 2, 16}, 0.5f)),
                                    In(Scaled({1, 2, 2, 16}, 0.5f)));
    const std::string line = "batch size should be smaller than 256";
    EXPECT_EQ(RuleReport(), Lines({line, line, line}));
}

// Four divisors in turn: a graph input, a constant of zeros, a constant of twos, and a constant
// whose width of 2 does not fit 4. Float16 keeps the refusal of quantised divisions out of the
// reports.
TEST_F(KRIXVerifierTest, DivisionByAConstantWithAReciprocal) {
    const Shape shape(DataType::Float16, {1, 4, 4, 16});
    builder.CreateElementWiseDiv(shape, In(shape), In(shape));
    builder.CreateElementWiseDiv(shape, In(shape), qir::Constant::Create(context, shape, 0.0f));
    builder.CreateElementWiseDiv(shape, In(shape), qir::Constant::Create(context, shape, 2.0f));
    builder.CreateElementWiseDiv(
        shape, In(shape),
        qir::Constant::Create(context, Shape(DataType::Float16, {1, 4, 2, 16}), 2.0f));
    const std::string zero = Lines({"Invalid 2nd constant input for Div"});
    const std::string apart = Lines({kDimensions});
    EXPECT_EQ(Reports(TargetId::KRIX_2_1), (std::vector<std::string>{"", zero, "", apart}));
    // The same four layers judged again for 1.7. The first report alone changes: here the divisor
    // has to be a constant, while 2.1 takes an input.
    EXPECT_EQ(
        Reports(TargetId::KRIX_1_7),
        (std::vector<std::string>{Lines({"input2 should be a constant tensor"}), zero, "", apart}));
}

// The encoder cannot write what the verifier lets through: the requantisation of a single-input
// unit has a shift field of 0 to 31 above the type's 11 and needs a multiplier that is not 0.
TEST_F(KRIXVerifierTest, SingleInputRequantisationMustBeEncodable) {
    // The two sides of both limits. With the shift 30 - k of a ratio 2^k, 2^19 gives 11 and a
    // field of 0, and 2^20 gives 10, below the field. 2^-12 gives 42 and a field of 31, and 2^-13
    // gives 43, one too many.
    for (const float ratio : {0x1p19f, 0x1p20f, 0x1p-12f, 0x1p-13f}) {
        builder.CreateAbs(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 4, 4, 16}, ratio)));
        builder.CreateNeg(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 4, 4, 16}, ratio)));
        // The second input already has the output's quantisation, so the first one alone causes
        // the refusal.
        builder.CreateElementWiseMax(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 4, 4, 16}, ratio)),
                                     In(Scaled({1, 4, 4, 16}, 1.0f)));
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::string refused = Lines({kScales});
    // A maximum compares codes of its output's quantisation, whatever the ratio.
    const std::string rescaled = Lines({kSelection});
    // Three reports per ratio, in the order Abs, Neg, maximum. The first two follow the encodable
    // range, while the maximum is refused at all four ratios.
    EXPECT_EQ(verifier.GetReports(),
              (std::vector<std::string>{"", "", rescaled, refused, refused, rescaled, "", "",
                                        rescaled, refused, refused, rescaled}));
}

// A pooling or an interpolation reads, or writes, through a requantisation to its output's
// quantisation, with the limits of a single-input unit; an interpolation into a finer step and a
// narrower range would miss by more than a step.
TEST_F(KRIXVerifierTest, RequantisationOfPoolsAndResizesMustBeEncodable) {
    // The output scale is 1, so a ratio above 1 means an output with a finer step than the input,
    // and a ratio below 1 a coarser one.
    for (const float ratio : {1.0f, 0x1p19f, 0x1p20f, 0x1p-12f, 0x1p-13f}) {
        builder.CreateMaxPool2D(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 8, 8, 16}, ratio)),
                                {2, 2}, {2, 2}, {});
        builder.CreateL2Pool2D(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 8, 8, 16}, ratio)),
                               {2, 2}, {2, 2}, {});
        builder.CreateResize(Scaled({1, 8, 8, 16}, 1.0f), In(Scaled({1, 4, 4, 16}, ratio)),
                             qir::ResizeLayer::Mode::BILINEAR, false, false);
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::string refused = Lines({kScales});
    const std::string finer = Lines({kFinerAverage});
    // Three reports per ratio: maximum pool, L2 pool, bilinear resize. At 2^19 the shift still
    // fits, but the resize goes into a finer step with a far narrower range and is refused. At
    // 2^20 it breaks both rules, scales first. At 2^-12 and 2^-13 the output is coarser, so the
    // range rule is silent and the shift alone decides.
    EXPECT_EQ(verifier.GetReports(),
              (std::vector<std::string>{"", "", "", "", "", finer, refused, refused,
                                        Lines({kScales, kFinerAverage}), "", "", "", refused,
                                        refused, refused}));
}

// An average that cannot read its input in the output's range is computed in the input's step:
// brought to a finer step, it would miss by more than one. A selection reads any quantisation.
TEST_F(KRIXVerifierTest, AveragesIntoAFinerStepMustKeepTheirInputsRange) {
    // The input covers -64 to 63.5. An output of the same step with a zero point of 100 covers -50
    // to 77.5 and so cuts off the lower end, which makes the step decide whether an average is
    // accepted.
    const Shape input = Scaled({1, 8, 8, 16}, 0.5f);
    // The second scale is the next float below 0.5: the smallest possible refinement is already
    // refused.
    for (const float scale : {0.5f, std::nextafter(0.5f, 0.0f)}) {
        builder.CreateAvgPool2D(Scaled({1, 4, 4, 16}, scale, 100), In(input), {2, 2}, {2, 2}, {});
        builder.CreateResize(Scaled({1, 16, 16, 16}, scale, 100), In(input),
                             qir::ResizeLayer::Mode::NEAREST, false, false);
    }
    // Coarser, the output's range holds the input's.
    builder.CreateResize(Scaled({1, 16, 16, 16}, 1.0f, 100), In(input),
                         qir::ResizeLayer::Mode::BILINEAR, false, false);
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    // The pool and the nearest resize pass at the equal step. At the finer one the average pool is
    // refused, but the nearest resize, which copies elements and averages nothing, still passes.
    EXPECT_EQ(verifier.GetReports(),
              (std::vector<std::string>{"", "", Lines({kFinerAverage}), "", ""}));
}

TEST_F(KRIXVerifierTest, MaximumAndMinimumReadTheirOutputsQuantisation) {
    // Scales are one quantisation within five float epsilons of their sum.
    const Shape output = Scaled({1, 4, 4, 16}, 0.5f, 3);
    // The next float above 0.5 is about 6e-8 away. The tolerance is 5 * 1.19e-7 * (0.5 + 0.5),
    // about 6e-7, so this counts as the same scale.
    const Shape close = Scaled({1, 4, 4, 16}, std::nextafter(0.5f, 1.0f), 3);
    // About 1e-6 away, beyond the tolerance of about 6e-7.
    const Shape scaled = Scaled({1, 4, 4, 16}, 0.5f + 1e-6f, 3);
    // Zero points have no tolerance: 4 against 3 is refused although the scales are equal.
    const Shape shifted = Scaled({1, 4, 4, 16}, 0.5f, 4);
    builder.CreateElementWiseMax(output, In(output), In(output));
    builder.CreateElementWiseMin(output, In(close), In(output));
    // The deviating input is second here and first in the next layer, so both operands are shown
    // to be compared with the output.
    builder.CreateElementWiseMax(output, In(output), In(scaled));
    builder.CreateElementWiseMin(output, In(shifted), In(output));
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::string refused = Lines({kSelection});
    EXPECT_EQ(verifier.GetReports(), (std::vector<std::string>{"", "", refused, refused}));
}

TEST_F(KRIXVerifierTest, ChannelWiseSumTakesTheAdditionsScales) {
    // The input and the filter share the scale, as in the addition rows above: 2^19 has the shift
    // 11 and passes, 2^20 has 10 and is refused.
    for (const float scale : {0x1p19f, 0x1p20f}) {
        builder.CreateChannelWiseAdd(Scaled({1, 4, 4, 16}, 1.0f), In(Scaled({1, 4, 4, 16}, scale)),
                                     Filter(Scaled({16}, scale)));
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    EXPECT_EQ(verifier.GetReports(), (std::vector<std::string>{"", Lines({kScales})}));
}

TEST_F(KRIXVerifierTest, ChannelWiseProductMustBeEncodable) {
    // The product of the scales is 2^-32 with the shift 62, then 2^-33 with 63, which is past the
    // limit of a product.
    for (const float scale : {0x1p-16f, 0x1p-17f}) {
        builder.CreateChannelWiseMul(Scaled({1, 4, 4, 16}, 1.0f),
                                     In(Scaled({1, 4, 4, 16}, 0x1p-16f)),
                                     Filter(Scaled({16}, scale)));
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    EXPECT_EQ(verifier.GetReports(), (std::vector<std::string>{"", Lines({kScales})}));
}

// A quantised quotient multiplies by a reciprocal held in the output's quantisation, which misses
// by several steps, whatever the scales.
TEST_F(KRIXVerifierTest, QuantisedDivisionsAreRefused) {
    // The divisor is a constant of ones, so neither the rule on zero divisors nor the one on
    // non-constant divisors can be the cause of the refusal.
    const qir::Shape divisor(kAsymUInt8, {16}, 0.5f, 0);
    for (const float outputScale : {0.5f, 0.25f}) {
        builder.CreateElementWiseDiv(qir::Shape(kAsymUInt8, {1, 4, 4, 16}, outputScale, 0),
                                     In(qir::Shape(kAsymUInt8, {1, 4, 4, 16}, 0.5f, 0)),
                                     qir::Constant::Create(context, divisor, 1.0f));
    }
    const std::string refused =
        Lines({"quantized division is unsupported: the reciprocal is rounded to the output's "
               "quantization"});
    EXPECT_EQ(Reports(), (std::vector<std::string>{refused, refused}));
}

/// A one-input kind of the basic rule: the output's width is that of every operand, the batch
/// below 256.
struct UnaryKind {
    const char* name;
    // One signature for all rows. The context is there for kinds that have to make a constant
    // operand of their own.
    void (*create)(qir::LayerBuilder& builder, const Shape& output, qir::Tensor* input,
                   const qir::Context& context);
    /// The operands of UInt8, each of which differs from an Int16 output.
    int operands = 1;
    /// A lookup activation, which a 16-bit output also refuses.
    bool lookup = false;
};

// Turns a builder method into an ordinary function that fits the table. The method must be
// callable with exactly an output and an input: default arguments do not apply through a member
// pointer, so a kind with more parameters needs a function of its own.
template <auto Create>
void Plain(qir::LayerBuilder& builder, const Shape& output, qir::Tensor* input,
           const qir::Context&) {
    (builder.*Create)(output, input);
}

void ChannelWiseProduct(qir::LayerBuilder& builder, const Shape& output, qir::Tensor* input,
                        const qir::Context& context) {
    builder.CreateChannelWiseMul(output, input,
                                 qir::Constant::Create(context, Scaled({16}, 0.5f), 1.0f));
}

// Rows that leave out the last fields have one operand and no lookup. ChannelWiseMul counts two
// because its UInt8 filter differs from an Int16 output as well.
const UnaryKind kBasicUnaryKinds[] = {
    {"ReLU", Plain<&qir::LayerBuilder::CreateReLU>},
    {"ReLU1", Plain<&qir::LayerBuilder::CreateReLU1>},
    {"ReLU6", Plain<&qir::LayerBuilder::CreateReLU6>},
    {"Sigmoid", Plain<&qir::LayerBuilder::CreateSigmoid>, 1, true},
    {"Abs", Plain<&qir::LayerBuilder::CreateAbs>},
    {"Neg", Plain<&qir::LayerBuilder::CreateNeg>},
    {"Square", Plain<&qir::LayerBuilder::CreateSquare>},
    {"ChannelWiseMul", ChannelWiseProduct, 2},
};

TEST_F(KRIXVerifierTest, BasicUnaryRuleKeepsTheWidthAndABatchBelow256) {
    const std::string batch = "batch size should be smaller than 256";
    for (const UnaryKind& kind : kBasicUnaryKinds) {
        SCOPED_TRACE(kind.name);
        // The report expected for an Int16 output, put together from single lines. This counts on
        // Lines of one text after another being equal to Lines of both, and on the order: operands
        // by index, then the lookup reason.
        std::string width;
        for (int operand = 0; operand < kind.operands; ++operand) {
            width +=
                Lines({"Non-CONV OPs should have identical input/output bitwidth: opeand[" +
                       std::to_string(operand) + "]:UInt8-Asymmetric, output: Int16-Symmetric"});
        }
        if (kind.lookup) {
            width += Lines({kLookup});
        }
        graph.GetLayers().clear();
        kind.create(builder, Scaled({255, 1, 2, 16}, 0.5f), In(Scaled({255, 1, 2, 16}, 0.5f)),
                    context);
        kind.create(builder, Scaled({256, 1, 2, 16}, 0.5f), In(Scaled({256, 1, 2, 16}, 0.5f)),
                    context);
        // The batch is 1 here, so the batch rule stays silent and the report shows the width
        // alone.
        kind.create(builder, Shape(kSymInt16, {1, 1, 2, 16}, 0.5f, 0),
                    In(Scaled({1, 1, 2, 16}, 0.5f)), context);
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        // The batch is checked on the output, then on the input.
        EXPECT_EQ(RuleLines(verifier),
                  (std::vector<std::string>{"", Lines({batch, batch}), width}));
    }
}

// ELU keeps only the batch rule of the basic ones: its lookup table may change the width, though
// not to 16 bits.
TEST_F(KRIXVerifierTest, EluChecksTheBatchButNotTheWidth) {
    builder.CreateElu(Scaled({256, 1, 2, 16}, 0.5f), In(Scaled({256, 1, 2, 16}, 0.5f)), 1.0f);
    // The report for this layer holds the lookup reason and no line on bit widths, which is how
    // ELU differs from Sigmoid in the table above.
    builder.CreateElu(Shape(kSymInt16, {1, 1, 2, 16}, 0.5f, 0), In(Scaled({1, 1, 2, 16}, 0.5f)),
                      1.0f);
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::string batch = "batch size should be smaller than 256";
    EXPECT_EQ(RuleLines(verifier),
              (std::vector<std::string>{Lines({batch, batch}), Lines({kLookup})}));
    graph.GetLayers().clear();
    // UInt8 in and Int8 out: the types differ, but both have 8 bits, so neither the width nor the
    // lookup rule objects.
    builder.CreateElu(Quantised(kSymInt8, {1, 1, 2, 16}), In(Scaled({1, 1, 2, 16}, 0.5f)), 1.0f);
    EXPECT_EQ(WithoutFit(RuleReport()), "");
}

// A 16-bit table holds 256 segments of 256 input codes each: between its samples a curved
// function is several output steps off. The 8-bit tables have an entry for every code.
TEST_F(KRIXVerifierTest, LookupActivationsRunIn8BitsOnly) {
    using Create = void (*)(qir::LayerBuilder&, const Shape&, qir::Tensor*);
    // The lambdas capture nothing, so they convert to the function pointer type. ELU gets an alpha
    // of 1 because another value would add a reason of its own.
    const std::pair<const char*, Create> kinds[] = {
        {"Sigmoid", [](auto& b, const Shape& s, auto* in) { b.CreateSigmoid(s, in); }},
        {"Tanh", [](auto& b, const Shape& s, auto* in) { b.CreateTanh(s, in); }},
        {"Exp", [](auto& b, const Shape& s, auto* in) { b.CreateExp(s, in); }},
        {"Sqrt", [](auto& b, const Shape& s, auto* in) { b.CreateSqrt(s, in); }},
        {"Elu", [](auto& b, const Shape& s, auto* in) { b.CreateElu(s, in, 1.0f); }},
        {"HardSwish", [](auto& b, const Shape& s, auto* in) { b.CreateHardSwish(s, in); }},
    };
    for (const auto& [name, create] : kinds) {
        SCOPED_TRACE(name);
        graph.GetLayers().clear();
        for (const DataType type : {kSymInt8, kSymInt16}) {
            // Input and output share the shape, so widths and scales agree and the 16-bit lookup
            // is the one reason left. The steps give Int8 a range of about -2 to 2 and Int16 one
            // of about -4 to 4.
            const Shape shape(type, {1, 4, 4, 16}, type == kSymInt8 ? 1.0f / 64 : 1.0f / 8192, 0);
            create(builder, shape, In(shape));
        }
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        EXPECT_EQ(RuleLines(verifier), (std::vector<std::string>{"", Lines({kLookup})}));
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X
