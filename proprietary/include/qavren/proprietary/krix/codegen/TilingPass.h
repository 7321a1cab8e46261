#pragma once

// The hand-off of a list's commands to the tiler, and the choice among the tilings that it
// prepared for each memory placement once the placements are known.

#include <cstdint>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"

namespace qavren::krix::V1_X {
struct TileEncodeConfig;
}  // namespace qavren::krix::V1_X

namespace qavren::krix::V1_X::ci {

/// A command's layer information and the tiling of its current placement, as the emitters take
/// them; the tiling is null when the command has none to use.
struct TiledCommand {
    krix::CommandLayerInfo info;
    const TileEncodeConfig* config;
};

/// Tiles every command that has no tiling yet, each alone, on a bounded set of threads; returns
/// once all are done. A command that cannot be tiled fails the pass after an ERROR.
class TilingPass : public CIPass {
public:
    /// The tilers share `placements` when given.
    TilingPass(uint64_t passId, const compiler::CompilerOptions& options,
               CBPlacementMemo* placements)
        : CIPass(passId), mOptions(options), mPlacements(placements) {}

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "TilingPass"; }

    /// What one tiling covers, in list order: each command that is not fused with the one
    /// before it, with the next command when it is fused with that one.
    static std::vector<std::vector<TiledCommand>> GatherTilings(const CommandInfoList& list);

    /// Whether every command, and the partner of every fused pair, has a current tiling, as the
    /// passes after tiling need; an ERROR names the first that has none.
    static bool CheckTileConfig(const CommandInfoList& list);

private:
    const compiler::CompilerOptions& mOptions;
    CBPlacementMemo* mPlacements;
};

/// Bit 0: the command's first input lies in on-chip memory; bit 8: its output does. 0 for a
/// command that is not led by a plain 2-D convolution.
uint32_t CheckGSMUsage(const CommandInfo& info);

/// Gives each unfused 2-D convolution with several tilings the one prepared for where the
/// buffer-mapping drill placed its input and output. Always true.
class PostTilingPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "PostTilingPass"; }
};

/// Gives each command of a fully connected layer fused with a following activation or
/// channel-wise operation a convolution tile of at most four rows, the batch's: four rows by two
/// columns for a batch above four. Always true.
class FixupFullyConnectedCTilePass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "FixupFullyConnectedCTilePass"; }
};

}  // namespace qavren::krix::V1_X::ci
