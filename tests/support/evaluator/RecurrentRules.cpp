// One step of the recurrent kinds: the float LSTM, the 16-bit quantised LSTM and the quantised
// LSTM with projection and layer normalisation.
//
// Each computes the usual cell: gates i, f, g, o from the input x and the previous output h,
//   f = sigmoid(Wf x + Rf h + bf), g = act(Wc x + Rc h + bc), o = sigmoid(Wo x + Ro h + bo),
//   i = sigmoid(Wi x + Ri h + bi), or 1 - f when the input-gate weights are absent,
// the new cell state c' = f c + i g and the new output h' = o act(c'). A weight W of [U, K]
// multiplies a row x of K into U values, sum over k of W[u][k] x[k]. The kinds differ in their
// options: peephole terms (the cell state times a per-unit weight, c for i and f, c' for o),
// layer normalisation of the products before the bias, clipping, and a projection of h'.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

double SigmoidOf(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

/// Rows of `count` values: `values[row * count + column]`.
struct Rows {
    std::vector<double> values;
    size_t count = 0;

    double At(size_t row, size_t column) const { return values[row * count + column]; }
};

/// The operands and options of one step, with every optional part empty when it is absent.
struct CellInputs {
    const qir::Layer& layer;
    const std::vector<double>& input;
    const std::vector<double>& outputState;
    const std::vector<double>& cellState;
    std::array<const Array*, 4> inputWeights{};      // i, f, c, o; i may be empty
    std::array<const Array*, 4> recurrentWeights{};  // i, f, c, o; i may be empty
    std::array<const Array*, 3> peepholeWeights{};   // i, f, o; may be empty
    std::array<const Array*, 4> biases{};
    std::array<const Array*, 4> normWeights{};  // may be empty
    const Array* projectionWeights = nullptr;   // may be empty
    const Array* projectionBias = nullptr;      // may be empty
    double cellClip = 0;
    double projectionClip = 0;
    /// The activation of the cell gate and of the new cell state.
    std::function<double(double)> activation = [](double x) { return std::tanh(x); };
    /// Puts the products of a gate on the grid that holds them, before normalisation.
    std::array<std::optional<qir::Shape>, 4> gateGrids;
    /// Puts o act(c') on the grid that holds it, before the projection.
    std::optional<qir::Shape> hiddenGrid;
};

bool IsPresent(const Array* array) {
    return array != nullptr && array->GetSize() > 0;
}

/// `values` as rows of `count` each; their number must be a multiple.
Rows RowsOf(const qir::Layer& layer, const std::vector<double>& values, size_t count,
            const char* name) {
    if (count == 0 || values.size() % count != 0) {
        Refuse(layer, std::string(name) + " does not hold whole rows of " + std::to_string(count));
    }
    return Rows{values, count};
}

void OnGrid(std::vector<double>& values, const qir::Shape& grid) {
    Array array{grid.GetDataType(), qir::Dimensions({static_cast<uint32_t>(values.size())}),
                values};
    PutOnGrid(array, grid);
    values = array.values;
}

/// Layer normalisation of one row of a gate: zero mean and unit variance, no epsilon.
void Normalize(std::vector<double>& row) {
    double mean = 0;
    for (const double value : row) {
        mean += value;
    }
    mean /= static_cast<double>(row.size());
    double variance = 0;
    for (const double value : row) {
        variance += (value - mean) * (value - mean);
    }
    variance /= static_cast<double>(row.size());
    for (double& value : row) {
        value = (value - mean) / std::sqrt(variance);
    }
}

/// The products `z` of gate `gate` on their grid, normalised when the gate has normalisation
/// weights, scaled by them, and with the bias added.
void FinishGate(const CellInputs& in, size_t gate, std::vector<double>& z) {
    if (in.gateGrids[gate]) {
        OnGrid(z, *in.gateGrids[gate]);
    }
    const bool normalized = IsPresent(in.normWeights[gate]);
    if (normalized) {
        Normalize(z);
    }
    for (size_t u = 0; u < z.size(); ++u) {
        if (normalized) {
            z[u] *= in.normWeights[gate]->values[u];
        }
        if (IsPresent(in.biases[gate])) {
            z[u] += in.biases[gate]->values[u];
        }
    }
}

/// The new output state and cell state, each batch rows of their widths.
struct CellOutputs {
    std::vector<double> outputState;
    std::vector<double> cellState;
    /// The four gates after their activations, [batch][gate][unit], i first.
    std::vector<double> gates;
};

CellOutputs RunCell(const CellInputs& in) {
    const Array& forgetWeights = *in.inputWeights[1];
    if (forgetWeights.GetRank() != 2) {
        Refuse(in.layer, "the input-to-forget weights are not of rank 2");
    }
    const size_t units = forgetWeights.GetExtent(0);
    const size_t inputSize = forgetWeights.GetExtent(1);
    const size_t outputSize = in.recurrentWeights[1]->GetSize() / units;
    const Rows x = RowsOf(in.layer, in.input, inputSize, "the input");
    const size_t batch = x.values.size() / inputSize;
    const Rows h = RowsOf(in.layer, in.outputState, outputSize, "the output state");
    const Rows c = RowsOf(in.layer, in.cellState, units, "the cell state");
    if (h.values.size() / outputSize != batch || c.values.size() / units != batch) {
        Refuse(in.layer, "the states do not have the batch of the input");
    }
    const bool cifg = !IsPresent(in.inputWeights[0]);
    const bool projected = IsPresent(in.projectionWeights);

    CellOutputs out;
    for (size_t b = 0; b < batch; ++b) {
        // The product part of each gate, then its normalisation and bias.
        std::array<std::vector<double>, 4> z;
        for (size_t gate = 0; gate < 4; ++gate) {
            if (gate == 0 && cifg) {
                continue;
            }
            const Array& w = *in.inputWeights[gate];
            const Array& r = *in.recurrentWeights[gate];
            z[gate].assign(units, 0.0);
            for (size_t u = 0; u < units; ++u) {
                double sum = 0;
                for (size_t k = 0; k < inputSize; ++k) {
                    sum += w.values[u * inputSize + k] * x.At(b, k);
                }
                for (size_t k = 0; k < outputSize; ++k) {
                    sum += r.values[u * outputSize + k] * h.At(b, k);
                }
                // Peepholes of the input and forget gates read the previous cell state.
                if (gate < 2 && IsPresent(in.peepholeWeights[gate])) {
                    sum += in.peepholeWeights[gate]->values[u] * c.At(b, u);
                }
                z[gate][u] = sum;
            }
        }
        const bool outputPeephole = IsPresent(in.peepholeWeights[2]);
        for (size_t gate = 0; gate < 4; ++gate) {
            if (!z[gate].empty() && !(gate == 3 && outputPeephole)) {
                FinishGate(in, gate, z[gate]);
            }
        }
        std::vector<double> forget(units);
        std::vector<double> input(units);
        std::vector<double> cellGate(units);
        std::vector<double> cell(units);
        for (size_t u = 0; u < units; ++u) {
            forget[u] = SigmoidOf(z[1][u]);
            input[u] = cifg ? 1.0 - forget[u] : SigmoidOf(z[0][u]);
            cellGate[u] = in.activation(z[2][u]);
            cell[u] = forget[u] * c.At(b, u) + input[u] * cellGate[u];
            if (in.cellClip > 0) {
                cell[u] = std::clamp(cell[u], -in.cellClip, in.cellClip);
            }
        }
        if (outputPeephole) {
            for (size_t u = 0; u < units; ++u) {
                z[3][u] += in.peepholeWeights[2]->values[u] * cell[u];
            }
            FinishGate(in, 3, z[3]);
        }
        std::vector<double> hidden(units);
        for (size_t u = 0; u < units; ++u) {
            const double output = SigmoidOf(z[3][u]);
            hidden[u] = output * in.activation(cell[u]);
            out.gates.insert(out.gates.end(), {input[u], forget[u], cellGate[u], output});
        }
        if (in.hiddenGrid) {
            OnGrid(hidden, *in.hiddenGrid);
        }
        if (projected) {
            const Array& p = *in.projectionWeights;
            if (p.GetSize() != outputSize * units) {
                Refuse(in.layer, "the projection weights are not [output size, units]");
            }
            for (size_t o = 0; o < outputSize; ++o) {
                double sum = IsPresent(in.projectionBias) ? in.projectionBias->values[o] : 0.0;
                for (size_t u = 0; u < units; ++u) {
                    sum += p.values[o * units + u] * hidden[u];
                }
                if (in.projectionClip > 0) {
                    sum = std::clamp(sum, -in.projectionClip, in.projectionClip);
                }
                out.outputState.push_back(sum);
            }
        } else {
            if (outputSize != units) {
                Refuse(in.layer, "without a projection the output size must be the unit count");
            }
            out.outputState.insert(out.outputState.end(), hidden.begin(), hidden.end());
        }
        out.cellState.insert(out.cellState.end(), cell.begin(), cell.end());
    }
    return out;
}

Array Result(const Step& step, size_t index, std::vector<double> values) {
    return Array{step.ResultShape(index).GetDataType(), step.ResultDims(index), std::move(values)};
}

double ActivationOf(const qir::Layer& layer, qir::LSTMLayer::Mode mode, double x) {
    using Mode = qir::LSTMLayer::Mode;
    switch (mode) {
        case Mode::NONE:
            return x;
        case Mode::RELU:
            return std::max(x, 0.0);
        case Mode::RELU1:
            return std::clamp(x, -1.0, 1.0);
        case Mode::RELU6:
            return std::clamp(x, 0.0, 6.0);
        case Mode::TANH:
            return std::tanh(x);
        case Mode::SIGMOID:
            return SigmoidOf(x);
        default:
            Refuse(layer, "its activation has no meaning here");
    }
}

/// Slots: 0 input; 1-4 input and 5-8 recurrent weights (i, f, c, o); 9-11 peepholes (i, f, o);
/// 12-15 biases; 16, 17 projection; 18 output state; 19 cell state; 20, 21 clips (one element
/// each); 22-25 normalisation weights. Results: a scratch buffer of the gates, the output
/// state, the cell state and the output. The scratch buffer holds, per batch row, the gates
/// after their activations, gate by gate, without the input gate when it has three gates' room.
Arrays LSTM(const Step& step) {
    const auto& layer = step.As<qir::LSTMLayer>();
    const qir::LSTMLayer::Mode mode = layer.mActivationMode;
    ActivationOf(step.layer, mode, 0.0);  // refuses an activation without a meaning
    CellInputs in{step.layer, step.Operand(0).values, step.Operand(18).values,
                  step.Operand(19).values};
    for (size_t gate = 0; gate < 4; ++gate) {
        in.inputWeights[gate] = &step.Operand(1 + gate);
        in.recurrentWeights[gate] = &step.Operand(5 + gate);
        in.biases[gate] = &step.Operand(12 + gate);
        in.normWeights[gate] = &step.Operand(22 + gate);
    }
    for (size_t gate = 0; gate < 3; ++gate) {
        in.peepholeWeights[gate] = &step.Operand(9 + gate);
    }
    in.projectionWeights = &step.Operand(16);
    in.projectionBias = &step.Operand(17);
    in.cellClip = step.Operand(20).GetSize() > 0 ? step.Operand(20).values[0] : 0.0;
    in.projectionClip = step.Operand(21).GetSize() > 0 ? step.Operand(21).values[0] : 0.0;
    in.activation = [&](double x) { return ActivationOf(step.layer, mode, x); };
    const CellOutputs out = RunCell(in);

    const size_t batch = out.cellState.size() / in.inputWeights[1]->GetExtent(0);
    const size_t units = in.inputWeights[1]->GetExtent(0);
    const size_t columns = step.ResultDims(0).GetSize() / std::max<size_t>(batch, 1);
    const size_t gateCount = columns / units;
    if (columns % units != 0 || (gateCount != 3 && gateCount != 4)) {
        Refuse(step.layer, "its scratch buffer has room for neither three nor four gates");
    }
    std::vector<double> scratch;
    for (size_t b = 0; b < batch; ++b) {
        for (size_t gate = 4 - gateCount; gate < 4; ++gate) {
            for (size_t u = 0; u < units; ++u) {
                scratch.push_back(out.gates[(b * units + u) * 4 + gate]);
            }
        }
    }
    return {Result(step, 0, scratch), Result(step, 1, out.outputState),
            Result(step, 2, out.cellState), Result(step, 3, out.outputState)};
}

/// Slots: 0 input; 1-4 input and 5-8 recurrent weights (i, f, c, o); 9-12 biases; 13 the cell
/// state; 14 the output state. Results: the cell state and the output.
Arrays QLSTM(const Step& step) {
    CellInputs in{step.layer, step.Operand(0).values, step.Operand(14).values,
                  step.Operand(13).values};
    for (size_t gate = 0; gate < 4; ++gate) {
        in.inputWeights[gate] = &step.Operand(1 + gate);
        in.recurrentWeights[gate] = &step.Operand(5 + gate);
        in.biases[gate] = &step.Operand(9 + gate);
    }
    const CellOutputs out = RunCell(in);
    return {Result(step, 0, out.cellState), Result(step, 1, out.outputState)};
}

/// Slots as the layer class names them. The products of each gate are held on the grid of the
/// cell state's type at the gate's intermediate scale, zero point 0, and o tanh(c') on the
/// hidden-state grid, the output state's type at the hidden scale and zero point. With
/// normalisation weights the gate bias is added after the normalisation.
Arrays QLSTMV2(const Step& step) {
    const auto& layer = step.As<qir::QLSTMV2Layer>();
    CellInputs in{step.layer, step.Operand(0).values, step.Operand(18).values,
                  step.Operand(19).values};
    for (size_t gate = 0; gate < 4; ++gate) {
        in.inputWeights[gate] = &step.Operand(1 + gate);
        in.recurrentWeights[gate] = &step.Operand(5 + gate);
        in.biases[gate] = &step.Operand(12 + gate);
        in.normWeights[gate] = &step.Operand(20 + gate);
    }
    for (size_t gate = 0; gate < 3; ++gate) {
        in.peepholeWeights[gate] = &step.Operand(9 + gate);
    }
    in.projectionWeights = &step.Operand(16);
    in.projectionBias = &step.Operand(17);
    in.cellClip = layer.mCellClip;
    in.projectionClip = layer.mProjectionClip;
    const qir::DataType cellType = layer.GetOperand(19)->GetShape().GetDataType();
    const float scales[] = {layer.mScaleInputGate, layer.mScaleForgetGate, layer.mScaleCellGate,
                            layer.mScaleOutputGate};
    for (size_t gate = 0; gate < 4; ++gate) {
        if (cellType.IsQuantized() && scales[gate] > 0) {
            in.gateGrids[gate] = qir::Shape(cellType, qir::Dimensions(), scales[gate], 0);
        }
    }
    const qir::DataType hiddenType = layer.GetOperand(18)->GetShape().GetDataType();
    if (hiddenType.IsQuantized() && layer.mScaleHiddenState > 0) {
        in.hiddenGrid = qir::Shape(hiddenType, qir::Dimensions(), layer.mScaleHiddenState,
                                   layer.mZeroPointHiddenState);
    }
    const CellOutputs out = RunCell(in);
    return {Result(step, 0, out.outputState), Result(step, 1, out.cellState),
            Result(step, 2, out.outputState)};
}

constexpr RuleRow kRows[] = {
    {Kind::LSTMLayer, LSTM},
    {Kind::QLSTMLayer, QLSTM},
    {Kind::QLSTMV2Layer, QLSTMV2},
};

}  // namespace

ArrayRef<RuleRow> RecurrentRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
