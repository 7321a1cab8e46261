#pragma once

// One channel mode for every tensor of a step's commands, that its producer and all its
// consumers accept, and the pitch each command then reads or writes the tensor with.

#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/PitchRequirement.h"

namespace qavren::krix::ci {

/// The modes still allowed for each tensor, kept in the order the tensors were first placed.
class TensorChannelModeMap {
public:
    bool Contains(const qir::Tensor* tensor) const { return mIndex.contains(tensor); }
    /// The tensor must be present.
    ChannelModes DCheckGetRequirement(const qir::Tensor* tensor) const;
    std::optional<ChannelModes> Find(const qir::Tensor* tensor) const;
    void Set(const qir::Tensor* tensor, ChannelModes modes);

    using Entries = std::vector<std::pair<const qir::Tensor*, ChannelModes>>;
    const Entries& GetEntries() const { return mEntries; }

private:
    Entries mEntries;
    std::unordered_map<const qir::Tensor*, size_t> mIndex;
};

/// Decides the channel modes of one command-info list. `Strategy` answers whether a command
/// may write 4-channel or 1-channel blocks.
template <typename CIList, typename Strategy>
class TensorPitchAnalysis {
public:
    using CI = std::remove_reference_t<decltype(*std::declval<CIList&>().begin())>;

    TensorPitchAnalysis(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                        CIList& list)
        : mKind(kind), mOptions(options), mList(list) {}

    /// The modes of every tensor that a command reads or writes; none when some tensor is left
    /// without a mode, which is logged.
    std::optional<TensorChannelModeMap> CalculatePitch();

private:
    bool CheckOutput(CI& command, const qir::Tensor& tensor);
    bool CheckInput(const CI& command, const V1_X::ci::IOTensor& io,
                    std::optional<ChannelModes> constraint, uint64_t index);
    bool PlaceUniformTensorPitchInMap(const qir::Tensor& tensor, ChannelModes modes,
                                      std::optional<ChannelModes> constraint);
    bool ForwardPropagation(const std::vector<const CI*>& fixed);
    ChannelModes InputMode(const CI& command);

    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    CIList& mList;
    TensorChannelModeMap mModes;
    bool mPropagate = false;
};

/// The pitch of every tensor of the map in its modes.
TensorPitchMap MakeTensorPitchMap(const TensorChannelModeMap& modes);

/// Writes each tensor's pitch and data type into the commands that store and load it.
void OverwriteCommandPitch(V1_X::ci::CommandInfoList& list, const TensorChannelModeMap& modes,
                           const TensorPitchMap& pitches);

/// The pitch with which a command stores a tensor laid out under `pitch`.
template <typename CI>
struct StorePitchLegalizer {
    static qir::Pitch Legalize(const qir::Pitch& pitch, const CI& command);
};

/// The pitch with which a command loads, as its first input, a tensor laid out under `pitch`.
template <typename CI>
struct LoadPitchLegalizer {
    static qir::Pitch Legalize(const qir::Pitch& pitch, const CI& command);
};

}  // namespace qavren::krix::ci

namespace qavren::krix::V1_X {

/// Set the strides, and the data type when given, of a command's first input, second input or
/// output. The multipliers stay.
void OverrideCIInputPitch(ci::CommandInfo& command, const qir::Pitch& pitch,
                          std::optional<qir::DataType> dataType = std::nullopt);
void OverrideCIWeightPitch(ci::CommandInfo& command, const qir::Pitch& pitch,
                           std::optional<qir::DataType> dataType = std::nullopt);
void OverrideCIOutputPitch(ci::CommandInfo& command, const qir::Pitch& pitch,
                           std::optional<qir::DataType> dataType = std::nullopt);

namespace ci {

/// Every output in 16-channel blocks.
struct VanillaOCStrategy {
    static bool CanSupport4C(CommandInfo& command, compiler::TargetId::Kind kind,
                             const compiler::CompilerOptions& options);
    static bool CanSupport1C(CommandInfo& command, compiler::TargetId::Kind kind,
                             const compiler::CompilerOptions& options);
};

/// 4-channel or 1-channel outputs where the command still fits the on-chip buffers with such
/// blocks.
struct MaxBufferTilingOCStrategy {
    static bool CanSupport4C(CommandInfo& command, compiler::TargetId::Kind kind,
                             const compiler::CompilerOptions& options);
    static bool CanSupport1C(CommandInfo& command, compiler::TargetId::Kind kind,
                             const compiler::CompilerOptions& options);
};

/// Chooses the channel modes and pitches of every tensor and leaves the pitch map on the list.
/// Fails, with an ERROR, when some tensor has no mode that all its commands accept.
class CalculatePitchPass : public CIPass {
public:
    CalculatePitchPass(uint64_t passId, const compiler::CompilerOptions& options)
        : CIPass(passId), mOptions(options) {}

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "CalculatePitchPass"; }

    /// One whole analysis with the strategy, written into the list.
    template <typename Strategy>
    bool RunImpl(CommandInfoList& list);
    /// Whether every command has some block configuration.
    static bool Verify(const CommandInfoList& list);

private:
    const compiler::CompilerOptions& mOptions;
};

}  // namespace ci
}  // namespace qavren::krix::V1_X
