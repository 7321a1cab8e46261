/*
 * Picks a block for each tile class of an output, where the class number is a bit mask: 1 for
 * partial width, 2 for partial height, 4 for partial channel. BlockSelectController holds one
 * AvailableBlocks per layer info and gives it to a BlockSelector, the fused one for a pair. The
 * selector ranks candidates by wasted elements, fills the classes from 0 upwards, lets the
 * constraint checker replace the set and adapts the convolution stride. SelectFor then stores the
 * expanded blocks in the config. ExhaustiveSearch lists the combinations of tied blocks instead,
 * and BlockWalkerModeSelector separately fills in the walker mode.
 */
#include "qavren/proprietary/krix/tiling/BlockSelector.h"

#include <algorithm>
#include <limits>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/BlockConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::tile {
namespace {

// Elements charged for each block a cube touches, whichever candidate is measured, so wastes of
// different shapes compare directly.
constexpr int64_t kBlockElements = 512;

const qir::Layer& FirstOf(const CommandLayerInfo& info) {
    return *qir::GetFirstLayer(&info.mLayer);
}

const qir::BasicShape& ResultShapeOf(const qir::Layer& layer) {
    return layer.GetResult(0)->GetShape();
}

// Shapes of another rank are normalised to 4D first; of the four dimensions only W, H and C take
// part in block selection.
NNCube ExtentsOf(const qir::BasicShape& shape) {
    const qir::Dimensions dims = qir::Dimensions::NormalizeTo4D(shape.GetDimensions());
    return {dims[qir::Dimensions::W], dims[qir::Dimensions::H], dims[qir::Dimensions::C]};
}

// GenerateBlock does not mix these two codes with others: one of them in any class is spread over
// all classes.
bool IsChannelBlock(uint8_t id) {
    return id == block_code::kW16H8C4 || id == block_code::kW32H16C1;
}

// Turns codes into entries with dimensions. A class that repeats the code before it copies that
// entry instead of asking for the dimensions again, so class 0 has to count as the start of a run:
// it has no predecessor to copy.
BlockEntries Expand(const BlockIds& ids, const qir::Layer& layer, bool fused) {
    const BlockClass known(layer, fused);
    BlockEntries blocks;
    for (size_t tileClass = 0; tileClass < ids.size(); ++tileClass) {
        const uint8_t id = ids[tileClass];
        blocks[tileClass] = StartsRunOfCode(ids, tileClass)
                                ? BlockEntry{id, ToCube(known.Dimensions(id))}
                                : blocks[tileClass - 1];
    }
    return blocks;
}

/// The remainders of the output over the tile along W, H and C.
NNCube RemainderOf(const NNCube& output, const NNCube& tile) {
    return {SafeRemainder(output.width, tile.width), SafeRemainder(output.height, tile.height),
            SafeRemainder(output.channel, tile.channel)};
}

/// The class whose block a class without a remainder of its own along W or H takes; the class
/// itself when it is searched. A class partial along W or H alone takes class 0's block, and one
/// partial along both takes class 1's, or class 2's without a W remainder, whether it is partial
/// along C or not.
size_t ReducedClass(size_t tileClass, const NNCube& remainder) {
    const bool partialWidth = remainder.width != 0;
    const bool partialHeight = remainder.height != 0;
    // Masking off the C bit makes classes 5, 6 and 7 follow the same cases as 1, 2 and 3. The
    // result is never above the class passed in, so callers that fill classes in ascending order
    // can copy from it at once.
    switch (tileClass & 3) {
        case 1:
            return partialWidth ? tileClass : 0;
        case 2:
            return partialHeight ? tileClass : 0;
        case 3:
            if (partialWidth && partialHeight) {
                return tileClass;
            }
            // With no remainder on either axis this yields 2, whose entry was itself copied from
            // class 0, so class 3 still ends up with class 0's block.
            return partialWidth ? 1 : 2;
        default:
            // Classes 0 and 4 have no partial W or H. Callers deal with a zero C remainder
            // beforehand, so class 4 gets here only when it has tiles of its own.
            return tileClass;
    }
}

/// The extent of a class's tiles: the remainder along its partial axes.
NNCube ClassCube(size_t tileClass, const NNCube& tile, const NNCube& remainder) {
    // For a tile of 32x32x16 and a remainder of 4x0x8, class 5 (bits 1 and 4) gives 4x32x8.
    return {(tileClass & 1) != 0 ? remainder.width : tile.width,
            (tileClass & 2) != 0 ? remainder.height : tile.height,
            (tileClass & 4) != 0 ? remainder.channel : tile.channel};
}

}  // namespace

// Scales up from the layer's own stride rather than the one passed in, so repeating the call with
// the same block does not multiply twice. A layer stride of 1x1 becomes 4x2 for kW32H16C1; for
// kW16H8C4 the width becomes 2 and the height passed in is kept. Other blocks, and first layers
// that are not 2D convolutions, leave the stride as it was.
NNSize FixupConvolutionStride(const qir::Layer& layer, const NNSize& stride, uint8_t blockId) {
    const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(qir::GetFirstLayer(&layer));
    if (convolution == nullptr) {
        return stride;
    }
    const NNSize layerStride = convolution->mStride;
    if (blockId == block_code::kW32H16C1) {
        return {layerStride.width * 4, layerStride.height * 2};
    }
    if (blockId == block_code::kW16H8C4) {
        return {layerStride.width * 2, stride.height};
    }
    return stride;
}

// Returns the available candidates that share the lowest waste, in candidate order, so callers
// taking front() get the earliest of the tied ones. Empty means that no candidate is available.
template <bool fused>
SupportedBlocks BlockSelector<fused>::FindBlock(const NNCube& cube) const {
    // The first factor is widened so that the whole product is computed in 64 bits.
    const int64_t elements = int64_t{cube.width} * cube.height * cube.channel;
    // A cube with a zero extent has no elements to rank candidates by, so the first available one
    // stands in.
    if (elements == 0) {
        const std::optional<SupportedBlock> first = GetDefaultBlock();
        return first ? SupportedBlocks{*first} : SupportedBlocks{};
    }
    // A block's waste is cheap to work out and its rules are not: the rules are checked for
    // the blocks of the least waste first, and for those of more waste only when every block of
    // less waste is refused.
    const size_t count = mBlocks->GetCandidateCount();
    SmallVector<int64_t, 16> wastes(count);
    int64_t level = std::numeric_limits<int64_t>::max();
    for (size_t index = 0; index < count; ++index) {
        const NNCube& extent = mBlocks->GetCandidate(index).extent;
        // A 40x16x4 cube has 2560 elements. An extent of 16x8x4 needs 3 * 2 * 1 = 6 blocks,
        // wasting 3072 - 2560 = 512; one of 32x16x1 needs 2 * 1 * 4 = 8 blocks and wastes 1536.
        const int64_t blocks = int64_t{CeilDivide(cube.width, extent.width)} *
                               CeilDivide(cube.height, extent.height) *
                               CeilDivide(cube.channel, extent.channel);
        wastes[index] = blocks * kBlockElements - elements;
        level = std::min(level, wastes[index]);
    }
    SupportedBlocks best;
    // Each pass judges the candidates at one waste level and notes the next higher one. With
    // wastes 512, 0, 512 the first pass judges only the second candidate; if it is refused, the
    // next pass judges the other two. Counting judged candidates ends the loop when all are
    // refused.
    for (size_t judged = 0; judged < count && best.empty();) {
        int64_t next = std::numeric_limits<int64_t>::max();
        for (size_t index = 0; index < count; ++index) {
            if (wastes[index] == level) {
                ++judged;
                if (mBlocks->IsAvailable(index)) {
                    best.push_back(mBlocks->GetCandidate(index));
                }
            } else if (wastes[index] > level) {
                next = std::min(next, wastes[index]);
            }
        }
        level = next;
    }
    return best;
}

template <bool fused>
SupportedBlocks BlockSelector<fused>::FindDominantBlock(const qir::BasicShape& shape) const {
    return FindBlock(ExtentsOf(shape));
}

template <bool fused>
SupportedBlocks BlockSelector<fused>::GetSupportedBlocks() const {
    return mBlocks->GetAll();
}

// Takes the first available candidate in list order, without regard to waste.
template <bool fused>
std::optional<SupportedBlock> BlockSelector<fused>::GetDefaultBlock() const {
    for (size_t index = 0; index < mBlocks->GetCandidateCount(); ++index) {
        if (mBlocks->IsAvailable(index)) {
            return mBlocks->GetCandidate(index);
        }
    }
    return std::nullopt;
}

// Greedy search that settles on one block per class. It fails as soon as a class that needs its
// own search finds nothing.
template <bool fused>
std::optional<BlockIds> BlockSelector<fused>::LazySearch(const NNCube& tile,
                                                         const qir::BasicShape& outputShape,
                                                         std::optional<uint8_t> forcedBlock) const {
    const NNCube output = ExtentsOf(outputShape);
    BlockIds ids{};
    if (forcedBlock) {
        ids[0] = *forcedBlock;
    } else {
        // Class 0 is judged on the whole output here, not on the tile as in ExhaustiveSearch.
        const SupportedBlocks dominant = FindBlock(output);
        if (dominant.empty()) {
            return std::nullopt;
        }
        ids[0] = dominant.front().code;
    }
    // An output of 100x64x16 with a tile of 32x32x16 leaves 4x0x0. Class 1 is then searched with a
    // 4x32x16 cube, class 2 copies class 0, class 3 copies class 1, and classes 4 to 7 copy 0 to
    // 3.
    const NNCube remainder = RemainderOf(output, tile);
    for (size_t tileClass = 1; tileClass < ids.size(); ++tileClass) {
        if (tileClass >= 4 && remainder.channel == 0) {
            ids[tileClass] = ids[tileClass - 4];
            continue;
        }
        const size_t reduced = ReducedClass(tileClass, remainder);
        if (reduced != tileClass) {
            ids[tileClass] = ids[reduced];
            continue;
        }
        // Only classes whose partial axes all have a remainder get this far, so no zero remainder
        // enters the cube.
        const SupportedBlocks found = FindBlock(ClassCube(tileClass, tile, remainder));
        if (found.empty()) {
            return std::nullopt;
        }
        ids[tileClass] = found.front().code;
    }
    return ids;
}

template <bool fused>
std::optional<BlockIds> BlockSelector<fused>::SelectBlocks(
    const NNCube& tile, std::optional<uint8_t> forcedBlock, NNSize& stride,
    TileWalkerMode tileWalkerMode, const NNCube& tileCount, uint8_t actWorkMode) const {
    const qir::Layer& first = FirstOf(mInfo);
    BlockIds ids{};
    // A depthwise convolution anywhere in the chain gets one block for all classes, chosen from
    // the whole output. The tile and the constraint checker play no part on this path.
    if (FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(&mInfo.mLayer) != nullptr) {
        std::optional<uint8_t> id = forcedBlock;
        if (!id) {
            const SupportedBlocks dominant = FindDominantBlock(ResultShapeOf(first));
            if (dominant.empty()) {
                return std::nullopt;
            }
            id = dominant.front().code;
        }
        ids.fill(*id);
    } else {
        const std::optional<BlockIds> generated =
            GenerateBlock(tile, forcedBlock, stride, tileWalkerMode, tileCount, actWorkMode);
        if (!generated) {
            return std::nullopt;
        }
        ids = *generated;
    }
    // The depthwise path has its stride adjusted only here. GenerateBlock has already done so once
    // on the other path, and the same leading code gives the same stride again.
    stride = FixupConvolutionStride(mInfo.mLayer, stride, ids[0]);
    return ids;
}

template <bool fused>
std::optional<BlockIds> BlockSelector<fused>::GenerateBlock(
    const NNCube& tile, std::optional<uint8_t> forcedBlock, NNSize& stride,
    TileWalkerMode tileWalkerMode, const NNCube& tileCount, uint8_t actWorkMode) const {
    const qir::Layer& first = FirstOf(mInfo);
    std::optional<BlockIds> ids = LazySearch(tile, ResultShapeOf(first), forcedBlock);
    if (!ids) {
        return std::nullopt;
    }
    // The lowest class holding such a block decides for all, class 0 included. This has to precede
    // the stride adjustment, which reads class 0's code.
    const auto channelBlock = std::ranges::find_if(*ids, IsChannelBlock);
    if (channelBlock != ids->end()) {
        ids->fill(*channelBlock);
    }
    stride = FixupConvolutionStride(mInfo.mLayer, stride, (*ids)[0]);
    const auto [valid, proposed] = hardware::BlockConstraintChecker::CheckVolumes(
        Expand(*ids, first, fused), tileWalkerMode, tileCount, actWorkMode);
    // A refused set is not a failure: the checker's proposal replaces the codes of all classes.
    if (!valid) {
        for (size_t tileClass = 0; tileClass < ids->size(); ++tileClass) {
            (*ids)[tileClass] = proposed[tileClass].code;
        }
    }
    return ids;
}

// Depth-first walk over the classes. The codes are passed by value, so each branch extends its own
// copy, and a branch whose class finds no block ends without adding a result.
template <bool fused>
void BlockSelector<fused>::DoEnumerate(BlockIds ids, size_t tileClass, const NNCube& tile,
                                       const NNCube& remainder,
                                       std::vector<BlockIds>& result) const {
    if (tileClass == ids.size()) {
        result.push_back(ids);
        return;
    }
    // Without a C remainder the walk stops at class 4, completes the upper half from the finished
    // lower half and records the set.
    if (tileClass >= 4 && remainder.channel == 0) {
        for (size_t copied = 4; copied < ids.size(); ++copied) {
            ids[copied] = ids[copied - 4];
        }
        result.push_back(ids);
        return;
    }
    const size_t reduced = ReducedClass(tileClass, remainder);
    if (reduced != tileClass) {
        ids[tileClass] = ids[reduced];
        DoEnumerate(ids, tileClass + 1, tile, remainder, result);
        return;
    }
    // Two tied blocks for class 1 and three for class 3 give six sets for one class 0 block.
    for (const SupportedBlock& block : FindBlock(ClassCube(tileClass, tile, remainder))) {
        ids[tileClass] = block.code;
        DoEnumerate(ids, tileClass + 1, tile, remainder, result);
    }
}

template <bool fused>
std::vector<BlockIds> BlockSelector<fused>::ExhaustiveSearch(
    const NNCube& tile, const qir::BasicShape& outputShape,
    std::optional<uint8_t> forcedBlock) const {
    const NNCube remainder = RemainderOf(ExtentsOf(outputShape), tile);
    SupportedBlocks firsts;
    if (forcedBlock) {
        // The extent stays empty because only the code is read below.
        firsts.push_back({*forcedBlock, {}});
    } else {
        firsts = FindBlock(tile);
    }
    std::vector<BlockIds> result;
    for (const SupportedBlock& block : firsts) {
        BlockIds ids{};
        ids[0] = block.code;
        // Shortcut for an output the tile divides evenly: all classes share class 0's block, as
        // the walk would also conclude.
        if (remainder.IsZero()) {
            ids.fill(block.code);
            result.push_back(ids);
            continue;
        }
        DoEnumerate(ids, 1, tile, remainder, result);
    }
    return result;
}

template class BlockSelector<false>;
template class BlockSelector<true>;

// Trailing null infos are dropped, and two remaining ones make a pair. A null first entry before a
// non-null second is not dropped and would be dereferenced, so the array must be filled from the
// front. The infos are kept as pointers and must outlive the controller.
template <typename Info>
BlockSelectController<Info>::BlockSelectController(compiler::TargetId::Kind kind,
                                                   std::array<const Info*, 2> infos,
                                                   std::optional<bool> perTile)
    : mPerTile(perTile.value_or(true)) {
    size_t count = infos.size();
    while (count > 0 && infos[count - 1] == nullptr) {
        --count;
    }
    mInfos.assign(infos.begin(), infos.begin() + count);
    mIsPair = mInfos.size() == 2;
    for (const Info* info : mInfos) {
        // Pushed in the order of mInfos, so one index addresses both lists.
        mAvailable.push_back(
            std::make_unique<AvailableBlocks>(kind, *info, false, false, std::nullopt, mIsPair));
    }
}

template <typename Info>
BlockSelectController<Info>::~BlockSelectController() = default;

namespace {

// Fills in the config's blocks and, in per-tile mode, may change its convolution stride. When it
// returns false the config is untouched, since the searches fail before they write the stride.
template <bool fused>
bool SelectFor(const BlockSelector<fused>& selector, const CommandLayerInfo& info,
               const SelectBlocksParam& param, bool perTile) {
    TileEncodeConfig& config = *param.config;
    const qir::Layer& first = FirstOf(info);
    BlockIds ids{};
    if (perTile) {
        // This is a range test on the enumerators, so their order in Kind matters: kinds from
        // Conv2DLayer to FullyConnectedLayer are tiled by mCTile, the others by mOTile.
        const bool computes = first.GetKind() >= qir::Layer::Kind::Conv2DLayer &&
                              first.GetKind() <= qir::Layer::Kind::FullyConnectedLayer;
        const std::optional<BlockIds> chosen = selector.SelectBlocks(
            computes ? config.mCTile : config.mOTile, param.forcedBlock, config.mConvStride,
            static_cast<TileWalkerMode>(config.mTileWalkerMode), config.mTileCount,
            config.mActWorkMode);
        if (!chosen) {
            return false;
        }
        ids = *chosen;
    } else {
        std::optional<uint8_t> id = param.forcedBlock;
        if (!id) {
            const std::optional<SupportedBlock> block = selector.GetDefaultBlock();
            if (!block) {
                return false;
            }
            id = block->code;
        }
        ids.fill(*id);
    }
    config.mBlocks = Expand(ids, first, fused);
    return true;
}

// Offers the blocks class 0 would start from when none is forced, before the constraint checker
// has had a say.
template <bool fused>
SupportedBlocks Volume0BlocksFor(const BlockSelector<fused>& selector, const CommandLayerInfo& info,
                                 bool perTile) {
    if (!perTile) {
        const std::optional<SupportedBlock> block = selector.GetDefaultBlock();
        return block ? SupportedBlocks{*block} : SupportedBlocks{};
    }
    return selector.FindDominantBlock(ResultShapeOf(FirstOf(info)));
}

}  // namespace

// Stops at the first layer without a block. If that is the second of a pair, the first config has
// already been written.
template <typename Info>
bool BlockSelectController<Info>::SelectBlocks(std::array<SelectBlocksParam, 2> params) const {
    for (size_t index = 0; index < mInfos.size(); ++index) {
        const Info& info = *mInfos[index];
        // Fusion is a template argument but pairing is known only at run time, hence the two
        // instantiations.
        const bool selected = mIsPair ? SelectFor(BlockSelector<true>(info, *mAvailable[index]),
                                                  info, params[index], mPerTile)
                                      : SelectFor(BlockSelector<false>(info, *mAvailable[index]),
                                                  info, params[index], mPerTile);
        if (!selected) {
            return false;
        }
    }
    return true;
}

// The index is not checked and must be below the number of infos kept by the constructor.
template <typename Info>
SupportedBlocks BlockSelectController<Info>::GetVolume0Blocks(size_t index) const {
    const Info& info = *mInfos[index];
    return mIsPair
               ? Volume0BlocksFor(BlockSelector<true>(info, *mAvailable[index]), info, mPerTile)
               : Volume0BlocksFor(BlockSelector<false>(info, *mAvailable[index]), info, mPerTile);
}

template <typename Info>
std::optional<SupportedBlock> BlockSelectController<Info>::GetVolume0Block(size_t index) const {
    const SupportedBlocks blocks = GetVolume0Blocks(index);
    if (blocks.empty()) {
        return std::nullopt;
    }
    return blocks.front();
}

// The member definitions live in this source file, so another Info type needs its own
// instantiation here to link.
template class BlockSelectController<CommandLayerInfo>;

template <typename Info, typename Config>
BlockWalkerModeSelector<Info, Config>::BlockWalkerModeSelector(compiler::TargetId::Kind kind,
                                                               std::array<const Info*, 2> infos)
    : mKind(kind) {
    size_t count = infos.size();
    while (count > 0 && infos[count - 1] == nullptr) {
        --count;
    }
    mInfos.assign(infos.begin(), infos.begin() + count);
}

// Needs at least one info, because anything other than exactly one is handled as a pair. Of the
// modes offered, the first is taken.
template <typename Info, typename Config>
bool BlockWalkerModeSelector<Info, Config>::SetBlockWalkerMode(
    std::array<Config*, 2> configs) const {
    const hardware::ConstraintConsultorKRIX1 consultor(mKind);
    if (mInfos.size() == 1) {
        const hardware::BlkWalkerModes modes =
            consultor.GetBlockWalkerMode(*mInfos[0], *configs[0]);
        if (modes.empty()) {
            return false;
        }
        configs[0]->mBlkWalkerMode = static_cast<uint8_t>(modes.front());
        return true;
    }
    const auto [first, second] =
        consultor.GetBlockWalkerMode(*mInfos[0], *configs[0], *mInfos[1], *configs[1]);
    // Both lists are tested before either config is written, so a pair is updated together or not
    // at all.
    if (first.empty() || second.empty()) {
        return false;
    }
    configs[0]->mBlkWalkerMode = static_cast<uint8_t>(first.front());
    configs[1]->mBlkWalkerMode = static_cast<uint8_t>(second.front());
    return true;
}

template class BlockWalkerModeSelector<CommandLayerInfo, TileEncodeConfig>;

}  // namespace qavren::krix::V1_X::tile
