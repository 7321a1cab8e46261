#include "qavren/proprietary/krix/target/PadChecker.h"

#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

constexpr unsigned long kPaddingFieldLimit = 16;

uint64_t PaddingSum(Dimensions::Index axis, const NNPadding& padding) {
    return axis == Dimensions::H ? uint64_t{padding.top} + padding.bottom
                                 : uint64_t{padding.left} + padding.right;
}

uint32_t Along(Dimensions::Index axis, const NNSize& size) {
    return axis == Dimensions::H ? size.height : size.width;
}

}  // namespace

bool PadChecker::InEncodingRange(unsigned long amount) {
    return amount < kPaddingFieldLimit;
}

uint32_t PadChecker::GetFilterSize(const qir::Convolution2DBase& convolution,
                                   Dimensions::Index axis) {
    const uint32_t extent = convolution.GetFilter()->GetShape().GetSizeOf(axis);
    return (extent - 1) * Along(axis, convolution.mDilationRate) + 1;
}

bool PadChecker::IsValidInputSize(uint64_t in, uint64_t out, uint64_t filter, uint64_t stride,
                                  uint64_t pad) {
    // Signed, so that an empty output asks for less than one window.
    const int64_t needed = static_cast<int64_t>(filter) +
                           static_cast<int64_t>(stride) * (static_cast<int64_t>(out) - 1);
    return static_cast<int64_t>(in + pad) >= needed;
}

bool PadChecker::IsValidPaddingOf(Dimensions::Index axis, const qir::Convolution2DBase& layer,
                                  const NNPadding& padding) {
    const qir::Shape& input = layer.GetInput()->GetShape();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    uint64_t first = input.GetSizeOf(axis);
    uint64_t second = output.GetSizeOf(axis);
    if (layer.GetKind() == qir::Layer::Kind::TransposeConv2DLayer) {
        std::swap(first, second);
    } else if (const auto* variant = qir::dyn_cast<qir::TransposeConv2DVariant>(&layer)) {
        first += uint64_t{Along(axis, variant->mDeconvRate)} * (first - 1);
    }
    return IsValidInputSize(first, second, GetFilterSize(layer, axis), Along(axis, layer.mStride),
                            PaddingSum(axis, padding));
}

bool PadChecker::IsValidPaddingOf(Dimensions::Index axis, const qir::Pool2DBase& layer,
                                  const NNPadding& padding) {
    return IsValidInputSize(layer.GetOperand(0)->GetShape().GetSizeOf(axis),
                            layer.GetResult(0)->GetShape().GetSizeOf(axis),
                            Along(axis, layer.mFilterShape), Along(axis, layer.mStride),
                            PaddingSum(axis, padding));
}

bool PadChecker::IsValidPaddingOf(Dimensions::Index axis, const qir::L2Pool2DLayer& layer,
                                  const NNPadding& padding) {
    return IsValidPaddingOf(axis, static_cast<const qir::Pool2DBase&>(layer), padding);
}

bool PadChecker::IsValidPaddingOf(uint32_t axis, const qir::Pool3DBase& layer,
                                  const NNPadding3D& padding) {
    uint64_t sum = 0;
    uint32_t filter = 0;
    uint32_t stride = 0;
    switch (axis) {
        case 1:
            sum = uint64_t{padding.front} + padding.back;
            filter = layer.mFilterShape.depth;
            stride = layer.mStride.depth;
            break;
        case 2:
            sum = uint64_t{padding.top} + padding.bottom;
            filter = layer.mFilterShape.height;
            stride = layer.mStride.height;
            break;
        default:
            sum = uint64_t{padding.left} + padding.right;
            filter = layer.mFilterShape.width;
            stride = layer.mStride.width;
            break;
    }
    const ArrayRef<uint32_t> input = layer.GetOperand(0)->GetShape().GetDimensions().GetDims();
    const ArrayRef<uint32_t> output = layer.GetResult(0)->GetShape().GetDimensions().GetDims();
    return IsValidInputSize(input[axis], output[axis], filter, stride, sum);
}

}  // namespace qavren::krix::V1_X
