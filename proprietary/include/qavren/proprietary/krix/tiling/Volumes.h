#pragma once

// A tiling seen apart from its encoding: the tile, the eight tile classes (volumes) it cuts the
// output into, and how much of the computed blocks holds real output.

#include <array>
#include <cstdint>
#include <ostream>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix {

/// An output shape cut into tiles of one extent. Refers to the shape, which must outlive it.
class Tile {
public:
    Tile(const qir::BasicShape& shape, const TileDimensions& dims)
        : mShape(&shape), mDims(dims), mCount(GetTileCount(shape, dims)) {}

    /// Per axis the shape over the tile, rounded up; 0 for an empty axis, and all 0 for a tile
    /// without elements.
    static TileCount GetTileCount(const qir::BasicShape& shape, const TileDimensions& dims);

    const qir::BasicShape& GetShape() const { return *mShape; }
    const TileDimensions& GetDims() const { return mDims; }
    const TileCount& GetCount() const { return mCount; }
    uint64_t GetTotalTileCount() const { return uint64_t{mCount.h} * mCount.w * mCount.c; }

private:
    const qir::BasicShape* mShape;
    TileDimensions mDims;
    TileCount mCount;
};

/// Whether the class is the last, partial, tile along the axis.
bool IsBoundaryTile(uint64_t tileClass, DimensionsKind axis);

/// The extents (N 1, H, W, C) that the class covers: the remainder along its partial axes, the
/// rest of the shape along the others. A remainder is the tile extent when the tile divides.
qir::Dimensions GetVolumeDimension(uint64_t tileClass, const qir::BasicShape& shape,
                                   const TileDimensions& dims);

/// One tile class.
struct Volume {
    static constexpr uint8_t kNoBlock = 0xFF;

    /// Tiles of the class: 1 along its partial axes, the rest along the others.
    static TileCount GetTileCount(const TileCount& count, uint64_t tileClass);

    uint64_t GetTotalPixel() const { return mTotalPixel; }
    uint64_t GetBlockCount() const;

    uint64_t mClass = 0;
    uint8_t mBlockId = kNoBlock;
    NNCube mBlockDims;
    TileCount mTileCount;
    uint64_t mTotalPixel = 0;
    qir::Dimensions mExtent;
    const qir::Layer* mLayer = nullptr;
};

/// The eight classes of a tile, in class order. Refers to the layer.
class Volumes {
public:
    static Volumes MakeVolumes(const Tile& tile, const qir::Layer& layer);

    /// Whether the classes' tiles add up to the tile's.
    bool CheckTileCountInVolumes() const;

    const Tile& GetTile() const { return mTile; }
    std::array<Volume, 8>& GetVolumes() { return mVolumes; }
    const std::array<Volume, 8>& GetVolumes() const { return mVolumes; }
    const qir::Layer& GetLayer() const { return *mLayer; }

private:
    Volumes(const Tile& tile, const qir::Layer& layer) : mTile(tile), mLayer(&layer) {}

    Tile mTile;
    std::array<Volume, 8> mVolumes;
    const qir::Layer* mLayer;
};

/// How much of the computed blocks (512 elements each) holds output.
struct UtilizationRate {
    enum class RateKind : uint8_t { Scalar = 0, PerVolume = 1, Volumes = 2 };
    enum class OpKind : uint8_t {
        NotAvailable = 0,
        Composite = 1,
        Convolution = 2,
        DepthwiseConvolution = 3,
        FullyConnected = 4,
        Other = 5,
    };

    double mRate = 0;
    uint64_t mBlocks = 0;
    uint64_t mElements = 0;
    RateKind mRateKind = RateKind::Scalar;
    OpKind mOpKind = OpKind::NotAvailable;
};

/// "{op kind} {rate kind}URate: {rate}%. [Pixel: {elements}. Block #: {blocks}.]".
std::ostream& operator<<(std::ostream& out, const UtilizationRate& rate);

UtilizationRate::OpKind GetOpKind(const qir::Layer& layer);

UtilizationRate GetUtilizationRate(const Volume& volume);
UtilizationRate GetUtilizationRateFor(const Volume& volume);
UtilizationRate GetUtilizationRate(const Volumes& volumes);
UtilizationRate GetUtilizationRateFor(const Volumes& volumes);
/// The rate of the tile's volumes when volume i uses block i.
UtilizationRate GetUtilizationRateFor(const qir::Layer& layer, const Tile& tile,
                                      const V1_X::BlockEntries& blocks);

}  // namespace qavren::krix
