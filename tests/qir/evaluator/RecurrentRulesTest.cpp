/*
 * Checks one step of three recurrent layers against closed-form values worked out in double
 * precision. Each test fills an operand array by slot number, builds a layer whose operands are
 * constants, registers the results as graph outputs and evaluates the graph without inputs. The
 * LSTM and QLSTM tests share the gate weights and the expected cell and output. QLSTM takes its
 * two states in the opposite order from the others, and the order of the results differs for each
 * layer.
 */
#include <array>
#include <cmath>

#include "tests/qir/evaluator/EvaluatorFixture.h"

namespace qavren::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::Pointwise;

double Sigmoid(double x) {
    return 1 / (1 + std::exp(-x));
}

/// One unit, one input x = 1, no recurrent part: the input weights alone set the gates,
/// i = sigmoid(0) = 0.5, f = sigmoid(ln 3) = 0.75, g = tanh(0.5), o = sigmoid(-ln 3) = 0.25, so
/// from c = 2 the step gives c' = 1.5 + 0.5 tanh(0.5) and h' = 0.25 tanh(c'). Distinct gates
/// show that each weight reaches its own gate.
const float kGateWeights[] = {0.0f, std::log(3.0f), 0.5f, -std::log(3.0f)};
const double kCell = 1.5 + 0.5 * std::tanh(0.5);
const double kOutput = 0.25 * std::tanh(kCell);

class RecurrentRulesTest : public EvaluatorTest {
protected:
    qir::Constant* Scalar(float value, std::initializer_list<uint32_t> extents = {1, 1}) {
        return Floats(extents, std::vector<float>(qir::Dimensions(extents).GetSize(), value));
    }
};

TEST_F(RecurrentRulesTest, LSTMStepsTheCellAndFillsTheScratchWithTheGates) {
    std::array<qir::Tensor*, 26> operands{};
    // A slot without an operand has to hold the builder's invalid tensor, while the braces above
    // leave null pointers. Slots 9 to 11, 16, 17 and 20 to 25 stay invalid in this test.
    operands.fill(builder.GetInvalid());
    operands[0] = Scalar(1);
    for (size_t gate = 0; gate < 4; ++gate) {
        // Slots 1 to 4, 5 to 8 and 12 to 15 follow one gate order: i, f, g, o. Gate 1 gets ln 3 in
        // slot 2, and its zero recurrent weight and bias add nothing, so f = 1 / (1 + 1/3) = 0.75.
        operands[1 + gate] = Scalar(kGateWeights[gate]);
        operands[5 + gate] = Scalar(0);
        operands[12 + gate] = Scalar(0, {1});
    }
    // Slot 18 is the previous output and slot 19 the previous cell. Swapped, the cell would start
    // from 0 and c' would lose the term 0.75 * 2 = 1.5.
    operands[18] = Scalar(0);
    operands[19] = Scalar(2);
    const std::array shapes = {Float({1, 4}), Float({1, 1}), Float({1, 1}), Float({1, 1})};
    auto* const lstm = builder.Create<qir::LSTMLayer>(ArrayRef<qir::Shape>(shapes.data(), 4),
                                                      operands, qir::LSTMLayer::Mode::TANH);
    for (size_t index = 0; index < 4; ++index) {
        builder.SetOutput(lstm->GetResult(index), index, true);
    }
    const std::vector<Array> results = Evaluate(graph, {});
    EXPECT_THAT(Values(results[0]),
                Pointwise(DoubleNear(1e-6), std::vector<double>{0.5, 0.75, std::tanh(0.5), 0.25}));
    EXPECT_THAT(Values(results[1]), Pointwise(DoubleNear(1e-6), std::vector<double>{kOutput}));
    EXPECT_THAT(Values(results[2]), Pointwise(DoubleNear(1e-6), std::vector<double>{kCell}));
    EXPECT_THAT(Values(results[3]), Pointwise(DoubleNear(1e-6), std::vector<double>{kOutput}));
}

/// The same step: results are the cell state, then the output.
TEST_F(RecurrentRulesTest, QLSTMStepsTheCell) {
    std::array<qir::Tensor*, 15> operands{};
    operands[0] = Scalar(1);
    for (size_t gate = 0; gate < 4; ++gate) {
        operands[1 + gate] = Scalar(kGateWeights[gate]);
        operands[5 + gate] = Scalar(0);
        operands[9 + gate] = Scalar(0, {1});
    }
    // The cell comes before the output here, the reverse of slots 18 and 19 of the LSTM.
    operands[13] = Scalar(2);
    operands[14] = Scalar(0);
    auto* const qlstm = builder.CreateQLSTM(Float({1, 1}), Float({1, 1}), operands);
    builder.SetOutput(qlstm->GetResult(0), 0, true);
    builder.SetOutput(qlstm->GetResult(1), 1, true);
    const std::vector<Array> results = Evaluate(graph, {});
    EXPECT_THAT(Values(results[0]), Pointwise(DoubleNear(1e-6), std::vector<double>{kCell}));
    EXPECT_THAT(Values(results[1]), Pointwise(DoubleNear(1e-6), std::vector<double>{kOutput}));
}

/// Two units, each gate's products (1, 0), normalised to (1, -1), scaled by (1, 2) and shifted
/// by the bias (0, 0.5): every gate's pre-activation is (1, -1.5). From c = 0, c' = sigmoid(z)
/// tanh(z) and h' = sigmoid(z) tanh(c'); the projection [[1, -1]] plus 0.25 gives
/// h'0 - h'1 + 0.25.
TEST_F(RecurrentRulesTest, QLSTMV2NormalisesBeforeTheBiasAndProjects) {
    std::array<qir::Tensor*, 24> operands{};
    operands.fill(builder.GetInvalid());
    operands[0] = Scalar(1);
    for (size_t gate = 0; gate < 4; ++gate) {
        // The products (1, 0) have mean 0.5 and deviation 0.5, hence (1, -1); the scales make (1,
        // -2) and the bias (1, -1.5). With the bias added first, (1, 0.5) would also normalise to
        // (1, -1) and the second unit would end at -2, so the order shows in the results.
        operands[1 + gate] = Floats({2, 1}, {1, 0});
        operands[5 + gate] = Scalar(0, {2, 1});
        operands[12 + gate] = Floats({2}, {0, 0.5f});
        operands[20 + gate] = Floats({2}, {1, 2});
    }
    operands[16] = Floats({1, 2}, {1, -1});
    operands[17] = Floats({1}, {0.25f});
    // The output state has one column because the projection turns two units into one value; the
    // cell state keeps both.
    operands[18] = Scalar(0);
    operands[19] = Scalar(0, {1, 2});
    const std::array shapes = {Float({1, 1}), Float({1, 2}), Float({1, 1})};
    auto* const qlstm =
        builder.Create<qir::QLSTMV2Layer>(ArrayRef<qir::Shape>(shapes.data(), 3), operands, 0.0f,
                                          0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0.0f, false);
    for (size_t index = 0; index < 3; ++index) {
        builder.SetOutput(qlstm->GetResult(index), index, true);
    }
    const std::vector<Array> results = Evaluate(graph, {});
    const double z[] = {1, -1.5};
    double cell[2];
    double hidden[2];
    for (size_t u = 0; u < 2; ++u) {
        cell[u] = Sigmoid(z[u]) * std::tanh(z[u]);
        hidden[u] = Sigmoid(z[u]) * std::tanh(cell[u]);
    }
    const double output = hidden[0] - hidden[1] + 0.25;
    EXPECT_THAT(Values(results[0]), Pointwise(DoubleNear(1e-6), std::vector<double>{output}));
    EXPECT_THAT(Values(results[1]),
                Pointwise(DoubleNear(1e-6), std::vector<double>{cell[0], cell[1]}));
    EXPECT_THAT(Values(results[2]), Pointwise(DoubleNear(1e-6), std::vector<double>{output}));
}

}  // namespace
}  // namespace qavren::testing
