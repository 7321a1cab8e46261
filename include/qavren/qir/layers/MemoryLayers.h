#pragma once

#include <tuple>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Operands: input, initial value (a constant) of the same extents.
class InitOnceLayer : public BinaryLayerBase<Layer::Kind::InitOnceLayer, SingleOutputLayer> {
public:
    InitOnceLayer(const Shape& shape, Operand input, Operand initialValue)
        : FixedOperandLayerBase({input, initialValue}, shape) {}
};

/// Reads a region of its input, at an offset and with multiplied pitches.
class LoadLayer : public UnaryLayerBase<Layer::Kind::LoadLayer, SingleOutputLayer> {
public:
    /// The whole input: offset zero, pitches as they are, not volatile.
    LoadLayer(const Shape& shape, Operand input)
        : LoadLayer(shape, input, NNTesseract(), NNMultiplier{1, 1, 1}, false) {}

    LoadLayer(const Shape& shape, Operand input, NNTesseract offset, NNMultiplier pitchMultiplier,
              bool volatility)
        : FixedOperandLayerBase({input}, shape),
          mOffset(offset),
          mPitchMultiplier(pitchMultiplier),
          mVolatility(volatility) {}

    NNTesseract mOffset;
    NNMultiplier mPitchMultiplier;
    bool mVolatility;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mOffset", &LoadLayer::mOffset, "offset"),
        MakeAttribute("mPitchMultiplier", &LoadLayer::mPitchMultiplier, "pitchMultiplier"),
        MakeAttribute("mVolatility", &LoadLayer::mVolatility, "volatility"),
    };
};

/// Writes each input into its result at the input's offset, with its multiplied pitches.
class StoreLayer : public TailOperandLayerBase<Layer::Kind::StoreLayer, SingleOutputLayer> {
public:
    /// An input placed at the result's origin with the result's own pitches.
    static constexpr NNTesseract kDefaultOffset{0, 0, 0, 0};
    static constexpr NNMultiplier kDefaultPitchMultiplier{1, 1, 1};

    /// A layer in no list, with room for one input even when there is none.
    static StoreLayer* Create(const Context& context, const Shape& shape, ArrayRef<Tensor*> inputs,
                              ArrayRef<NNTesseract> offsets,
                              ArrayRef<NNMultiplier> pitchMultipliers) {
        return ConstructIn(context, BytesWithTail<Use>(inputs.size()), shape, inputs, offsets,
                           pitchMultipliers);
    }

    StoreLayer* CloneImpl(const Context& context) const {
        return Create(context, GetResult(0)->GetShape(), GetInputTensors(), mOffsets,
                      mPitchMultipliers);
    }

    std::vector<NNTesseract> mOffsets;
    std::vector<NNMultiplier> mPitchMultipliers;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mOffsets", &StoreLayer::mOffsets, "offsets"),
        MakeAttribute("mPitchMultipliers", &StoreLayer::mPitchMultipliers, "pitchMultipliers"),
    };

private:
    friend KindLayerBase;

    StoreLayer(const Shape& shape, ArrayRef<Tensor*> inputs, ArrayRef<NNTesseract> offsets,
               ArrayRef<NNMultiplier> pitchMultipliers)
        : TailOperandLayerBase(inputs, shape),
          mOffsets(offsets.begin(), offsets.end()),
          mPitchMultipliers(pitchMultipliers.begin(), pitchMultipliers.end()) {}
};

/// Copies its input from one padded layout to another. Its creator writes the pitches right after
/// construction.
class RelayoutLayer : public UnaryLayerBase<Layer::Kind::RelayoutLayer, SingleOutputLayer> {
public:
    RelayoutLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}

    Pitch mInputPitch;
    Pitch mOutputPitch;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mInputPitch", &RelayoutLayer::mInputPitch,
                                                "inputPitch"),
        MakeAttribute<AttributeRole::kAssigned>("mOutputPitch", &RelayoutLayer::mOutputPitch,
                                                "outputPitch"),
    };
};

}  // namespace qavren::qir
