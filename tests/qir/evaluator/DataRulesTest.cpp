/*
 * Evaluates layers that pool, pad, move, reduce, normalise and quantise data and compares the
 * results with numbers worked out by hand. Most tests attach several layers to one graph input,
 * name them as outputs and run the graph once, so the result at index i belongs to the layer
 * listed at index i. Arrays hold real values in row-major order, also where the shape is
 * quantised. Some later tests use no layers and check the helpers the others lean on: reading
 * constants with per-channel scales, random arrays and the tolerance comparison. The composite
 * test is the one that rearranges the layer list before it evaluates.
 */
#include <cmath>

#include "tests/qir/evaluator/EvaluatorFixture.h"

namespace qavren::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pointwise;

// In the [1, 3, 3, 1] image used below, the rows are 1 2 3, 4 5 6 and 7 8 9.
Array Nine(const qir::Shape& shape) {
    return MakeArray(shape, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9});
}

/// A 3 x 3 image [1 .. 9], 2 x 2 windows at stride 2 with padding at the bottom and right: the
/// border windows cover 2, 2 and 1 elements, and padding counts in no average.
TEST_F(EvaluatorTest, PoolsAtTheBorderSeeOnlyInputElements) {
    const qir::Shape image = Float({1, 3, 3, 1});
    const qir::Shape pooled = Float({1, 2, 2, 1});
    qir::Tensor* const x = Input(image);
    // The two middle paddings are the bottom and the right one. They stretch 3 elements to 4, so
    // two windows fit along each axis.
    auto* const avg = builder.CreateAvgPool2D(pooled, x, {2, 2}, {2, 2}, {0, 1, 1, 0});
    auto* const max = builder.CreateMaxPool2D(pooled, x, {2, 2}, {2, 2}, {0, 1, 1, 0});
    auto* const l2 = builder.CreateL2Pool2D(pooled, x, {2, 2}, {2, 2}, {0, 1, 1, 0});
    const std::vector<Array> results = Outputs({avg, max, l2}, {Nine(image)});
    // The windows hold {1, 2, 4, 5}, {3, 6}, {7, 8} and {9}. The second averages 9 / 2 = 4.5;
    // counting its two padding elements would give 9 / 4 = 2.25.
    EXPECT_THAT(Values(results[0]), ElementsAre(3, 4.5, 7.5, 9));
    EXPECT_THAT(Values(results[1]), ElementsAre(5, 6, 8, 9));
    // The root of the mean square, again divided by the covered elements only: 1 + 4 + 16 + 25 =
    // 46 over 4, 9 + 36 = 45 over 2, 49 + 64 = 113 over 2, and 81 over 1.
    EXPECT_THAT(Values(results[2]),
                Pointwise(DoubleNear(1e-5),
                          {std::sqrt(46.0 / 4), std::sqrt(45.0 / 2), std::sqrt(113.0 / 2), 9.0}));
}

/// [1, 2, 3] padded by two on both sides in each mode.
TEST_F(EvaluatorTest, PadModes) {
    qir::Tensor* const x = Input(Float({3}));
    // The [1, 2] paddings hold one row per axis, the amount before and then the amount after.
    // Without a value operand the border is 0; the next layer passes the scalar -1.
    auto* const constant = builder.CreatePad(Float({7}), x, Ints({1, 2}, {2, 2}));
    auto* const valued = builder.CreatePad(Float({7}), x, Ints({1, 2}, {2, 2}), Floats({}, {-1}));
    // REFLECT mirrors about the border element without repeating it, so two elements of padding
    // already use up all of [1, 2, 3]. SYMMETRIC repeats the border element: 2 1 before and 3 2
    // after.
    auto* const reflect = builder.Create<qir::MirrorPadLayer>(Float({7}), x, Ints({1, 2}, {2, 2}),
                                                              qir::MirrorPadLayer::Mode::REFLECT);
    auto* const symmetric = builder.Create<qir::MirrorPadLayer>(
        Float({7}), x, Ints({1, 2}, {2, 2}), qir::MirrorPadLayer::Mode::SYMMETRIC);
    const std::vector<Array> results =
        Outputs({constant, valued, reflect, symmetric},
                {MakeArray(Float({3}), std::vector<float>{1, 2, 3})});
    EXPECT_THAT(Values(results[0]), ElementsAre(0, 0, 1, 2, 3, 0, 0));
    EXPECT_THAT(Values(results[1]), ElementsAre(-1, -1, 1, 2, 3, -1, -1));
    EXPECT_THAT(Values(results[2]), ElementsAre(3, 2, 1, 2, 3, 2, 1));
    EXPECT_THAT(Values(results[3]), ElementsAre(2, 1, 1, 2, 3, 3, 2));
}

TEST_F(EvaluatorTest, ReshapeTransposeAndConcatMoveElements) {
    qir::Tensor* const x = Input(Float({2, 3}));
    auto* const reshape = builder.CreateReshape(Float({3, 2}), x);
    // Permutation (1, 0): result element (i, j) is x(j, i), so the columns 1 4, 2 5 and 3 6 become
    // rows.
    auto* const transpose = builder.CreateTranspose(Float({3, 2}), x, Ints({2}, {1, 0}));
    // Joining along axis 1 interleaves the operands in memory: 7 ends row 0 and 8 ends row 1,
    // instead of both following the 6.
    auto* const concat = builder.CreateConcat(
        Float({2, 4}), std::vector<qir::Tensor*>{x, Floats({2, 1}, {7, 8})}, 1);
    const std::vector<Array> results =
        Outputs({reshape, transpose, concat},
                {MakeArray(Float({2, 3}), std::vector<float>{1, 2, 3, 4, 5, 6})});
    EXPECT_THAT(Values(results[0]), ElementsAre(1, 2, 3, 4, 5, 6));
    // A reshape leaves the element order alone, so its values equal the input's and only the
    // extents show that it took place.
    EXPECT_EQ(results[0].dimensions, qir::Dimensions({3, 2}));
    EXPECT_THAT(Values(results[1]), ElementsAre(1, 4, 2, 5, 3, 6));
    EXPECT_THAT(Values(results[2]), ElementsAre(1, 2, 3, 7, 4, 5, 6, 8));
}

/// [4, 6] holding 0 .. 23.
TEST_F(EvaluatorTest, SlicesPickTheirElements) {
    const qir::Shape shape = Float({4, 6});
    qir::Tensor* const x = Input(shape);
    // Begins (1, 2) and sizes (2, -1), where -1 takes the rest of the axis, 6 - 2 = 4 columns. The
    // first element is 6 * 1 + 2 = 8.
    auto* const slice =
        builder.CreateSlice(Float({2, 4}), x, Ints({2}, {1, 2}), Ints({2}, {2, -1}));
    // Begins (1, 0) and strides (2, 2): rows 1 and 3, columns 0, 2 and 4, starting at 6 * 1 + 0 =
    // 6.
    auto* const strided =
        builder.CreateStridedSlice(Float({2, 3}), x, Ints({2}, {1, 0}), Ints({2}, {2, 2}));
    std::vector<float> values;
    for (int index = 0; index < 24; ++index) {
        values.push_back(static_cast<float>(index));
    }
    const std::vector<Array> results = Outputs({slice, strided}, {MakeArray(shape, values)});
    EXPECT_THAT(Values(results[0]), ElementsAre(8, 9, 10, 11, 14, 15, 16, 17));
    EXPECT_THAT(Values(results[1]), ElementsAre(6, 8, 10, 18, 20, 22));
}

TEST_F(EvaluatorTest, ReductionsOverAxes) {
    qir::Tensor* const x = Input(Float({2, 3}));
    auto* const mean = builder.CreateMean(Float({2}), x, Ints({1}, {1}), false);
    // Axis -2 counts from the end and is axis 0 here, so the columns are summed: 1 + 4, 5 + 0, 3 +
    // 8. The reduced axis stays with extent 1.
    auto* const kept = builder.CreateSum(Float({1, 3}), x, Ints({1}, {-2}), true);
    auto* const max = builder.CreateReduceMax(Float({}), x, Ints({2}, {0, 1}), false);
    // Gives positions within each row, not values: the 1 is at 0 in [1, 5, 3], the 0 at 1 in [4,
    // 0, 8].
    auto* const argMin =
        builder.CreateArgMin(qir::Shape(qir::DataType(qir::DataType::Int32), {2}), x, 1);
    const std::vector<Array> results =
        Outputs({mean, kept, max, argMin},
                {MakeArray(Float({2, 3}), std::vector<float>{1, 5, 3, 4, 0, 8})});
    EXPECT_THAT(Values(results[0]), ElementsAre(3, 4));
    EXPECT_THAT(Values(results[1]), ElementsAre(5, 5, 11));
    EXPECT_THAT(Values(results[2]), ElementsAre(8));
    EXPECT_THAT(Values(results[3]), ElementsAre(0, 1));
}

/// Values 0 and ln 3 give one part against three.
TEST_F(EvaluatorTest, SoftMaxAndLogSoftMax) {
    qir::Tensor* const x = Input(Float({1, 2}));
    auto* const softmax = builder.CreateSoftMax(Float({1, 2}), x, 1.0f, -1);
    // Beta 2 multiplies the inputs before the exponential: e^0 = 1 against e^(2 ln 3) = 9, so the
    // parts are 1 / 10 and 9 / 10. Axis 1 is the same axis as the -1 above.
    auto* const logSoftmax = builder.CreateLogSoftMax(Float({1, 2}), x, 2.0f, 1);
    const std::vector<Array> results = Outputs(
        {softmax, logSoftmax},
        {MakeArray(Float({1, 2}), std::vector<float>{0, static_cast<float>(std::log(3.0))})});
    EXPECT_THAT(Values(results[0]), Pointwise(DoubleNear(1e-6), {0.25, 0.75}));
    EXPECT_THAT(Values(results[1]), Pointwise(DoubleNear(1e-6), {-std::log(10.0), std::log(0.9)}));
}

/// [1, 2, 3, 4]: mean 2.5, variance 1.25, and no epsilon.
TEST_F(EvaluatorTest, LayerNormNormalisesFromItsBeginAxis) {
    qir::Tensor* const x = Input(Float({1, 4}));
    auto* const norm = builder.CreateLayerNorm(Float({1, 4}), x, Floats({4}, {1, 1, 2, 2}),
                                               Floats({4}, {0, 0, 0, 10}), -1, -1);
    const Array result = Output(norm, {MakeArray(Float({1, 4}), std::vector<float>{1, 2, 3, 4})});
    // One over the standard deviation. The deviations -1.5, -0.5, 0.5 and 1.5 are multiplied by
    // it, then by the scales 1, 1, 2, 2, and the last gets the offset 10.
    const double unit = 1 / std::sqrt(1.25);
    EXPECT_THAT(Values(result),
                Pointwise(DoubleNear(1e-6), {-1.5 * unit, -0.5 * unit, 1.0 * unit, 3 * unit + 10}));
}

/// Scale 0.5 on Int8: halves go away from zero, and the range clamps.
TEST_F(EvaluatorTest, QuantiseRoundsHalvesAwayFromZeroAndClamps) {
    const qir::Shape quantised(qir::DataType(qir::DataType::Int8, true), {4}, 0.5f, 0);
    qir::Tensor* const x = Input(Float({4}));
    auto* const quantise = builder.CreateQuantize(quantised, x);
    auto* const dequantise = builder.CreateDequantize(Float({4}), Out(quantise));
    const std::vector<Array> results =
        Outputs({quantise, dequantise},
                {MakeArray(Float({4}), std::vector<float>{0.25f, -0.25f, 0.75f, 100})});
    // In steps of 0.5 the inputs are 0.5, -0.5, 1.5 and 200, stored as 1, -1, 2 and 127. The array
    // shows them as real values, 127 * 0.5 = 63.5; rounding halves to even would turn the first
    // two into 0.
    EXPECT_THAT(Values(results[0]), ElementsAre(0.5, -0.5, 1, 63.5));
    EXPECT_EQ(results[0].dataType, quantised.GetDataType());
    EXPECT_THAT(Values(results[1]), ElementsAre(0.5, -0.5, 1, 63.5));
}

TEST_F(EvaluatorTest, ConstantsReadPerChannelScalesAlongTheLastAxisOfDepthwiseFilters) {
    static const float kScales[] = {0.5f, 0.25f};
    const qir::Shape shape(qir::DataType(qir::DataType::Int8, true), {1, 3, 1, 2},
                           qir::QuantParams(kScales));
    // The last extent is 2, so even positions use 0.5 and odd ones 0.25: 2 * 0.5 and 4 * 0.25 are
    // both 1.
    const Array array = ArrayFromValue(*Stored<int8_t>(shape, {2, 4, 6, 8, -2, -4}));
    EXPECT_THAT(Values(array), ElementsAre(1, 1, 3, 2, -1, -1));
}

TEST_F(EvaluatorTest, ConstantsReadPerChannelScalesAlongAMiddleAxis) {
    // Channel (index / 2) % 3 of [2, 3, 2]: each scale covers a pair, the three repeat once.
    static const float kScales[] = {0.5f, 0.25f, 1};
    const qir::Shape shape(qir::DataType(qir::DataType::Int8, true), {2, 3, 2},
                           qir::QuantParams(kScales));
    // Equal stored integers let only the scale vary. Index 6 gives (6 / 2) % 3 = 0 and 4 * 0.5 =
    // 2; index 11 gives 5 % 3 = 2 and -4 * 1 = -4.
    const Array array =
        ArrayFromValue(*Stored<int8_t>(shape, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, -4}));
    EXPECT_THAT(Values(array), ElementsAre(2, 2, 1, 1, 4, 4, 2, 2, 1, 1, 4, -4));
}

TEST_F(EvaluatorTest, RandomArraysRepeatAndStayOnTheirGrid) {
    const qir::Shape shape(qir::DataType(qir::DataType::UInt8, true, true), {64}, 0.1f, 128);
    const Array first = RandomArray(shape, 3);
    EXPECT_EQ(Values(RandomArray(shape, 3)), Values(first));
    // With tolerance 0, one differing element is enough to tell the two seeds apart.
    EXPECT_FALSE(AreNear(RandomArray(shape, 4), first, 0));
    for (const double value : first.values) {
        // Undoes value = (integer - 128) * scale. The scale must be 0.1f widened to double:
        // dividing by 0.1 instead would be off by about 2e-6 at 128 steps, far above the 1e-9
        // allowed.
        const double integer = value / static_cast<double>(0.1f) + 128;
        EXPECT_NEAR(integer, std::round(integer), 1e-9);
        EXPECT_GE(integer, 0);
        EXPECT_LE(integer, 255);
    }
}

TEST_F(EvaluatorTest, ComparisonNamesTheFirstDifferingElement) {
    const Array a = MakeArray(Float({2, 2}), std::vector<float>{1, 2, 3, 4});
    const Array b = MakeArray(Float({2, 2}), std::vector<float>{1, 2, 3.5f, 4});
    // The tolerance is inclusive: 3 and 3.5 differ by exactly 0.5.
    EXPECT_TRUE(AreNear(a, b, 0.5));
    const ::testing::AssertionResult result = AreNear(a, b, 0.1);
    ASSERT_FALSE(result);
    // Index 2 in extents [2, 2] is row 1, column 0. The first argument is reported as the actual
    // value, the second as the expected one.
    EXPECT_THAT(result.message(), HasSubstr("element 2 [1, 0] is 3 where 3.5 was expected"));
    // Equal values and a wide tolerance do not help when the extents differ.
    EXPECT_THAT(AreNear(a, MakeArray(Float({4}), std::vector<float>{1, 2, 3, 4}), 1).message(),
                HasSubstr("extents [2, 2] differ from [4]"));
}

TEST_F(EvaluatorTest, CompositesRunTheirSubLayersInOrder) {
    qir::Tensor* const x = Input(Float({2}));
    // Gives [-2, 4], which ReLU turns into [0, 4]. Run the other way round, the sub-layers would
    // give [-2, 4], so the result proves the order.
    auto* const add = builder.CreateElementWiseAdd(Float({2}), x, Floats({2}, {-3, 3}));
    builder.CreateReLU(Float({2}), Out(add));
    auto* const composite = qir::CompositeLayer::Create(context);
    graph.InsertAt(graph.GetLayers().begin(), composite);
    // The composite was inserted at the front, so the iterator after it points at the addition,
    // and the count 2 takes the addition and the ReLU. The define-use update has to follow the
    // move, and both have to come before Output asks for the composite's result.
    qir::MoveToCompositeLayer(composite, &graph, std::next(graph.GetLayers().begin()), 2, false);
    qir::UpdateDefineUseForComposite(composite);
    const Array result = Output(composite, {MakeArray(Float({2}), std::vector<float>{1, 1})});
    EXPECT_THAT(Values(result), ElementsAre(0, 4));
}

}  // namespace
}  // namespace qavren::testing
