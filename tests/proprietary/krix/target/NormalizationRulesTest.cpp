/*
 * Runs the KRIX layer verifier over small graphs of reductions, softmaxes, normalizations, LSTMs
 * and quantisation changes, and compares what it reports with exact texts. A test appends its
 * layers through the fixture's builder to one graph, then reads one report per layer in the order
 * of creation, where an empty string means that the layer passed. RuleReports builds its verifier
 * anew for each call, so the same graph can be judged again for another target or after an option
 * has changed.
 */
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "tests/proprietary/krix/target/VerifierFixture.h"

namespace qavren::krix::V1_X {
namespace {

using namespace test;

using compiler::TargetId;
using qir::DataType;
using qir::Shape;

class NormalizationRulesTest : public KRIXVerifierTest {
protected:
    // The constant gets a pointer into axisData rather than to the argument, which in these tests
    // is a temporary that dies with the statement. Appending to a deque leaves its earlier
    // elements where they are, so pointers handed out before stay valid. Axes({2}) makes a
    // one-dimensional Int32 shape with one entry.
    qir::Constant* Axes(const std::vector<int32_t>& values) {
        return qir::Constant::Create(context,
                                     Shape(DataType::Int32, {static_cast<uint32_t>(values.size())}),
                                     axisData.emplace_back(values).data());
    }

    /// The axes of the reductions, which outlive the layers that read them.
    std::deque<std::vector<int32_t>> axisData;

    // Takes the architecture table of the same kind as the verifier, so both describe one target.
    // Whatever a test adds to the graph or sets in the options before the call counts, and an
    // earlier call leaves no verifier state behind.
    std::vector<std::string> RuleReports(TargetId::Kind kind = TargetId::KRIX_2_1) {
        KRIXLayerVerifier verifier(kind, options, graph.GetLayers(), true,
                                   GetArchitectureTable(kind));
        verifier.Run();
        return RuleLines(verifier);
    }
};

TEST_F(NormalizationRulesTest, KeptExtentsBeforeAReducedAxis) {
    // Before axis 2 of 1 x 16 x 16 x 8 the kept extents give 16; before axis 3 of
    // 1 x 16 x 32 x 8 they give 512, whether the axis is written 3 or -1.
    builder.Create<qir::ReduceMaxLayer>(Quantised(kAsymUInt8, {1, 16, 1, 8}),
                                        In(Quantised(kAsymUInt8, {1, 16, 16, 8})), Axes({2}), true);
    builder.Create<qir::ReduceMaxLayer>(Quantised(kAsymUInt8, {1, 16, 32, 1}),
                                        In(Quantised(kAsymUInt8, {1, 16, 32, 8})), Axes({3}), true);
    // Written from the end: -1 stands for 4 - 1 = 3, and the report below names the resolved axis
    // 3.
    builder.Create<qir::ReduceMinLayer>(Quantised(kAsymUInt8, {1, 16, 32, 1}),
                                        In(Quantised(kAsymUInt8, {1, 16, 32, 8})), Axes({-1}),
                                        true);
    // 255 kept rows before the axis still pass.
    builder.Create<qir::ReduceMinLayer>(Quantised(kAsymUInt8, {1, 255, 1, 8}),
                                        In(Quantised(kAsymUInt8, {1, 255, 2, 8})), Axes({2}), true);
    const std::string line = "The size before reduced axis 3 cannot exceed 255";
    EXPECT_EQ(RuleReports(), (std::vector<std::string>{"", Lines({line}), Lines({line}), ""}));
}

TEST_F(NormalizationRulesTest, MeanThatIsNoPooling) {
    builder.Create<qir::MeanLayer>(Quantised(kAsymUInt8, {1, 16, 16, 1}),
                                   In(Quantised(kAsymUInt8, {1, 16, 16, 8})), Axes({3}), true);
    const std::string head = "This Mean cannot be mapped to AvgPooling.";
    const std::string plane = "Support axis on height and width, [1, 2] with 4D input.";
    // From 2.0 on a mean over the channels pools the transposed plane.
    EXPECT_EQ(RuleReports(TargetId::KRIX_2_1), (std::vector<std::string>{""}));
    // 1.7 explains the refusal in three lines of one report, the heading first, and their order is
    // part of the comparison.
    EXPECT_EQ(RuleReports(TargetId::KRIX_1_7),
              (std::vector<std::string>{
                  Lines({head, plane, "Support axis on channel, [3] with 4D input."})}));
}

TEST_F(NormalizationRulesTest, SoftMaxAxisAndScale) {
    // The output is the same in all three layers, so a difference in the reports can come only
    // from the input scale or the axis.
    const auto softMax = [&](float scale, int32_t axis) {
        const Shape shape(kSymInt8, {1, 4, 4, 16}, scale, 0);
        builder.Create<qir::SoftMaxLayer>(Shape(kSymInt8, {1, 4, 4, 16}, 1.0f / 256, 0), In(shape),
                                          1.0f, axis);
    };
    softMax(0.25f, 3);
    softMax(0.5f, 3);
    softMax(0.25f, 2);
    const std::string large =
        "Large scale quant Softmax may have accuracy issue. Try --opt-aggressive?";
    // A scale of 0.25 passes and 0.5 does not. The two blanks before (2) belong to the expected
    // text, which is compared character by character.
    EXPECT_EQ(RuleReports(),
              (std::vector<std::string>{"", Lines({large}), Lines({"softmax axis  (2)"})}));
    // The option silences the remark on the scale alone; axis 2 is still refused. It can be set
    // after the layers exist because the next call builds a new verifier.
    options.optAggressive = true;
    EXPECT_EQ(RuleReports(), (std::vector<std::string>{"", "", Lines({"softmax axis  (2)"})}));
}

// Its commands compute in half precision, which holds an 8-bit grid but not a 16-bit one.
TEST_F(NormalizationRulesTest, SoftMaxInEightBitsOnly) {
    for (const DataType type : {kSymInt8, kSymInt16}) {
        // The input scale is 64 steps of the output: 0.25 for 8 bits and 64 / 65536, about 0.001,
        // for 16. Neither exceeds the 0.25 accepted above, so the message on large scales cannot
        // mix into these reports.
        const float step = type == kSymInt8 ? 1.0f / 256 : 1.0f / 65536;
        builder.Create<qir::SoftMaxLayer>(Shape(type, {1, 4, 4, 16}, step, 0),
                                          In(Shape(type, {1, 4, 4, 16}, 64 * step, 0)), 1.0f, 3);
    }
    EXPECT_EQ(RuleReports(),
              (std::vector<std::string>{
                  "", Lines({"16-bit Softmax loses the precision of half floats."})}));
}

// Its quantisations are convolutions of an identity filter over the row, which one convolution
// takes up to 2048 entries of in half precision: a longer row is refused before its conversions
// are built, whatever its length.
TEST_F(NormalizationRulesTest, SoftMaxOfARowLongerThanAConvolutionTakesIsRefused) {
    const std::vector<uint32_t> kLengths = {2048, 2049, 3366, 4096, 8192, 65535};
    for (const DataType type : {kAsymUInt8, kAsymInt8}) {
        for (const uint32_t length : kLengths) {
            builder.Create<qir::SoftMaxLayer>(Shape(type, {1, length}, 1.0f / 256, 0),
                                              In(Shape(type, {1, length}, 0.125f, 0)), 1.0f, 1);
        }
    }
    const std::vector<std::string> reports = Reports();
    // The loop below runs once per report, so without this check a short or empty list would pass
    // unnoticed.
    ASSERT_EQ(reports.size(), 2 * kLengths.size());
    for (size_t at = 0; at < reports.size(); ++at) {
        // Reports run through all lengths for the first type and then for the second: report 7
        // gives 7 % 6 = 1, so length 2049 in kAsymInt8.
        const uint32_t length = kLengths[at % kLengths.size()];
        // Each conversion that cannot be one convolution says so.
        EXPECT_EQ(reports[at].empty(), length == 2048) << length;
        EXPECT_EQ(WithoutFit(reports[at]), "") << length;
    }
}

TEST_F(NormalizationRulesTest, LayerNormAxesAndPlane) {
    const auto layerNorm = [&](std::initializer_list<uint32_t> extents, int32_t beginNorm,
                               DataType output) {
        const Shape shape = Quantised(kAsymInt8, extents);
        // Copying the input shape and changing just the element type keeps the extents, scale and
        // zero point equal, so the type is all that the compatibility rule gets to judge.
        Shape result = shape;
        result.SetDataType(output);
        builder.Create<qir::LayerNormLayer>(result, In(shape),
                                            Filter(Shape(DataType::Float32, {16})),
                                            Filter(Shape(DataType::Float32, {16})), beginNorm, -1);
    };
    layerNorm({1, 4, 4, 16}, -1, kAsymInt8);
    // The layer counts its axes from the end: 2 of four is -2, and only the last axis is normed.
    layerNorm({1, 4, 4, 16}, 2, kAsymInt8);
    // Asymmetry alone does not make the types incompatible.
    layerNorm({1, 4, 4, 16}, -1, DataType(DataType::Int8, true, false));
    layerNorm({1, 4, 4, 16}, -1, kAsymUInt8);
    // 2 x 256 x 256 gives 131072 for N * H * W, above the limit of 65535.
    layerNorm({2, 256, 256, 16}, -1, kAsymInt8);
    const std::vector<std::string> reports = RuleReports();
    // Stops the test on a wrong count, since the reports are indexed below without a check.
    ASSERT_EQ(reports.size(), 5U);
    EXPECT_EQ(reports[0], "");
    EXPECT_EQ(reports[1], Lines({"begin norm axis  (-2)"}));
    EXPECT_EQ(reports[2], "");
    EXPECT_EQ(reports[3], Lines({"The input and output types are not compatible."}));
    EXPECT_NE(reports[4].find(Lines({"Cannot support the input of which N * H * W is greater than "
                                     "65535. Got <2 x 256 x 256 x 16>."})),
              std::string::npos)
        << reports[4];
}

// They compute in half precision too, whose range does not hold the squares of 16-bit values.
TEST_F(NormalizationRulesTest, NormalizationsInEightBitsOnly) {
    // The square of 127 is 16129, well within the half float maximum of 65504, while 32767 squared
    // is above 1,000,000,000.
    for (const DataType type : {kSymInt8, kSymInt16}) {
        const Shape shape(type, {1, 4, 4, 16}, 0.125f, 0);
        const Shape parameters(type, {16}, 0.0625f, 0);
        builder.CreateLayerNorm(shape, In(shape), Filter(parameters), Filter(parameters), -1, -1);
        builder.CreateInstanceNorm(shape, In(shape), Filter(parameters), Filter(parameters), 1e-3f);
    }
    const std::string refused = Lines({"16-bit normalizations lose the precision of half floats."});
    EXPECT_EQ(RuleReports(TargetId::KRIX_2_1),
              (std::vector<std::string>{"", "", refused, refused}));
}

TEST_F(NormalizationRulesTest, QLSTMWeightsBiasesAndBiasScale) {
    // A run-time bias is 32-bit, which the type table refuses before the rules are asked.
    const auto qlstm = [&](bool dynamicWeight, float biasScale) {
        // The pointers start uninitialised, so the lines below have to fill all 15 slots before
        // the layer is created: 0, 1 to 8, 9 to 12, 13 and 14.
        std::array<qir::Tensor*, 15> operands;
        operands[0] = In(Quantised(kAsymInt8, {1, 8}));
        for (size_t slot = 1; slot <= 8; ++slot) {
            const Shape weight(kSymInt8, {16, slot <= 4 ? 8U : 16U}, 0.5f, 0);
            operands[slot] = dynamicWeight && slot == 3 ? In(weight) : Filter(weight);
        }
        for (size_t slot = 9; slot <= 12; ++slot) {
            const Shape bias(kQuantInt32, {16}, biasScale, 0);
            operands[slot] = Filter(bias);
        }
        operands[13] = In(Quantised(kAsymInt8, {1, 16}));
        operands[14] = In(Shape(kSymInt16, {1, 16}, 1.0f / 2048, 0));
        const std::vector<Shape> results = {Quantised(kAsymInt8, {1, 16}),
                                            Shape(kSymInt16, {1, 16}, 1.0f / 2048, 0)};
        builder.Create<qir::QLSTMLayer>(results, operands);
    };
    qlstm(false, 1.0f / 2048);
    qlstm(true, 1.0f / 2048);
    qlstm(false, 1.0f / 1024);
    // Every QLSTM is refused; the other rules still say what else they find. A refusal without
    // words holds only the prefix.
    const std::string reason =
        "quantized LSTM is unsupported: its 16-bit cell state is not kept within a step";
    const std::string refused = Lines({reason});
    const std::string bare = Lines({reason, ""});
    // The scale has to be strictly smaller: 1 / 1024 is 0.0009765625, printed as 0.000976562, and
    // is refused for being equal, while 1 / 2048 passes this rule. On 2.1 the same layer gets no
    // such line.
    EXPECT_EQ(
        RuleReports(TargetId::KRIX_1_7),
        (std::vector<std::string>{
            refused, bare, Lines({reason, "Only support bias scale smaller than 0.000976562"})}));
    EXPECT_EQ(RuleReports(TargetId::KRIX_2_1), (std::vector<std::string>{refused, bare, refused}));
}

TEST_F(NormalizationRulesTest, InstanceNormKeepsItsType) {
    const Shape shape = Quantised(kAsymInt8, {1, 4, 4, 16});
    for (const qir::DataType output : {kAsymInt8, kSymInt8}) {
        Shape result = shape;
        result.SetDataType(output);
        builder.Create<qir::InstanceNormLayer>(result, In(shape),
                                               Filter(Shape(DataType::Float32, {16})),
                                               Filter(Shape(DataType::Float32, {16})), 1e-5f);
    }
    // Lines({""}) is a refusal without words, not a pass, which would be an empty string. An
    // output of kSymInt8 for an input of kAsymInt8 draws it.
    EXPECT_EQ(RuleReports(), (std::vector<std::string>{"", Lines({""})}));
}

TEST_F(NormalizationRulesTest, RequantizeAndDequantize) {
    const std::initializer_list<uint32_t> extents = {1, 4, 4, 16};
    builder.Create<qir::RequantizeLayer>(Shape(kAsymUInt8, extents, 0.25f, 100),
                                         In(Quantised(kAsymUInt8, extents)));
    builder.Create<qir::RequantizeLayer>(Shape(kAsymInt8, extents, 0.5f, 0),
                                         In(Quantised(kAsymUInt8, extents)));
    std::vector<float> scales(16, 0.5f);
    // One channel differs from the other fifteen, so no single scale can describe the input.
    scales[7] = 0.25f;
    const Shape perChannel(kSymInt8, qir::Dimensions(std::vector<uint32_t>(extents)),
                           qir::QuantParams(scales));
    builder.Create<qir::DequantizeLayer>(Shape(DataType::Float16, extents), In(perChannel));
    EXPECT_EQ(RuleReports(),
              (std::vector<std::string>{
                  "", Lines({"RequantizeLayer doesn't support UInt8 -> Int8, or Int8 -> UInt8"}),
                  Lines({"DequantizeLayer doesn't support per channel quantized input"})}));
}

}  // namespace
}  // namespace qavren::krix::V1_X
