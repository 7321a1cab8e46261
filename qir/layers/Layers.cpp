#include "qavren/qir/layers/Layers.h"

#include <algorithm>
#include <ostream>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/EnumName.h"
#include "qavren/common/Logging.h"

namespace qavren::qir {
namespace {

[[noreturn]] void Unimplemented(std::string_view signature, std::string_view detail = {}) {
    QAVREN_LOG(FATAL) << signature << " unimplemented " << detail;
    __builtin_unreachable();
}

bool IsFloatingPoint(DataType dataType) {
    const DataType::Kind kind = dataType.GetKind();
    return kind >= DataType::Float16 && kind <= DataType::DLFloat16;
}

bool AreConstants(const Layer& layer, size_t first, size_t last) {
    for (size_t index = first; index <= last; ++index) {
        if (!isa<Constant>(layer.GetOperand(index))) {
            return false;
        }
    }
    return true;
}

template <typename Mode>
std::ostream& PrintMode(std::ostream& out, Mode mode) {
    return out << EnumName(mode);
}

}  // namespace

bool PReluLayer::IsLeakyRelu() const {
    return GetAlpha()->GetShape().GetDimensions().GetSize() == 1;
}

bool ConvolutionBase::UseHybridQuant() const {
    return IsFloatingPoint(GetInput()->GetShape().GetDataType()) &&
           GetFilter()->GetShape().GetDataType().IsQuantized();
}

uint32_t DepthwiseConv2DLayer::GetMultiplier() const {
    return SafeDivide(GetResult(0)->GetShape().GetDimensions().GetLastSize(),
                      GetInput()->GetShape().GetDimensions().GetLastSize());
}

uint32_t GroupConv2DLayer::ComputeNumGroups(const Tensor* input, const Tensor* filter) {
    const Shape& inputShape = input->GetShape();
    const Shape& filterShape = filter->GetShape();
    // Verification refuses operands without channels, with the reason.
    if (!inputShape.GetDimensions().Has(Dimensions::C) ||
        !filterShape.GetDimensions().Has(Dimensions::C)) {
        return 0;
    }
    return SafeDivide(inputShape.GetSizeOf(Dimensions::C), filterShape.GetSizeOf(Dimensions::C));
}

uint32_t Conv3DLayer::ComputeNumGroups(const Tensor* input, const Tensor* filter) {
    return SafeDivide(input->GetShape().GetDimensions().GetLastSize(),
                      filter->GetShape().GetDimensions().GetLastSize());
}

TransposeConv2DVariant::TransposeConv2DVariant(const TransposeConv2DLayer& transposeConv)
    : TransposeConv2DVariant(
          transposeConv.GetResult(0)->GetShape(), transposeConv.GetInput(),
          transposeConv.GetFilter(), transposeConv.GetBias(), ComputePadding(transposeConv),
          NNSize{transposeConv.mStride.width - 1, transposeConv.mStride.height - 1},
          transposeConv.mDilationRate) {}

NNPadding TransposeConv2DVariant::ComputePadding(const TransposeConv2DLayer& transposeConv) {
    // The variant keeps the dilation, so the extent that it pads for is the dilated one.
    const Shape& filter = transposeConv.GetFilter()->GetShape();
    const NNSize dilation = transposeConv.mDilationRate;
    const uint32_t height = dilation.height * (filter.GetSizeOf(Dimensions::H) - 1) + 1;
    const uint32_t width = dilation.width * (filter.GetSizeOf(Dimensions::W) - 1) + 1;
    const NNPadding padding = transposeConv.mPadding;
    if (!padding.HasPadding()) {
        return {height - 1, width - 1, height - 1, width - 1};
    }
    return {height - padding.top - 1, width - padding.right - 1, height - padding.bottom - 1,
            width - padding.left - 1};
}

TransposeConv2DVariant* TransposeConv2DVariant::CloneImpl(const Context& context) const {
    return ConstructIn(context, sizeof(TransposeConv2DVariant), GetResult(0)->GetShape(),
                       GetInput(), GetFilter(), GetBias(), mPadding, mDeconvRate, mDilationRate);
}

uint32_t FullyConnectedLayer::GetFilterBatchSize() const {
    return GetFilter()->GetShape().GetDimensions().GetDims()[0];
}

uint32_t FullyConnectedLayer::GetFilterChannelSize() const {
    return GetFilter()->GetShape().GetDimensions().GetDims()[1];
}

bool FullyConnectedLayer::IsDynamicBatch() const {
    const ArrayRef<uint32_t> dims = GetResult(0)->GetShape().GetDimensions().GetDims();
    return dims.size() >= 2 && dims[dims.size() - 2] == Dimensions::kDynamic;
}

bool ElementWiseBase::TrySwapInputs() {
    const Kind kind = GetKind();
    if (LayerAttr::Has(kind, LayerAttr::kCommutative)) {
        SwapOrder();
        return true;
    }
    if (kind == Kind::ElementWiseSubLayer || kind == Kind::ElementWiseRSubLayer) {
        ChangeKind(kind == Kind::ElementWiseSubLayer ? Kind::ElementWiseRSubLayer
                                                     : Kind::ElementWiseSubLayer);
        SwapOrder();
        return true;
    }
    return false;
}

void ControlFlowBase::DropGraphReferences() {
    for (GraphRef& reference : mGraphs) {
        reference.Unlink();
    }
}

bool QLSTMLayer::HasDynamicWeight() const {
    return !AreConstants(*this, 1, 8);
}

bool QLSTMLayer::HasDynamicBias() const {
    return !AreConstants(*this, 9, 12);
}

uint32_t ResizeBase::GetInputHeight() const {
    return GetOperand(0)->GetShape().GetSizeOf(Dimensions::H);
}
uint32_t ResizeBase::GetInputWidth() const {
    return GetOperand(0)->GetShape().GetSizeOf(Dimensions::W);
}
uint32_t ResizeBase::GetOutputHeight() const {
    return GetResult(0)->GetShape().GetSizeOf(Dimensions::H);
}
uint32_t ResizeBase::GetOutputWidth() const {
    return GetResult(0)->GetShape().GetSizeOf(Dimensions::W);
}

double ResizeBase::ComputeScalingFactor(Dimensions::Index index) const {
    const Dimensions& inputDims = GetOperand(0)->GetShape().GetDimensions();
    const Dimensions& outputDims = GetResult(0)->GetShape().GetDimensions();
    // Verification refuses an image without the extent, with the reason.
    if (!inputDims.Has(index) || !outputDims.Has(index)) {
        return kDynamicScale;
    }
    const uint32_t input = inputDims[index];
    const uint32_t output = outputDims[index];
    if (input == Dimensions::kDynamic || output == Dimensions::kDynamic) {
        return kDynamicScale;
    }
    return static_cast<double>(output) / static_cast<double>(input);
}

OutputLayer* OutputLayer::CloneImpl(const Context&) const {
    Unimplemented("OutputLayer *qavren::qir::OutputLayer::CloneImpl(const Context &) const",
                  "Invalid operation for OutputLayer");
}

BackendCustomLayer* BackendCustomLayer::CloneImpl(const Context&) const {
    Unimplemented(
        "BackendCustomLayer *qavren::qir::BackendCustomLayer::CloneImpl(const Context &) const");
}

CommonCustomLayer* CommonCustomLayer::CloneImpl(const Context&) const {
    Unimplemented(
        "CommonCustomLayer *qavren::qir::CommonCustomLayer::CloneImpl(const Context &) const");
}

CVCommonLayer* CVCommonLayer::CloneImpl(const Context&) const {
    Unimplemented("CVCommonLayer *qavren::qir::CVCommonLayer::CloneImpl(const Context &) const");
}

UnknownLayer* UnknownLayer::CloneImpl(const Context&) const {
    Unimplemented("UnknownLayer *qavren::qir::UnknownLayer::CloneImpl(const Context &) const");
}

CompositeLayer* CompositeLayer::CloneImpl(const Context&) const {
    Unimplemented("CompositeLayer *qavren::qir::CompositeLayer::CloneImpl(const Context &) const");
}

std::ostream& operator<<(std::ostream& out, LSTMLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, MirrorPadLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, CropAndResizeLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, ResizeLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, AfbcCompressLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, AfbcDecompressLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, BayerToRGBLayer::Mode mode) {
    return PrintMode(out, mode);
}
std::ostream& operator<<(std::ostream& out, RGBToBayerLayer::Mode mode) {
    return PrintMode(out, mode);
}

}  // namespace qavren::qir
