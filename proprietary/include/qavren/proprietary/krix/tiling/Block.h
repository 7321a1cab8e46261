#pragma once

// The accelerator's hardware blocks: the fixed boxes of height, width and channels in which the
// engines compute a tile. A command describes its output as up to eight volumes (the interior
// tile and the partial tiles at the W, H and C ends), each computed in its own block.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/tiling/Dim3.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix {

/// One block kind, an index into the block table.
struct Block {
    static constexpr size_t kKindCount = 37;

    static const std::array<BlockDimensions, kKindCount> kDimMapping;
    static const std::array<std::string_view, kKindCount> kNameMapping;
    static const std::array<uint8_t, kKindCount> kEncodeIdMapping;

    /// The channel extent when it is 1 or 4, else 16.
    uint32_t GetBlockCMode() const;

    bool operator==(const Block&) const = default;

    uint8_t mKind = 0;
};

/// "Block({name}, shape:{extents})".
std::ostream& operator<<(std::ostream& out, const Block& block);

/// The encode codes of the general blocks, by the shape texts that the rules name them with.
namespace block_code {
inline constexpr uint8_t kW8H4C16 = 0;
inline constexpr uint8_t kW8H2C32 = 1;
inline constexpr uint8_t kW4H4C32 = 2;
inline constexpr uint8_t kW8H1C64 = 3;
inline constexpr uint8_t kW4H2C64 = 4;
inline constexpr uint8_t kW2H4C64 = 5;
inline constexpr uint8_t kW4H1C128 = 6;
inline constexpr uint8_t kW2H2C128 = 7;
inline constexpr uint8_t kW1H4C128 = 8;
/// The 4-channel block.
inline constexpr uint8_t kW16H8C4 = 9;
/// The 1-channel block.
inline constexpr uint8_t kW32H16C1 = 10;
inline constexpr uint8_t kW16H4C8 = 11;
}  // namespace block_code

/// Selects one extent of a `BlockDimensions` or one axis of a search range.
enum class DimensionsKind : uint8_t { H = 0, W = 1, C = 2 };

template <typename T>
T GetExtent(const Dim3<T>& dims, DimensionsKind kind) {
    switch (kind) {
        case DimensionsKind::H:
            return dims.h;
        case DimensionsKind::W:
            return dims.w;
        case DimensionsKind::C:
            break;
    }
    return dims.c;
}

/// The walk order of blocks inside a tile.
enum class BlkWalkerMode : uint8_t { CXY = 0, XYC = 1, XCY = 2, FC = 3 };

/// The order's text; nothing for a value outside the four.
std::ostream& operator<<(std::ostream& out, BlkWalkerMode mode);

/// The bytes of activations and of weights that one tile moves.
struct ActAndWgt {
    uint64_t mAct = 0;
    uint64_t mWgt = 0;

    /// Both sizes rounded up to a multiple of `unit`.
    ActAndWgt RoundTo(uint64_t unit) const { return {AlignUp(mAct, unit), AlignUp(mWgt, unit)}; }

    bool operator==(const ActAndWgt&) const = default;
};

/// "({} bytes, {} bytes)".
std::ostream& operator<<(std::ostream& out, const ActAndWgt& sizes);

/// What a block-configuration query knows of its command.
struct BlockConfigInfo {
    const qir::Layer& mLayer;
    /// Whether the command is fused with its neighbour.
    bool mFused = false;
};

/// The blocks of a layer's class: the depthwise blocks of a multiplier-1 depthwise convolution
/// (by 8-bit data and fusion), the fully-connected blocks, or the general blocks GBlk0 to
/// GBlk10. Finding the class reads the layer, so a caller that looks up the codes of all eight
/// volumes finds it once.
class BlockClass {
public:
    BlockClass(const qir::Layer& layer, bool fused);

    /// The extents of the block that `code` names; zero extents for a code not in the class.
    BlockDimensions Dimensions(uint8_t code) const;

private:
    uint8_t mFirstKind;
    uint8_t mKindCount;
};

struct BlockUtils {
    /// BlockClass(layer, fused).Dimensions(code).
    static BlockDimensions GetBlkDims(uint8_t code, const qir::Layer& layer, bool fused);
};

struct BlockTileUtils {
    /// Blocks that cover the tile: per axis the tile over the block, rounded up (a block extent
    /// of 0 counts once), 0 when the tile is empty along an axis.
    static uint64_t GetBlockCount(const BlockDimensions& block, const TileDimensions& tile);
    /// A block's extents (W, H, C) in the order of the block table.
    static BlockDimensions GetBlockDimensions(const NNCube& block) {
        return ToDim3<uint16_t>(block);
    }
};

/// Whether the code at `index` differs from the one before it. Neighbouring volumes mostly
/// share a block, so what a code gives is worked out where a run of it starts and reused.
inline bool StartsRunOfCode(const std::array<uint8_t, 8>& codes, size_t index) {
    return index == 0 || codes[index] != codes[index - 1];
}

/// The encode codes of the eight volumes of a command.
class BlockConfig {
public:
    BlockConfig() = default;
    explicit BlockConfig(const std::array<uint8_t, 8>& codes) : mCodes(codes) {}

    const std::array<uint8_t, 8>& GetCodes() const { return mCodes; }

    /// Every code is the 4-channel, or the 1-channel, block.
    bool Is4C() const;
    bool Is1C() const;

    /// The largest extent of that kind over the eight blocks.
    uint16_t GetMaxBlockDim(DimensionsKind kind, const BlockConfigInfo& info) const;
    /// The weight packing of a general convolution, by the widest channel extent: 128 gives 0,
    /// 64 gives 1, 32 gives 2, 16 gives 3. None for channel blocks, depthwise, fully connected
    /// or a layer without convolution. Fatal for another extent.
    std::optional<uint8_t> GetWgtPackModeEnum(const BlockConfigInfo& info) const;
    /// The weight pack width of that mode: 128, 64, 32 or 16.
    std::optional<uint64_t> GetWgtPack(const BlockConfigInfo& info) const;
    /// 8 for channel blocks and for depthwise multipliers other than 1, else the widest block;
    /// none for a multiplier-1 depthwise, a fully connected or a non-convolution layer.
    std::optional<uint16_t> GetConvPackMode(const BlockConfigInfo& info) const;

    bool operator==(const BlockConfig&) const = default;

private:
    std::array<uint8_t, 8> mCodes{};
};

/// The eight codes in decimal, separated by ", ".
std::ostream& operator<<(std::ostream& out, const BlockConfig& config);

}  // namespace qavren::krix
