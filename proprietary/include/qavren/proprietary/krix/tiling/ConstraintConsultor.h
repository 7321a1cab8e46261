#pragma once

// What the tilers ask before they search: the blocks and block walk orders a command may use,
// the directions it may be cut in, and the smallest output tile that keeps every tile count
// within 255.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "qavren/common/Geometry.h"
#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::hardware {

struct BlockLayerFacts;

/// A block a layer may use: its encode code and its extents (W, H, C).
using SupportedBlock = BlockEntry;
using SupportedBlocks = SmallVector<SupportedBlock, 16>;
using BlkWalkerModes = SmallVector<BlkWalkerMode, 3>;

/// The axes along which a command may be cut.
struct TileDirection {
    bool x = true;
    bool y = true;
    bool c = true;

    /// X in bits 0 to 7, Y in bits 8 to 15, C in bits 16 to 23.
    uint32_t Pack() const { return uint32_t{x} | uint32_t{y} << 8 | uint32_t{c} << 16; }
};

/// A crop box: y1, x1, y2, x2.
using CropBox = std::array<float, 4>;

class ConstraintConsultorKRIX1 {
public:
    explicit ConstraintConsultorKRIX1(compiler::TargetId::Kind kind) : mKind(kind) {}

    /// The blocks of the layer's own class, in the order the selector prefers them.
    static ArrayRef<SupportedBlock> GetSupportedBlockConfigs(const qir::Layer& layer);
    /// Those of the supported blocks that pass the block rules when all eight volumes use them.
    SupportedBlocks GetBlockConfig(const CommandLayerInfo& info, bool skipPitch, bool fused) const;
    /// Whether GetBlockConfig would give any block; stops at the first that passes.
    bool HasBlockConfig(const CommandLayerInfo& info, bool skipPitch, bool fused) const;
    /// GetBlockConfig's test of one block: the block rules with all eight volumes using it.
    /// `facts` are those of `info`'s layer.
    bool PassesBlockRules(const CommandLayerInfo& info, const BlockLayerFacts& facts,
                          const SupportedBlock& block, bool skipPitch, bool fused) const;
    /// Keeps every block: no block is reserved for outside callers.
    static void RemoveNonExternalBlockConfigs(SupportedBlocks& blocks);

    /// The block walk orders, of CXY, XYC and XCY in that order, that the rules allow.
    BlkWalkerModes GetBlockWalkerMode(const CommandLayerInfo& info,
                                      const TileEncodeConfig& config) const;
    std::pair<BlkWalkerModes, BlkWalkerModes> GetBlockWalkerMode(
        const CommandLayerInfo& first, const TileEncodeConfig& firstConfig,
        const CommandLayerInfo& second, const TileEncodeConfig& secondConfig) const;

    /// A depthwise convolution or a rearrangement forbids C; so does a fused pair.
    static TileDirection GetAvailTileDirection(const CommandLayerInfo& first,
                                               const CommandLayerInfo* second);
    /// Of the last command's output: W and H over 255 rounded up, C in 16s over 4080.
    static NNCube GetMinimalOutputTile(const CommandLayerInfo& first,
                                       const CommandLayerInfo* second);

    /// A resize scale corrected so that no input point is lost, along W (`alongWidth`) or H.
    template <bool alongWidth>
    double FixupScaleFactor(double scale, const CropBox& box, const CommandLayerInfo& info) const;

    compiler::TargetId::Kind GetKind() const { return mKind; }

private:
    compiler::TargetId::Kind mKind;
};

}  // namespace qavren::krix::V1_X::hardware
