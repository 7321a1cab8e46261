/*
 * Holds the tables that describe each block kind and translates a block's encoded id into its
 * dimensions for a given layer. An id has a meaning only within a list of kinds, so BlockClass
 * first picks the list from the layer and from whether it is fused, then searches that list.
 * BlockConfig builds on this lookup to derive the largest block extent and the packing values of
 * convolutions, and BlockTileUtils counts the blocks that cover a tile.
 */
#include "qavren/proprietary/krix/tiling/Block.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {

// The three tables expand the same definition file, so one kind indexes its dimensions, name and
// id alike. Too many entries fail to compile, but too few leave zeroed ones at the end, so
// kKindCount has to match the file.
const std::array<BlockDimensions, Block::kKindCount> Block::kDimMapping = {
#define QAVREN_BLOCK(kind, name, h, w, c, code) BlockDimensions{h, w, c},
#include "qavren/proprietary/krix/tiling/Blocks.def"
#undef QAVREN_BLOCK
};

const std::array<std::string_view, Block::kKindCount> Block::kNameMapping = {
#define QAVREN_BLOCK(kind, name, h, w, c, code) name,
#include "qavren/proprietary/krix/tiling/Blocks.def"
#undef QAVREN_BLOCK
};

const std::array<uint8_t, Block::kKindCount> Block::kEncodeIdMapping = {
#define QAVREN_BLOCK(kind, name, h, w, c, code) code,
#include "qavren/proprietary/krix/tiling/Blocks.def"
#undef QAVREN_BLOCK
};

// Blocks of 1 and 4 channels have modes of their own and all others share 16: a block of 64
// channels gives 16. A kind outside the table throws from `at`.
uint32_t Block::GetBlockCMode() const {
    const uint32_t channels = kDimMapping.at(mKind).c;
    return channels == 1 || channels == 4 ? channels : 16;
}

std::ostream& operator<<(std::ostream& out, const Block& block) {
    std::ostringstream shape;
    shape << Block::kDimMapping.at(block.mKind);
    return out << fmt::format("Block({0}, shape:{1})", Block::kNameMapping.at(block.mKind),
                              shape.str());
}

std::ostream& operator<<(std::ostream& out, BlkWalkerMode mode) {
    constexpr std::array<std::string_view, 4> kNames = {"CXY{0}", "XYC{1}", "XCY{2}", "FC"};
    // The names are written as they stand, braces included, since they do not pass through a
    // formatter. A mode beyond the table prints nothing.
    const auto index = static_cast<size_t>(mode);
    return index < kNames.size() ? out << kNames[index] : out;
}

std::ostream& operator<<(std::ostream& out, const ActAndWgt& sizes) {
    return out << "(" << sizes.mAct << " bytes, " << sizes.mWgt << " bytes)";
}

namespace {

// A run of consecutive kinds, from `first` up to but not including `first + count`: {21, 4} stands
// for 21 to 24. The runs below do not overlap, and renumbering the kinds means adjusting them.
struct BlockKindRange {
    uint8_t first;
    uint8_t count;
};

constexpr BlockKindRange kGeneralBlocks = {1, 11};
constexpr BlockKindRange kFCBlocks = {21, 4};
constexpr BlockKindRange kDW8NoFuseBlocks = {13, 2};
constexpr BlockKindRange kDW8FuseBlocks = {15, 2};
constexpr BlockKindRange kDW16NoFuseBlocks = {17, 2};
constexpr BlockKindRange kDW16FuseBlocks = {19, 2};

bool IsFloatKind(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Float16:
        case qir::DataType::Float32:
        case qir::DataType::Double:
        case qir::DataType::BFloat16:
        case qir::DataType::DLFloat16:
            return true;
        default:
            return false;
    }
}

// A depthwise convolution is looked for first, but takes a depthwise list only with multiplier 1;
// with another multiplier the search goes on to the remaining lists. The element width comes from
// the first result of `layer` itself, not from that of the depthwise layer found.
BlockKindRange BlockListOf(const qir::Layer& layer, bool fused) {
    const auto* depthwise = FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(&layer);
    if (depthwise != nullptr && depthwise->GetMultiplier() == 1) {
        const qir::DataType type = layer.GetResult(0)->GetShape().GetDataType();
        const bool is8Bit = !IsFloatKind(type) && type.GetSize() == 1;
        if (is8Bit) {
            return fused ? kDW8FuseBlocks : kDW8NoFuseBlocks;
        }
        return fused ? kDW16FuseBlocks : kDW16NoFuseBlocks;
    }
    if (FindFirstQIRLayer<qir::FullyConnectedLayer>(&layer) != nullptr) {
        return kFCBlocks;
    }
    return kGeneralBlocks;
}

}  // namespace

BlockClass::BlockClass(const qir::Layer& layer, bool fused) {
    const BlockKindRange list = BlockListOf(layer, fused);
    mFirstKind = list.first;
    mKindCount = list.count;
}

BlockDimensions BlockClass::Dimensions(uint8_t code) const {
    for (uint8_t kind = mFirstKind; kind < mFirstKind + mKindCount; ++kind) {
        if (Block::kEncodeIdMapping[kind] == code) {
            return Block::kDimMapping[kind];
        }
    }
    // An id that the list lacks yields the dimensions of kind 0, which belongs to none of the
    // lists, rather than an error.
    return Block::kDimMapping[0];
}

BlockDimensions BlockUtils::GetBlkDims(uint8_t code, const qir::Layer& layer, bool fused) {
    return BlockClass(layer, fused).Dimensions(code);
}

// Rounds up along each axis and multiplies: a tile of height 10, width 20 and 32 channels in
// blocks of 4, 8 and 16 takes 3 * 3 * 2 = 18. An empty tile extent makes the whole count 0, and is
// tested before a zero block extent, which counts as one block.
uint64_t BlockTileUtils::GetBlockCount(const BlockDimensions& block, const TileDimensions& tile) {
    const auto count = [](uint32_t tileExtent, uint32_t blockExtent) -> uint64_t {
        if (tileExtent == 0) {
            return 0;
        }
        return blockExtent == 0 ? 1 : CeilDivide(tileExtent, blockExtent);
    };
    return count(tile.h, block.h) * count(tile.w, block.w) * count(tile.c, block.c);
}

bool BlockConfig::Is4C() const {
    return std::ranges::all_of(mCodes, [](uint8_t code) { return code == block_code::kW16H8C4; });
}

bool BlockConfig::Is1C() const {
    return std::ranges::all_of(mCodes, [](uint8_t code) { return code == block_code::kW32H16C1; });
}

uint16_t BlockConfig::GetMaxBlockDim(DimensionsKind kind, const BlockConfigInfo& info) const {
    const BlockClass blocks(info.mLayer, info.mFused);
    uint16_t largest = 0;
    for (size_t index = 0; index < mCodes.size(); ++index) {
        // Skipping a repeated code saves a lookup and cannot change the maximum.
        if (StartsRunOfCode(mCodes, index)) {
            largest = std::max(largest, GetExtent(blocks.Dimensions(mCodes[index]), kind));
        }
    }
    return largest;
}

// The 4- and 1-channel configurations have to leave before the switch, which ends in a fatal error
// for channel counts other than 128, 64, 32 and 16.
std::optional<uint8_t> BlockConfig::GetWgtPackModeEnum(const BlockConfigInfo& info) const {
    const qir::Layer* layer = &info.mLayer;
    if (Is4C() || Is1C() || FindFirstQIRLayer<qir::ConvolutionBase>(layer) == nullptr ||
        FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(layer) != nullptr ||
        FindFirstQIRLayer<qir::FullyConnectedLayer>(layer) != nullptr) {
        return std::nullopt;
    }
    const uint16_t channels = GetMaxBlockDim(DimensionsKind::C, info);
    switch (channels) {
        case 128:
            return 0;
        case 64:
            return 1;
        case 32:
            return 2;
        case 16:
            return 3;
        default:
            break;
    }
    QAVREN_LOG(FATAL) << "Unsupported block channel:" << channels;
    // Relies on the fatal log not returning; reaching this point would be undefined behaviour.
    __builtin_unreachable();
}

std::optional<uint64_t> BlockConfig::GetWgtPack(const BlockConfigInfo& info) const {
    const std::optional<uint8_t> mode = GetWgtPackModeEnum(info);
    if (!mode) {
        return std::nullopt;
    }
    if (*mode > 3) {
        QAVREN_LOG(FATAL) << "Unsupported weight pack enum:" << static_cast<char>(*mode);
    }
    // Undoes the mapping of GetWgtPackModeEnum: mode 2 gives 128 >> 2 = 32, the channel count that
    // it came from.
    return uint64_t{128} >> *mode;
}

// Depthwise layers are settled first, since the multiplier decides their answer: none for 1 and 8
// otherwise. Other convolutions use 8 with 4- or 1-channel blocks, and else the widest block:
// widths of 8 and 4 give 8.
std::optional<uint16_t> BlockConfig::GetConvPackMode(const BlockConfigInfo& info) const {
    const qir::Layer* layer = &info.mLayer;
    if (const auto* depthwise = FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(layer)) {
        return depthwise->GetMultiplier() == 1 ? std::nullopt : std::optional<uint16_t>(8);
    }
    if (FindFirstQIRLayer<qir::ConvolutionBase>(layer) == nullptr ||
        FindFirstQIRLayer<qir::FullyConnectedLayer>(layer) != nullptr) {
        return std::nullopt;
    }
    if (Is4C() || Is1C()) {
        return 8;
    }
    return GetMaxBlockDim(DimensionsKind::W, info);
}

std::ostream& operator<<(std::ostream& out, const BlockConfig& config) {
    const char* separator = "";
    for (const uint8_t code : config.GetCodes()) {
        // Converted to unsigned because the stream would print a uint8_t as a character.
        out << separator << unsigned{code};
        separator = ", ";
    }
    return out;
}

}  // namespace qavren::krix
