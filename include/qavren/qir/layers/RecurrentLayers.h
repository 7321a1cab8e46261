#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// The LSTM operation of a stored graph; no builder makes one. Slots: 0 input; 1-4 input-to-gate
/// and 5-8 recurrent-to-gate weights (input, forget, cell, output); 9-11 cell-to-input, -forget
/// and -output weights; 12-15 gate biases; 16 projection weights; 17 projection bias; 18 output
/// state in; 19 cell state in; 20 cell clip and 21 projection clip (one-element constants);
/// 22-25 layer-normalisation weights. Results: scratch buffer, output state out, cell state out,
/// output.
class LSTMLayer : public TwentySixAryLayerBase<Layer::Kind::LSTMLayer, MultipleOutputLayer<4>> {
public:
    enum class Mode : uint32_t { NONE, RELU, RELU1, RELU6, TANH, SIGNBIT, SIGMOID };

    LSTMLayer(ArrayRef<Shape> shapes, const std::array<Tensor*, 26>& operands, Mode activationMode)
        : FixedOperandLayerBase(operands, shapes), mActivationMode(activationMode) {}

    Mode mActivationMode;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mActivationMode", &LSTMLayer::mActivationMode, "activationMode"),
    };
};

/// Slots: 0 input; 1-4 input-to-gate and 5-8 recurrent-to-gate weights; 9-12 gate biases;
/// 13 previous cell state; 14 previous output.
class QLSTMLayer : public PentadecimalLayerBase<Layer::Kind::QLSTMLayer, MultipleOutputLayer<2>> {
public:
    QLSTMLayer(ArrayRef<Shape> shapes, const std::array<Tensor*, 15>& operands)
        : FixedOperandLayerBase(operands, shapes) {}

    /// Some weight is not a constant.
    bool HasDynamicWeight() const;
    /// Some gate bias is not a constant.
    bool HasDynamicBias() const;
};

class QLSTMV2Layer
    : public TwentyFourAryLayerBase<Layer::Kind::QLSTMV2Layer, MultipleOutputLayer<3>> {
public:
    /// The names by which messages call the operands and results, in slot order.
    static constexpr std::array<std::string_view, 24> kOperandNames = {
        "Input",
        "Input2InputWeight",
        "Input2ForgetWeight",
        "Input2CellWeight",
        "Input2OutputWeight",
        "Recurrent2InputWeight",
        "Recurrent2ForgetWeight",
        "Recurrent2CellWeight",
        "Recurrent2OutputWeight",
        "Cell2InputWeight",
        "Cell2ForgetWeight",
        "Cell2OutputWeight",
        "InputGateBias",
        "ForgetGateBias",
        "CellGateBias",
        "OutputGateBias",
        "ProjectionWeight",
        "ProjectionBias",
        "PrevOutput",
        "PrevCellState",
        "InNormWeight",
        "ForgetNormWeight",
        "CellNormWeight",
        "OutNormWeight",
    };
    static constexpr std::array<std::string_view, 3> kResultNames = {"OutputState",
                                                                     "OutputCellState", "Output"};

    QLSTMV2Layer(ArrayRef<Shape> shapes, const std::array<Tensor*, 24>& operands, float cellClip,
                 float projectionClip, float scaleInputGate, float scaleForgetGate,
                 float scaleCellGate, float scaleOutputGate, int32_t zeroPointHiddenState,
                 float scaleHiddenState, bool selfUpdate)
        : FixedOperandLayerBase(operands, shapes),
          mCellClip(cellClip),
          mProjectionClip(projectionClip),
          mScaleInputGate(scaleInputGate),
          mScaleForgetGate(scaleForgetGate),
          mScaleCellGate(scaleCellGate),
          mScaleOutputGate(scaleOutputGate),
          mZeroPointHiddenState(zeroPointHiddenState),
          mScaleHiddenState(scaleHiddenState),
          mSelfUpdate(selfUpdate) {}

    float mCellClip;
    float mProjectionClip;
    float mScaleInputGate;
    float mScaleForgetGate;
    float mScaleCellGate;
    float mScaleOutputGate;
    int32_t mZeroPointHiddenState;
    float mScaleHiddenState;
    bool mSelfUpdate;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mCellClip", &QLSTMV2Layer::mCellClip, "cellClip"),
        MakeAttribute("mProjectionClip", &QLSTMV2Layer::mProjectionClip, "projectionClip"),
        MakeAttribute("mScaleInputGate", &QLSTMV2Layer::mScaleInputGate, "scaleInputGate"),
        MakeAttribute("mScaleForgetGate", &QLSTMV2Layer::mScaleForgetGate, "scaleForgetGate"),
        MakeAttribute("mScaleCellGate", &QLSTMV2Layer::mScaleCellGate, "scaleCellGate"),
        MakeAttribute("mScaleOutputGate", &QLSTMV2Layer::mScaleOutputGate, "scaleOutputGate"),
        MakeAttribute("mZeroPointHiddenState", &QLSTMV2Layer::mZeroPointHiddenState,
                      "zeroPointHiddenState"),
        MakeAttribute("mScaleHiddenState", &QLSTMV2Layer::mScaleHiddenState, "scaleHiddenState"),
        MakeAttribute("mSelfUpdate", &QLSTMV2Layer::mSelfUpdate, "selfUpdate"),
    };
};

std::ostream& operator<<(std::ostream& out, LSTMLayer::Mode mode);

}  // namespace qavren::qir
