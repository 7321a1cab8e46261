#include "qavren/proprietary/krix/codegen/EnlargeChannel.h"

#include <cstdlib>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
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

bool HasWidenedWriter(const CommandInfoList& list, const qir::Tensor* tensor) {
    for (const CommandInfo* writer : list.GetStoreCIs(tensor)) {
        const auto* depthwise = FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(writer->mLayer);
        if (depthwise != nullptr &&
            writer->mOutputShape.mC >
                depthwise->GetResult(0)->GetShape().GetDimensions().GetLastSize()) {
            return true;
        }
    }
    return false;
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

}  // namespace qavren::krix::V1_X::ci
