#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"

namespace qavren::krix::V1_X::shrbuf {

/// What the shared-buffer size rules read of a tiling.
struct ShrBufContext {
    /// A context of a new configuration: all zero but the stride (1, 1).
    ShrBufContext() : ShrBufContext(TileEncodeConfig()) {}
    explicit ShrBufContext(const TileEncodeConfig& config);

    uint8_t mConvBufMode = 0;
    uint8_t mBlkWalkerMode = 0;
    std::array<BlockEntry, 8> mBlocks;
    NNSize mConvStride;
    uint8_t mConvPackMode = 0;
    NNCube mITile;
    NNCube mCTile;
    NNCube mOTile;
    NNCube mTileCount;
    float mScaleFactorX = 0;
    float mScaleFactorY = 0;
};

std::ostream& operator<<(std::ostream& out, const ShrBufContext& context);

}  // namespace qavren::krix::V1_X::shrbuf
