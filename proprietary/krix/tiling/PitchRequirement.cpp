#include "qavren/proprietary/krix/tiling/PitchRequirement.h"

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {

using qir::Dimensions;
using Kind = qir::Layer::Kind;

namespace {

/// The accelerator's memory granule, in bytes.
constexpr uint32_t kGranule = 16;
/// The largest filter plane, H x W, of a convolution that writes 4- or 1-channel blocks.
constexpr uint32_t kMaxChannelBlockFilterPlane = 64;

uint32_t ChannelsOf(const qir::Tensor& tensor) {
    return tensor.GetShape().GetDimensions().GetLastSize();
}

/// Elements in one granule.
uint32_t GranuleElements(qir::DataType type) {
    return kGranule / GetTargetUnitSize(type);
}

}  // namespace

std::optional<qir::Pitch> NaturalPitch(const qir::Tensor& tensor) {
    const std::optional<qir::Shape> shape =
        qir::TryGetNormalizedShape(&tensor, Dimensions::NormalizeTo4D);
    if (!shape || shape->GetRank() != 4) {
        return std::nullopt;
    }
    return qir::Pitch::FromDimensions(shape->GetDimensions());
}

ChannelModes PitchRequirementBase::VisitLayerImpl(uint32_t channels) const {
    ChannelModes modes = k16ChannelMode;
    if (mSupport4C && channels <= 4) {
        modes |= k4ChannelMode;
    }
    if (mSupport1C && channels == 1) {
        modes |= k1ChannelMode;
    }
    return modes;
}

ChannelModes PitchRequirementBase::GetOperandShapeChannelRequirement() const {
    return mTensor == nullptr ? kAllChannelModes : VisitLayerImpl(ChannelsOf(*mTensor));
}

qir::Pitch PitchRequirementBase::GetTensorPitch(std::optional<ChannelMode> requested) const {
    const ChannelModes modes = requested ? (mChannelModes & *requested) : mChannelModes;
    return GetTensorPitch(*mTensor, modes);
}

qir::Pitch PitchRequirementBase::GetTensorPitch(const qir::Tensor& tensor, ChannelModes modes) {
    std::optional<qir::Shape> shape =
        qir::TryGetNormalizedShape(&tensor, Dimensions::NormalizeTo4D);
    if (!shape || shape->GetRank() != 4) {
        return {};
    }
    return DoGetTensorPitch(*shape, modes);
}

qir::Pitch PitchRequirementBase::DoGetTensorPitch(const qir::BasicShape& shape,
                                                  ChannelModes modes) {
    if (modes == 0) {
        return {};
    }
    qir::Pitch pitch = qir::Pitch::FromDimensions(shape.GetDimensions());
    const uint32_t unit = GetTargetUnitSize(shape.GetDataType());
    const uint32_t granule = kGranule / unit;
    uint32_t stride = AlignUp(pitch.channel, granule);
    for (const ChannelMode mode : {k1ChannelMode, k4ChannelMode}) {
        if ((modes & mode) != 0 && mode >= pitch.channel) {
            stride = mode;
            break;
        }
    }
    pitch.channel = stride;
    if (uint64_t{stride} * pitch.width * unit % kGranule != 0) {
        pitch.width = AlignUp(stride * pitch.width, granule) / stride;
    }
    return pitch;
}

bool PitchRequirementBase::CheckTensorPitch(const qir::Pitch& pitch, qir::DataType dataType) const {
    const uint32_t granule = GranuleElements(dataType);
    const uint64_t row = uint64_t{pitch.width} * pitch.channel;
    if (pitch.channel == 0 || row == 0 || row * pitch.height == 0 || row % granule != 0) {
        return false;
    }
    if (pitch.channel != 1 && pitch.channel != 4 && pitch.channel % granule != 0) {
        return false;
    }
    if (mTensor != nullptr) {
        const std::optional<qir::Pitch> natural = NaturalPitch(*mTensor);
        if (natural && (pitch.width < natural->width || pitch.height < natural->height ||
                        pitch.channel < natural->channel)) {
            return false;
        }
    }
    const ChannelMode mode = pitch.channel == 4   ? k4ChannelMode
                             : pitch.channel == 1 ? k1ChannelMode
                                                  : k16ChannelMode;
    return (mChannelModes & mode) != 0;
}

}  // namespace qavren::krix

namespace qavren::krix::V1_X {
namespace {

bool IsConvolutionFamily(const qir::Layer& layer) {
    return qir::isa<qir::ConvolutionBase>(layer);
}

/// A 2-D convolution of the kinds whose output may leave the 16-channel layout: Conv2D to
/// TransposeConv2DVariant.
bool IsChannelBlockConvolution(Kind kind) {
    return kind >= Kind::Conv2DLayer && kind <= Kind::TransposeConv2DVariant;
}

uint32_t FirstInputChannels(const qir::Layer& layer) {
    return ChannelsOf(*layer.GetOperand(0));
}

uint32_t ResultChannels(const qir::Layer& layer) {
    return ChannelsOf(*layer.GetResult(0));
}

bool IsProducedByPad(const qir::Tensor& tensor) {
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    return result != nullptr && qir::isa<qir::PadBase>(result->GetOwner());
}

/// A filter plane, H x W, small enough for a convolution that writes 4- or 1-channel blocks.
bool Fulfill4C1CModeFilterConstraint(const qir::Convolution2DBase& convolution) {
    const std::optional<Dimensions> filter =
        Dimensions::TryNormalizeTo4D(convolution.GetFilter()->GetShape().GetDimensions());
    return filter && uint64_t{(*filter)[Dimensions::H]} * (*filter)[Dimensions::W] <=
                         kMaxChannelBlockFilterPlane;
}

/// Both strides among those that a convolution writing 4- or 1-channel blocks walks.
bool Fulfill4C1CModeStrideConstraint(NNSize stride, std::initializer_list<uint32_t> allowed) {
    const auto in = [&](uint32_t value) {
        for (const uint32_t entry : allowed) {
            if (entry == value) {
                return true;
            }
        }
        return false;
    };
    return in(stride.height) && in(stride.width);
}

bool IsReshapeByShapeRule(compiler::TargetId::Kind kind) {
    return kind == compiler::TargetId::KRIX_2_0 || kind == compiler::TargetId::KRIX_2_1;
}

/// The modes a layer allows on its result.
class OutputPitchImpl {
public:
    OutputPitchImpl(compiler::TargetId::Kind kind, const PitchRequirementBase& requirement)
        : mKind(kind), mRequirement(requirement) {}

    ChannelModes Visit(const qir::Layer& layer) const;

private:
    ChannelModes ShapeRule(uint32_t channels) const {
        return mRequirement.VisitLayerImpl(channels);
    }
    ChannelModes Convolution(const qir::Layer& layer) const;
    ChannelModes ElementWise(const qir::Layer& layer) const;
    ChannelModes Composite(const qir::CompositeLayer& composite) const;

    compiler::TargetId::Kind mKind;
    const PitchRequirementBase& mRequirement;
};

/// The modes a layer allows on the requirement's operand.
class InputPitchImpl {
public:
    InputPitchImpl(compiler::TargetId::Kind kind, const PitchRequirementBase& requirement)
        : mKind(kind), mRequirement(requirement) {}

    ChannelModes Visit(const qir::Layer& layer) const {
        return Visit(layer, mRequirement.mOperandIndex);
    }

private:
    ChannelModes Visit(const qir::Layer& layer, uint64_t operand) const;
    ChannelModes ShapeRule(uint32_t channels) const {
        return mRequirement.VisitLayerImpl(channels);
    }
    ChannelModes Default(const qir::Layer& layer) const {
        return ShapeRule(FirstInputChannels(layer)) &
               OutputPitchImpl(mKind, mRequirement).Visit(layer);
    }
    ChannelModes Composite(const qir::CompositeLayer& composite, uint64_t operand) const;

    compiler::TargetId::Kind mKind;
    const PitchRequirementBase& mRequirement;
};

ChannelModes OutputPitchImpl::Visit(const qir::Layer& layer) const {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        return Composite(*composite);
    }
    if (IsConvolutionFamily(layer)) {
        return Convolution(layer);
    }
    if (qir::isa<qir::ElementWiseBase>(layer)) {
        return ElementWise(layer);
    }
    const uint32_t channels = ResultChannels(layer);
    switch (layer.GetKind()) {
        case Kind::DepthToSpaceLayer:
            return channels == 4 ? k4ChannelMode : k1ChannelMode;
        case Kind::LoadLayer: {
            const uint32_t loaded = FirstInputChannels(layer);
            const ChannelModes modes = ShapeRule(channels);
            return channels < loaded ? modes & ShapeRule(loaded) : modes;
        }
        case Kind::ReshapeLayer:
            if (IsReshapeByShapeRule(mKind)) {
                return ShapeRule(channels);
            }
            return channels == 1 ? k1ChannelMode : channels > 4 ? k16ChannelMode : k4ChannelMode;
        case Kind::SpaceToBatchLayer:
            return channels == 1 ? k1ChannelMode : k4ChannelMode;
        case Kind::SpaceToDepthLayer:
            return channels == 16 ? k16ChannelMode : k4ChannelMode;
        default:
            return ShapeRule(channels);
    }
}

ChannelModes OutputPitchImpl::Convolution(const qir::Layer& layer) const {
    ChannelModes modes = k16ChannelMode;
    if (IsChannelBlockConvolution(layer.GetKind())) {
        if (CanConvolution2DBaseSupport4CMode(layer, mRequirement)) {
            modes |= k4ChannelMode;
        }
        if (CanConvolution2DBaseSupport1CMode(layer, mRequirement)) {
            modes |= k1ChannelMode;
        }
    }
    return modes;
}

ChannelModes OutputPitchImpl::ElementWise(const qir::Layer& layer) const {
    const uint32_t channels = ResultChannels(layer);
    ChannelModes modes = k16ChannelMode;
    if (channels <= 4 && mRequirement.mSupport4C) {
        modes |= k4ChannelMode;
    }
    bool padded = false;
    for (const qir::Use& use : layer.GetOperands()) {
        padded = padded || IsProducedByPad(*use.GetDefTensor());
    }
    if (channels == 1 && mRequirement.mSupport1C && !padded) {
        modes |= k1ChannelMode;
    }
    return modes;
}

ChannelModes OutputPitchImpl::Composite(const qir::CompositeLayer& composite) const {
    if (const auto* depthToSpace = composite.FindFirstSubLayer<qir::DepthToSpaceLayer>()) {
        return Visit(*depthToSpace);
    }
    ChannelModes modes = kAllChannelModes;
    for (const qir::Layer& subLayer : composite.GetSubLayers()) {
        modes &= Visit(subLayer);
    }
    return modes;
}

ChannelModes InputPitchImpl::Visit(const qir::Layer& layer, uint64_t operand) const {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        return Composite(*composite, operand);
    }
    if (IsConvolutionFamily(layer)) {
        if (layer.GetKind() == Kind::Conv2DLayer && FirstInputChannels(layer) < 5) {
            return k4ChannelMode | k16ChannelMode;
        }
        return k16ChannelMode;
    }
    if (qir::isa<qir::Pool2DBase>(layer)) {
        return k16ChannelMode;
    }
    if (qir::isa<qir::ResizeBase>(layer) && mKind == compiler::TargetId::KRIX_1_5) {
        return k16ChannelMode;
    }
    const uint32_t channels = FirstInputChannels(layer);
    switch (layer.GetKind()) {
        case Kind::BatchToSpaceLayer:
            return ShapeRule(ResultChannels(layer));
        case Kind::ConcatLayer: {
            ChannelModes modes = ShapeRule(channels);
            const auto& concat = qir::cast<qir::ConcatLayer>(layer);
            if (concat.mAxis + 1 == concat.GetResult(0)->GetShape().GetRank()) {
                for (const qir::Use& use : layer.GetOperands()) {
                    modes &= ShapeRule(ChannelsOf(*use.GetDefTensor()));
                }
            }
            return modes;
        }
        case Kind::DepthToSpaceLayer:
            return channels == 4 ? k4ChannelMode : k16ChannelMode;
        case Kind::LoadLayer:
            return ShapeRule(channels);
        case Kind::StoreLayer: {
            ChannelModes modes = ShapeRule(ResultChannels(layer));
            for (const qir::Use& use : layer.GetOperands()) {
                modes &= ShapeRule(ChannelsOf(*use.GetDefTensor()));
            }
            return modes;
        }
        case Kind::ReshapeLayer:
            if (IsReshapeByShapeRule(mKind)) {
                return ShapeRule(channels);
            }
            if (channels == 1 && mRequirement.mSupport1C) {
                return k1ChannelMode;
            }
            if (channels >= 2 && channels <= 4 && mRequirement.mSupport4C) {
                return k4ChannelMode;
            }
            return k16ChannelMode;
        case Kind::SpaceToBatchLayer:
            return channels == 1 ? k1ChannelMode : k4ChannelMode;
        default:
            return Default(layer);
    }
}

ChannelModes InputPitchImpl::Composite(const qir::CompositeLayer& composite,
                                       uint64_t operand) const {
    const auto* convolution = composite.FindFirstSubLayer<qir::ConvolutionBase>();
    const auto* elementWise = composite.FindFirstSubLayer<qir::ElementWiseBase>();
    if (convolution && elementWise) {
        return operand == 0 ? Visit(*convolution, 0) : Visit(*elementWise, operand);
    }
    if (convolution) {
        return Visit(*convolution, operand);
    }
    ChannelModes modes = kAllChannelModes;
    for (const qir::Layer& subLayer : composite.GetSubLayers()) {
        modes &= Visit(subLayer, operand);
    }
    return modes;
}

}  // namespace

bool CanConvolution2DBaseSupport4CMode(const qir::Layer& layer,
                                       const PitchRequirementBase& requirement) {
    const Kind kind = layer.GetKind();
    if (kind != Kind::Conv2DLayer && kind != Kind::TransposeConv2DVariant) {
        return false;
    }
    const auto& convolution = qir::cast<qir::Convolution2DBase>(layer);
    return ResultChannels(layer) <= 4 && requirement.mSupport4C &&
           Fulfill4C1CModeFilterConstraint(convolution) &&
           Fulfill4C1CModeStrideConstraint(convolution.mStride, {1, 2, 4});
}

bool CanConvolution2DBaseSupport1CMode(const qir::Layer& layer,
                                       const PitchRequirementBase& requirement) {
    if (layer.GetKind() != Kind::Conv2DLayer) {
        return false;
    }
    const auto& convolution = qir::cast<qir::Convolution2DBase>(layer);
    const qir::DataType type = convolution.GetInput()->GetShape().GetDataType();
    const bool asymmetricUInt8 =
        type.GetKind() == qir::DataType::UInt8 && type.IsQuantized() && type.IsAsymmetric();
    return convolution.mDilationRate == NNSize{1, 1} && !asymmetricUInt8 &&
           ResultChannels(layer) == 1 && requirement.mSupport1C &&
           Fulfill4C1CModeFilterConstraint(convolution) &&
           Fulfill4C1CModeStrideConstraint(convolution.mStride, {1, 2});
}

KrixOutputPitchRequirement::KrixOutputPitchRequirement(compiler::TargetId::Kind kind,
                                                       const qir::Layer& layer,
                                                       const qir::Tensor* tensor)
    : PitchRequirementBase(kind, layer, tensor, 0) {
    mChannelModes =
        CalculateOutputChannelMode(kind, layer, *this) & GetOperandShapeChannelRequirement();
}

ChannelModes KrixOutputPitchRequirement::CalculateOutputChannelMode(
    compiler::TargetId::Kind kind, const qir::Layer& layer,
    const PitchRequirementBase& requirement) {
    return OutputPitchImpl(kind, requirement).Visit(layer);
}

KrixInputPitchRequirement::KrixInputPitchRequirement(compiler::TargetId::Kind kind,
                                                     const qir::Layer& layer,
                                                     const qir::Tensor* tensor,
                                                     uint64_t operandIndex)
    : PitchRequirementBase(kind, layer, tensor, operandIndex) {
    mChannelModes = CalculateInputChannelMode(kind, layer, *this);
    if (!IsConvolutionFamily(layer)) {
        mChannelModes &= GetOperandShapeChannelRequirement();
    }
}

ChannelModes KrixInputPitchRequirement::CalculateInputChannelMode(
    compiler::TargetId::Kind kind, const qir::Layer& layer,
    const PitchRequirementBase& requirement) {
    return InputPitchImpl(kind, requirement).Visit(layer);
}

}  // namespace qavren::krix::V1_X
