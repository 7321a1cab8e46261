/*
 * Checks layers that convert between plain images and compressed or Bayer frames. The
 * compressed-frame rules test the rank, then how the image sits in its pitch, then the channel
 * count that the mode asks for. The Bayer rules test the raw type and the ranks, accept at once
 * when either side has dynamic extents, and otherwise go on to pitches, offset, row alignment and
 * channels. Ranks come first because the later checks look extents up by the names W, H and C.
 */
#include <cstdint>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

uint64_t PitchSize(const Pitch& pitch) {
    // Widening the first factor makes the whole product 64-bit; 65536 by 65536 by 1 would wrap to
    // 0 in 32 bits.
    return uint64_t{pitch.width} * pitch.height * pitch.channel;
}

/// A compressed frame region: its pitch holds the image, at its offset.
bool RequireFrameRegion(const Pitch& pitch, const NNSize& offset, const Dimensions& image,
                        std::string_view sizeMessage, std::string_view widthMessage,
                        std::string_view heightMessage) {
    // The size test alone is not enough, since it ignores the offset: with a pitch width of 64 and
    // an offset of 16, an image 48 wide fits and one 49 wide does not.
    return Require(PitchSize(pitch) >= image.GetSize(), sizeMessage) &&
           Require(pitch.width >= uint64_t{offset.width} + image[Dimensions::W], widthMessage) &&
           Require(pitch.height >= uint64_t{offset.height} + image[Dimensions::H], heightMessage);
}

/// The image at `offset` lies inside `pitch`.
bool RequireOffsetInside(const NNSize& offset, const Dimensions& image, const Pitch& pitch) {
    if (uint64_t{offset.width} + image[Dimensions::W] <= pitch.width &&
        uint64_t{offset.height} + image[Dimensions::H] <= pitch.height) {
        return true;
    }
    QAVREN_LOG(WARNING) << "Invalid offset: " << offset;
    return false;
}

/// A row of Bayer pixels, packed as its mode packs them, ends on a whole byte.
bool IsByteAligned(uint32_t width, uint32_t mode) {
    // A width of 6 gives 12 in mode 0 and fails, while in other modes it gives 24 and passes.
    return IsMultipleOf(uint64_t{width} * (mode == 0 ? 2 : 4), 8);
}

template <typename T>
uint32_t ModeOf(const T& layer) {
    return static_cast<uint32_t>(layer.mMode);
}

/// Bayer frames and pitches of rank 4; the caller goes on only when both are fixed.
bool RequireBayerFrames(const Layer& layer, bool& isFixed) {
    // isFixed is set only when both ranks pass, so the caller must read it only after a true
    // return.
    if (!Require(OperandShape(layer, 0).GetRank() == 4, kInputRankInvalid) ||
        !Require(ResultShape(layer).GetRank() == 4, kOutputRankInvalid)) {
        return false;
    }
    isFixed = !OperandDims(layer, 0).IsDynamic() && !ResultDims(layer).IsDynamic();
    return true;
}

}  // namespace

bool VerifyImpl(const AfbcCompressLayer& layer) {
    const Dimensions& input = OperandDims(layer, 0);
    if (!Require(input.GetRank() == 4, kInputRankInvalid) ||
        !RequireFrameRegion(layer.mPitch, layer.mOffset, input, "The input ROI size out of range.",
                            "Input width offset out of range.",
                            "Input height offset out of range.")) {
        return false;
    }
    switch (layer.mMode) {
        case AfbcCompressLayer::Mode::RGB2UFBC:
            return Require(input[Dimensions::C] == 3, "The input channel of RGB2UFBC must be 3");
        case AfbcCompressLayer::Mode::RGBA2UFBC:
            return Require(input[Dimensions::C] == 4, "The input channel of RGBA2UFBC must be 4");
    }
    return true;
}

bool VerifyImpl(const AfbcDecompressLayer& layer) {
    const Dimensions& output = ResultDims(layer);
    // Here the image is the result, so the region and channel rules apply to the output rather
    // than to operand 0.
    if (!Require(output.GetRank() == 4, kOutputRankInvalid) ||
        !RequireFrameRegion(
            layer.mPitch, layer.mOffset, output, "The output ROI size out of range.",
            "Output width offset out of range.", "Output height offset out of range.")) {
        return false;
    }
    switch (layer.mMode) {
        case AfbcDecompressLayer::Mode::UFBC2RGB:
            return Require(output[Dimensions::C] == 3, "The output channel of UFBC2RGB must be 3");
        case AfbcDecompressLayer::Mode::UFBC2RGBA:
            return Require(output[Dimensions::C] == 4, "The output channel of UFBC2RGBA must be 4");
    }
    return true;
}

bool VerifyImpl(const BayerToRGBLayer& layer) {
    bool isFixed = false;
    if (!Require(OperandShape(layer, 0).GetDataType().GetKind() == DataType::Raw,
                 kInputTypeInvalid) ||
        !RequireBayerFrames(layer, isFixed)) {
        return false;
    }
    // Dynamic extents leave nothing firm to compare, so the layer passes on its type and ranks
    // alone.
    if (!isFixed) {
        return true;
    }
    const Dimensions& input = OperandDims(layer, 0);
    const Dimensions& output = ResultDims(layer);
    // The offset places the four-channel output in its pitch, while the byte rule applies to the
    // one-channel input.
    return RequirePitchFits(layer.mInputPitch, input, "input") &&
           RequirePitchFits(layer.mOutputPitch, output, "output") &&
           RequireOffsetInside(layer.mOffset, output, layer.mOutputPitch) &&
           Require(IsByteAligned(input[Dimensions::W], ModeOf(layer)),
                   "Input width must be byte align") &&
           Require(input[Dimensions::C] == 1, "Input channel must be 1") &&
           Require(output[Dimensions::C] == 4, "Output channel must be 4");
}

bool VerifyImpl(const RGBToBayerLayer& layer) {
    bool isFixed = false;
    if (!Require(ResultShape(layer).GetDataType().GetKind() == DataType::Raw, kOutputTypeInvalid) ||
        !RequireBayerFrames(layer, isFixed)) {
        return false;
    }
    if (!isFixed) {
        return true;
    }
    const Dimensions& input = OperandDims(layer, 0);
    const Dimensions& output = ResultDims(layer);
    // The roles are swapped against BayerToRGBLayer: the offset places the input in the input
    // pitch, and the byte rule moves to the output width.
    return RequirePitchFits(layer.mInputPitch, input, "input") &&
           RequirePitchFits(layer.mOutputPitch, output, "output") &&
           RequireOffsetInside(layer.mOffset, input, layer.mInputPitch) &&
           Require(IsByteAligned(output[Dimensions::W], ModeOf(layer)),
                   "Output width must be byte align") &&
           Require(input[Dimensions::C] == 4, "Input channel must be 4") &&
           Require(output[Dimensions::C] == 1, "Output channel must be 1");
}

}  // namespace qavren::qir::verify
