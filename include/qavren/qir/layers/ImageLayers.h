#pragma once

#include <cstdint>
#include <iosfwd>
#include <tuple>

#include "qavren/common/Geometry.h"
#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Compresses an image into the frame-buffer compression format.
class AfbcCompressLayer : public UnaryLayerBase<Layer::Kind::AfbcCompressLayer, SingleOutputLayer> {
public:
    enum class Mode : uint32_t { RGB2UFBC = 0, RGBA2UFBC = 1 };

    AfbcCompressLayer(const Shape& shape, Operand input, Mode mode, Pitch pitch, NNSize offset)
        : FixedOperandLayerBase({input}, shape), mMode(mode), mPitch(pitch), mOffset(offset) {}

    Mode mMode;
    Pitch mPitch;
    NNSize mOffset;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mMode", &AfbcCompressLayer::mMode, "mode"),
        MakeAttribute("mPitch", &AfbcCompressLayer::mPitch, "pitch"),
        MakeAttribute("mOffset", &AfbcCompressLayer::mOffset, "offset"),
    };
};

/// Expands an image from the frame-buffer compression format.
class AfbcDecompressLayer
    : public UnaryLayerBase<Layer::Kind::AfbcDecompressLayer, SingleOutputLayer> {
public:
    enum class Mode : uint32_t { UFBC2RGB = 0, UFBC2RGBA = 1 };

    AfbcDecompressLayer(const Shape& shape, Operand input, Mode mode, Pitch pitch, NNSize offset)
        : FixedOperandLayerBase({input}, shape), mMode(mode), mPitch(pitch), mOffset(offset) {}

    Mode mMode;
    Pitch mPitch;
    NNSize mOffset;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mMode", &AfbcDecompressLayer::mMode, "mode"),
        MakeAttribute("mPitch", &AfbcDecompressLayer::mPitch, "pitch"),
        MakeAttribute("mOffset", &AfbcDecompressLayer::mOffset, "offset"),
    };
};

/// Unpacks raw sensor data into 16-bit colour planes.
class BayerToRGBLayer : public UnaryLayerBase<Layer::Kind::BayerToRGBLayer, SingleOutputLayer> {
public:
    enum class Mode : uint32_t { BAYER_10_TO_RGGB_16 = 0, BAYER_12_TO_RGGB_16 = 1 };

    BayerToRGBLayer(const Shape& shape, Operand input, Mode mode, Pitch inputPitch,
                    Pitch outputPitch, NNSize offset)
        : FixedOperandLayerBase({input}, shape),
          mMode(mode),
          mInputPitch(inputPitch),
          mOutputPitch(outputPitch),
          mOffset(offset) {}

    Mode mMode;
    Pitch mInputPitch;
    Pitch mOutputPitch;
    NNSize mOffset;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mMode", &BayerToRGBLayer::mMode, "mode"),
        MakeAttribute("mInputPitch", &BayerToRGBLayer::mInputPitch, "inputPitch"),
        MakeAttribute("mOutputPitch", &BayerToRGBLayer::mOutputPitch, "outputPitch"),
        MakeAttribute("mOffset", &BayerToRGBLayer::mOffset, "offset"),
    };
};

/// Packs 16-bit colour planes into raw sensor data.
class RGBToBayerLayer : public UnaryLayerBase<Layer::Kind::RGBToBayerLayer, SingleOutputLayer> {
public:
    enum class Mode : uint32_t { RGGB_16_TO_BAYER_10 = 0, RGGB_16_TO_BAYER_12 = 1 };

    RGBToBayerLayer(const Shape& shape, Operand input, Mode mode, Pitch inputPitch,
                    Pitch outputPitch, NNSize offset)
        : FixedOperandLayerBase({input}, shape),
          mMode(mode),
          mInputPitch(inputPitch),
          mOutputPitch(outputPitch),
          mOffset(offset) {}

    Mode mMode;
    Pitch mInputPitch;
    Pitch mOutputPitch;
    NNSize mOffset;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mMode", &RGBToBayerLayer::mMode, "mode"),
        MakeAttribute("mInputPitch", &RGBToBayerLayer::mInputPitch, "inputPitch"),
        MakeAttribute("mOutputPitch", &RGBToBayerLayer::mOutputPitch, "outputPitch"),
        MakeAttribute("mOffset", &RGBToBayerLayer::mOffset, "offset"),
    };
};

std::ostream& operator<<(std::ostream& out, AfbcCompressLayer::Mode mode);
std::ostream& operator<<(std::ostream& out, AfbcDecompressLayer::Mode mode);
std::ostream& operator<<(std::ostream& out, BayerToRGBLayer::Mode mode);
std::ostream& operator<<(std::ostream& out, RGBToBayerLayer::Mode mode);

}  // namespace qavren::qir
