#include "qavren/proprietary/krix/info/ChannelEnlargement.h"

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {

uint32_t KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(uint32_t channels, bool convolution,
                                                             bool rearrangement) {
    if (channels == 1 && rearrangement) {
        return 1;
    }
    if (channels <= 4 && (convolution || rearrangement)) {
        return AlignUp<uint32_t>(channels, 4);
    }
    return AlignUp<uint32_t>(channels, 16);
}

bool KRIXEnlargeChannel::IsDataContiguousInNHWC(uint32_t channels, bool convolution,
                                                bool rearrangement) {
    return channels == GetDesiredChannelWithSmallInput(channels, convolution, rearrangement);
}

uint32_t KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(uint32_t channels,
                                                             const qir::Layer& layer) {
    const bool rearrangement = FindFirstQIRLayer<qir::DepthToSpaceLayer>(&layer) != nullptr ||
                               FindFirstQIRLayer<qir::SpaceToDepthLayer>(&layer) != nullptr ||
                               FindFirstQIRLayer<qir::SpaceToBatchLayer>(&layer) != nullptr;
    const auto* convolution = FindFirstQIRLayer<qir::Convolution2DBase>(&layer);
    const bool convolves = convolution != nullptr && (qir::isa<qir::Conv2DLayer>(convolution) ||
                                                      convolution->mDilationRate != NNSize{1, 1});
    return GetDesiredChannelWithSmallInput(channels, convolves, rearrangement);
}

bool KRIXEnlargeChannel::IsDataContiguousInNHWC(uint32_t channels, const qir::Layer& layer) {
    return channels == GetDesiredChannelWithSmallInput(channels, layer);
}

NNCube KRIXEnlargeChannel::GetKRIXDimForQirInput(const qir::Dimensions& dimensions,
                                                 const qir::Layer& layer) {
    const qir::Dimensions four = qir::Dimensions::NormalizeTo4D(dimensions);
    return {four[qir::Dimensions::W], four[qir::Dimensions::H],
            GetDesiredChannelWithSmallInput(four[qir::Dimensions::C], layer)};
}

NNCube KRIXEnlargeChannel::GetKRIXDimForInternalPitch(const qir::Dimensions& dimensions) {
    const qir::Dimensions four = qir::Dimensions::NormalizeTo4D(dimensions);
    return {four[qir::Dimensions::W], four[qir::Dimensions::H],
            AlignUp(four[qir::Dimensions::C], 16u)};
}

qir::Dimensions KRIXEnlargeChannel::GetKRIXDim(const qir::Dimensions& dimensions,
                                               const Command& command) {
    qir::Dimensions four = qir::Dimensions::NormalizeTo4D(dimensions);
    const uint32_t mode = command.Get(RegFieldId::ConvFunc);
    four[qir::Dimensions::C] =
        GetDesiredChannelWithSmallInput(four[qir::Dimensions::C], mode == 1 || mode == 4,
                                        command.Get(RegFieldId::Ste4C1CTensorMode) != 0);
    return four;
}

uint32_t KRIXEnlargeChannel::GetPreprocessedInputChannel(const qir::BasicShape& shape,
                                                         uint64_t bytes) {
    const qir::Dimensions four = qir::Dimensions::NormalizeTo4D(shape.GetDimensions());
    const uint64_t channels = four[qir::Dimensions::C];
    if (channels >= 5) {
        return AlignUp(static_cast<uint32_t>(channels), 16u);
    }
    const uint64_t width = four[qir::Dimensions::W];
    const uint64_t rows = uint64_t{four[qir::Dimensions::N]} * four[qir::Dimensions::H];
    const uint64_t perRow =
        SafeDivide(SafeDivide(bytes, uint64_t{GetTargetUnitSize(shape.GetDataType())}), rows);
    if (SafeRemainder(width, uint64_t{4}) == 0) {
        return static_cast<uint32_t>(SafeDivide(perRow, width));
    }
    return perRow / 16 < width ? 4 : 16;
}

}  // namespace qavren::krix::V1_X::ci
