#pragma once

// How the graph optimizer cuts tensors: tiles, the matrices of tiles of one tensor, and the tile
// record of a layer with one matrix per operand and per result. Tiles and matrices live in the
// layers' context's arena; the vectors inside them are heap memory, which Destroy releases.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir::pass::graphite {

/// The dimensions of the optimizer's records, in their order.
inline constexpr Dimensions::Index kAllDimensions[] = {Dimensions::N, Dimensions::H, Dimensions::W,
                                                       Dimensions::C};

/// The position of a tile's first element in its tensor, in the order N, H, W, C.
struct TOffsets {
    uint32_t& operator[](Dimensions::Index index) { return values[index]; }
    uint32_t operator[](Dimensions::Index index) const { return values[index]; }

    bool operator==(const TOffsets&) const = default;

    std::array<uint32_t, 4> values{};
};

/// The sliding-window history of a tile along the history dimension. Only the default, all
/// zero, is ever produced; the values are kept for printing.
struct THistory {
    uint32_t topS = 0;
    uint32_t topO = 0;
    uint32_t leftS = 0;
    uint32_t leftO = 0;

    bool operator==(const THistory&) const = default;
};

inline constexpr THistory kDefaultHistory{};

/// One piece of a tensor. For an operand tile, the padding counts the window rows and columns
/// outside the operand that the per-tile copy supplies (for a transposed convolution, the output
/// rows and columns that it crops).
struct TTile {
    /// A fresh tile in the context's arena: no shape, offset zero, default history, no padding.
    static TTile* Create(const Context& context);

    /// Copies shape and offset; padding, history and derived tensor go back to their defaults.
    void Set(const TTile& other);

    /// Widens H, W and C to cover both tiles (N stays); padding, history and derived tensor go
    /// back to their defaults.
    void Union(const TTile& other);

    Dimensions shape;
    TOffsets offset;
    THistory history = kDefaultHistory;
    NNPadding padding;
    /// The tensor that carries the tile once its supernode is rewritten; null until then.
    Tensor* derived = nullptr;
};

/// The tiles of one tensor, in row-major order N, H, W, C (C fastest). The vector may hold more
/// tiles than the product of the counts (after a shrinking Resize); only the first product are
/// meaningful.
class TTileMatrix {
public:
    /// A matrix in the context's arena with counts {1, 1, 1, 1} and one fresh tile. The caller
    /// destroys it, or the tile record that lists it does.
    static TTileMatrix* Create(const Context& context);

    /// Releases the tiles and the matrix.
    static void Destroy(TTileMatrix* matrix);

    explicit TTileMatrix(const Context& context);
    TTileMatrix(const TTileMatrix&) = delete;
    TTileMatrix& operator=(const TTileMatrix&) = delete;
    ~TTileMatrix();

    /// The number of tiles along N, H, W and C.
    const Dimensions& GetCounts() const { return mCounts; }

    /// The product of the counts: the meaningful tiles.
    size_t GetTileCount() const;

    /// Tile `position`, which must lie in the vector.
    TTile* GetTile(size_t position) const;
    const std::vector<TTile*>& GetTiles() const { return mTiles; }

    /// Appends fresh tiles up to the product of `counts` (never removes any), then takes them.
    void Resize(const Dimensions& counts);

    /// TTile::Set of every position that both matrices hold meaningfully; counts stay.
    void Set(const TTileMatrix& other);

    /// Resize to the other's counts, then Set.
    void Copy(const TTileMatrix& other);

    /// TTile::Union position by position, as Set walks them.
    void Union(const TTileMatrix& other);

    /// Row-major indexing one dimension at a time: `*(matrix[n][h][w] + c)` is tile (n, h, w, c).
    class WProxy {
    public:
        WProxy(const TTileMatrix& matrix, size_t position) : mMatrix(matrix), mPosition(position) {}
        TTile* const* operator[](uint32_t w) const {
            return mMatrix.mTiles.data() + mPosition +
                   uint64_t{w} * mMatrix.GetPitch(Dimensions::W);
        }

    private:
        const TTileMatrix& mMatrix;
        size_t mPosition;
    };
    class HProxy {
    public:
        HProxy(const TTileMatrix& matrix, size_t position) : mMatrix(matrix), mPosition(position) {}
        WProxy operator[](uint32_t h) const {
            return {mMatrix, mPosition + uint64_t{h} * mMatrix.GetPitch(Dimensions::H)};
        }

    private:
        const TTileMatrix& mMatrix;
        size_t mPosition;
    };
    HProxy operator[](uint32_t n) const { return {*this, uint64_t{n} * GetPitch(Dimensions::N)}; }

    /// The index along `dimension` of the tile at `position`.
    uint32_t GetIndex(Dimensions::Index dimension, size_t position) const;
    /// The four indexes, N, H, W, C.
    std::array<uint32_t, 4> GetIndexes(size_t position) const;
    /// The product of the counts after `dimension`: C x W x H for N, C x W for H, C for W.
    uint64_t GetPitch(Dimensions::Index dimension) const;

    /// Whether the tile is the last along H (respectively W).
    template <Dimensions::Index kDimension>
    bool IsEdge(size_t position) const {
        static_assert(kDimension == Dimensions::H || kDimension == Dimensions::W);
        return GetIndex(kDimension, position) + 1 == mCounts[kDimension];
    }

private:
    const Context* mArena;
    Dimensions mCounts{1, 1, 1, 1};
    std::vector<TTile*> mTiles;
};

/// The tiles of a layer: one matrix per operand, in operand order, and one per result. Held by
/// the layer as its "TileInfo" metadata.
class TTileInfo {
public:
    /// A record in the context's arena with fresh matrices. Destroy releases it; a record left
    /// behind is released when the context dies.
    static TTileInfo* Create(const Context& context, size_t operandCount, size_t resultCount);

    /// Releases the record and its matrices. Null does nothing.
    static void Destroy(TTileInfo* info);

    TTileInfo(const Context& context, size_t operandCount, size_t resultCount);
    TTileInfo(const TTileInfo&) = delete;
    TTileInfo& operator=(const TTileInfo&) = delete;
    ~TTileInfo();

    /// Matrix `index`, which must exist.
    TTileMatrix* InTileAt(size_t index) const;
    TTileMatrix* OutTileAt(size_t index) const;

    const std::vector<TTileMatrix*>& GetInTiles() const { return mInTiles; }
    const std::vector<TTileMatrix*>& GetOutTiles() const { return mOutTiles; }

private:
    const Context* mArena;
    std::vector<TTileMatrix*> mInTiles;
    std::vector<TTileMatrix*> mOutTiles;
};

/// The tile record of a layer, which must have one.
TTileInfo* GetTileInfo(const Context& context, const Layer& layer);

}  // namespace qavren::qir::pass::graphite
