/*
 * Picks output tiles and buffer placements for one command or for a fused pair, and stores the
 * resulting encode configurations on the commands. A tiler walks ranges of trial tiles; a trial
 * becomes a configuration, gets a walk order and blocks, passes the size rules, and is then placed
 * in the convolution, shared and configuration buffers. The first search keeps one fitting
 * candidate per range and picks among them; if nothing fits it is repeated with default blocks,
 * and after that an exhaustive search takes the first fit. A SearchMemo carries lookups from trial
 * to trial within one search, so it must not outlive the layers it was made for. TileCommands runs
 * single-command tilers over a command list on several threads, and the creator chooses the tiler
 * by the number of commands.
 */
#include "qavren/proprietary/krix/tiling/Tiler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/common/WorkerPool.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/onchip/CBCtx.h"
#include "qavren/proprietary/krix/onchip/ConvolutionBufferAllocator.h"
#include "qavren/proprietary/krix/onchip/ShrBufManager.h"
#include "qavren/proprietary/krix/tiling/BufferPlacement.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/SingleCIExecutionTimer.h"
#include "qavren/proprietary/krix/tiling/TileCalculator.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/TileWalker.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/LayerPrinter.h"

namespace qavren::krix::V1_X::tile {
namespace {

using Kind = qir::Layer::Kind;

// Looks at the first layer alone, so layers that follow it in the same command do not change the
// answer. TryAllocBuffers uses it to settle the work modes.
bool IsFullyConnected(const qir::Layer& layer) {
    return qir::GetFirstLayer(&layer)->GetKind() == Kind::FullyConnectedLayer;
}

bool IsDepthwise(const qir::Layer& layer) {
    return qir::GetFirstLayer(&layer)->GetKind() == Kind::DepthwiseConv2DLayer;
}

/// What the trial of one output tile came to: no configuration or blocks, sizes the rules
/// refuse (and why), no room in the buffers, or a fitting configuration, which the search keeps
/// as a candidate.
struct TileTrial {
    // The verdict decides how the range moves on: kRefused steps with the record of the refusal,
    // kNoConfiguration and kUnplaced take a plain step, and kFits ends the range.
    enum class Verdict : uint8_t { kNoConfiguration, kRefused, kUnplaced, kFits };

    Verdict mVerdict = Verdict::kNoConfiguration;
    // Has meaning for kRefused alone. It is kept with the verdict so that a tile met again in a
    // later range can step that range without a new size check.
    hardware::DiagnosisRecord mRecord;
    /// The index of the fitting configuration among the candidates.
    size_t mCandidate = 0;
};

}  // namespace

// Answers from mSingle and fills it on a miss. The key puts the tile's channels in the low 32 bits
// and the channel count in the high 32: 32 channels and a count of 3 give 32 + 3 * 2^32 =
// 12884901920. Since the layer is not in the key, an allocator reused for another layer would
// return answers that belong to the first one.
CfgBufAnswer CfgBufAllocator::BuildFor(const qir::Layer& layer, const NNCube& convTile,
                                       const NNCube& tileCounts) {
    // The lookup depends on the command's layer and on the tile's channels and channel count
    // alone; the layer is the same for every trial of one search.
    const uint64_t key = uint64_t{convTile.channel} | uint64_t{tileCounts.channel} << 32;
    if (const auto found = mSingle.find(key); found != mSingle.end()) {
        return found->second;
    }
    // Failed lookups are stored as well, so a channel split that has no room is not looked up
    // again for the next tile with the same split.
    return mSingle.emplace(key, LookUpCfgBufConfig(layer, convTile, tileCounts)).first->second;
}

// The pair form has a map of its own, because its key means something else: the first tile's
// channels are low and the second tile's are high. Neither layer is in the key, so one allocator
// may serve one ordered pair of layers.
CfgBufPairAnswer CfgBufAllocator::BuildFor(const qir::Layer& first, const NNCube& firstConvTile,
                                           const qir::Layer& second, const NNCube& secondConvTile) {
    // The cast to 64 bits comes before the shift, which would otherwise push a 32-bit channel
    // count out of its type. Tiles of 16 and 64 channels differ from tiles of 64 and 16, as the
    // halves are not interchangeable.
    const uint64_t key = uint64_t{firstConvTile.channel} | uint64_t{secondConvTile.channel} << 32;
    if (const auto found = mPair.find(key); found != mPair.end()) {
        return found->second;
    }
    return mPair.emplace(key, LookUpCfgBufConfig(first, firstConvTile, second, secondConvTile))
        .first->second;
}

// The layer part is worked out once here and read by TryAllocBuffers as mLayerParts[0] for every
// trial. The placement memo is passed in by pointer and may be shared with other searches.
SearchMemo::SearchMemo(const qir::Layer& layer, CBPlacementMemo* placements)
    : mLayerParts{CBCtxUtils::LayerPartOf(layer)}, mCnvlBuf(placements) {}

// The order of the parts matters: index 0 is the first command and index 1 the second, which is
// how the pair's TryAllocBuffers matches them with its configurations.
SearchMemo::SearchMemo(const qir::Layer& first, const qir::Layer& second,
                       CBPlacementMemo* placements)
    : mLayerParts{CBCtxUtils::LayerPartOf(first), CBCtxUtils::LayerPartOf(second)},
      mCnvlBuf(placements) {}

// The command count is read from the member because the parameter has already been moved from.
// Members are initialised in the order of their declaration, so mCommands has to stay declared
// ahead of mIsPair.
ITiler::ITiler(compiler::TargetId::Kind kind, TileOptions options, CommandInfos commands)
    : mCommands(std::move(commands)),
      mKind(kind),
      mTileOptions(options),
      mIsPair(mCommands.size() == 2) {
    // Layer infos keep the order of the commands, and Tile() pairs the two lists by index. Each
    // command is dereferenced, so the list may not hold null pointers.
    for (const ci::CommandInfo* command : mCommands) {
        mLayerInfos.push_back(LayerInfoUtils::CreateLayerInfo(*command));
    }
}

// The base class answers no to the fit questions. SingleCITiler supplies its own answer for one
// command and TwoCIsTiler for two, so asking a tiler about the wrong number of commands yields
// false rather than an error.
bool ITiler::CanFitOnKRIXBuffer(const CommandLayerInfo&, bool, bool, const ForcedBlock&) {
    return false;
}

bool ITiler::CanFitOnKRIXBuffer(const CommandLayerInfo&, const CommandLayerInfo&, bool, bool,
                                const ForcedBlock&) {
    return false;
}

bool ITiler::CanUseSingleTileOnKRIXBuffer(const CommandLayerInfo&, bool, bool) {
    return false;
}

// Runs the constraint checker with the tile-size rules on one or two configurations. On refusal
// the record says why, and the searches over ranges hand it to StepForward to choose the next
// tile.
bool ITiler::CheckTileSize(hardware::DiagnosisRecord& record, const CommandLayerInfo& first,
                           const TileEncodeConfig& firstConfig, const CommandLayerInfo* second,
                           const TileEncodeConfig* secondConfig,
                           ArrayRef<const hardware::OwnChannelTiling*> ownTilings) const {
    const hardware::ConstraintCheckerKRIX1 checker(mKind);
    SmallVector<const CommandLayerInfo*, 2> infos{&first};
    SmallVector<const TileEncodeConfig*, 2> configs{&firstConfig};
    // Both pointers are needed for a pair check; with either one null the check covers the first
    // command alone.
    if (second && secondConfig) {
        infos.push_back(second);
        configs.push_back(secondConfig);
    }
    return checker.Check(infos, configs, ownTilings, record, hardware::kCheckTileSize);
}

// Lists the blocks supported for the command's first layer, but puts off the costly rule check
// until a block is asked for. The constructor settles what needs no rules: the forced block and
// the exclusion of channel blocks.
AvailableBlocks::AvailableBlocks(compiler::TargetId::Kind kind, const CommandLayerInfo& info,
                                 bool excludeChannelBlocks, bool skipPitch,
                                 const ForcedBlock& forcedBlock, bool fused)
    : mConsultor(kind),
      mInfo(info),
      mFacts(info.mLayer),
      mCandidates(hardware::ConstraintConsultorKRIX1::GetSupportedBlockConfigs(
          *qir::GetFirstLayer(&info.mLayer))),
      mSkipPitch(skipPitch),
      mFused(fused) {
    // The wish to exclude channel blocks is ignored for layers led by a hardware X-to-Y layer, so
    // those keep their channel blocks whatever the caller passed.
    const bool withoutChannelBlocks =
        excludeChannelBlocks && !LeadByHardwareXToYLayers(info.mLayer);
    // A class lists each block once, so a forced block is at most one candidate.
    for (const SupportedBlock& block : mCandidates) {
        const bool channelBlock = block.code == TileEncodeConfig::k4ChannelBlock ||
                                  block.code == TileEncodeConfig::k1ChannelBlock;
        // With a forced block, the other candidates are refused at once. A forced block that is
        // not supported for the layer, or that is a channel block while those are excluded, leaves
        // no candidate at all.
        const bool admitted =
            (!forcedBlock || block == *forcedBlock) && !(withoutChannelBlocks && channelBlock);
        mStates.push_back(admitted ? State::kUnchecked : State::kRefused);
    }
}

// The first question about a block runs the rules and records the outcome, so a block is checked
// at most once however many tiles ask. A block refused by the constructor never reaches the rules.
bool AvailableBlocks::IsAvailable(size_t index) {
    State& state = mStates[index];
    if (state == State::kUnchecked) {
        const bool passes =
            mConsultor.PassesBlockRules(mInfo, mFacts, mCandidates[index], mSkipPitch, mFused);
        state = passes ? State::kAvailable : State::kRefused;
    }
    return state == State::kAvailable;
}

// Stops at the first block that passes and leaves later ones unchecked. An empty candidate list
// gives false.
bool AvailableBlocks::IsAnyAvailable() {
    for (size_t index = 0; index < mCandidates.size(); ++index) {
        if (IsAvailable(index)) {
            return true;
        }
    }
    return false;
}

// Forces the check of every candidate still open and keeps the candidates' order, which is the
// order in which the pair search tries them.
SupportedBlocks AvailableBlocks::GetAll() {
    SupportedBlocks blocks;
    for (size_t index = 0; index < mCandidates.size(); ++index) {
        if (IsAvailable(index)) {
            blocks.push_back(mCandidates[index]);
        }
    }
    return blocks;
}

// Returns the full list at once, unlike the lazy use in the single-command search: the pair search
// goes through the second command's blocks again for each block of the first.
SupportedBlocks ITiler::GenerateAvailBlocks(bool excludeChannelBlocks, bool skipPitch,
                                            const ForcedBlock& forcedBlock,
                                            const CommandLayerInfo& info, bool fused) const {
    return AvailableBlocks(mKind, info, excludeChannelBlocks, skipPitch, forcedBlock, fused)
        .GetAll();
}

// ---- The single-command tiler --------------------------------------------------------------

SingleCITiler::SingleCITiler(compiler::TargetId::Kind kind, TileOptions options,
                             CommandInfos commands)
    : ITiler(kind, options, std::move(commands)) {}

// Called on a prototype, whose own kind, options and commands play no part. A null result means
// that this tiler does not handle the count, and TilerCreator then asks the next prototype.
std::unique_ptr<ITiler> SingleCITiler::MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                                 const CommandInfos& commands) const {
    if (commands.size() != 1) {
        return nullptr;
    }
    return std::make_unique<SingleCITiler>(kind, options, commands);
}

// A tiler made from a layer holds no commands, so its Tile() without arguments cannot succeed. It
// serves the methods that are given a CommandLayerInfo by the caller.
std::unique_ptr<ITiler> SingleCITiler::MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                                 const qir::Layer&) const {
    return std::make_unique<SingleCITiler>(kind, options, CommandInfos{});
}

bool SingleCITiler::Tile() {
    if (mCommands.size() != 1) {
        QAVREN_LOG(FATAL) << "A single-command tiler tiles one command, not " << mCommands.size();
        return false;
    }
    return Tile(*mCommands[0], mLayerInfos[0]);
}

// Starts every run with a fresh controller that chooses blocks per trial tile, since an earlier
// run may have left the one for default blocks behind. The command is written only on success;
// after a failure its configurations are as they were.
bool SingleCITiler::Tile(ci::CommandInfo& command, const CommandLayerInfo& info) {
    mBlockSelectController = std::make_unique<CommandBlockSelectController>(
        mKind, std::array<const CommandLayerInfo*, 2>{&info, nullptr}, true);
    std::optional<TileEncodeConfigsPtr> set = TileImpl(info);
    if (!set) {
        return false;
    }
    command.mTileEncodeConfigs = std::move(*set);
    return true;
}

// Goes from the best result to the last resort: ranked candidates, the same search with default
// blocks, then exhaustive searches with large and finally minimal tiles. An empty optional means
// that all of them failed.
std::optional<TileEncodeConfigsPtr> SingleCITiler::TileImpl(const CommandLayerInfo& info) {
    Candidates candidates = TileSearch(info);
    if (!candidates.empty()) {
        // The picks are indices into the candidates, so they must be computed before the vector is
        // moved into the generator. Several picks may name the same candidate.
        const Picks picks = PickTileForMemoryAllocation(info, candidates);
        return TileConfigGenerator::GenerateSet(std::move(candidates),
                                                std::vector<uint64_t>(picks.begin(), picks.end()));
    }
    // The recursion ends because it swaps in a controller built with false, for which IsPerTile()
    // must not answer true. Without the swap, the same failing search would repeat forever.
    if (mBlockSelectController->IsPerTile()) {
        // Every range failed with blocks chosen per trial tile: try once more with the default
        // block in every class.
        mBlockSelectController = std::make_unique<CommandBlockSelectController>(
            mKind, std::array<const CommandLayerInfo*, 2>{&info, nullptr}, false);
        return TileImpl(info);
    }
    // These searches try each available block on a tile instead of relying on the controller, so
    // they can find a fit where the default block has none. They yield one configuration, which
    // leaves nothing to rank.
    std::unique_ptr<TileEncodeConfig> config =
        MaxBufferExhaustiveSearch(info, false, false, std::nullopt);
    if (!config) {
        config = MinimalExhaustiveSearch(info, false, false, std::nullopt);
    }
    if (!config) {
        return std::nullopt;
    }
    return TileConfigGenerator::GenerateSet(std::move(config));
}

// Gathers candidates from the main ranges and turns to the split ranges only when those give none.
// An empty result is an ordinary outcome that TileImpl answers with its fallbacks.
SingleCITiler::Candidates SingleCITiler::TileSearch(const CommandLayerInfo& info) {
    if (!mBlockSelectController) {
        mBlockSelectController = std::make_unique<CommandBlockSelectController>(
            mKind, std::array<const CommandLayerInfo*, 2>{&info, nullptr}, true);
    }
    // Without a default block there is neither a step for the ranges nor a block code for the
    // controller, so the search ends before any tile is tried.
    const SupportedBlocks defaults = mBlockSelectController->GetVolume0Blocks(0);
    if (defaults.empty()) {
        return {};
    }
    // Only the first default block sets the step. An extent of 16 wide, 4 high and 8 channels
    // gives the step {16, 4, 8}. The same block also goes to SelectBlocks with every trial.
    const SupportedBlock& block = defaults.front();
    const TileSearchRangeStep step{static_cast<int32_t>(block.extent.width),
                                   static_cast<int32_t>(block.extent.height),
                                   static_cast<int32_t>(block.extent.channel)};
    TileSearchRange ranges = TileSearchRange::ForCommand(info, mTileOptions);
    // The resize case is tested first and wins over the channel test, so an upscaling resize with
    // 4 output channels still gets the special range and not the continual one.
    if (IsMeetResizeConstraint(mKind, info)) {
        ranges.CreateSpecialResizeBilinearRange();
    } else if (info.mOutputC == 4 || info.mOutputC == 1) {
        ranges.UseContinualX(step);
    } else {
        ranges.UseMaxBuffer(step);
    }
    Candidates candidates = SearchTileInRanges(ranges, info, block, false);
    if (!candidates.empty()) {
        return candidates;
    }
    // The second attempt starts from a new range object, not from the one already given ranges
    // above. It splits with {1, 1, 1} instead of the block's extent, so it can reach tile sizes
    // that the coarser step passed over.
    TileSearchRange split = TileSearchRange::ForCommand(info, mTileOptions);
    split.SplitXYCDims({1, 1, 1});
    return SearchTileInRanges(split, info, block, false);
}

// Both contexts depend on the kind and the layer alone, so one pair serves all tiles of a search.
// The layer is passed by address and should stay alive as long as the contexts do.
SingleCITiler::WalkOrderContexts::WalkOrderContexts(compiler::TargetId::Kind kind,
                                                    const qir::Layer& layer)
    : mExternal(CompileContext::CreateExternalCtx(kind, {})),
      mSingle(CompileContext::CreateSingleCmdCtx(kind, &layer)) {}

// Has to run after the tile counts are set, because the evaluator info is taken from the
// configuration, and before TryAllocBuffers, which reads the walk order to decide whether weight
// mode 3 may be tried.
void SingleCITiler::SetTileWalkerMode(const WalkOrderContexts& contexts, TileEncodeConfig& config) {
    config.mTileWalkerMode = static_cast<uint8_t>(
        TilerUtils::GetTileWalkerMode(contexts.mExternal, contexts.mSingle,
                                      TilerUtils::CreateTileWalkerModeEvaluatorInfo(config)));
}

// Walks each range until a tile fits or the range runs out, so a range adds at most one candidate.
// The result follows the order of the ranges, and this order settles ties when candidates are
// ranked later.
SingleCITiler::Candidates SingleCITiler::SearchTileInRanges(const TileSearchRange& ranges,
                                                            const CommandLayerInfo& info,
                                                            const SupportedBlock& block,
                                                            bool verbose) {
    SearchMemo memo(info.mLayer, mPlacements);
    // The calculator reads the command's layer once; every trial tile reuses it.
    const SingleCmdTileCalculator calculator(mKind, info);
    const BlockWalkerModeSelector<CommandLayerInfo, TileEncodeConfig> walkerSelector(
        mKind, {&info, nullptr});
    const hardware::OwnChannelTiling ownTiling(mKind, info);
    const WalkOrderContexts walkContexts(mKind, info.mLayer);
    Candidates candidates;
    const auto tryTile = [&](const NNCube& tile) {
        TileTrial trial;
        std::unique_ptr<TileEncodeConfig> config = calculator.CreateTileConfigGivenOTile(tile);
        if (!config) {
            return trial;
        }
        SetTileWalkerMode(walkContexts, *config);
        // SelectBlocks may choose other blocks than the one passed in, depending on the tile. The
        // block walk order is set after it because it belongs to the chosen blocks. If either step
        // fails, the verdict stays kNoConfiguration.
        if (!mBlockSelectController->SelectBlocks(
                {SelectBlocksParam{config.get(), block.code}, {}}) ||
            !walkerSelector.SetBlockWalkerMode({config.get(), nullptr})) {
            return trial;
        }
        // The size rules come before the buffers: a refusal yields a record that steers the range,
        // and it spares the placement work for a tile that could not be used anyway.
        if (!CheckTileSize(trial.mRecord, info, *config, nullptr, nullptr, {&ownTiling})) {
            trial.mVerdict = TileTrial::Verdict::kRefused;
            return trial;
        }
        if (!TryAllocBuffers(memo, info, *config)) {
            trial.mVerdict = TileTrial::Verdict::kUnplaced;
            return trial;
        }
        trial.mVerdict = TileTrial::Verdict::kFits;
        // The index is taken before the push, while the size still equals the position that the
        // new candidate will get.
        trial.mCandidate = candidates.size();
        candidates.push_back(std::move(config));
        return trial;
    };
    // The ranges meet some tiles more than once, and a trial depends on its tile alone: each
    // tile is tried once, and a tile met again steps its range as it did the first time.
    std::map<std::array<uint32_t, 3>, TileTrial> trials;
    for (TileIterateHelper range : ranges.GetRanges()) {
        while (!range.GetTile().IsZero()) {
            const NNCube& tile = range.GetTile();
            // try_emplace inserts an empty trial only when the tile is new. For a tile already
            // known, nothing is tried again and the stored verdict drives the range.
            const auto [found, fresh] =
                trials.try_emplace(std::array{tile.width, tile.height, tile.channel});
            if (fresh) {
                found->second = tryTile(tile);
            }
            const TileTrial& trial = found->second;
            if (trial.mVerdict == TileTrial::Verdict::kFits) {
                // The stored configuration is owned by its own entry, so a second range that ends
                // on the same tile gets a copy. If range 0 fits 64x32x16 as candidate 0 and range
                // 1 stops at that tile too, candidate 1 is a copy of candidate 0.
                if (!fresh) {
                    candidates.push_back(
                        std::make_unique<TileEncodeConfig>(*candidates[trial.mCandidate]));
                }
                break;
            }
            if (trial.mVerdict == TileTrial::Verdict::kRefused) {
                if (verbose) {
                    QAVREN_LOG(INFO) << "Tile Constraint: " << trial.mRecord.mReason;
                }
                // The step uses the reason for the refusal, and continue keeps the plain step
                // below from running too, which would skip a tile.
                range.StepForward(trial.mRecord);
                continue;
            }
            if (verbose && trial.mVerdict == TileTrial::Verdict::kUnplaced) {
                QAVREN_LOG(INFO) << "Cannot fit buffer.";
            }
            range.StepForward();
        }
    }
    return candidates;
}

// Places one configuration in three buffers in turn: convolution, shared, configuration. The
// configuration is written along the way even if a later buffer has no room, so after false its
// buffer fields mean nothing, and the caller must drop it or run it through here again.
bool SingleCITiler::TryAllocBuffers(SearchMemo& memo, const CommandLayerInfo& info,
                                    TileEncodeConfig& config) const {
    const qir::Layer& layer = info.mLayer;
    const bool fullyConnected = IsFullyConnected(layer);
    const bool singleSpatial = config.mTileCount.width == 1 && config.mTileCount.height == 1;
    // The modes are listed in the order of trial. A fully connected layer or a tile count of 1x1
    // in the plane gets activation mode 2 and nothing else; otherwise mode 1 comes first, with
    // mode 5 behind it on KRIX_2_1.
    SmallVector<uint8_t, 2> actModes;
    if (fullyConnected || singleSpatial) {
        actModes.push_back(2);
    } else {
        actModes.push_back(1);
        if (mKind == compiler::TargetId::KRIX_2_1) {
            actModes.push_back(5);
        }
    }
    // On KRIX_2_1 a convolution that is not depthwise, with tile count 4x4x2 and walk BCXY, gets
    // weight modes 3, 1, 4 and activation modes 1, 5. The pairs are then tried as (3,1), (3,5),
    // (1,1), (1,5), (4,1), (4,5), and the first that can be placed wins.
    SmallVector<uint8_t, 3> wgtModes;
    if (fullyConnected || config.mTileCount.channel == 1) {
        wgtModes.push_back(2);
    } else {
        const auto walk = static_cast<TileWalkerMode>(config.mTileWalkerMode);
        // Mode 3 is offered only when the tiles are walked in the plane before the channel changes
        // and there is more than one tile in the plane. It stands ahead of mode 1, so it is
        // preferred where it applies.
        if (!IsDepthwise(layer) && !singleSpatial &&
            (walk == TileWalkerMode::BCXY || walk == TileWalkerMode::BCYX)) {
            wgtModes.push_back(3);
        }
        wgtModes.push_back(1);
        if (mKind == compiler::TargetId::KRIX_2_1) {
            wgtModes.push_back(4);
        }
    }
    bool placed = false;
    for (const uint8_t wgtMode : wgtModes) {
        for (const uint8_t actMode : actModes) {
            // The modes must be in the configuration before the context is created from it, so the
            // context is built anew for each pair of modes.
            config.mWgtWorkMode = wgtMode;
            config.mActWorkMode = actMode;
            const CBCtx context =
                CBCtxUtils::CreateCBCtx(mKind, layer, memo.mLayerParts[0], config, false);
            TileEncodeConfigUtils::InitializeTileEncodeConfig(config, context);
            // The placement is the manager's, which refuses kinds without a convolution buffer
            // of this layout; the search places through its own cache.
            CBManager::RequireKind(mKind);
            const std::optional<CBTiles> tiles = SingleCBAllocator::GetRequest(context);
            // Having no request for these modes and finding no room for the request are treated
            // alike: both leave the allocation empty, and the loop moves on to the next modes.
            const std::optional<CBAddressInfo> allocation =
                tiles ? memo.mCnvlBuf.Allocate(context, *tiles) : std::nullopt;
            if (allocation) {
                // Only an accepted placement is copied into the configuration. The loops stop
                // here, so the work modes left in it are those the placement was made for.
                TileEncodeConfigUtils::UpdateTileEncodeConfig(config, context, *allocation);
                placed = true;
                break;
            }
        }
        if (placed) {
            break;
        }
    }
    if (!placed) {
        return false;
    }
    // The shared buffer is built from the configuration as placed. If it does not fit, the tile is
    // given up; the remaining work modes are not tried for it.
    const auto [shared, sharedConfig, unused] =
        shrbuf::ShrBufManager::BuildFor<false>(mKind, config, layer, nullptr, nullptr);
    config.mShrBufConfig = sharedConfig;
    if (!shared) {
        return false;
    }
    const auto [fits, placement] = memo.mCfgBuf.BuildFor(layer, config.mCTile, config.mTileCount);
    config.mCfgBufConfig = placement;
    return fits;
}

// Execution time is used for ranking only when the layer contains a 2-D convolution whose filter
// is larger than 1x1 or has more than 64 channels. A 1x1 filter with 64 channels is ranked by
// reload cost, one with 65 by time, and a 3x3 filter by time whatever its channels.
bool SingleCITiler::IsRankedByTime(const qir::Layer& layer) {
    const auto* conv = FindFirstQIRLayer<qir::Conv2DLayer>(&layer);
    if (!conv) {
        return false;
    }
    const qir::Dimensions filter =
        qir::Dimensions::NormalizeTo4D(conv->GetFilter()->GetShape().GetDimensions());
    return filter[qir::Dimensions::H] != 1 || filter[qir::Dimensions::W] != 1 ||
           filter[qir::Dimensions::C] > 64;
}

// Fills one pick for each combination of input and output on or off chip. The candidates may not
// be empty, since the picks start at index 0 and are used as indices; TileImpl checks this before
// the call.
SingleCITiler::Picks SingleCITiler::PickTileForMemoryAllocation(
    const CommandLayerInfo& info, const Candidates& candidates) const {
    Picks picks{};
    const bool channelMode = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
        return c->Is1CHMode() || c->Is4CHMode();
    });
    // A single candidate in channel mode is enough for this branch. It prefers the first one split
    // along the height alone, such as tile count 1x4x1, and falls back to the least reload cost.
    // All placements then share that pick.
    if (channelMode) {
        const auto column = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) {
            return c->mTileCount.width == 1 && c->mTileCount.height != 1 &&
                   c->mTileCount.channel == 1;
        });
        const uint64_t pick = column != candidates.end()
                                  ? static_cast<uint64_t>(column - candidates.begin())
                                  : GetMinimalTileReloadIndex(info.mLayer, candidates);
        picks.fill(pick);
        return picks;
    }
    if (!IsRankedByTime(info.mLayer)) {
        picks.fill(GetMinimalTileReloadIndex(info.mLayer, candidates));
        return picks;
    }
    SingleCIExecutionTimer timer(info, mTileOptions);
    size_t placement = 0;
    // The picks are laid out with the output changing fastest: 0 is both off chip, 1 output on
    // chip, 2 input on chip, 3 both on chip. Whoever reads them relies on this order.
    for (const bool inputOnChip : {false, true}) {
        for (const bool outputOnChip : {false, true}) {
            timer.SetPlacement(inputOnChip, outputOnChip);
            uint32_t best = std::numeric_limits<uint32_t>::max();
            for (size_t index = 0; index < candidates.size(); ++index) {
                const uint32_t time = timer.GetLayerExecutionTime(*candidates[index]);
                // The strict comparison keeps the earliest of equal times. The test for index 0
                // makes the first candidate the starting point even if its time is the largest
                // value the type can hold.
                if (index == 0 || time < best) {
                    best = time;
                    picks[placement] = index;
                }
            }
            ++placement;
        }
    }
    return picks;
}

// Finds the candidate cheapest by activation cost and the one cheapest by weight cost, then
// returns the winner with the lower cost. With (activation, weight) costs of (100, 300) and (200,
// 80), the second wins through its 80. On a tie the activation winner is taken. An empty list
// gives 0, which is no valid index.
uint64_t SingleCITiler::GetMinimalTileReloadIndex(const qir::Layer& layer,
                                                  const Candidates& candidates) {
    uint64_t byActivation = 0;
    uint64_t byWeight = 0;
    uint64_t leastActivation = std::numeric_limits<uint64_t>::max();
    uint64_t leastWeight = std::numeric_limits<uint64_t>::max();
    for (size_t index = 0; index < candidates.size(); ++index) {
        const TileReloadAmount amount = TilerUtils::GetTileReloadAmount(layer, *candidates[index]);
        if (amount.ActivationWalkCost() < leastActivation) {
            leastActivation = amount.ActivationWalkCost();
            byActivation = index;
        }
        if (amount.WeightWalkCost() < leastWeight) {
            leastWeight = amount.WeightWalkCost();
            byWeight = index;
        }
    }
    return leastWeight < leastActivation ? byWeight : byActivation;
}

// True only on KRIX_1_5 for a resize or crop-and-resize that enlarges both width and height. From
// 112x112 to 224x224 qualifies; 112x112 to 224x112 does not, because the height stays the same.
bool SingleCITiler::IsMeetResizeConstraint(compiler::TargetId::Kind kind,
                                           const CommandLayerInfo& info) {
    if (kind != compiler::TargetId::KRIX_1_5) {
        return false;
    }
    const Kind layerKind = info.mLayer.GetKind();
    if (layerKind != Kind::ResizeLayer && layerKind != Kind::CropAndResizeLayer) {
        return false;
    }
    return info.mOutputW > info.mInputW && info.mOutputH > info.mInputH;
}

// Answers by running a complete search over minimal tiles and discarding the configuration. It
// needs no block controller, so it can be called without a preceding Tile().
bool SingleCITiler::CanFitOnKRIXBuffer(const CommandLayerInfo& info, bool excludeChannelBlocks,
                                       bool skipPitch, const ForcedBlock& forcedBlock) {
    return MinimalExhaustiveSearch(info, excludeChannelBlocks, skipPitch, forcedBlock) != nullptr;
}

// True when some available block lets a tile from the single-mode range pass the size rules and
// fit the buffers. The log reports the configuration found, which is then dropped.
bool SingleCITiler::CanUseSingleTileOnKRIXBuffer(const CommandLayerInfo& info,
                                                 bool excludeChannelBlocks, bool skipPitch) {
    const std::unique_ptr<TileEncodeConfig> config =
        SingleTileExhaustiveSearch(info, excludeChannelBlocks, skipPitch);
    if (!config) {
        QAVREN_LOG(INFO) << "Cannot use single tile.\n";
        return false;
    }
    QAVREN_LOG(INFO) << "Can use single tile!\n"
                     << "input shape: " << NNCube{info.mInputW, info.mInputH, info.mInputC} << "\n"
                     << "iTile shape: " << config->mITile << "\n"
                     << "tile Cnt:" << config->mTileCount << "\n";
    return true;
}

// Uses the same kind of range as the first search but steps by one instead of by the block extent,
// as blocks of different extents are tried on each tile.
std::unique_ptr<TileEncodeConfig> SingleCITiler::MaxBufferExhaustiveSearch(
    const CommandLayerInfo& info, bool excludeChannelBlocks, bool skipPitch,
    const ForcedBlock& forcedBlock) {
    TileSearchRange ranges = TileSearchRange::ForCommand(info, mTileOptions);
    if (IsMeetResizeConstraint(mKind, info)) {
        ranges.CreateSpecialResizeBilinearRange();
    } else {
        ranges.UseMaxBuffer({1, 1, 1});
    }
    return ExhaustiveSearchInRanges(ranges, info, excludeChannelBlocks, skipPitch, forcedBlock);
}

std::unique_ptr<TileEncodeConfig> SingleCITiler::MinimalExhaustiveSearch(
    const CommandLayerInfo& info, bool excludeChannelBlocks, bool skipPitch,
    const ForcedBlock& forcedBlock) {
    TileSearchRange ranges = TileSearchRange::ForCommand(info, mTileOptions);
    if (IsMeetResizeConstraint(mKind, info)) {
        ranges.CreateSpecialResizeBilinearRange();
    } else {
        ranges.CreateMinimalTileRange();
    }
    return ExhaustiveSearchInRanges(ranges, info, excludeChannelBlocks, skipPitch, forcedBlock);
}

// The resize exception of the other searches is not applied here: the single-mode range is used
// for every layer.
std::unique_ptr<TileEncodeConfig> SingleCITiler::SingleTileExhaustiveSearch(
    const CommandLayerInfo& info, bool excludeChannelBlocks, bool skipPitch) {
    TileSearchRange ranges = TileSearchRange::ForCommand(info, mTileOptions);
    ranges.UseConvBufSingleMode();
    return ExhaustiveSearchInRanges(ranges, info, excludeChannelBlocks, skipPitch, std::nullopt);
}

// Returns the first tile and block that fit, without comparing costs, so the order of ranges and
// blocks decides the result. Null means that no combination fitted.
std::unique_ptr<TileEncodeConfig> SingleCITiler::ExhaustiveSearchInRanges(
    const TileSearchRange& ranges, const CommandLayerInfo& info, bool excludeChannelBlocks,
    bool skipPitch, const ForcedBlock& forcedBlock) {
    AvailableBlocks blocks(mKind, info, excludeChannelBlocks, skipPitch, forcedBlock, false);
    // Checked before the calculator and contexts are built. The outcome is remembered in blocks,
    // so the search does not pay for the same rule check twice.
    if (!blocks.IsAnyAvailable()) {
        return nullptr;
    }
    // The placements depend on the command and the tile's units, not on which tile it is.
    SearchMemo memo(info.mLayer, mPlacements);
    const SingleCmdTileCalculator calculator(mKind, info);
    const WalkOrderContexts walkContexts(mKind, info.mLayer);
    for (TileIterateHelper range : ranges.GetRanges()) {
        // Steps without a refusal record, unlike SearchTileInRanges: a refusal concerns one block,
        // and another block may accept the very next tile.
        for (; !range.GetTile().IsZero(); range.StepForward()) {
            std::unique_ptr<TileEncodeConfig> config =
                calculator.CreateTileConfigGivenOTile(range.GetTile());
            if (!config) {
                continue;
            }
            SetTileWalkerMode(walkContexts, *config);
            if (auto found = SearchBlockForTile(memo, info, std::move(config), blocks)) {
                return found;
            }
        }
    }
    return nullptr;
}

// Takes ownership of the configuration and reuses it for every block, so each trial must overwrite
// what the last one changed. It is returned on the first fit and destroyed if no block fits.
std::unique_ptr<TileEncodeConfig> SingleCITiler::SearchBlockForTile(
    SearchMemo& memo, const CommandLayerInfo& info, std::unique_ptr<TileEncodeConfig> config,
    AvailableBlocks& blocks) {
    const BlockWalkerModeSelector<CommandLayerInfo, TileEncodeConfig> walkerSelector(
        mKind, {&info, nullptr});
    // The stride is saved before the loop because the fix-up for a block may change it. Starting
    // each trial from the already changed value would pile one block's scaling on another's.
    const NNSize stride = config->mConvStride;
    // Every block is tried on the same output tile, which the command alone tiles once.
    const hardware::OwnChannelTiling ownTiling(mKind, info);
    for (size_t index = 0; index < blocks.GetCandidateCount(); ++index) {
        // The block rules run here on demand, so blocks behind the first fitting one may remain
        // unchecked for the whole search.
        if (!blocks.IsAvailable(index)) {
            continue;
        }
        const SupportedBlock& block = blocks.GetCandidate(index);
        config->mBlocks.fill(block);
        config->mConvStride = FixupConvolutionStride(info.mLayer, stride, block.code);
        if (!walkerSelector.SetBlockWalkerMode({config.get(), nullptr})) {
            continue;
        }
        hardware::DiagnosisRecord record;
        // The order of the two tests matters for cost: buffers are placed only for a block that
        // the size rules accept.
        if (CheckTileSize(record, info, *config, nullptr, nullptr, {&ownTiling}) &&
            TryAllocBuffers(memo, info, *config)) {
            return config;
        }
    }
    return nullptr;
}

// Searches the output tile specified from outside for this layer, still trying each available
// block on it. When none is specified, or nothing fits with it, the result is null; there is no
// fallback to other tiles here.
std::unique_ptr<TileEncodeConfig> SingleCITiler::ExternalSearch(const CommandLayerInfo& info) {
    const std::optional<NNCube> given = TilerUtils::GetExternalOTile(info.mLayer);
    QAVREN_LOG(INFO) << "CMD#" << info.mCommandIndex << " :"
                     << (given ? "Specify Otile successfully!" : "Fail to specify Otile.");
    if (!given) {
        return nullptr;
    }
    TileSearchRange ranges = TileSearchRange::ForCommand(info, mTileOptions);
    ranges.UseExternalOTile(given);
    return ExhaustiveSearchInRanges(ranges, info, false, false, std::nullopt);
}

// ---- The fused-pair tiler -------------------------------------------------------------------

TwoCIsTiler::TwoCIsTiler(compiler::TargetId::Kind kind, TileOptions options, CommandInfos commands)
    : ITiler(kind, options, std::move(commands)) {}

std::unique_ptr<ITiler> TwoCIsTiler::MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                               const CommandInfos& commands) const {
    if (commands.size() != 2) {
        return nullptr;
    }
    return std::make_unique<TwoCIsTiler>(kind, options, commands);
}

// One layer cannot form a pair, so this prototype declines and leaves the request to the others.
std::unique_ptr<ITiler> TwoCIsTiler::MakeTiler(compiler::TargetId::Kind, TileOptions,
                                               const qir::Layer&) const {
    return nullptr;
}

bool TwoCIsTiler::Tile() {
    if (mCommands.size() != 2) {
        QAVREN_LOG(FATAL) << "A fused-pair tiler tiles two commands, not " << mCommands.size();
        return false;
    }
    return Tile(*mCommands[0], *mCommands[1], mLayerInfos[0], mLayerInfos[1]);
}

// Both commands get their configurations after the pair as a whole has succeeded. A failure leaves
// both untouched, so there is no state in which just one of them is tiled for fusion.
bool TwoCIsTiler::Tile(ci::CommandInfo& first, ci::CommandInfo& second,
                       const CommandLayerInfo& firstInfo, const CommandLayerInfo& secondInfo) {
    mBlockSelectController = std::make_unique<CommandBlockSelectController>(
        mKind, std::array<const CommandLayerInfo*, 2>{&firstInfo, &secondInfo}, true);
    std::optional<ConfigPair> pair = TileImpl(firstInfo, secondInfo);
    if (!pair) {
        return false;
    }
    first.mTileEncodeConfigs = TileConfigGenerator::GenerateSet(std::move(pair->first));
    second.mTileEncodeConfigs = TileConfigGenerator::GenerateSet(std::move(pair->second));
    return true;
}

// A check without side effects on the commands: it searches minimal tiles and throws the pair
// away. Any number of commands other than two gives false instead of a fatal log.
bool TwoCIsTiler::CanTile() {
    if (mLayerInfos.size() != 2) {
        return false;
    }
    return CanTile(mLayerInfos[0], mLayerInfos[1]);
}

bool TwoCIsTiler::CanTile(const CommandLayerInfo& first, const CommandLayerInfo& second) {
    return CanFitOnKRIXBuffer(first, second, false, false, std::nullopt);
}

bool TwoCIsTiler::CanFitOnKRIXBuffer(const CommandLayerInfo& first, const CommandLayerInfo& second,
                                     bool excludeChannelBlocks, bool skipPitch,
                                     const ForcedBlock& forcedBlock) {
    return MinimalExhaustiveSearch(first, second, excludeChannelBlocks, skipPitch, forcedBlock)
        .has_value();
}

// Only top and left padding of the second command count; bottom and right are not looked at. Both
// search paths of the pair refuse to fuse when this is true.
bool TwoCIsTiler::IsPaddingGuarded(const CommandLayerInfo& second) {
    return second.mFirstPadding.top != 0 || second.mFirstPadding.left != 0;
}

// Follows the single-command stages with two differences: padding on the second command rules the
// pair out from the start, and the last resort is the large-tile search alone, without a minimal
// one.
std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::TileImpl(const CommandLayerInfo& first,
                                                             const CommandLayerInfo& second) {
    if (IsPaddingGuarded(second)) {
        return std::nullopt;
    }
    if (std::optional<ConfigPair> pair = TileSearch(first, second)) {
        return pair;
    }
    if (mBlockSelectController->IsPerTile()) {
        // No range fitted with blocks chosen per trial tile: once more with the default blocks.
        mBlockSelectController = std::make_unique<CommandBlockSelectController>(
            mKind, std::array<const CommandLayerInfo*, 2>{&first, &second}, false);
        return TileImpl(first, second);
    }
    return MaxBufferExhaustiveSearch(first, second, false, false, std::nullopt);
}

// The step and the channel test come from the second command, while the resize test looks at the
// first. There is no second attempt with split ranges, so an empty result goes straight back to
// TileImpl.
std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::TileSearch(const CommandLayerInfo& first,
                                                               const CommandLayerInfo& second) {
    if (!mBlockSelectController) {
        mBlockSelectController = std::make_unique<CommandBlockSelectController>(
            mKind, std::array<const CommandLayerInfo*, 2>{&first, &second}, true);
    }
    // Without a block for either command there is nothing to search.
    const std::optional<SupportedBlock> block = mBlockSelectController->GetVolume0Block(1);
    if (!block || !mBlockSelectController->GetVolume0Block(0)) {
        return std::nullopt;
    }
    const TileSearchRangeStep step{static_cast<int32_t>(block->extent.width),
                                   static_cast<int32_t>(block->extent.height),
                                   static_cast<int32_t>(block->extent.channel)};
    TileSearchRange ranges = TileSearchRange::ForPair(first, second, mTileOptions);
    if (SingleCITiler::IsMeetResizeConstraint(mKind, first)) {
        ranges.CreateSpecialResizeBilinearRange();
    } else if (second.mOutputC == 4 || second.mOutputC == 1) {
        ranges.UseContinualX(step);
    } else {
        ranges.UseMaxBuffer(step);
    }
    return SearchTileInRanges(ranges, first, second, *block, false);
}

// Both commands must walk their tiles in the same order, so one mode is computed, from the first
// configuration and the fused context, and written to both.
void TwoCIsTiler::SetTileWalkerMode(const CommandLayerInfo& first, const CommandLayerInfo& second,
                                    TileEncodeConfig& c1, TileEncodeConfig& c2) const {
    const CompileContext external =
        CompileContext::CreateExternalCtx(mKind, {&first.mLayer, &second.mLayer});
    const CompileContext fused =
        CompileContext::CreateFuseCmdCtx(mKind, &first.mLayer, &second.mLayer);
    const auto mode = static_cast<uint8_t>(TilerUtils::GetTileWalkerMode(
        external, fused, TilerUtils::CreateTileWalkerModeEvaluatorInfo(c1)));
    c1.mTileWalkerMode = mode;
    c2.mTileWalkerMode = mode;
}

// Keeps one fitting pair per range, like the single-command search, but returns only the cheapest.
// Trials are not remembered, so a tile met in two ranges is worked out twice. The block parameter
// belongs to the second command; the first command's is fetched here.
std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::SearchTileInRanges(
    const TileSearchRange& ranges, const CommandLayerInfo& first, const CommandLayerInfo& second,
    const SupportedBlock& block, bool verbose) {
    SearchMemo memo(first.mLayer, second.mLayer, mPlacements);
    const BlockWalkerModeSelector<CommandLayerInfo, TileEncodeConfig> walkerSelector(
        mKind, {&first, &second});
    const std::optional<SupportedBlock> firstBlock = mBlockSelectController->GetVolume0Block(0);
    if (!firstBlock) {
        return std::nullopt;
    }
    const hardware::OwnChannelTiling firstTiling(mKind, first);
    const hardware::OwnChannelTiling secondTiling(mKind, second);
    Candidates candidates;
    for (TileIterateHelper range : ranges.GetRanges()) {
        while (!range.GetTile().IsZero()) {
            auto pair = TileConfigGenerator::Generate(mKind, first, second, range.GetTile());
            if (!pair) {
                range.StepForward();
                continue;
            }
            TileEncodeConfig& c1 = *pair->first;
            TileEncodeConfig& c2 = *pair->second;
            SetTileWalkerMode(first, second, c1, c2);
            if (!mBlockSelectController->SelectBlocks({SelectBlocksParam{&c1, firstBlock->code},
                                                       SelectBlocksParam{&c2, block.code}}) ||
                !walkerSelector.SetBlockWalkerMode({&c1, &c2})) {
                range.StepForward();
                continue;
            }
            hardware::DiagnosisRecord record;
            if (!CheckTileSize(record, first, c1, &second, &c2, {&firstTiling, &secondTiling})) {
                if (verbose) {
                    QAVREN_LOG(INFO) << "Tile constraint:" << record.mReason << "\n";
                }
                // The record may stem from either command, as both are checked together, and it
                // steers the one range they share.
                range.StepForward(record);
                continue;
            }
            if (TryAllocBuffers(memo, first, c1, second, c2)) {
                candidates.push_back(std::move(*pair));
                break;
            }
            if (verbose) {
                QAVREN_LOG(INFO) << "Cannot fit buffer.\n";
            }
            range.StepForward();
        }
    }
    // The index function returns 0 for an empty list, so this test has to come before the element
    // access below.
    if (candidates.empty()) {
        return std::nullopt;
    }
    return std::move(candidates[GetMinimalTileReloadIndex(first, second, candidates)]);
}

// Places both commands together, so the pair fits or fails as one. The work modes are fixed at 1
// for activation and weights and no others are tried, which makes this stricter than the
// single-command version. As there, the configurations are partly written when the result is
// false.
bool TwoCIsTiler::TryAllocBuffers(SearchMemo& memo, const CommandLayerInfo& first,
                                  TileEncodeConfig& c1, const CommandLayerInfo& second,
                                  TileEncodeConfig& c2) const {
    const std::array<TileEncodeConfig*, 2> configs{&c1, &c2};
    const std::array<const qir::Layer*, 2> layers{&first.mLayer, &second.mLayer};
    SmallVector<CBCtx, 2> contexts;
    for (size_t index = 0; index < configs.size(); ++index) {
        configs[index]->mActWorkMode = 1;
        configs[index]->mWgtWorkMode = 1;
        contexts.push_back(CBCtxUtils::CreateCBCtx(mKind, *layers[index], memo.mLayerParts[index],
                                                   *configs[index], true));
        TileEncodeConfigUtils::InitializeTileEncodeConfig(*configs[index], contexts.back());
    }
    // One allocation holds both commands' areas, placed as the first command's. The manager
    // refuses kinds without a convolution buffer of this layout.
    CBManager::RequireKind(mKind);
    // The request needs both contexts, which is why the loop above finishes before anything is
    // allocated.
    const std::optional<CBTiles> tiles = FuseCBAllocator::GetRequest({contexts[0], contexts[1]});
    const std::optional<CBAddressInfo> allocation =
        tiles ? memo.mCnvlBuf.Allocate(contexts[0], *tiles) : std::nullopt;
    if (!allocation) {
        return false;
    }
    for (size_t index = 0; index < configs.size(); ++index) {
        // Each configuration reads the common allocation through its own context, so contexts and
        // configurations must keep matching indices.
        TileEncodeConfigUtils::UpdateTileEncodeConfig(*configs[index], contexts[index],
                                                      *allocation);
    }
    const auto [shared, firstShared, secondShared] =
        shrbuf::ShrBufManager::BuildFor<true>(mKind, c1, first.mLayer, &c2, &second.mLayer);
    c1.mShrBufConfig = firstShared;
    c2.mShrBufConfig = secondShared;
    if (!shared) {
        return false;
    }
    // The two C-tiles are looked up together and kept under the pair key. A configuration-buffer
    // failure rejects the pair even though the other two buffers had room.
    const auto [fits, firstPlacement, secondPlacement] =
        memo.mCfgBuf.BuildFor(first.mLayer, c1.mCTile, second.mLayer, c2.mCTile);
    c1.mCfgBufConfig = firstPlacement;
    c2.mCfgBufConfig = secondPlacement;
    return fits;
}

// Ranks pairs by the summed cost of both commands. If pair A costs 10 + 30 for activation and pair
// B 25 + 5, B is the activation winner with 30 against 40. The lower of the best activation and
// best weight sums then decides, with ties going to activation.
size_t TwoCIsTiler::GetMinimalTileReloadIndex(const CommandLayerInfo& first,
                                              const CommandLayerInfo& second,
                                              const Candidates& candidates) {
    size_t byActivation = 0;
    size_t byWeight = 0;
    uint64_t leastActivation = std::numeric_limits<uint64_t>::max();
    uint64_t leastWeight = std::numeric_limits<uint64_t>::max();
    for (size_t index = 0; index < candidates.size(); ++index) {
        const TileReloadAmount a =
            TilerUtils::GetTileReloadAmount(first.mLayer, *candidates[index].first);
        const TileReloadAmount b =
            TilerUtils::GetTileReloadAmount(second.mLayer, *candidates[index].second);
        const uint64_t activation = a.ActivationWalkCost() + b.ActivationWalkCost();
        const uint64_t weight = a.WeightWalkCost() + b.WeightWalkCost();
        if (activation < leastActivation) {
            leastActivation = activation;
            byActivation = index;
        }
        if (weight < leastWeight) {
            leastWeight = weight;
            byWeight = index;
        }
    }
    return leastWeight < leastActivation ? byWeight : byActivation;
}

// Builds the ranges for both exhaustive searches. The special resize range takes precedence, so
// for such a first command the minimal flag makes no difference.
TileSearchRange TwoCIsTiler::ExhaustiveRanges(const CommandLayerInfo& first,
                                              const CommandLayerInfo& second, bool minimal) const {
    TileSearchRange ranges = TileSearchRange::ForPair(first, second, mTileOptions);
    if (SingleCITiler::IsMeetResizeConstraint(mKind, first)) {
        ranges.CreateSpecialResizeBilinearRange();
    } else if (minimal) {
        ranges.CreateMinimalTileRange();
    } else {
        ranges.UseMaxBuffer({1, 1, 1});
    }
    return ranges;
}

std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::MaxBufferExhaustiveSearch(
    const CommandLayerInfo& first, const CommandLayerInfo& second, bool excludeChannelBlocks,
    bool skipPitch, const ForcedBlock& forcedBlock) {
    return ExhaustiveSearchInRanges(ExhaustiveRanges(first, second, false), first, second,
                                    excludeChannelBlocks, skipPitch, forcedBlock);
}

std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::MinimalExhaustiveSearch(
    const CommandLayerInfo& first, const CommandLayerInfo& second, bool excludeChannelBlocks,
    bool skipPitch, const ForcedBlock& forcedBlock) {
    return ExhaustiveSearchInRanges(ExhaustiveRanges(first, second, true), first, second,
                                    excludeChannelBlocks, skipPitch, forcedBlock);
}

namespace {

/// The command's first layer when it is a 2-D convolution.
const qir::Convolution2DBase* FirstConvolution(const CommandLayerInfo& info) {
    // Null for any other kind of first layer, which callers use to skip the checks that need
    // strides and padding.
    return qir::dyn_cast<qir::Convolution2DBase>(qir::GetFirstLayer(&info.mLayer));
}

}  // namespace

// Tries every block pair on every tile and returns the first fit, so no costs are compared. The
// same forced block and exclusion flags apply to both commands.
std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::ExhaustiveSearchInRanges(
    const TileSearchRange& ranges, const CommandLayerInfo& first, const CommandLayerInfo& second,
    bool excludeChannelBlocks, bool skipPitch, const ForcedBlock& forcedBlock) {
    // Repeated here because CanTile and CanFitOnKRIXBuffer reach this search without passing
    // through TileImpl.
    if (IsPaddingGuarded(second)) {
        return std::nullopt;
    }
    const SupportedBlocks firstBlocks =
        GenerateAvailBlocks(excludeChannelBlocks, skipPitch, forcedBlock, first, true);
    const SupportedBlocks secondBlocks =
        GenerateAvailBlocks(excludeChannelBlocks, skipPitch, forcedBlock, second, true);
    if (firstBlocks.empty() || secondBlocks.empty()) {
        return std::nullopt;
    }
    const qir::Convolution2DBase* firstConv = FirstConvolution(first);
    const qir::Convolution2DBase* secondConv = FirstConvolution(second);
    // The placements depend on the commands and the tiles' units, not on which tile it is.
    SearchMemo memo(first.mLayer, second.mLayer, mPlacements);
    for (TileIterateHelper range : ranges.GetRanges()) {
        for (; !range.GetTile().IsZero(); range.StepForward()) {
            const NNCube& tile = range.GetTile();
            if (firstConv != nullptr && secondConv != nullptr) {
                // The second command's padding must come from whole rows and columns of the
                // first command's tiles.
                const NNPadding& padding = secondConv->mPadding;
                // With left padding 1 and a first stride of 2, the padding takes CeilDivide(1, 2)
                // = 1 column, so a tile 1 wide is skipped and one 2 wide goes on. Rounding up
                // counts a partly used column as a whole one. The check applies only if both
                // commands start with a convolution.
                if (CeilDivide(padding.left, firstConv->mStride.width) >= tile.width ||
                    CeilDivide(padding.top, firstConv->mStride.height) >= tile.height) {
                    continue;
                }
            }
            auto pair = TileConfigGenerator::Generate(mKind, first, second, tile);
            if (!pair) {
                continue;
            }
            SetTileWalkerMode(first, second, *pair->first, *pair->second);
            if (auto found = SearchBlockForTile(memo, first, second, std::move(*pair), firstBlocks,
                                                secondBlocks)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// Takes the pair by value and reuses both configurations for all trials. With 3 blocks for the
// first command and 4 for the second, up to 12 combinations are tried, and the second command's
// block changes fastest.
std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::SearchBlockForTile(
    SearchMemo& memo, const CommandLayerInfo& first, const CommandLayerInfo& second,
    ConfigPair pair, const SupportedBlocks& firstBlocks, const SupportedBlocks& secondBlocks) {
    const BlockWalkerModeSelector<CommandLayerInfo, TileEncodeConfig> walkerSelector(
        mKind, {&first, &second});
    TileEncodeConfig& c1 = *pair.first;
    TileEncodeConfig& c2 = *pair.second;
    // Every trial starts from the layers' own strides: a channel block scales them.
    const NNSize firstStride = c1.mConvStride;
    const NNSize secondStride = c2.mConvStride;
    // Every block pair is tried on the same output tiles, which each command alone tiles once.
    const hardware::OwnChannelTiling firstTiling(mKind, first);
    const hardware::OwnChannelTiling secondTiling(mKind, second);
    for (const SupportedBlock& firstBlock : firstBlocks) {
        for (const SupportedBlock& secondBlock : secondBlocks) {
            // Blocks and strides of both commands are set again in every round, so nothing from
            // the previous combination leaks into the next.
            c1.mBlocks.fill(firstBlock);
            c1.mConvStride = FixupConvolutionStride(first.mLayer, firstStride, firstBlock.code);
            c2.mBlocks.fill(secondBlock);
            c2.mConvStride = FixupConvolutionStride(second.mLayer, secondStride, secondBlock.code);
            if (!walkerSelector.SetBlockWalkerMode({&c1, &c2})) {
                continue;
            }
            hardware::DiagnosisRecord record;
            if (CheckTileSize(record, first, c1, &second, &c2, {&firstTiling, &secondTiling}) &&
                TryAllocBuffers(memo, first, c1, second, c2)) {
                return pair;
            }
        }
    }
    return std::nullopt;
}

// The output tile is taken from the second command, whose number also appears in the log. Only
// that tile is searched, and a missing specification ends the attempt.
std::optional<TwoCIsTiler::ConfigPair> TwoCIsTiler::ExternalSearch(const CommandLayerInfo& first,
                                                                   const CommandLayerInfo& second) {
    const std::optional<NNCube> given = TilerUtils::GetExternalOTile(second.mLayer);
    QAVREN_LOG(INFO) << "CMD#" << second.mCommandIndex << " :"
                     << (given ? "Specify Otile successfully!" : "Fail to specify Otile.");
    if (!given) {
        return std::nullopt;
    }
    TileSearchRange ranges = TileSearchRange::ForPair(first, second, mTileOptions);
    ranges.UseExternalOTile(given);
    return ExhaustiveSearchInRanges(ranges, first, second, false, false, std::nullopt);
}

// ---- Creation -------------------------------------------------------------------------------

TilerCreator TilerCreator::Get(TileOptions options) {
    // The prototypes serve only to create tilers, and MakeTiler passes on the kind and options it
    // is given, so the values here have no effect. They are static because the creator keeps
    // pointers to them.
    static const SingleCITiler single(compiler::TargetId::Kind{}, TileOptions{}, {});
    static const TwoCIsTiler pair(compiler::TargetId::Kind{}, TileOptions{}, {});
    return TilerCreator({&single, &pair}, options);
}

TilerCreator TilerCreator::Get(const compiler::CompilerOptions& options) {
    return Get(GetTileOptions(options));
}

// Returns the first tiler that accepts the commands: one command gives a SingleCITiler, two give a
// TwoCIsTiler, and any other number gives null, which the caller must expect.
std::unique_ptr<ITiler> TilerCreator::MakeTiler(compiler::TargetId::Kind kind,
                                                const CommandInfos& commands) const {
    for (const ITiler* prototype : mPrototypes) {
        if (auto tiler = prototype->MakeTiler(kind, mTileOptions, commands)) {
            return tiler;
        }
    }
    return nullptr;
}

std::unique_ptr<ITiler> TilerCreator::MakeTiler(compiler::TargetId::Kind kind,
                                                const qir::Layer& layer) const {
    for (const ITiler* prototype : mPrototypes) {
        if (auto tiler = prototype->MakeTiler(kind, mTileOptions, layer)) {
            return tiler;
        }
    }
    return nullptr;
}

// Tiles each command on its own and returns those that could not be tiled, in the order of the
// input. Commands must be distinct, since two workers would otherwise write to the same one.
std::vector<ci::CommandInfo*> TileCommands(compiler::TargetId::Kind kind, TileOptions options,
                                           ArrayRef<ci::CommandInfo*> commands, uint32_t threads,
                                           CBPlacementMemo* placements) {
    const TilerCreator creator = TilerCreator::Get(options);
    // One byte per command lets workers write neighbouring entries at the same time; a vector of
    // bool packs them into shared bytes, where this would be a data race. Entries start at 1, so
    // commands that are skipped do not count as failed.
    std::vector<uint8_t> tiled(commands.size(), 1);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each index to exactly one worker. With 3 commands and 2
        // workers, indices 0 to 2 are shared out, and each worker stops when it draws 3 or 4.
        for (size_t index = next++; index < commands.size(); index = next++) {
            ci::CommandInfo* command = commands[index];
            if (command->mTileEncodeConfigs) {
                continue;
            }
            // Every command gets its own tiler, so the block controller and layer infos are not
            // shared between threads. The list holds one command, which the first prototype
            // accepts, so the result is not null.
            const std::unique_ptr<ITiler> tiler = creator.MakeTiler(kind, CommandInfos{command});
            // Must come before Tile(), whose searches pass the placements to their memos. The same
            // object is reached from all workers at once.
            tiler->SharePlacements(placements);
            tiled[index] = tiler->Tile() ? 1 : 0;
        }
    };
    // There are never more workers than commands, and at least one: 8 threads for 3 commands give
    // 3, and 0 threads give 1. The inner max keeps the upper bound at 1 for an empty list, because
    // clamp requires a lower bound no greater than the upper.
    const size_t workers = std::clamp<size_t>(threads, 1, std::max<size_t>(commands.size(), 1));
    // The calling thread is one of the workers; a helper that starts after it has taken the
    // last command finds nothing left.
    SharedWork helpers;
    helpers.Start(workers - 1, work);
    work();
    // The helpers use the local variables by reference and write to tiled, so they must have
    // finished before the results are read and before this function returns.
    helpers.Join();
    std::vector<ci::CommandInfo*> failed;
    for (size_t index = 0; index < commands.size(); ++index) {
        if (!tiled[index]) {
            failed.push_back(commands[index]);
        }
    }
    return failed;
}

}  // namespace qavren::krix::V1_X::tile
