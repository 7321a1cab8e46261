#include "qavren/proprietary/krix/codegen/CalculatePitchPass.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/LayerPrinter.h"

namespace qavren::krix::ci {
namespace {

using V1_X::ci::CommandInfo;
using V1_X::ci::IORole;
using V1_X::ci::IOTensor;

const IOTensor& Input(const CommandInfo& command) {
    return command.GetIOTensor(IORole::Input);
}

const IOTensor& SecondInput(const CommandInfo& command) {
    return command.GetIOTensor(IORole::SecondInput);
}

const qir::Tensor& Output(const CommandInfo& command) {
    return *command.GetIOTensor(IORole::Output).mTensor;
}

bool HasLoadStoreOrConcat(const CommandInfo& command) {
    const qir::Layer* layer = &command.GetLayer();
    return FindFirstQIRLayer<qir::LoadLayer>(layer) || FindFirstQIRLayer<qir::StoreLayer>(layer) ||
           FindFirstQIRLayer<qir::ConcatLayer>(layer);
}

bool HasDepthSpaceRearrangement(const CommandInfo& command) {
    const qir::Layer* layer = &command.GetLayer();
    return FindFirstQIRLayer<qir::SpaceToDepthLayer>(layer) ||
           FindFirstQIRLayer<qir::DepthToSpaceLayer>(layer);
}

/// A command whose output may be laid out otherwise than its input.
bool MayChangeLayout(const CommandInfo& command) {
    const qir::Layer* layer = &command.GetLayer();
    return FindFirstQIRLayer<qir::ReshapeLayer>(layer) ||
           FindFirstQIRLayer<qir::ConvolutionBase>(layer) || HasDepthSpaceRearrangement(command);
}

bool IsElementWise(const qir::Layer& layer) {
    return GetFirstQIRLayer<qir::ElementWiseBase>(&layer) != nullptr;
}

uint32_t ChannelsOf(const qir::Tensor& tensor) {
    return tensor.GetShape().GetDimensions().GetLastSize();
}

template <typename T>
bool Contains(const std::vector<T>& list, const T& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

/// The layer that produced the tensor, or null for a tensor that is no layer's result.
const qir::Layer* ProducerOf(const qir::Tensor& tensor) {
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    return result != nullptr ? result->GetOwner() : nullptr;
}

void LogNoMode(const qir::Tensor& tensor) {
    std::ostringstream text;
    text << "TPA::PlaceUniformTensorPitchInMap:\nCannot find pitch mode for the output of the "
            "layer\n";
    if (const qir::Layer* producer = ProducerOf(tensor)) {
        qir::LayerPrinter::PrintLayer(*producer, text);
    } else {
        text << "tensor " << tensor.GetId();
    }
    QAVREN_LOG(ERROR) << text.str();
}

/// The concatenation axis counted in the four extents (N, H, W, C).
uint32_t AxisIn4D(const qir::ConcatLayer& concat) {
    const uint32_t rank = concat.GetResult(0)->GetShape().GetRank();
    return rank < 4 ? concat.mAxis + (4 - rank) : concat.mAxis;
}

}  // namespace

ChannelModes TensorChannelModeMap::DCheckGetRequirement(const qir::Tensor* tensor) const {
    const std::optional<ChannelModes> modes = Find(tensor);
    QAVREN_CHECK(modes.has_value()) << "the tensor " << tensor->GetId() << " has no channel mode";
    return *modes;
}

std::optional<ChannelModes> TensorChannelModeMap::Find(const qir::Tensor* tensor) const {
    const auto found = mIndex.find(tensor);
    if (found == mIndex.end()) {
        return std::nullopt;
    }
    return mEntries[found->second].second;
}

void TensorChannelModeMap::Set(const qir::Tensor* tensor, ChannelModes modes) {
    const auto [found, inserted] = mIndex.try_emplace(tensor, mEntries.size());
    if (inserted) {
        mEntries.emplace_back(tensor, modes);
    } else {
        mEntries[found->second].second = modes;
    }
}

template <typename CIList, typename Strategy>
std::optional<TensorChannelModeMap> TensorPitchAnalysis<CIList, Strategy>::CalculatePitch() {
    std::vector<const CI*> layoutChanging;
    for (const CI& command : mList) {
        if (MayChangeLayout(command)) {
            layoutChanging.push_back(&command);
        }
    }
    for (CI& command : mList) {
        if (HasLoadStoreOrConcat(command)) {
            mPropagate = true;
        }
        const qir::Tensor& output = Output(command);
        if (!CheckOutput(command, output)) {
            return std::nullopt;
        }
        const ChannelModes modes = mModes.DCheckGetRequirement(&output);
        const bool follows = !Contains(layoutChanging, static_cast<const CI*>(&command));
        const std::optional<ChannelModes> constraint =
            follows ? std::optional<ChannelModes>(modes) : std::nullopt;
        if (!CheckInput(command, Input(command), constraint, 0)) {
            return std::nullopt;
        }
        if (!SecondInput(command).IsEmpty() &&
            !CheckInput(command, SecondInput(command), modes, 1)) {
            return std::nullopt;
        }
    }
    if (mPropagate) {
        std::vector<const CI*> fixed;
        for (const CI* command : layoutChanging) {
            if (!HasLoadStoreOrConcat(*command)) {
                fixed.push_back(command);
            }
        }
        if (!ForwardPropagation(fixed)) {
            return std::nullopt;
        }
    }
    return std::move(mModes);
}

template <typename CIList, typename Strategy>
bool TensorPitchAnalysis<CIList, Strategy>::CheckOutput(CI& command, const qir::Tensor& tensor) {
    const uint32_t channels = ChannelsOf(tensor);
    const qir::Layer& layer = command.GetLayer();
    ChannelModes modes = k16ChannelMode;
    if (channels > 4) {
        modes = k16ChannelMode;
    } else if (HasDepthSpaceRearrangement(command)) {
        modes = channels == 4 ? k4ChannelMode : k1ChannelMode;
    } else if (FindFirstQIRLayer<qir::LoadLayer>(&layer)) {
        modes = V1_X::KrixOutputPitchRequirement(mKind, layer, &tensor).GetChannelModes();
    } else {
        // A fit test tries the tiles of the whole command: only a mode the output allows is tried.
        const ChannelModes allowed =
            V1_X::KrixOutputPitchRequirement(mKind, layer, &tensor).GetChannelModes();
        if (channels == 1 && (allowed & k1ChannelMode) != 0 &&
            Strategy::CanSupport1C(command, mKind, mOptions)) {
            modes |= k1ChannelMode;
        }
        if ((allowed & k4ChannelMode) != 0 && Strategy::CanSupport4C(command, mKind, mOptions)) {
            modes |= k4ChannelMode;
        }
        modes &= allowed;
    }
    return PlaceUniformTensorPitchInMap(tensor, modes, mModes.Find(&tensor));
}

template <typename CIList, typename Strategy>
bool TensorPitchAnalysis<CIList, Strategy>::CheckInput(const CI& command, const IOTensor& io,
                                                       std::optional<ChannelModes> constraint,
                                                       uint64_t index) {
    ChannelModes modes =
        V1_X::KrixInputPitchRequirement(mKind, command.GetLayer(), io.mTensor, index)
            .GetChannelModes();
    if ((modes & (k1ChannelMode | k4ChannelMode)) != 0 && io.mPitch.mMultiplier.mChannel != 1) {
        modes &= ~(k1ChannelMode | k4ChannelMode);
    }
    if (constraint) {
        modes &= *constraint;
    }
    return PlaceUniformTensorPitchInMap(*io.mTensor, modes, constraint);
}

template <typename CIList, typename Strategy>
bool TensorPitchAnalysis<CIList, Strategy>::PlaceUniformTensorPitchInMap(
    const qir::Tensor& tensor, ChannelModes modes, std::optional<ChannelModes> constraint) {
    ChannelModes placed = modes;
    if (constraint) {
        placed &= *constraint;
    }
    if (const std::optional<ChannelModes> present = mModes.Find(&tensor)) {
        placed &= *present;
    }
    if (placed == 0) {
        LogNoMode(tensor);
        return false;
    }
    mModes.Set(&tensor, placed);
    if ((constraint && placed != *constraint) || placed != modes) {
        mPropagate = true;
    }
    return true;
}

template <typename CIList, typename Strategy>
bool TensorPitchAnalysis<CIList, Strategy>::ForwardPropagation(
    const std::vector<const CI*>& fixed) {
    std::vector<const CI*> visited;
    std::vector<const CI*> stack;
    for (const CI& start : mList) {
        if (Contains(fixed, &start) || Contains(visited, &start)) {
            continue;
        }
        stack.push_back(&start);
        while (!stack.empty()) {
            const CI* command = stack.back();
            stack.pop_back();
            visited.push_back(command);
            const ChannelModes input = InputMode(*command);
            const qir::Tensor& output = Output(*command);
            const std::optional<ChannelModes> present = mModes.Find(&output);
            if (present == input) {
                continue;
            }
            for (const CI* loader : mList.GetLoadCIs(&output)) {
                if (!Contains(fixed, loader)) {
                    stack.push_back(loader);
                }
            }
            ChannelModes modes = present ? (*present & input) : input;
            if (HasLoadStoreOrConcat(*command)) {
                ChannelModes moved = modes;
                if ((input & k1ChannelMode) != 0) {
                    moved = kAllChannelModes;
                } else if ((input & k4ChannelMode) != 0) {
                    moved = k4ChannelMode | k16ChannelMode;
                }
                // A command that moves data may change the layout, but its readers have placed
                // theirs: a mode that they all read is kept.
                const ChannelModes read = present ? (*present & moved) : 0;
                modes = read != 0 ? read : moved;
            }
            if (modes == 0) {
                LogNoMode(output);
                return false;
            }
            mModes.Set(&output, modes);
        }
    }
    return true;
}

template <typename CIList, typename Strategy>
ChannelModes TensorPitchAnalysis<CIList, Strategy>::InputMode(const CI& command) {
    const qir::Tensor* first = Input(command).mTensor;
    const ChannelModes modes = mModes.DCheckGetRequirement(first);
    const IOTensor& second = SecondInput(command);
    if (second.IsEmpty()) {
        return modes;
    }
    const qir::Layer& layer = command.GetLayer();
    if (IsElementWise(layer)) {
        const ChannelModes both = modes & mModes.DCheckGetRequirement(second.mTensor);
        for (const qir::Tensor* tensor : {first, second.mTensor}) {
            if (mModes.DCheckGetRequirement(tensor) != both) {
                mModes.Set(tensor, both);
            }
        }
        return both;
    }
    if (FindFirstQIRLayer<qir::ConvolutionBase>(&layer) &&
        FindFirstQIRLayer<qir::ElementWiseBase>(&layer)) {
        QAVREN_LOG(FATAL) << __PRETTY_FUNCTION__ << " unimplemented "
                          << "CONV+EWE";
        std::abort();
    }
    return modes;
}

template class TensorPitchAnalysis<V1_X::ci::CommandInfoList, V1_X::ci::VanillaOCStrategy>;
template class TensorPitchAnalysis<V1_X::ci::CommandInfoList, V1_X::ci::MaxBufferTilingOCStrategy>;

TensorPitchMap MakeTensorPitchMap(const TensorChannelModeMap& modes) {
    TensorPitchMap pitches;
    for (const auto& [tensor, set] : modes.GetEntries()) {
        pitches.SetTensorPitch(tensor, PitchRequirementBase::GetTensorPitch(*tensor, set));
    }
    return pitches;
}

void OverwriteCommandPitch(V1_X::ci::CommandInfoList& list, const TensorChannelModeMap& modes,
                           const TensorPitchMap& pitches) {
    for (const auto& [tensor, set] : modes.GetEntries()) {
        const qir::Pitch& pitch = pitches.DCheckGetTensorPitch(tensor);
        const qir::DataType type = tensor->GetShape().GetDataType();
        for (CommandInfo* store : list.GetStoreCIs(tensor)) {
            V1_X::OverrideCIOutputPitch(
                *store, StorePitchLegalizer<CommandInfo>::Legalize(pitch, *store), type);
        }
        for (CommandInfo* load : list.GetLoadCIs(tensor)) {
            if (Input(*load).mTensor == tensor) {
                V1_X::OverrideCIInputPitch(
                    *load, LoadPitchLegalizer<CommandInfo>::Legalize(pitch, *load), type);
            }
            if (SecondInput(*load).mTensor == tensor) {
                V1_X::OverrideCIWeightPitch(*load, pitch, type);
            }
        }
    }
}

template <typename CI>
qir::Pitch StorePitchLegalizer<CI>::Legalize(const qir::Pitch& pitch, const CI& command) {
    const qir::Layer* producer = ProducerOf(Output(command));
    if (producer == nullptr) {
        return pitch;
    }
    if (FindFirstQIRLayer<qir::FullyConnectedLayer>(producer)) {
        return {1, 1, pitch.channel};
    }
    const bool reshaped = command.mStoreShape.mDataType != qir::DataType();
    if (!qir::isa<qir::ReshapeLayer>(producer) && !reshaped) {
        return pitch;
    }
    const auto* concat = qir::dyn_cast<qir::ConcatLayer>(producer);
    if (concat == nullptr) {
        return {pitch.width, command.mStoreShape.mH, pitch.channel};
    }
    switch (AxisIn4D(*concat)) {
        case 0:
        case 2:
        case 3:
            return pitch;
        case 1:
            return {pitch.width * pitch.height, command.mStoreShape.mH, pitch.channel};
        default:
            QAVREN_LOG(FATAL) << "unsupported concat axis";
            std::abort();
    }
}

template <typename CI>
qir::Pitch LoadPitchLegalizer<CI>::Legalize(const qir::Pitch& pitch, const CI& command) {
    const qir::Layer* layer = &command.GetLayer();
    if (const auto* fc = FindFirstQIRLayer<qir::FullyConnectedLayer>(layer)) {
        const uint32_t last = fc->GetInput()->GetShape().GetDimensions().GetLastSize();
        return {1, 1, last == fc->GetFilterChannelSize() ? pitch.channel : command.mInputShape.mC};
    }
    if (qir::isa<qir::ReshapeLayer>(layer)) {
        return {pitch.width, command.mInputShape.mH, pitch.channel};
    }
    return pitch;
}

template struct StorePitchLegalizer<CommandInfo>;
template struct LoadPitchLegalizer<CommandInfo>;

}  // namespace qavren::krix::ci

namespace qavren::krix::V1_X {
namespace {

void OverrideCIPitch(ci::IOTensor& io, const qir::Pitch& pitch,
                     std::optional<qir::DataType> dataType) {
    io.mPitch.mStrides = pitch;
    if (dataType) {
        io.mPitch.mDataType = *dataType;
    }
}

}  // namespace

void OverrideCIInputPitch(ci::CommandInfo& command, const qir::Pitch& pitch,
                          std::optional<qir::DataType> dataType) {
    OverrideCIPitch(command.GetIOTensor(ci::IORole::Input), pitch, dataType);
}

void OverrideCIWeightPitch(ci::CommandInfo& command, const qir::Pitch& pitch,
                           std::optional<qir::DataType> dataType) {
    OverrideCIPitch(command.GetIOTensor(ci::IORole::SecondInput), pitch, dataType);
}

void OverrideCIOutputPitch(ci::CommandInfo& command, const qir::Pitch& pitch,
                           std::optional<qir::DataType> dataType) {
    OverrideCIPitch(command.GetIOTensor(ci::IORole::Output), pitch, dataType);
}

namespace ci {
namespace {

std::unique_ptr<CIPass> MakeCalculatePitchPass(const CIPassArguments& arguments) {
    return CIPass::Create<CalculatePitchPass>(arguments.options);
}

const CIPassRegistration<CalculatePitchPass> kRegistration(CIPassSlot::CalculatePitchPass,
                                                           MakeCalculatePitchPass);

/// Whether the command fits the on-chip buffers with the forced channel block of `fits`.
template <typename Question>
bool FitsWithChannelBlock(CommandInfo& command, compiler::TargetId::Kind kind,
                          const compiler::CompilerOptions& options, Question fits) {
    const std::unique_ptr<tile::ITiler> tiler =
        tile::TilerCreator::Get(options).MakeTiler(kind, tile::CommandInfos{&command});
    if (tiler == nullptr) {
        return false;
    }
    tile::TilerCapabilityChecker checker(*tiler, {}, false, true);
    return fits(checker);
}

}  // namespace

bool VanillaOCStrategy::CanSupport4C(CommandInfo&, compiler::TargetId::Kind,
                                     const compiler::CompilerOptions&) {
    return false;
}

bool VanillaOCStrategy::CanSupport1C(CommandInfo&, compiler::TargetId::Kind,
                                     const compiler::CompilerOptions&) {
    return false;
}

bool MaxBufferTilingOCStrategy::CanSupport4C(CommandInfo& command, compiler::TargetId::Kind kind,
                                             const compiler::CompilerOptions& options) {
    return FitsWithChannelBlock(command, kind, options, [&](tile::TilerCapabilityChecker& checker) {
        return checker.CanSupport4Channel(command);
    });
}

bool MaxBufferTilingOCStrategy::CanSupport1C(CommandInfo& command, compiler::TargetId::Kind kind,
                                             const compiler::CompilerOptions& options) {
    return FitsWithChannelBlock(command, kind, options, [&](tile::TilerCapabilityChecker& checker) {
        return checker.CanSupport1Channel(command);
    });
}

bool CalculatePitchPass::Run(CommandInfoList& list) {
    if (!RunImpl<MaxBufferTilingOCStrategy>(list)) {
        return false;
    }
    if (Verify(list)) {
        return true;
    }
    QAVREN_LOG(WARNING) << "CalculatePitchPass: Fall back to 16C due to unavailable blocks.";
    return RunImpl<VanillaOCStrategy>(list);
}

template <typename Strategy>
bool CalculatePitchPass::RunImpl(CommandInfoList& list) {
    krix::ci::TensorPitchAnalysis<CommandInfoList, Strategy> analysis(list.GetKind(), mOptions,
                                                                      list);
    const std::optional<krix::ci::TensorChannelModeMap> modes = analysis.CalculatePitch();
    if (!modes) {
        return false;
    }
    krix::ci::TensorPitchMap pitches = krix::ci::MakeTensorPitchMap(*modes);
    krix::ci::OverwriteCommandPitch(list, *modes, pitches);
    static_cast<krix::ci::TensorPitchMap&>(list) = std::move(pitches);
    return true;
}

template bool CalculatePitchPass::RunImpl<VanillaOCStrategy>(CommandInfoList& list);
template bool CalculatePitchPass::RunImpl<MaxBufferTilingOCStrategy>(CommandInfoList& list);

bool CalculatePitchPass::Verify(const CommandInfoList& list) {
    const hardware::ConstraintConsultorKRIX1 consultor(list.GetKind());
    for (const CommandInfo& command : list) {
        if (!consultor.HasBlockConfig(LayerInfoUtils::CreateLayerInfo(command), false, false)) {
            return false;
        }
    }
    return true;
}

}  // namespace ci
}  // namespace qavren::krix::V1_X
