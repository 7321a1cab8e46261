/*
 * Evaluates layers that work element by element, among them arithmetic, comparisons, activations
 * and quantised or half-precision addition, against values worked out by hand. The two
 * table-driven tests pair a function that creates a layer with its expected values, and build each
 * case in a graph of its own; the others use the fixture's graph and often evaluate several layers
 * in one run. Inputs and results are real values in row-major order, with booleans as 0 and 1.
 * Exact matchers are used where the arithmetic has no rounding error, tolerances elsewhere. The
 * last test checks the error for a layer kind the evaluator cannot compute.
 */
#include <cmath>
#include <functional>
#include <string>

#include "tests/qir/evaluator/EvaluatorFixture.h"

namespace qavren::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pointwise;

using Builder =
    std::function<qir::Layer*(qir::LayerBuilder&, const qir::Shape&, qir::Tensor*, qir::Tensor*)>;

// One row of the binary table. `build` receives the operands as (a, b) and must create its layer
// with the builder it is handed, because the operands belong to that builder's graph. The
// std::function type lets every lambda return its own layer class as a qir::Layer*.
struct BinaryCase {
    const char* name;
    Builder build;
    // Row-major results for the 2 x 2 output, in double precision; the comparison allows for the
    // float rounding of values such as 0.2.
    std::vector<double> expected;
};

/// a = [[1, 2], [3, 4]] against b = [5, -2], broadcast along the rows.
TEST_F(EvaluatorTest, BinaryKindsBroadcastTheSecondInputAcrossRows) {
    // Both rows of a meet the same [5, -2]: Sub gives 1 - 5, 2 + 2, 3 - 5 and 4 + 2. Pow has a as
    // the base: 1^5, 2^-2, 3^5 and 4^-2. Sub, Div and Pow would also expose swapped operands,
    // which the symmetric kinds cannot.
    const std::vector<BinaryCase> kCases = {
        {"Add",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateElementWiseAdd(s, a, b); },
         {6, 0, 8, 2}},
        {"Sub",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateElementWiseSub(s, a, b); },
         {-4, 4, -2, 6}},
        {"Mul",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateElementWiseMul(s, a, b); },
         {5, -4, 15, -8}},
        {"Div",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateElementWiseDiv(s, a, b); },
         {0.2, -1, 0.6, -2}},
        {"Max",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateElementWiseMax(s, a, b); },
         {5, 2, 5, 4}},
        {"Min",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateElementWiseMin(s, a, b); },
         {1, -2, 3, -2}},
        {"SquaredDifference",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreateSquaredDifference(s, a, b); },
         {16, 16, 4, 36}},
        {"Pow",
         [](auto& lb, auto& s, auto* a, auto* b) { return lb.CreatePow(s, a, b); },
         {1, 0.25, 243, 0.0625}},
    };
    for (const BinaryCase& testCase : kCases) {
        // Adds the case name to any failure reported in this iteration.
        SCOPED_TRACE(testCase.name);
        // A new graph for every case, so the inputs and outputs of earlier cases do not pile up
        // and a single input array is enough for each run.
        GraphBench fixture;
        qir::Tensor* const a = fixture.Input(Float({2, 2}));
        qir::Tensor* const b = fixture.Floats({2}, {5, -2});
        qir::Layer* const layer = testCase.build(fixture.builder, Float({2, 2}), a, b);
        const Array result =
            fixture.Output(layer, {MakeArray(Float({2, 2}), std::vector<float>{1, 2, 3, 4})});
        EXPECT_THAT(Values(result), Pointwise(DoubleNear(1e-6), testCase.expected));
    }
}

TEST_F(EvaluatorTest, SwappedSubtractionStillSubtractsTheSecondInputFromTheFirst) {
    qir::Tensor* const a = Input(Float({2}));
    qir::Tensor* const b = Input(Float({2}));
    auto* const sub = builder.CreateElementWiseSub(Float({2}), a, b);
    // The swap turns the layer into the reversed kind in place. Both assertions stop the test
    // early, since without the new kind the result below would only repeat the plain subtraction.
    ASSERT_TRUE(sub->TrySwapInputs());
    ASSERT_EQ(sub->GetKind(), qir::Layer::Kind::ElementWiseRSubLayer);
    // The arrays still follow the order in which the graph inputs were created, a and then b; the
    // swap concerns the layer's operands only. The result stays 10 - 1 and 20 - 2, where ignoring
    // the reversed kind would give -9 and -18.
    const Array result = Output(sub, {MakeArray(Float({2}), std::vector<float>{10, 20}),
                                      MakeArray(Float({2}), std::vector<float>{1, 2})});
    EXPECT_THAT(Values(result), ElementsAre(9, 18));
}

TEST_F(EvaluatorTest, ComparisonsAndLogicGiveBooleans) {
    const qir::Shape flags(qir::DataType(qir::DataType::Boolean), {3});
    qir::Tensor* const a = Input(Float({3}));
    qir::Tensor* const b = Floats({3}, {2, 2, 2});
    auto* const less = builder.CreateLess(flags, a, b);
    auto* const equal = builder.CreateEqual(flags, a, b);
    // Takes the results of the two comparisons, so it means a <= b, and its negation below means a
    // > b. Exactly one of less, equal and neither holds for each of 1, 2 and 3 against 2.
    auto* const either = builder.CreateLogicalOr(flags, Out(less), Out(equal));
    auto* const neither = builder.CreateLogicalNot(flags, Out(either));
    const std::vector<Array> results = Outputs(
        {less, equal, either, neither}, {MakeArray(Float({3}), std::vector<float>{1, 2, 3})});
    EXPECT_THAT(Values(results[0]), ElementsAre(1, 0, 0));
    EXPECT_THAT(Values(results[1]), ElementsAre(0, 1, 0));
    EXPECT_THAT(Values(results[2]), ElementsAre(1, 1, 0));
    EXPECT_THAT(Values(results[3]), ElementsAre(0, 0, 1));
    // The values alone could also come from a float array; the data type shows that the result is
    // boolean.
    EXPECT_EQ(results[0].dataType, qir::DataType(qir::DataType::Boolean));
}

/// x = [-2, -0.5, 0.5, 4].
TEST_F(EvaluatorTest, ActivationsAndUnaryMath) {
    using Unary = std::function<qir::Layer*(qir::LayerBuilder&, const qir::Shape&, qir::Tensor*)>;
    // The one-operand counterpart of BinaryCase, with four expected values, one for each x.
    struct UnaryCase {
        const char* name;
        Unary build;
        std::vector<double> expected;
    };
    // Used for the sigmoid 1 / (1 + e^-x): x = -2 gives 1 / (1 + e^2), and x = -0.5 gives 1 / (1 +
    // sqrt(e)).
    const double e = std::exp(1.0);
    // Clip takes its upper bound before its lower one. Elu with factor 2 is 2 (e^x - 1) below zero
    // and x above. HardSwish is x * min(max(x + 3, 0), 6) / 6: -2 gives -2 * 1 / 6, while at 4 the
    // sum 7 is capped at 6 and x comes back unchanged. Floor goes towards minus infinity, so -0.5
    // becomes -1.
    const std::vector<UnaryCase> kCases = {
        {"ReLU", [](auto& lb, auto& s, auto* x) { return lb.CreateReLU(s, x); }, {0, 0, 0.5, 4}},
        {"ReLU1",
         [](auto& lb, auto& s, auto* x) { return lb.CreateReLU1(s, x); },
         {-1, -0.5, 0.5, 1}},
        {"ReLU6", [](auto& lb, auto& s, auto* x) { return lb.CreateReLU6(s, x); }, {0, 0, 0.5, 4}},
        {"Clip",
         [](auto& lb, auto& s, auto* x) { return lb.CreateClip(s, x, 1.0f, -1.0f); },
         {-1, -0.5, 0.5, 1}},
        {"Elu",
         [](auto& lb, auto& s, auto* x) { return lb.CreateElu(s, x, 2.0f); },
         {2 * (std::exp(-2.0) - 1), 2 * (std::exp(-0.5) - 1), 0.5, 4}},
        {"Sigmoid",
         [](auto& lb, auto& s, auto* x) { return lb.CreateSigmoid(s, x); },
         {1 / (1 + e * e), 1 / (1 + std::sqrt(e)), 1 / (1 + 1 / std::sqrt(e)),
          1 / (1 + std::exp(-4.0))}},
        {"Tanh",
         [](auto& lb, auto& s, auto* x) { return lb.CreateTanh(s, x); },
         {std::tanh(-2.0), std::tanh(-0.5), std::tanh(0.5), std::tanh(4.0)}},
        {"HardSwish",
         [](auto& lb, auto& s, auto* x) { return lb.CreateHardSwish(s, x); },
         {-2.0 * 1 / 6, -0.5 * 2.5 / 6, 0.5 * 3.5 / 6, 4}},
        {"Abs", [](auto& lb, auto& s, auto* x) { return lb.CreateAbs(s, x); }, {2, 0.5, 0.5, 4}},
        {"Neg", [](auto& lb, auto& s, auto* x) { return lb.CreateNeg(s, x); }, {2, 0.5, -0.5, -4}},
        {"Square",
         [](auto& lb, auto& s, auto* x) { return lb.CreateSquare(s, x); },
         {4, 0.25, 0.25, 16}},
        {"Floor", [](auto& lb, auto& s, auto* x) { return lb.CreateFloor(s, x); }, {-2, -1, 0, 4}},
        {"Recip",
         [](auto& lb, auto& s, auto* x) { return lb.CreateRecip(s, x); },
         {-0.5, -2, 2, 0.25}},
        {"Exp",
         [](auto& lb, auto& s, auto* x) { return lb.CreateExp(s, x); },
         {std::exp(-2.0), std::exp(-0.5), std::exp(0.5), std::exp(4.0)}},
    };
    for (const UnaryCase& testCase : kCases) {
        SCOPED_TRACE(testCase.name);
        // As in the binary table, each case gets its own graph, with x as its only input.
        GraphBench fixture;
        qir::Tensor* const x = fixture.Input(Float({4}));
        const Array result =
            fixture.Output(testCase.build(fixture.builder, Float({4}), x),
                           {MakeArray(Float({4}), std::vector<float>{-2, -0.5f, 0.5f, 4})});
        // Float32 results: within a few float steps of the largest value, 54.6.
        EXPECT_THAT(Values(result), Pointwise(DoubleNear(1e-5), testCase.expected));
    }
}

TEST_F(EvaluatorTest, SqrtLogAndRSqrtOfPositiveNumbers) {
    qir::Tensor* const x = Input(Float({2}));
    auto* const sqrt = builder.CreateSqrt(Float({2}), x);
    auto* const rsqrt = builder.CreateRSqrt(Float({2}), x);
    auto* const log = builder.CreateLog(Float({2}), x);
    // 4 and 0.25 are powers of four, so both roots are exact and compared exactly; the logarithms
    // are not and need a tolerance.
    const std::vector<Array> results =
        Outputs({sqrt, rsqrt, log}, {MakeArray(Float({2}), std::vector<float>{4, 0.25f})});
    EXPECT_THAT(Values(results[0]), ElementsAre(2, 0.5));
    EXPECT_THAT(Values(results[1]), ElementsAre(0.5, 2));
    EXPECT_THAT(Values(results[2]), Pointwise(DoubleNear(1e-6), {std::log(4.0), std::log(0.25)}));
}

TEST_F(EvaluatorTest, PReluSlopesRunAlongChannels) {
    qir::Tensor* const x = Input(Float({2, 2}));
    // One slope per column, applied to negative elements only: -4 * 0.5 = -2, -4 * 0.25 = -1, 3
    // passes unchanged, and -8 * 0.25 = -2.
    auto* const prelu = builder.CreatePRelu(Float({2, 2}), x, Floats({2}, {0.5f, 0.25f}));
    const Array result =
        Output(prelu, {MakeArray(Float({2, 2}), std::vector<float>{-4, -4, 3, -8})});
    EXPECT_THAT(Values(result), ElementsAre(-2, -1, 3, -2));
}

/// Input 1 is UInt8 (scale 0.5, zero point 10), input 2 Int8 (scale 0.25): 3.0 + 1.25 = 4.25
/// becomes 5 + 4.25 / 0.2 = 26.25, rounded to 26, in an output of scale 0.2 and zero point 5.
TEST_F(EvaluatorTest, QuantisedAdditionRequantisesToTheResultScale) {
    const qir::Shape first(qir::DataType(qir::DataType::UInt8, true, true), {3}, 0.5f, 10);
    const qir::Shape second(qir::DataType(qir::DataType::Int8, true), {3}, 0.25f, 0);
    const qir::Shape output(qir::DataType(qir::DataType::UInt8, true, true), {3}, 0.2f, 5);
    qir::Tensor* const a = Input(first);
    // These are stored integers, standing for 1.25, -2 and 31.75, whereas the array for the first
    // input below is given in real values.
    qir::Tensor* const b = Stored<int8_t>(second, {5, -8, 127});
    const Array result = Output(builder.CreateElementWiseAdd(output, a, b),
                                {MakeArray(first, std::vector<float>{3, 0, 100})});
    // 0.2f widened to double, not 0.2: the two differ by about 3e-9, which 250 steps raise to
    // about 7e-7, beyond the 1e-12 allowed. The factors below are the stored results less the zero
    // point: 26 - 5, 0 - 5 and 255 - 5.
    const double kScale = 0.2f;
    // 3 + 1.25 -> 26; 0 - 2 -> 5 - 10 clamps at 0; 100 + 31.75 -> 664 clamps at 255.
    EXPECT_THAT(Values(result),
                Pointwise(DoubleNear(1e-12), {21 * kScale, -5 * kScale, 250 * kScale}));
}

TEST_F(EvaluatorTest, ChannelWiseOperandsRepeatAlongTheLastAxis) {
    qir::Tensor* const x = Input(Float({2, 2}));
    auto* const add = builder.CreateChannelWiseAdd(Float({2, 2}), x, Floats({2}, {10, 20}));
    // Multiplies by the channel's factor first and then adds: 1 * 2 + 1 = 3 and 2 * 3 + 1 = 7. The
    // one-element addend serves both channels.
    auto* const mulAdd = builder.Create<qir::ChannelWiseMulAddLayer>(
        Float({2, 2}), x, Floats({2}, {2, 3}), Floats({1}, {1}));
    // Reversed subtraction, the operand minus x: 10 - 1 = 9 down to 10 - 4 = 6.
    auto* const rsub =
        builder.Create<qir::ChannelWiseRSubLayer>(Float({2, 2}), x, Floats({1}, {10}));
    const std::vector<Array> results =
        Outputs({add, mulAdd, rsub}, {MakeArray(Float({2, 2}), std::vector<float>{1, 2, 3, 4})});
    EXPECT_THAT(Values(results[0]), ElementsAre(11, 22, 13, 24));
    EXPECT_THAT(Values(results[1]), ElementsAre(3, 7, 7, 13));
    EXPECT_THAT(Values(results[2]), ElementsAre(9, 8, 7, 6));
}

TEST_F(EvaluatorTest, SelectTakesTheTrueValuesWhereTheConditionHolds) {
    const qir::Shape flags(qir::DataType(qir::DataType::Boolean), {3});
    qir::Tensor* const condition = Input(flags);
    // The condition is the last operand and the only graph input; both value operands are
    // constants. Opposite signs show which side each element came from: flags 1, 0, 1 pick 1, -2,
    // 3.
    auto* const select = builder.CreateSelect(Float({3}), Floats({3}, {1, 2, 3}),
                                              Floats({3}, {-1, -2, -3}), condition);
    const Array result = Output(select, {MakeArray(flags, std::vector<float>{1, 0, 1})});
    EXPECT_THAT(Values(result), ElementsAre(1, -2, 3));
}

TEST_F(EvaluatorTest, Float16ResultsAreRoundedToHalfPrecision) {
    const qir::Shape half(qir::DataType(qir::DataType::Float16), {1});
    qir::Tensor* const x = Input(half);
    // As a half, 0x0C00 has exponent field 3 and a zero fraction, so it is 2^(3 - 15) = 2^-12.
    // Float32 can hold 1 + 2^-12, so a result left unrounded would differ from 1 and fail the
    // exact comparison.
    auto* const add = builder.CreateElementWiseAdd(half, x, Stored<uint16_t>(half, {0x0C00}));
    // 1 + 2^-12 lies below the half-way point to the next half above 1, 1 + 2^-10.
    const Array result = Output(add, {MakeArray(half, std::vector<float>{1})});
    EXPECT_THAT(Values(result), ElementsAre(1.0));
}

TEST_F(EvaluatorTest, AKindWithoutARuleFailsNamingIt) {
    qir::Tensor* const x = Input(Float({2}));
    // RepeatPadLayer stands for the kinds without a rule. Building it works; the error is expected
    // from the evaluation.
    auto* const pad = builder.Create<qir::RepeatPadLayer>(Float({4}), x, Ints({1, 2}, {1, 1}));
    try {
        Output(pad, {MakeArray(Float({2}), std::vector<float>{1, 2})});
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case. An exception of another type is not caught here, and GoogleTest reports it as a
        // failure.
        FAIL() << "no error";
    } catch (const EvaluationError& error) {
        // The message has to name the layer kind, so that a failing graph points to the rule it
        // needs.
        EXPECT_THAT(error.what(), HasSubstr("reference evaluator has no rule for RepeatPadLayer"));
    }
}

}  // namespace
}  // namespace qavren::testing
