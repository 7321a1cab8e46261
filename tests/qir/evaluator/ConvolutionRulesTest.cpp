#include "tests/qir/evaluator/EvaluatorFixture.h"

namespace qavren::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

/// A 4 x 4 image whose element (h, w) is 4 h + w + 1.
Array Ramp(const qir::Shape& shape) {
    std::vector<float> values;
    for (int index = 0; index < 16; ++index) {
        values.push_back(static_cast<float>(index + 1));
    }
    return MakeArray(shape, values);
}

/// Filter taps 1 at (0, 0) and 2 at (2, 1), stride 2, padding only at the bottom and the right:
/// out(i, j) = x(2i, 2j) + 2 x(2i + 2, 2j + 1) + 0.5, the row 4 being padding.
TEST_F(EvaluatorTest, Conv2DIsTheWindowSumWithAsymmetricPaddingAndStride) {
    qir::Tensor* const x = Input(Float({1, 4, 4, 1}));
    qir::Constant* const filter = Floats({1, 3, 3, 1}, {1, 0, 0, 0, 0, 0, 0, 2, 0});
    auto* const conv = builder.CreateConv2D(Float({1, 2, 2, 1}), x, filter, Floats({1}, {0.5f}),
                                            {2, 2}, {0, 1, 1, 0}, {1, 1});
    const Array result = Output(conv, {Ramp(Float({1, 4, 4, 1}))});
    EXPECT_THAT(Values(result), ElementsAre(1 + 2 * 10 + 0.5, 3 + 2 * 12 + 0.5, 9 + 0.5, 11 + 0.5));
}

/// Taps 1 and 10 two elements apart: out(j) = x(j) + 10 x(j + 2).
TEST_F(EvaluatorTest, Conv2DDilationSpreadsTheTaps) {
    qir::Tensor* const x = Input(Float({1, 1, 5, 1}));
    auto* const conv = builder.CreateConv2D(Float({1, 1, 3, 1}), x, Floats({1, 1, 2, 1}, {1, 10}),
                                            Floats({1}, {0}), {1, 1}, {}, {2, 1});
    const Array result =
        Output(conv, {MakeArray(Float({1, 1, 5, 1}), std::vector<float>{1, 2, 3, 4, 5})});
    EXPECT_THAT(Values(result), ElementsAre(31, 42, 53));
}

/// Two input channels, multiplier 2: output channel o reads input channel o / 2.
TEST_F(EvaluatorTest, DepthwiseOutputChannelsReadTheirOwnInputChannel) {
    qir::Tensor* const x = Input(Float({1, 1, 1, 2}));
    auto* const conv =
        builder.CreateDepthwiseConv2D(Float({1, 1, 1, 4}), x, Floats({1, 1, 1, 4}, {1, 2, 3, 4}),
                                      Floats({4}, {0, 0, 0, 100}), {1, 1}, {}, {1, 1});
    const Array result = Output(conv, {MakeArray(Float({1, 1, 1, 2}), std::vector<float>{5, 7})});
    EXPECT_THAT(Values(result), ElementsAre(5, 10, 21, 128));
}

/// Four input channels in two groups: output 0 sums channels 0 and 1, output 1 channels 2 and 3.
TEST_F(EvaluatorTest, GroupConvolutionKeepsGroupsApart) {
    qir::Tensor* const x = Input(Float({1, 1, 1, 4}));
    auto* const conv =
        builder.CreateGroupConv2D(Float({1, 1, 1, 2}), x, Floats({2, 1, 1, 2}, {1, 10, 100, 1000}),
                                  Floats({2}, {0, 0}), {1, 1}, {}, {1, 1});
    const Array result =
        Output(conv, {MakeArray(Float({1, 1, 1, 4}), std::vector<float>{1, 2, 3, 4})});
    EXPECT_THAT(Values(result), ElementsAre(21, 4300));
}

/// Stride 2 without padding: every input element stamps the kernel, scaled, into its own
/// 2 x 2 block of the output.
TEST_F(EvaluatorTest, TransposeConvolutionStampsTheKernel) {
    qir::Tensor* const x = Input(Float({1, 2, 2, 1}));
    auto* const deconv =
        builder.CreateTransposeConv2D(Float({1, 4, 4, 1}), x, Floats({1, 2, 2, 1}, {1, 2, 3, 4}),
                                      Floats({1}, {0}), {2, 2}, {}, {1, 1});
    const Array result =
        Output(deconv, {MakeArray(Float({1, 2, 2, 1}), std::vector<float>{1, 2, 3, 4})});
    EXPECT_THAT(Values(result), ElementsAre(1, 2, 2, 4, 3, 4, 6, 8, 3, 6, 4, 8, 9, 12, 12, 16));
}

/// The variant of a transposed convolution computes its values, with an asymmetric kernel and
/// padding that cuts into the output.
TEST_F(EvaluatorTest, TransposeConvolutionVariantMatchesItsSource) {
    const qir::Shape input = Float({1, 3, 2, 2});
    qir::Tensor* const x = Input(input);
    const Array kernel = RandomArray(Float({3, 3, 3, 2}), 7);
    qir::Constant* const filter =
        Floats({3, 3, 3, 2}, std::vector<float>(kernel.values.begin(), kernel.values.end()));
    auto* const deconv = builder.CreateTransposeConv2D(
        Float({1, 5, 3, 3}), x, filter, Floats({3}, {1, 2, 3}), {2, 2}, {1, 1, 1, 1}, {1, 1});
    auto* const variant = builder.Create<qir::TransposeConv2DVariant>(*deconv);
    const std::vector<Array> results = Outputs({deconv, variant}, {RandomArray(input, 11)});
    // Both sum the same products in another order; float results agree to a float step.
    ExpectNear(results[1], results[0], 1e-5);
}

/// Rows of the input against the filter's rows: [2, 3] x [2, 3]^T + bias.
TEST_F(EvaluatorTest, FullyConnectedMultipliesRowsByTheFilter) {
    qir::Tensor* const x = Input(Float({1, 2, 3}));
    auto* const fc = builder.CreateFullyConnected(
        Float({2, 2}), x, Floats({2, 3}, {1, 0, -1, 2, 2, 2}), Floats({2}, {0.5f, 0}));
    const Array result =
        Output(fc, {MakeArray(Float({1, 2, 3}), std::vector<float>{1, 2, 3, 4, 5, 6})});
    EXPECT_THAT(Values(result), ElementsAre(-1.5, 12, -1.5, 30));
}

/// Per-channel Int8 filter [2, 1, 1, 1] with scales 0.5 and 0.25 along the output channels, and
/// a per-channel Int32 bias: each channel dequantises with its own scale.
TEST_F(EvaluatorTest, PerChannelFiltersDequantiseByOutputChannel) {
    static const float kScales[] = {0.5f, 0.25f};
    static const float kBiasScales[] = {0.25f, 0.125f};
    const qir::Shape input(qir::DataType(qir::DataType::Int8, true), {1, 1, 1, 1}, 0.5f, 0);
    const qir::Shape filterShape(qir::DataType(qir::DataType::Int8, true), {2, 1, 1, 1},
                                 qir::QuantParams(kScales));
    const qir::Shape biasShape(qir::DataType(qir::DataType::Int32, true), {2},
                               qir::QuantParams(kBiasScales));
    const qir::Shape output(qir::DataType(qir::DataType::Int8, true), {1, 1, 1, 2}, 0.25f, 0);
    qir::Tensor* const x = Input(input);
    auto* const conv = builder.CreateConv2D(output, x, Stored<int8_t>(filterShape, {4, 4}),
                                            Stored<int32_t>(biasShape, {4, 8}), {1, 1}, {}, {1, 1});
    // x = 3: 3 x 2 + 1 = 7 and 3 x 1 + 1 = 4.
    const Array result = Output(conv, {MakeArray(input, std::vector<float>{3})});
    EXPECT_THAT(Values(result), ElementsAre(7, 4));
}

TEST_F(EvaluatorTest, BatchMatMulTransposesEitherOperand) {
    qir::Tensor* const a = Input(Float({1, 2, 2}));
    qir::Constant* const b = Floats({1, 2, 2}, {1, 2, 3, 4});
    auto* const plain = builder.Create<qir::BatchMatMulLayer>(Float({1, 2, 2}), a, b, false, false);
    auto* const adjY = builder.Create<qir::BatchMatMulLayer>(Float({1, 2, 2}), a, b, false, true);
    const std::vector<Array> results =
        Outputs({plain, adjY}, {MakeArray(Float({1, 2, 2}), std::vector<float>{1, 0, 1, 1})});
    EXPECT_THAT(Values(results[0]), ElementsAre(1, 2, 4, 6));
    EXPECT_THAT(Values(results[1]), ElementsAre(1, 3, 3, 7));
}

}  // namespace
}  // namespace qavren::testing
