#include "qavren/proprietary/krix/codegen/TilingPass.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Processors.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {
namespace {

/// Enough threads to keep a phone's cores busy, few enough not to swamp a shared machine.
constexpr uint32_t kMaxTilingThreads = 8;
/// The library's workers are kept between compiles, but one that was idle takes about as long to
/// wake as the compile thread takes to tile half a dozen small commands, and the compile thread
/// then waits for the command it took: a list of 10 tiles slower on two threads than on one, one
/// of 17 faster on two.
constexpr size_t kCommandsPerTilingWorker = 6;

std::unique_ptr<CIPass> MakeTilingPass(const CIPassArguments& arguments) {
    return CIPass::Create<TilingPass>(arguments.options, arguments.placements);
}

std::unique_ptr<CIPass> MakePostTilingPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<PostTilingPass>();
}

std::unique_ptr<CIPass> MakeFixupFullyConnectedCTilePass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<FixupFullyConnectedCTilePass>();
}

const CIPassRegistration<TilingPass> kTiling(CIPassSlot::TilingPass, MakeTilingPass);
const CIPassRegistration<PostTilingPass> kPostTiling(CIPassSlot::PostTilingPass,
                                                     MakePostTilingPass);
const CIPassRegistration<FixupFullyConnectedCTilePass> kFixupFullyConnected(
    CIPassSlot::FixupFullyConnectedCTilePass, MakeFixupFullyConnectedCTilePass);

/// A worker for every six commands: fewer than a dozen are tiled on the compile thread alone.
uint32_t TilingThreads(size_t commands) {
    const size_t shares = std::max<size_t>(commands / kCommandsPerTilingWorker, 1);
    return static_cast<uint32_t>(std::min<size_t>({UsableProcessors(), kMaxTilingThreads, shares}));
}

bool UsesGSM(const IOTensor& tensor) {
    return tensor.mGSMMode == 1 || tensor.mGSMMode == 2;
}

/// The rows of a fused fully connected command's convolution tile, and its columns once the batch
/// exceeds them.
constexpr uint32_t kFullyConnectedTileRows = 4;
constexpr uint32_t kFullyConnectedTileColumns = 2;

/// The fully connected layer that leads the composite, when an activation or a channel-wise
/// operation follows it there.
const qir::FullyConnectedLayer* FusedFullyConnected(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    if (composite == nullptr || composite->GetSubLayers().size() < 2) {
        return nullptr;
    }
    const auto& subLayers = composite->GetSubLayers();
    const auto* fullyConnected = qir::dyn_cast<qir::FullyConnectedLayer>(&subLayers.front());
    const qir::Layer& second = *std::next(subLayers.begin());
    if (fullyConnected == nullptr ||
        !(qir::isa<qir::ActivationBase>(&second) || qir::isa<qir::ChannelWiseBase>(&second))) {
        return nullptr;
    }
    return fullyConnected;
}

/// The bits of CheckGSMUsage.
constexpr uint32_t kInputBit = 1;
constexpr uint32_t kOutputBit = 1 << 8;

}  // namespace

bool TilingPass::Run(CommandInfoList& list) {
    std::vector<CommandInfo*> commands;
    commands.reserve(list.size());
    for (CommandInfo& info : list) {
        commands.push_back(&info);
    }
    const std::vector<CommandInfo*> failed =
        tile::TileCommands(list.GetKind(), GetTileOptions(mOptions), commands,
                           TilingThreads(commands.size()), mPlacements);
    for (const CommandInfo* info : failed) {
        QAVREN_LOG(ERROR) << "Fail to tile command " << info->GetLayer().GetName();
    }
    return failed.empty() && CheckTileConfig(list);
}

namespace {

/// The tiling of the command's current placement; null when it has none.
const TileEncodeConfig* CurrentTiling(const CommandInfo& info) {
    const TileEncodeConfigs* const configs = info.mTileEncodeConfigs.get();
    if (configs == nullptr || configs->mCurrent >= configs->mIndices.size() ||
        configs->mIndices[configs->mCurrent] >= configs->mConfigs.size()) {
        return nullptr;
    }
    return configs->mConfigs[configs->mIndices[configs->mCurrent]].get();
}

TiledCommand Gather(const CommandInfo& info) {
    return {LayerInfoUtils::CreateLayerInfo(info), CurrentTiling(info)};
}

}  // namespace

std::vector<std::vector<TiledCommand>> TilingPass::GatherTilings(const CommandInfoList& list) {
    std::vector<std::vector<TiledCommand>> units;
    for (auto command = list.begin(); command != list.end(); ++command) {
        if (command->mFusedWithPrev != 0) {
            continue;
        }
        std::vector<TiledCommand>& unit = units.emplace_back();
        unit.push_back(Gather(*command));
        const auto next = std::next(command);
        if (command->mFusedWithNext != 0 && next != list.end()) {
            unit.push_back(Gather(*next));
        }
    }
    return units;
}

bool TilingPass::CheckTileConfig(const CommandInfoList& list) {
    for (auto command = list.begin(); command != list.end(); ++command) {
        const bool partnerMissing =
            command->mFusedWithNext != 0 && std::next(command) == list.end();
        if (CurrentTiling(*command) == nullptr || partnerMissing) {
            QAVREN_LOG(ERROR) << "Fail to tile command " << command->GetLayer().GetName();
            return false;
        }
    }
    return true;
}

uint32_t CheckGSMUsage(const CommandInfo& info) {
    if (GetFirstQIRLayer<qir::Conv2DLayer>(info.mLayer) == nullptr) {
        return 0;
    }
    uint32_t usage = 0;
    if (UsesGSM(info.GetIOTensor(IORole::Input))) {
        usage |= kInputBit;
    }
    if (UsesGSM(info.GetIOTensor(IORole::Output))) {
        usage |= kOutputBit;
    }
    return usage;
}

bool FixupFullyConnectedCTilePass::Run(CommandInfoList& list) {
    for (CommandInfo& info : list) {
        const qir::FullyConnectedLayer* fullyConnected = FusedFullyConnected(info.GetLayer());
        if (fullyConnected == nullptr || info.mTileEncodeConfigs == nullptr) {
            continue;
        }
        NNCube& tile = info.mTileEncodeConfigs->GetCurrent().mCTile;
        const ArrayRef<uint32_t> dims =
            fullyConnected->GetResult(0)->GetShape().GetDimensions().GetDims();
        const uint32_t batch = dims.size() >= 2 ? dims[dims.size() - 2] : 1;
        if (batch > kFullyConnectedTileRows) {
            tile.height = kFullyConnectedTileRows;
            tile.width = kFullyConnectedTileColumns;
        } else {
            tile.height = batch;
        }
    }
    return true;
}

bool PostTilingPass::Run(CommandInfoList& list) {
    for (CommandInfo& info : list) {
        if (info.mFusedWithNext != 0 || info.mFusedWithPrev != 0 ||
            info.mTileEncodeConfigs == nullptr || info.mTileEncodeConfigs->mConfigs.size() <= 1) {
            continue;
        }
        const uint32_t usage = CheckGSMUsage(info);
        const bool input = (usage & kInputBit) != 0;
        const bool output = (usage & kOutputBit) != 0;
        if (input || output) {
            info.mTileEncodeConfigs->mCurrent = input && output ? 3 : (input ? 2 : 1);
        }
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
