#include "qavren/proprietary/krix/target/CommandFusion.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/target/OperationFusion.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/proprietary/krix/tiling/Volumes.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/inverse/InverseShape.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {
namespace {

using Kind = qir::Layer::Kind;
using pass::Category;

std::unique_ptr<CIPass> MakeCommandFusionPass(const CIPassArguments& arguments) {
    return CIPass::Create<CommandFusionPass>(arguments.options);
}

std::unique_ptr<CIPass> MakeFixupCommandPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<FixupCommandPass>();
}

const CIPassRegistration<CommandFusionPass> kFusion(CIPassSlot::CommandFusionPass,
                                                    MakeCommandFusionPass);
const CIPassRegistration<FixupCommandPass> kFixup(CIPassSlot::FixupCommandPass,
                                                  MakeFixupCommandPass);

/// The layer, or a composite's first sub-layer.
const qir::Layer& FirstLayerOf(const CommandInfo& info) {
    return *qir::GetFirstLayer(&info.GetLayer());
}

/// The layer that the rules judge: a composite by its first sub-layer.
template <bool kFirst>
bool CheckLeadingLayer(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    if (composite == nullptr) {
        return CheckSingleOp<kFirst>(layer);
    }
    if (composite->GetSubLayers().empty() ||
        !CheckSingleOp<kFirst>(composite->GetSubLayers().front())) {
        return false;
    }
    const bool elementWise = composite->FindFirstSubLayer<qir::ElementWiseBase>() != nullptr;
    if constexpr (kFirst) {
        // A convolution of any form and an element-wise unit in one command leave the pair no
        // room.
        return !(elementWise && composite->FindFirstSubLayer<qir::Convolution2DBase>() != nullptr);
    } else {
        return !elementWise;
    }
}

/// The layers that a command runs, in order: a composite's sub-layers, else the layer itself.
std::vector<const qir::Layer*> LayersOf(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    if (composite == nullptr) {
        return {&layer};
    }
    std::vector<const qir::Layer*> layers;
    for (const qir::Layer& subLayer : composite->GetSubLayers()) {
        layers.push_back(&subLayer);
    }
    return layers;
}

/// A region of a tensor: its extents and the index of its first element on every axis.
struct Region {
    qir::Dimensions size;
    qir::Dimensions offset;
};

Region Whole(const qir::Tensor& tensor) {
    const qir::Dimensions& extents = tensor.GetShape().GetDimensions();
    return {extents, qir::Dimensions(std::vector<uint32_t>(extents.GetRank(), 0))};
}

/// The region of `operand` that computing `region` of the layer's result reads; none when the
/// layer cannot tell or does not read `operand`.
std::optional<Region> RegionRead(const qir::Layer& layer, const Region& region,
                                 const qir::Tensor& operand) {
    if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        // The backend's poolings are global: any part of the result reads all of the input.
        if (!IsPoolingOp(*custom) || custom->GetOperand(0) != &operand) {
            return std::nullopt;
        }
        return Whole(operand);
    }
    const std::optional<qir::InvShapeDerivation> derivation =
        layer.InvDeriveShape({region.size}, {region.offset});
    if (!derivation) {
        return std::nullopt;
    }
    const auto read =
        std::ranges::find(derivation->descriptions, &operand, &qir::InvShapeDescription::tensor);
    // Some layers describe what they read in their result's rank, which the operand's own
    // writer could not take back further.
    const size_t rank = operand.GetShape().GetRank();
    if (read == derivation->descriptions.end() || read->size.GetRank() != rank ||
        read->offset.GetRank() != rank) {
        return std::nullopt;
    }
    return Region{read->size, read->offset};
}

/// Whether computing the whole result of the command's layer reads all of `input`, its first
/// input, followed back from the last layer of a composite to the first. A strided window can
/// stop short of the far end of its input, and so can a pooling after it that stops short of
/// the convolution's result.
bool ReadsWholeInput(const qir::Layer& layer, const qir::Tensor& input) {
    const std::vector<const qir::Layer*> layers = LayersOf(layer);
    std::optional<Region> region = Whole(*layers.back()->GetResult(0));
    for (size_t index = layers.size(); index-- > 0 && region;) {
        const qir::Tensor& operand = index == 0 ? input : *layers[index - 1]->GetResult(0);
        region = RegionRead(*layers[index], *region, operand);
    }
    const Region whole = Whole(input);
    return region && region->size == whole.size && region->offset == whole.offset;
}

uint32_t ResultUnitSize(const qir::Layer& layer) {
    return GetTargetUnitSize(layer.GetResult(0)->GetShape().GetDataType());
}

/// The block utilisation of the command's current tiling.
double UtilizationOf(const CommandInfo& info) {
    const TileEncodeConfig& config = info.mTileEncodeConfigs->GetCurrent();
    const qir::Layer& layer = info.GetLayer();
    const Tile tile(layer.GetResult(0)->GetShape(), ToDim3(config.mOTile));
    return GetUtilizationRateFor(layer, tile, config.mBlocks).mRate;
}

}  // namespace

template <>
bool CheckSingleOp<true>(const qir::Layer& layer) {
    switch (layer.GetKind()) {
        case Kind::Conv2DLayer:
        case Kind::DepthwiseConv2DLayer:
        case Kind::GroupConv2DLayer:
        case Kind::TransposeConv2DLayer:
        case Kind::TransposeConv2DVariant:
            return true;
        default:
            break;
    }
    switch (pass::QIRCategoryMap::Find(layer)) {
        case Category::ChannelWise:
        case Category::Elementwise:
        case Category::Elementwise2:
        case Category::ElementwiseActivation:
        case Category::ElementwiseActivation2:
        case Category::Pooling:
        case Category::Resize:
            return true;
        default:
            return false;
    }
}

template <>
bool CheckSingleOp<false>(const qir::Layer& layer) {
    const Kind kind = layer.GetKind();
    if (kind != Kind::Conv2DLayer && kind != Kind::GroupConv2DLayer &&
        kind != Kind::TransposeConv2DLayer) {
        return false;
    }
    const NNSize& stride = qir::cast<qir::Convolution2DBase>(layer).mStride;
    const auto small = [](uint32_t step) { return step == 1 || step == 2; };
    return small(stride.width) && small(stride.height);
}

bool CommandFusionHelper::TryFuse(CommandInfo& first, CommandInfo& second) {
    if (!CanFuse(first, second)) {
        return false;
    }
    const std::unique_ptr<tile::ITiler> tiler = MakeTiler(first, second);
    if (tiler == nullptr || !tiler->Tile()) {
        return false;
    }
    first.mFusedWithNext = 1;
    second.mFusedWithPrev = 1;
    return true;
}

std::unique_ptr<tile::ITiler> CommandFusionHelper::MakeTiler(CommandInfo& first,
                                                             CommandInfo& second) const {
    return tile::TilerCreator::Get(mOptions).MakeTiler(GetTargetKind(),
                                                       tile::CommandInfos{&first, &second});
}

bool CommandFusionHelper::CanFuse(CommandInfo& first, CommandInfo& second) {
    const IOTensor& output = first.GetIOTensor(IORole::Output);
    const IOTensor& input = second.GetIOTensor(IORole::Input);
    if (output.IsEmpty() || input.IsEmpty() || output.mTensor->GetId() != input.mTensor->GetId()) {
        return false;
    }
    if (first.mStoreShape.mDataType.GetKind() != qir::DataType::Invalid) {
        return false;
    }
    if (output.mPitch.HasMultiplier() || input.mPitch.HasMultiplier()) {
        return false;
    }
    if (input.mStartCoord != NNTesseract{} || input.mInvalidC != 0 || input.mInvalidX != 0) {
        return false;
    }
    // The second takes the first's result as the first computes it: a second widened to read
    // more channels than the first writes would wait for channels that never come.
    if (second.mInputShape.mC != first.mOutputShape.mC) {
        return false;
    }
    // The first computes only the part of its result that the second reads, tile by tile: a
    // second that leaves rows or columns of it unread would find the first's result smaller
    // than the input it declares.
    if (!ReadsWholeInput(second.GetLayer(), *input.mTensor)) {
        return false;
    }
    if (!CheckInternalTensor(*output.mTensor)) {
        return false;
    }
    const auto* result = qir::dyn_cast<qir::OpResult>(output.mTensor);
    if (result != nullptr && result->GetOwner() != nullptr &&
        result->GetOwner()->GetKind() == Kind::ReshapeLayer) {
        return false;
    }
    return CanFuseImpl(first, second);
}

bool CommandFusionHelper::CheckInternalTensor(const qir::Tensor& tensor) const {
    if (mList.GetStoreCIs(&tensor).size() != 1 || mList.GetLoadCIs(&tensor).size() != 1 ||
        tensor.IsOutput() || !mList.HasTensorPitch(&tensor)) {
        return false;
    }
    const uint64_t channelStride = mList.DCheckGetTensorPitch(&tensor).channel;
    return channelStride * GetTargetUnitSize(tensor.GetShape().GetDataType()) >= 16;
}

bool CommandFusionHelper::CanFuseImpl(CommandInfo& first, CommandInfo& second) {
    if (first.GetIOTensor(IORole::Input).mInvalidX != 0 ||
        first.GetIOTensor(IORole::SecondInput).mInvalidX != 0) {
        return false;
    }
    return CheckLeadingLayer<true>(first.GetLayer()) &&
           CheckLeadingLayer<false>(second.GetLayer()) && CheckCrossCommand(first, second);
}

bool CommandFusionHelper::CheckResize(const CommandInfo& first, const CommandInfo& second) {
    if (FindFirstQIRLayer<qir::ResizeLayer>(&first.GetLayer()) == nullptr) {
        return true;
    }
    const auto* conv = qir::dyn_cast<qir::Convolution2DBase>(&FirstLayerOf(second));
    if (conv == nullptr) {
        return false;
    }
    const qir::Dimensions filter =
        qir::Dimensions::NormalizeTo4D(conv->GetFilter()->GetShape().GetDimensions());
    return conv->mStride.width == filter[qir::Dimensions::W] &&
           conv->mStride.height == filter[qir::Dimensions::H];
}

bool CommandFusionHelper::CheckCrossCommand(CommandInfo& first, CommandInfo& second) {
    return CheckResize(first, second) &&
           ResultUnitSize(FirstLayerOf(first)) == ResultUnitSize(FirstLayerOf(second)) &&
           CanTile(first, second);
}

bool CommandFusionHelper::CanTile(CommandInfo& first, CommandInfo& second) {
    const std::unique_ptr<tile::ITiler> tiler = MakeTiler(first, second);
    return tiler != nullptr && tiler->CanTile();
}

bool CommandFusionHelper::IsFuseBeneficial(CommandInfo& first, CommandInfo& second) {
    const double firstAlone = UtilizationOf(first);
    const double secondAlone = UtilizationOf(second);
    const std::unique_ptr<tile::ITiler> tiler = MakeTiler(first, second);
    if (tiler == nullptr || !tiler->Tile()) {
        return false;
    }
    return UtilizationOf(first) >= firstAlone - 1.0 && UtilizationOf(second) >= secondAlone - 1.0;
}

void CommandFusionHelper::FixupCommand(std::span<Command> commands) {
    for (size_t index = 0; index + 1 < commands.size(); ++index) {
        Command& command = commands[index];
        if (command.Get(RegFieldId::LayerEnd) != 0) {
            continue;
        }
        const Command& next = commands[index + 1];
        for (const RegId id :
             {RegId::Output0ActiPitch, RegId::Output1ActiPitch, RegId::Output2ActiPitch}) {
            command.SetRegister(id, next.GetRegister(id));
        }
    }
}

bool CommandFusionPass::Run(CommandInfoList& list) {
    CommandFusionHelper helper(list, mOptions);
    for (auto command = list.begin(); command != list.end(); ++command) {
        const auto next = std::next(command);
        if (next == list.end()) {
            break;
        }
        if (command->mFusedWithPrev == 0) {
            helper.TryFuse(*command, *next);
        }
    }
    return true;
}

bool FixupCommandPass::Run(CommandInfoList& list) {
    const CommandBuffer* buffer = list.GetCommandBuffer();
    if (buffer == nullptr) {
        QAVREN_LOG(ERROR) << "There is no code buffer";
        return false;
    }
    CommandFusionHelper::FixupCommand(buffer->GetCommands());
    return true;
}

}  // namespace qavren::krix::V1_X::ci
