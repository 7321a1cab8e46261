/*
 * Decides whether a tiled command can reuse the overlap between neighbouring tiles through four
 * rings, A to D, and works out their sizes. Generate first refuses walks and block layouts that it
 * can't serve, then fills the packing units, the tile extents rounded up to them and the row
 * counts, in that order because each step reads the one before. Targets without extension words
 * must also pass a check on the space held; the others get a word per ring. An empty optional
 * means that there is no ring configuration.
 */
#include "qavren/proprietary/krix/tiling/RingConfigGenerator.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"

namespace qavren::krix::V1_X {
namespace {

using Unit = RingConfig::SramPackingUnit;

constexpr size_t kRings = 4;

// Steers Generate in three places: on these kinds the check on held space and the extra
// right-padding condition are skipped, and mExtensionWords is filled.
bool HasExtensionWords(compiler::TargetId::Kind kind) {
    return kind == compiler::TargetId::KRIX_2_0 || kind == compiler::TargetId::KRIX_2_1;
}

/// The extents of one walk: along it and across it.
struct Walk {
    bool alongW;

    uint64_t Along(const NNCube& cube) const { return alongW ? cube.width : cube.height; }
    uint64_t Across(const NNCube& cube) const { return alongW ? cube.height : cube.width; }
};

/// Rings A and C: the tiles that follow one another along the walk.
RingConfig::RowCount GetNonCornerFullAndPartial(const TileEncodeConfig& config, const Walk& walk,
                                                const RingConfig::TileExtension& extension,
                                                const Unit& unit) {
    // With a single tile across the walk, A and C keep value-initialised counts and the rows come
    // from B and D alone.
    if (walk.Across(config.mTileCount) == 1) {
        return {};
    }
    const uint64_t area = unit.GetPackingArea();
    const uint64_t across = walk.alongW ? extension.mHeight : extension.mWidth;
    // Full rows cover the whole extended tile, partial rows one step along the walk: a 40 x 16
    // extension, a step of 32 in W and an area of 64 give 640 / 64 = 10 and 32 * 16 / 64 = 8.
    return {SafeDivide(uint64_t{extension.mWidth} * extension.mHeight, area),
            SafeDivide(walk.Along(config.mITileStep) * across, area)};
}

/// Rings B and D: the corner, worked across the walk over the whole padded input.
RingConfig::RowCount GetCornerFullAndPartial(const CommandShape& shape,
                                             const TileEncodeConfig& config, const Walk& walk,
                                             const RingConfig::TileExtension& extension,
                                             const Unit& unit) {
    const NNPadding& padding = config.mEffConvPadding;
    const uint64_t area = unit.GetPackingArea();
    if (walk.alongW) {
        // What is left for the last row of tiles after the earlier ones have each advanced by a
        // step. Padding 1 + 30 + 1 gives 32, a multiple of a packing height of 8; with a step of
        // 16 and 2 tiles, p = 32 - 16 = 16.
        const uint64_t p =
            AlignUp(uint64_t{padding.top} + shape.mH + padding.bottom, unit.GetPackingHeight()) -
            uint64_t{config.mITileStep.height} * (config.mTileCount.height - 1);
        return {SafeDivide(p * extension.mWidth, area),
                SafeDivide(p * config.mITileStep.width, area)};
    }
    const uint64_t p =
        AlignUp(uint64_t{padding.left} + shape.mW + padding.right, unit.GetPackingWidth()) -
        uint64_t{config.mITileStep.width} * (config.mTileCount.width - 1);
    return {SafeDivide(p * extension.mHeight, area),
            SafeDivide(p * config.mITileStep.height, area)};
}

}  // namespace

std::optional<RingConfig> RingConfigGenerator::Generate(const CommandShape& shape,
                                                        const TileEncodeConfig& config,
                                                        uint64_t elementSize,
                                                        compiler::TargetId::Kind kind) {
    const uint8_t order = config.mTileWalkerMode;
    const Walk walk{order == 0 || order == 2};
    const uint64_t overlap = OverlappedSize(config);
    // Modes 0 and 2 walk along W, 1 and 3 along H, and higher ones are refused here. A single tile
    // along the walk, or no overlap, leaves nothing to carry from tile to tile.
    if (order > 3 || walk.Along(config.mTileCount) <= 1 || overlap == 0) {
        return std::nullopt;
    }
    // The classes on both sides of the reuse direction use the same block; the rings take the
    // first of each pair.
    constexpr size_t kPairs[2][kRings][2] = {{{0, 1}, {2, 3}, {4, 5}, {6, 7}},
                                             {{0, 2}, {1, 3}, {4, 6}, {5, 7}}};
    constexpr size_t kRingClasses[2][kRings] = {{0, 1, 4, 5}, {0, 2, 4, 6}};
    const size_t axis =
        static_cast<size_t>(walk.alongW ? RingConfig::ReuseAxis::W : RingConfig::ReuseAxis::H);
    // One differing pair refuses the command: a ring has a single packing unit, taken from a
    // single block.
    for (const auto& [left, right] : kPairs[axis]) {
        if (config.mBlocks[left] != config.mBlocks[right]) {
            return std::nullopt;
        }
    }

    RingConfig rings;
    for (size_t ring = 0; ring < kRings; ++ring) {
        rings.mPackingUnits[ring] = {config.mConvStride.width, config.mConvStride.height,
                                     config.mBlocks[kRingClasses[axis][ring]].extent.width,
                                     config.mITile.channel, elementSize};
    }
    const bool extended = HasExtensionWords(kind);
    for (const Unit& unit : rings.mPackingUnits) {
        // Tiles must start on a packing boundary along the walk in every ring: a step of 16 suits
        // a packing width of 8, one of 12 doesn't.
        const bool aligned =
            walk.alongW ? IsMultipleOf(uint64_t{config.mITileStep.width}, unit.GetPackingWidth())
                        : IsMultipleOf(uint64_t{config.mITileStep.height}, unit.GetPackingHeight());
        // Without extension words, effective padding on the right of a W walk also requires the
        // tile's own width to be a multiple of the packing width.
        const bool paddedRight = walk.alongW && !extended && config.mEffConvPadding.right != 0;
        if (!aligned ||
            (paddedRight && !IsMultipleOf(uint64_t{config.mITile.width}, unit.GetPackingWidth()))) {
            return std::nullopt;
        }
    }
    for (size_t ring = 0; ring < kRings; ++ring) {
        const Unit& unit = rings.mPackingUnits[ring];
        rings.mExtensions[ring] = {
            static_cast<uint32_t>(AlignUp(uint64_t{config.mITile.width}, unit.GetPackingWidth())),
            static_cast<uint32_t>(
                AlignUp(uint64_t{config.mITile.height}, unit.GetPackingHeight()))};
    }
    const auto along = [&](const RingConfig::TileExtension& extension) -> uint64_t {
        return walk.alongW ? extension.mWidth : extension.mHeight;
    };
    const uint64_t count = walk.Along(config.mTileCount);
    const uint64_t step = walk.Along(config.mITileStep);
    if (!extended) {
        const NNPadding& modifier = config.mITileModifier;
        const uint64_t trimmed = walk.alongW ? uint64_t{modifier.left} + modifier.right
                                             : uint64_t{modifier.top} + modifier.bottom;
        uint64_t largest = 0;
        for (const RingConfig::TileExtension& extension : rings.mExtensions) {
            largest = std::max(largest, along(extension));
        }
        const uint64_t across = walk.alongW ? shape.mH : shape.mW;
        // Elements held beyond the input itself, weighed against the overlap that reuse saves. For
        // H = 16, W = 64, 4 tiles, step 16, largest 24 and trimmed 2, held is 16 * (24 + 48 - 2) -
        // 1024 = 96; an overlap of 2 saves 2 * 3 * 16 = 96, and equality already refuses.
        const uint64_t held =
            across * (largest + step * (count - 1) - trimmed) - uint64_t{shape.mW} * shape.mH;
        if (held >= overlap * (count - 1) * across) {
            return std::nullopt;
        }
    }
    for (const size_t ring : {RingConfig::A, RingConfig::C}) {
        rings.mRowCounts[ring] = GetNonCornerFullAndPartial(config, walk, rings.mExtensions[ring],
                                                            rings.mPackingUnits[ring]);
    }
    for (const size_t ring : {RingConfig::B, RingConfig::D}) {
        rings.mRowCounts[ring] = GetCornerFullAndPartial(
            shape, config, walk, rings.mExtensions[ring], rings.mPackingUnits[ring]);
    }
    if (extended) {
        const NNPadding& padding = config.mEffConvPadding;
        const uint64_t leading =
            walk.alongW ? uint64_t{padding.left} + shape.mW : uint64_t{padding.top} + shape.mH;
        // v can fall below zero and wrap, which the unsigned addition of the extension undoes:
        // step 16, 4 tiles and leading 65 give 48 - 65 = -17, and an extension of 24 makes the
        // word 7, the reach of the last extended tile past the input.
        const uint64_t v = step * (count - 1) - leading;
        for (size_t ring = 0; ring < kRings; ++ring) {
            rings.mExtensionWords[ring] = v + along(rings.mExtensions[ring]);
        }
    }
    return rings;
}

// The value printed as "Bottom Modifier" is the ring's extension word, also when the walk runs
// along W.
std::ostream& operator<<(std::ostream& out, const RingConfig& rings) {
    constexpr char kLetters[] = "ABCD";
    for (size_t ring = 0; ring < kRings; ++ring) {
        out << fmt::format(
            "Ring Config for {}\n\tFull Row Count: {}\n\tPartial Row Count: {}\n\tTile Extended "
            "Height: {}\n"
            "\tTile Extended Width: {}\n"
            "\tBottom Modifier: {}\n",
            kLetters[ring], rings.GetFullRowCount(ring), rings.GetPartialRowCount(ring),
            rings.mExtensions[ring].mHeight, rings.mExtensions[ring].mWidth,
            rings.mExtensionWords[ring]);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const RingConfig::SramPackingUnit& unit) {
    return out << "\tH: " << unit.GetPackingHeight() << "\n"
               << "\tW: " << unit.GetPackingWidth() << "\n";
}

}  // namespace qavren::krix::V1_X
