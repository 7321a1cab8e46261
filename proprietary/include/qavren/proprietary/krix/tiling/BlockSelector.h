#pragma once

// The blocks of the eight tile classes of a trial configuration: the block that wastes the least
// of each class's extent, with channel blocks taking over a whole tile, the block walk order, and
// the default block whose extents step the search ranges.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"

namespace qavren::krix::V1_X::tile {

using BlockIds = std::array<uint8_t, 8>;
using hardware::SupportedBlock;
using hardware::SupportedBlocks;

class AvailableBlocks;

/// The stride as the convolution registers encode it for the block: W x 2 for the 4-channel
/// block, W x 4 and H x 2 for the 1-channel block; unchanged for other blocks and for layers that
/// are not 2-D convolutions.
NNSize FixupConvolutionStride(const qir::Layer& layer, const NNSize& stride, uint8_t blockId);

/// Chooses blocks among those available to one command, in the consultor's order. `fused` is
/// set for the commands of a fused pair. A block's rules are checked only when its waste could
/// make it the choice; the blocks outlive the selector.
template <bool fused>
class BlockSelector {
public:
    BlockSelector(const CommandLayerInfo& info, AvailableBlocks& blocks)
        : mInfo(info), mBlocks(&blocks) {}

    /// The available blocks that waste the least covering `cube`, in list order: the first is
    /// the choice. The first available block alone when the cube is empty; none when no block
    /// is available.
    SupportedBlocks FindBlock(const NNCube& cube) const;
    SupportedBlocks FindDominantBlock(const qir::BasicShape& shape) const;

    /// The block of each class for one trial tile; none when there is no block to choose.
    std::optional<BlockIds> LazySearch(const NNCube& tile, const qir::BasicShape& outputShape,
                                       std::optional<uint8_t> forcedBlock) const;

    /// The blocks of a configuration: a depthwise convolution's single block, or the per-class
    /// search, with channel blocks taking every class and the stride encoded for class 0.
    /// Corrected by the block checker's volume rule. None when there is no block.
    std::optional<BlockIds> SelectBlocks(const NNCube& tile, std::optional<uint8_t> forcedBlock,
                                         NNSize& stride, TileWalkerMode tileWalkerMode,
                                         const NNCube& tileCount, uint8_t actWorkMode) const;

    /// Every combination of tied blocks over the classes.
    std::vector<BlockIds> ExhaustiveSearch(const NNCube& tile, const qir::BasicShape& outputShape,
                                           std::optional<uint8_t> forcedBlock) const;

    /// Every available block; checks the rules of each.
    SupportedBlocks GetSupportedBlocks() const;
    /// No run-time override.
    static std::optional<uint8_t> GetFromRuntimeOptions() { return std::nullopt; }
    /// The first available block; none when there is none.
    std::optional<SupportedBlock> GetDefaultBlock() const;

private:
    /// The per-class search of a command that is not depthwise, with the volume rule applied.
    std::optional<BlockIds> GenerateBlock(const NNCube& tile, std::optional<uint8_t> forcedBlock,
                                          NNSize& stride, TileWalkerMode tileWalkerMode,
                                          const NNCube& tileCount, uint8_t actWorkMode) const;
    void DoEnumerate(BlockIds ids, size_t tileClass, const NNCube& tile, const NNCube& remainder,
                     std::vector<BlockIds>& result) const;

    const CommandLayerInfo& mInfo;
    AvailableBlocks* mBlocks;
};

/// What the controller completes for one command.
struct SelectBlocksParam {
    TileEncodeConfig* config = nullptr;
    std::optional<uint8_t> forcedBlock;
};

/// Chooses the blocks of one command or of a fused pair, per trial tile or fixed.
template <typename Info>
class BlockSelectController {
public:
    /// Trailing null infos are dropped; two left make a pair.
    BlockSelectController(compiler::TargetId::Kind kind, std::array<const Info*, 2> infos,
                          std::optional<bool> perTile = std::nullopt);
    ~BlockSelectController();
    BlockSelectController(const BlockSelectController&) = delete;
    BlockSelectController& operator=(const BlockSelectController&) = delete;

    /// One parameter per command, in command order. False when some command has no block.
    bool SelectBlocks(std::array<SelectBlocksParam, 2> params) const;

    /// The block that steps the search ranges of command `index`; none without blocks.
    std::optional<SupportedBlock> GetVolume0Block(size_t index) const;
    /// Every block tied for that place.
    SupportedBlocks GetVolume0Blocks(size_t index) const;

    bool IsPair() const { return mIsPair; }
    /// Whether blocks are chosen for each trial tile, rather than the default block for all.
    bool IsPerTile() const { return mPerTile; }

private:
    SmallVector<const Info*, 2> mInfos;
    /// The blocks available to each command. They depend on the command alone, not on the trial
    /// tile, and each block's rules are checked once, when a choice first needs them; a
    /// controller serves one tiler, on one thread.
    SmallVector<std::unique_ptr<AvailableBlocks>, 2> mAvailable;
    bool mIsPair = false;
    bool mPerTile = true;
};

/// Sets the block walk order of each configuration to the first that the rules allow.
template <typename Info, typename Config>
class BlockWalkerModeSelector {
public:
    BlockWalkerModeSelector(compiler::TargetId::Kind kind, std::array<const Info*, 2> infos);

    /// False when some command has no allowed order.
    bool SetBlockWalkerMode(std::array<Config*, 2> configs) const;

private:
    SmallVector<const Info*, 2> mInfos;
    compiler::TargetId::Kind mKind;
};

}  // namespace qavren::krix::V1_X::tile
