/*
 * Splits a tiled shape into volumes, groups of tiles that share the same extents, and measures how
 * well the blocks chosen for them are filled. A tile class of three bits says on which axes a
 * volume holds the last tile, and MakeVolumes derives tile count and extent from it. Block
 * dimensions are assigned afterwards, and they must be in place before a utilization rate is
 * computed, since the block count depends on them. The rate functions then divide elements by the
 * capacity of those blocks.
 */
#include "qavren/proprietary/krix/tiling/Volumes.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "qavren/common/Arithmetic.h"
#include "qavren/qir/Layer.h"

namespace qavren::krix {
namespace {

constexpr uint32_t kDynamic = 0xFFFFFFFF;
constexpr uint64_t kBlockElements = 512;

// Normalizing to four dimensions lets shapes of lower rank be indexed by H, W and C. The batch is
// left out.
TileDimensions ExtentsOf(const qir::BasicShape& shape) {
    const qir::Dimensions dims = qir::Dimensions::NormalizeTo4D(shape.GetDimensions());
    return {dims[qir::Dimensions::H], dims[qir::Dimensions::W], dims[qir::Dimensions::C]};
}

// Extent of the last tile on an axis. Extent 10 with tile 4 leaves 2, while extent 8 with tile 4
// gives 4 and not 0, because the last tile is then a full one.
uint32_t Remainder(uint32_t extent, uint32_t tile) {
    const uint32_t remainder = SafeRemainder(extent, tile);
    return remainder == 0 ? tile : remainder;
}

// Zero blocks give 0 instead of a division by zero. For example, 768 elements in 2 blocks give 768
// / 1024 = 0.75.
double RateOf(uint64_t elements, uint64_t blocks) {
    return blocks == 0 ? 0 : double(elements) / double(blocks * kBlockElements);
}

}  // namespace

TileCount Tile::GetTileCount(const qir::BasicShape& shape, const TileDimensions& dims) {
    // A zero tile dimension would make the division below meaningless, so it yields an empty
    // count.
    if (uint64_t{dims.h} * dims.w * dims.c == 0) {
        return {};
    }
    const TileDimensions extents = ExtentsOf(shape);
    const auto count = [](uint32_t extent, uint32_t tile) {
        // Rounds up so that a partial last tile counts: extent 10 with tile 4 gives 3. Counts are
        // stored in 16 bits, so an axis may need at most 65535 tiles.
        return static_cast<uint16_t>(CeilDivide(extent, tile));
    };
    return {count(extents.h, dims.h), count(extents.w, dims.w), count(extents.c, dims.c)};
}

// Bit 0 stands for W, bit 1 for H and bit 2 for C. Class 5 is thus the last tile on W and C, and
// the tiles before the last on H.
bool IsBoundaryTile(uint64_t tileClass, DimensionsKind axis) {
    switch (axis) {
        case DimensionsKind::W:
            return (tileClass & 1) != 0;
        case DimensionsKind::H:
            return (tileClass & 2) != 0;
        case DimensionsKind::C:
            break;
    }
    return (tileClass & 4) != 0;
}

qir::Dimensions GetVolumeDimension(uint64_t tileClass, const qir::BasicShape& shape,
                                   const TileDimensions& dims) {
    const TileDimensions extents = ExtentsOf(shape);
    const auto extentOf = [&](DimensionsKind axis) {
        const uint32_t extent = GetExtent(extents, axis);
        const uint32_t remainder = Remainder(extent, GetExtent(dims, axis));
        // The two cases split an axis without gap or overlap. Extent 10 with tile 4 gives 2 for
        // the boundary and 8 for the two full tiles before it. An axis with a single tile leaves 0
        // for the other case, which makes that volume empty.
        return IsBoundaryTile(tileClass, axis) ? remainder : extent - remainder;
    };
    return qir::Dimensions(
        {1, extentOf(DimensionsKind::H), extentOf(DimensionsKind::W), extentOf(DimensionsKind::C)});
}

TileCount Volume::GetTileCount(const TileCount& count, uint64_t tileClass) {
    if (uint64_t{count.h} * count.w * count.c == 0) {
        return {};
    }
    const auto countOf = [&](uint16_t axisCount, DimensionsKind axis) {
        // Each axis contributes either its one last tile or the rest, so the counts over the eight
        // classes add up to the full product. With h 1, w 3 and c 2, classes 2, 3, 6 and 7 hold 2,
        // 1, 2 and 1 tiles, six in total, and the others hold none.
        return static_cast<uint16_t>(IsBoundaryTile(tileClass, axis) ? 1 : axisCount - 1);
    };
    return {countOf(count.h, DimensionsKind::H), countOf(count.w, DimensionsKind::W),
            countOf(count.c, DimensionsKind::C)};
}

uint64_t Volume::GetBlockCount() const {
    const TileDimensions extent = {mExtent[qir::Dimensions::H], mExtent[qir::Dimensions::W],
                                   mExtent[qir::Dimensions::C]};
    return BlockTileUtils::GetBlockCount(BlockTileUtils::GetBlockDimensions(mBlockDims), extent);
}

// The index in the array is the tile class itself. The volumes keep a pointer to the layer, which
// must outlive them, and their block dimensions are not set here.
Volumes Volumes::MakeVolumes(const Tile& tile, const qir::Layer& layer) {
    Volumes volumes(tile, layer);
    for (uint64_t tileClass = 0; tileClass < volumes.mVolumes.size(); ++tileClass) {
        Volume& volume = volumes.mVolumes[tileClass];
        volume.mClass = tileClass;
        volume.mTileCount = Volume::GetTileCount(tile.GetCount(), tileClass);
        volume.mExtent = GetVolumeDimension(tileClass, tile.GetShape(), tile.GetDims());
        // Covers the whole volume, that is its tiles together, not a single tile.
        volume.mTotalPixel = volume.mExtent.GetSize();
        volume.mLayer = &layer;
    }
    return volumes;
}

// Holds when the volumes partition the tiles, so it catches a mismatch between the class bits and
// the per-axis counts.
bool Volumes::CheckTileCountInVolumes() const {
    uint64_t tiles = 0;
    for (const Volume& volume : mVolumes) {
        tiles += uint64_t{volume.mTileCount.h} * volume.mTileCount.w * volume.mTileCount.c;
    }
    return tiles == mTile.GetTotalTileCount();
}

std::ostream& operator<<(std::ostream& out, const UtilizationRate& rate) {
    // Both tables are indexed by enum value, so their order must follow the enums. The lookup with
    // at() throws for a value past the end.
    constexpr std::array<std::string_view, 6> kOpNames = {
        "NotAvailable",          "Composite Layer",
        "Convolution Layer",     "Depthwise Convolution Layer",
        "Fully Connected Layer", "Other"};
    constexpr std::array<std::string_view, 3> kRateNames = {"Scalar", "PerVolume", "Volumes"};
    std::array<char, 16> percent{};
    std::snprintf(percent.data(), percent.size(), "%.2f%%", rate.mRate * 100);
    return out << kOpNames.at(static_cast<size_t>(rate.mOpKind)) << " "
               << kRateNames.at(static_cast<size_t>(rate.mRateKind)) << "URate: " << percent.data()
               << ". [Pixel: " << rate.mElements << ". Block #: " << rate.mBlocks << ".]";
}

UtilizationRate::OpKind GetOpKind(const qir::Layer& layer) {
    using Kind = qir::Layer::Kind;
    switch (layer.GetKind()) {
        case Kind::Conv2DLayer:
            return UtilizationRate::OpKind::Convolution;
        case Kind::DepthwiseConv2DLayer:
            return UtilizationRate::OpKind::DepthwiseConvolution;
        case Kind::FullyConnectedLayer:
            return UtilizationRate::OpKind::FullyConnected;
        case Kind::CompositeLayer:
            return UtilizationRate::OpKind::Composite;
        default:
            return UtilizationRate::OpKind::Other;
    }
}

UtilizationRate GetUtilizationRate(const Volume& volume) {
    const bool hasTiles =
        uint64_t{volume.mTileCount.h} * volume.mTileCount.w * volume.mTileCount.c != 0;
    // Volumes without tiles or pixels return early, before their block count is asked for.
    if (!hasTiles || volume.GetTotalPixel() == 0) {
        return {};
    }
    UtilizationRate rate;
    rate.mBlocks = volume.GetBlockCount();
    rate.mElements = volume.GetTotalPixel();
    rate.mRate = RateOf(rate.mElements, rate.mBlocks);
    return rate;
}

UtilizationRate GetUtilizationRateFor(const Volume& volume) {
    UtilizationRate rate = GetUtilizationRate(volume);
    rate.mRateKind =
        rate.mRate != 0 ? UtilizationRate::RateKind::PerVolume : UtilizationRate::RateKind::Scalar;
    // The layer pointer is read even for an empty volume, so it must have been set, as MakeVolumes
    // does.
    rate.mOpKind = GetOpKind(*volume.mLayer);
    return rate;
}

UtilizationRate GetUtilizationRate(const Volumes& volumes) {
    UtilizationRate rate;
    for (const Volume& volume : volumes.GetVolumes()) {
        rate.mBlocks += volume.GetBlockCount();
    }
    if (rate.mBlocks == 0) {
        return {};
    }
    const qir::BasicShape& shape = volumes.GetTile().GetShape();
    const qir::Dimensions& dims = shape.GetDimensions();
    // A front dimension equal to kDynamic is no real extent and must not be multiplied in, so only
    // H, W and C are counted then. The rank test comes first because an empty list has no front
    // element.
    if (dims.GetRank() > 0 && dims.GetDims().front() == kDynamic) {
        const TileDimensions extents = ExtentsOf(shape);
        rate.mElements = uint64_t{extents.h} * extents.w * extents.c;
    } else {
        rate.mElements = dims.GetSize();
    }
    rate.mRate = RateOf(rate.mElements, rate.mBlocks);
    return rate;
}

UtilizationRate GetUtilizationRateFor(const Volumes& volumes) {
    UtilizationRate rate = GetUtilizationRate(volumes);
    rate.mRateKind =
        rate.mRate != 0 ? UtilizationRate::RateKind::Volumes : UtilizationRate::RateKind::Scalar;
    rate.mOpKind = GetOpKind(volumes.GetLayer());
    return rate;
}

UtilizationRate GetUtilizationRateFor(const qir::Layer& layer, const Tile& tile,
                                      const V1_X::BlockEntries& blocks) {
    Volumes volumes = Volumes::MakeVolumes(tile, layer);
    // Entry i describes the block of tile class i, so there must be no more entries than volumes.
    for (size_t index = 0; index < blocks.size(); ++index) {
        volumes.GetVolumes()[index].mBlockId = blocks[index].code;
        volumes.GetVolumes()[index].mBlockDims = blocks[index].extent;
    }
    return GetUtilizationRateFor(volumes);
}

}  // namespace qavren::krix
