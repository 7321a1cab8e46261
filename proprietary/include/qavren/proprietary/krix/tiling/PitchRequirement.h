#pragma once

// Which channel layouts a command's layer allows on each of its tensors, and the pitch a tensor
// gets in a layout. Producer and consumers of a tensor must agree on one layout.

#include <cstdint>
#include <optional>

#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class BasicShape;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix {

/// The channel-block layouts of a tensor, as bits of a set: channels padded to 16 bytes' worth,
/// channels padded to 4, or planes of one channel.
enum ChannelMode : uint8_t {
    k1ChannelMode = 1,
    k4ChannelMode = 4,
    k16ChannelMode = 16,
};

/// A set of channel modes, an OR of ChannelMode bits; 0 is the empty set.
using ChannelModes = uint8_t;

/// The dense pitch (W, H, C) of a tensor read as (N, H, W, C); none for a tensor of more than
/// four extents.
std::optional<qir::Pitch> NaturalPitch(const qir::Tensor& tensor);

inline constexpr ChannelModes kAllChannelModes = k1ChannelMode | k4ChannelMode | k16ChannelMode;

/// The modes that a layer allows on one of its tensors. The layer and tensor outlive it.
class PitchRequirementBase {
public:
    PitchRequirementBase(compiler::TargetId::Kind kind, const qir::Layer& layer,
                         const qir::Tensor* tensor, uint64_t operandIndex)
        : mLayer(layer), mTensor(tensor), mTarget(kind), mOperandIndex(operandIndex) {}

    ChannelModes GetChannelModes() const { return mChannelModes; }

    /// 16C, with 4C for at most 4 channels and 1C for one, as the permissions allow; every mode
    /// without a tensor.
    ChannelModes GetOperandShapeChannelRequirement() const;
    /// The same rule for a tensor of `channels` channels.
    ChannelModes VisitLayerImpl(uint32_t channels) const;

    /// The tensor's pitch in the most compact of the allowed modes, narrowed to `requested` when
    /// given. The requirement must have a tensor.
    qir::Pitch GetTensorPitch(std::optional<ChannelMode> requested = std::nullopt) const;
    /// The pitch of a tensor of any rank, its extents read as (N, H, W, C), in `modes`.
    static qir::Pitch GetTensorPitch(const qir::Tensor& tensor, ChannelModes modes);
    /// The pitch of a rank-4 shape in `modes`; all zero for the empty set.
    static qir::Pitch DoGetTensorPitch(const qir::BasicShape& shape, ChannelModes modes);

    /// Whether `pitch` lays the tensor out whole, aligned, and in an allowed mode.
    bool CheckTensorPitch(const qir::Pitch& pitch, qir::DataType dataType) const;

    bool mSupport1C = false;
    bool mSupport4C = true;

    const qir::Layer& mLayer;
    const qir::Tensor* mTensor;
    compiler::TargetId::Kind mTarget;
    uint64_t mOperandIndex;

protected:
    ChannelModes mChannelModes = kAllChannelModes;
};

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

/// The modes of a command's output tensor.
class KrixOutputPitchRequirement : public PitchRequirementBase {
public:
    KrixOutputPitchRequirement(compiler::TargetId::Kind kind, const qir::Layer& layer,
                               const qir::Tensor* tensor);

    /// What the layer itself allows on its result.
    static ChannelModes CalculateOutputChannelMode(compiler::TargetId::Kind kind,
                                                   const qir::Layer& layer,
                                                   const PitchRequirementBase& requirement);
};

/// The modes of one input of a command: operand index 0 for the first, 1 for the second.
class KrixInputPitchRequirement : public PitchRequirementBase {
public:
    KrixInputPitchRequirement(compiler::TargetId::Kind kind, const qir::Layer& layer,
                              const qir::Tensor* tensor, uint64_t operandIndex);

    /// What the layer itself allows on the requirement's operand.
    static ChannelModes CalculateInputChannelMode(compiler::TargetId::Kind kind,
                                                  const qir::Layer& layer,
                                                  const PitchRequirementBase& requirement);
};

/// Whether a convolution may write its result in 4-channel, or in 1-channel, blocks.
bool CanConvolution2DBaseSupport4CMode(const qir::Layer& layer,
                                       const PitchRequirementBase& requirement);
bool CanConvolution2DBaseSupport1CMode(const qir::Layer& layer,
                                       const PitchRequirementBase& requirement);

}  // namespace qavren::krix::V1_X
