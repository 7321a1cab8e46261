#pragma once

// The tiling decision of one command: how its output is cut into tiles, the input and compute
// tiles that go with them, the block of each of the eight tile classes, the walk orders, and the
// placements in the convolution, shared and configuration buffers. Tile classes are indexed by
// bit 0 partial along W, bit 1 partial along H, bit 2 partial along C; class 0 is the interior.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"
#include "qavren/proprietary/krix/onchip/ShrBufConfig.h"

namespace qavren::krix {

/// The walk order of tiles, and what it reloads: orders 0 and 1 reload activations, 2 and 3
/// weights; 0 and 2 move along W first, 1 and 3 along H.
enum class TileWalkerMode : uint8_t { XYBC = 0, YXBC = 1, BCXY = 2, BCYX = 3, None = 4 };

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

/// The block of one tile class: its encode code and its extents (W, H, C).
struct BlockEntry {
    uint8_t code = 0;
    NNCube extent;

    bool operator==(const BlockEntry&) const = default;
};

using BlockEntries = std::array<BlockEntry, 8>;

/// The convolution buffer used as four reuse rings, A to D, when consecutive input tiles overlap.
struct RingConfig {
    /// The direction in which consecutive tiles reuse input: W for walk orders 0 and 2, H for 1
    /// and 3.
    enum class ReuseAxis : uint8_t { W = 0, H = 1 };
    /// The rings.
    enum ConfigIndex : uint8_t { A = 0, B = 1, C = 2, D = 3 };

    struct RowCount {
        uint64_t mFull = 0;
        uint64_t mPartial = 0;
    };
    struct SramPackingUnit {
        /// Convolution-buffer rows of the unit: the 16-byte words of its elements, times its two
        /// strides, halved and rounded up. 0 for a unit without data.
        uint64_t ToRowCount() const;
        uint64_t GetPackingWidth() const { return mStrideW * mBlockWidth; }
        uint64_t GetPackingHeight() const { return uint64_t{mStrideH} * 8; }
        uint64_t GetPackingArea() const { return GetPackingWidth() * GetPackingHeight(); }

        uint32_t mStrideW = 0;
        uint32_t mStrideH = 0;
        uint64_t mBlockWidth = 0;
        uint64_t mChannels = 0;
        uint64_t mElementSize = 0;
    };
    struct TileExtension {
        uint32_t mWidth = 0;
        uint32_t mHeight = 0;
    };

    /// Rings A to D.
    std::array<RowCount, 4> mRowCounts{};
    std::array<SramPackingUnit, 4> mPackingUnits{};
    std::array<TileExtension, 4> mExtensions{};
    std::array<uint64_t, 4> mExtensionWords{};

    /// The stored counts of ring `index` times its unit's rows.
    uint64_t GetFullRowCount(size_t index) const;
    uint64_t GetPartialRowCount(size_t index) const;
};

/// Where the convolution buffer holds the command's activations and weights.
struct CBAddress {
    std::array<uint32_t, 2> mAllocation{};
    uint16_t mAct0Start = 0;
    uint16_t mAct1Start = 0;
    uint16_t mWt0Start = 0;
    uint16_t mWt1Start = 0;

    bool operator==(const CBAddress&) const = default;
};

/// Resize factors, input over output extent.
struct ResizeScale {
    double width = 0;
    double height = 0;
};

/// A new configuration is all zero but the stride (1, 1), the convolution buffer's end 128 and
/// no tile walk order. Modifiers are the elements to drop from (for input tiles: the padding to
/// add to) each side of an edge tile.
struct TileEncodeConfig {
    static constexpr uint8_t k4ChannelBlock = 9;
    static constexpr uint8_t k1ChannelBlock = 10;

    /// Every block is a 1-channel, or a 4-channel, block.
    bool Is1CHMode() const;
    bool Is4CHMode() const;
    /// The extents of the block with the fewest channels; the first of equals.
    NNCube MinChannelOfBlocks() const;

    BlockEntries mBlocks{};
    NNCube mITile;
    /// What the compute engine produces before pooling, resizing or rearranging.
    NNCube mCTile;
    NNCube mOTile;
    /// A transposed convolution's tile after zero insertion; zero otherwise.
    NNCube mTTile;
    NNCube mTileCount;
    NNCube mITileStep;
    NNCube mOTileStep;
    NNCube mCTileStep;
    NNCube mTTileStep;
    NNPadding mDeconvTilePad;
    NNPadding mITileModifier;
    NNPadding mCTileModifier;
    NNPadding mOTileModifier;
    RingConfig mRingConfig;
    /// The layer's top and left padding and the right and bottom that the last tile needs.
    NNPadding mEffConvPadding;
    NNPadding mEffPoolPadding;
    /// As encoded: the layer's stride, multiplied for channel blocks.
    NNSize mConvStride{1, 1};
    ResizeScale mResizeScale;
    CBAddress mCBAddress;
    uint16_t mWeightRowCount = 0;
    /// In buffer units.
    uint32_t mCBEnd = 128;
    uint8_t mConvPackMode = 0;
    uint8_t mWeightPackMode = 0;
    uint8_t mBlkWalkerMode = 0;
    uint8_t mTileWalkerMode = static_cast<uint8_t>(TileWalkerMode::None);
    uint8_t mActWorkMode = 0;
    uint8_t mWgtWorkMode = 0;
    shrbuf::ShrBufConfig mShrBufConfig;
    CfgBufConfig mCfgBufConfig;
};

/// How far consecutive input tiles overlap along the direction that the walk takes first: W for
/// orders 0 and 2, H otherwise; 0 when the step exceeds the tile.
uint32_t OverlappedSize(const TileEncodeConfig& config);

/// The candidate configurations of a command, and which one each of the four memory placements
/// uses, in the order (off, off), (off, on), (on, off), (on, on) of the two placement flags.
struct TileEncodeConfigs {
    static constexpr size_t kPlacementCount = 4;

    TileEncodeConfigs(std::vector<std::unique_ptr<TileEncodeConfig>> configs,
                      const std::vector<uint64_t>& indices);
    /// The one configuration for every placement.
    explicit TileEncodeConfigs(std::unique_ptr<TileEncodeConfig> config);

    /// The configuration of the current placement.
    TileEncodeConfig& GetCurrent() const;

    std::vector<std::unique_ptr<TileEncodeConfig>> mConfigs;
    std::vector<uint64_t> mIndices;
    uint8_t mCurrent = 0;
};

}  // namespace qavren::krix::V1_X
