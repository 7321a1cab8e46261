#include "qavren/proprietary/krix/codegen/EnlargeChannel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {
namespace {

/// A bias of `channels` elements of type T: the bias's own, then `fill`.
template <typename T>
qir::Constant* Enlarged(const qir::Context& context, const qir::Constant& bias, uint32_t channels,
                        int32_t fill) {
    const ArrayRef<T> source = bias.GetData<T>();
    T* const elements = context.GetAllocator().allocate<T>(channels);
    for (uint32_t index = 0; index < channels; ++index) {
        elements[index] = index < source.size() ? source[index] : static_cast<T>(fill);
    }
    qir::Shape shape = bias.GetShape();
    shape.GetDimensions() = qir::Dimensions{channels};
    return qir::Constant::Create(context, shape, elements);
}

}  // namespace

uint32_t GetRequiredInputChannelSize(qir::DataType type) {
    return QirTypeToKRIXType::Is8BitTarget(type) ? 3 : 2;
}

bool NeedToWorkaround(const qir::Convolution2DBase& convolution) {
    const qir::Shape& filter = convolution.GetFilter()->GetShape();
    const ArrayRef<uint32_t> extents = filter.GetDimensions().GetDims();
    QAVREN_CHECK(extents.size() == 4) << "a 2-D filter of rank " << extents.size();
    return extents[3] < GetRequiredInputChannelSize(filter.GetDataType()) && extents[2] < 2 &&
           extents[1] < 2;
}

qir::Constant* EnlargeBias(const qir::Context& context, const qir::Constant& bias,
                           uint32_t channels) {
    const qir::DataType type = bias.GetShape().GetDataType();
    const int32_t fill = type.GetValue() >= 0xC0 ? bias.GetShape().GetQuantParams().GetOffset() : 0;
    switch (type.GetKind()) {
        case qir::DataType::Int8:
        case qir::DataType::UInt8:
            return Enlarged<int8_t>(context, bias, channels, fill);
        case qir::DataType::Int16:
            return Enlarged<int16_t>(context, bias, channels, fill);
        case qir::DataType::Int32:
            return Enlarged<int32_t>(context, bias, channels, fill);
        case qir::DataType::Float16:
            return Enlarged<Float16>(context, bias, channels, fill);
        case qir::DataType::Float32:
            return Enlarged<float>(context, bias, channels, fill);
        default:
            QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
            std::abort();
    }
}

uint32_t KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(uint32_t channels, bool convolution,
                                                             bool rearrangement) {
    if (channels == 1 && rearrangement) {
        return 1;
    }
    if (channels <= 4 && (convolution || rearrangement)) {
        return AlignUp(channels, 4u);
    }
    return AlignUp(channels, 16u);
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

bool KRIXEnlargeChannel::IsDataContiguousInNHWC(uint32_t channels, bool convolution,
                                                bool rearrangement) {
    return channels == GetDesiredChannelWithSmallInput(channels, convolution, rearrangement);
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
