/*
 * Stores the tiles of a layer: a TTile is one region of a tensor, a TTileMatrix a grid of them
 * with a count per dimension, and a TTileInfo the matrices for the operands and results of one
 * layer. Objects live in memory from the context's allocator, and destruction runs down from info
 * to matrix to tile. Positions in a grid are row-major, with channels changing fastest.
 */
#include "qavren/proprietary/optimizer/Tiles.h"

#include <algorithm>
#include <memory>
#include <new>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/Meta.h"

namespace qavren::qir::pass::graphite {
namespace {

/// A quotient of 0 for a divisor of 0.
uint64_t Quotient(uint64_t value, uint64_t divisor) {
    return divisor == 0 ? 0 : value / divisor;
}

/// The value itself for a modulus of 0.
uint64_t Remainder(uint64_t value, uint64_t modulus) {
    return modulus == 0 ? value : value % modulus;
}

}  // namespace

TTile* TTile::Create(const Context& context) {
    return new (context.GetAllocator().allocate<TTile>()) TTile();
}

// Takes over the region only; padding, history and derived are reset rather than copied.
void TTile::Set(const TTile& other) {
    shape = other.shape;
    offset = other.offset;
    padding = {};
    history = kDefaultHistory;
    derived = nullptr;
}

void TTile::Union(const TTile& other) {
    for (const Dimensions::Index dimension : {Dimensions::H, Dimensions::W, Dimensions::C}) {
        // The end is found before the offset is overwritten, as it needs the old value. Joining
        // 2..5 with 5..10 gives end 11, offset 2 and extent 9. A gap between the two would be
        // covered as well, and the batch range stays that of this tile.
        const uint32_t end = std::max(offset[dimension] + shape[dimension],
                                      other.offset[dimension] + other.shape[dimension]);
        offset[dimension] = std::min(offset[dimension], other.offset[dimension]);
        shape[dimension] = end - offset[dimension];
    }
    padding = {};
    history = kDefaultHistory;
    derived = nullptr;
}

TTileMatrix* TTileMatrix::Create(const Context& context) {
    return new (context.GetAllocator().allocate<TTileMatrix>()) TTileMatrix(context);
}

void TTileMatrix::Destroy(TTileMatrix* matrix) {
    // Runs the destructor but frees no memory, which came from the context's allocator.
    std::destroy_at(matrix);
}

TTileMatrix::TTileMatrix(const Context& context) : mArena(&context) {
    mTiles.push_back(TTile::Create(context));
}

TTileMatrix::~TTileMatrix() {
    for (TTile* tile : mTiles) {
        std::destroy_at(tile);
    }
}

size_t TTileMatrix::GetTileCount() const {
    return mCounts.GetSize();
}

TTile* TTileMatrix::GetTile(size_t position) const {
    QAVREN_CHECK_LT(position, mTiles.size());
    return mTiles[position];
}

void TTileMatrix::Resize(const Dimensions& counts) {
    QAVREN_CHECK_EQ(counts.GetRank(), size_t{4});
    // The list only grows: after a smaller count, the extra tiles stay for reuse and keep their
    // old contents, so callers have to write each tile they count.
    while (mTiles.size() < counts.GetSize()) {
        mTiles.push_back(TTile::Create(*mArena));
    }
    mCounts = counts;
}

void TTileMatrix::Set(const TTileMatrix& other) {
    const size_t count = std::min(GetTileCount(), other.GetTileCount());
    for (size_t position = 0; position < count; ++position) {
        mTiles[position]->Set(*other.mTiles[position]);
    }
}

void TTileMatrix::Copy(const TTileMatrix& other) {
    // Resizing first gives both grids the same count, so Set reaches each tile.
    Resize(other.mCounts);
    Set(other);
}

void TTileMatrix::Union(const TTileMatrix& other) {
    const size_t count = std::min(GetTileCount(), other.GetTileCount());
    for (size_t position = 0; position < count; ++position) {
        mTiles[position]->Union(*other.mTiles[position]);
    }
}

uint32_t TTileMatrix::GetIndex(Dimensions::Index dimension, size_t position) const {
    // With counts (1, 2, 3, 1) the pitches are 6, 3, 1 and 1, so position 5 has N 5 / 6 = 0, H 5 /
    // 3 = 1, W 5 % 3 = 2 and C 5 % 1 = 0. N is outermost and needs no wrapping.
    const uint64_t quotient = Quotient(position, GetPitch(dimension));
    if (dimension == Dimensions::N) {
        return static_cast<uint32_t>(quotient);
    }
    return static_cast<uint32_t>(Remainder(quotient, mCounts[dimension]));
}

std::array<uint32_t, 4> TTileMatrix::GetIndexes(size_t position) const {
    std::array<uint32_t, 4> indexes{};
    for (const Dimensions::Index dimension : kAllDimensions) {
        indexes[dimension] = GetIndex(dimension, position);
    }
    return indexes;
}

uint64_t TTileMatrix::GetPitch(Dimensions::Index dimension) const {
    uint64_t pitch = 1;
    for (uint32_t after = dimension + 1; after < 4; ++after) {
        pitch *= mCounts[static_cast<Dimensions::Index>(after)];
    }
    return pitch;
}

TTileInfo* TTileInfo::Create(const Context& context, size_t operandCount, size_t resultCount) {
    return context.GetAllocator().create<TTileInfo>(context, operandCount, resultCount);
}

void TTileInfo::Destroy(TTileInfo* info) {
    if (info != nullptr) {
        info->mArena->GetAllocator().runDestructorFor(info);
    }
}

TTileInfo::TTileInfo(const Context& context, size_t operandCount, size_t resultCount)
    : mArena(&context) {
    for (size_t index = 0; index < operandCount; ++index) {
        mInTiles.push_back(TTileMatrix::Create(context));
    }
    for (size_t index = 0; index < resultCount; ++index) {
        mOutTiles.push_back(TTileMatrix::Create(context));
    }
}

TTileInfo::~TTileInfo() {
    for (TTileMatrix* matrix : mInTiles) {
        TTileMatrix::Destroy(matrix);
    }
    for (TTileMatrix* matrix : mOutTiles) {
        TTileMatrix::Destroy(matrix);
    }
}

TTileMatrix* TTileInfo::InTileAt(size_t index) const {
    QAVREN_CHECK_LT(index, mInTiles.size());
    return mInTiles[index];
}

TTileMatrix* TTileInfo::OutTileAt(size_t index) const {
    QAVREN_CHECK_LT(index, mOutTiles.size());
    return mOutTiles[index];
}

TTileInfo* GetTileInfo(const Context& context, const Layer& layer) {
    const void* const info = Meta::GetValue<Meta::Kind::TileInfo>(context, layer);
    // Casts const away because the tiling rules write through the info of a layer they hold as
    // const.
    return static_cast<TTileInfo*>(const_cast<void*>(info));
}

}  // namespace qavren::qir::pass::graphite
