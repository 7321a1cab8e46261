#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/SmallVector.h"

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::qir {

/// The extents of a tensor, outermost first. An extent of kDynamic is fixed only at run time.
class Dimensions {
public:
    /// Layout positions. In a list of rank 5 (N, D, H, W, C) H, W and C stand at 2, 3 and 4;
    /// at any other rank an index is the position itself.
    enum Index : uint32_t { N = 0, H = 1, W = 2, C = 3 };

    static constexpr uint32_t kDynamic = 0xFFFFFFFF;

    /// The repeat factor of each extent of a broadcast result.
    using BroadcastFactors = SmallVector<uint32_t, 4>;

    Dimensions() = default;
    Dimensions(ArrayRef<uint32_t> extents) : mDims(extents.begin(), extents.end()) {}
    Dimensions(std::initializer_list<uint32_t> extents) : mDims(extents) {}
    explicit Dimensions(uint32_t extent) : mDims{extent} {}
    Dimensions(uint32_t n, uint32_t h, uint32_t w, uint32_t c) : mDims{n, h, w, c} {}

    size_t GetRank() const { return mDims.size(); }
    ArrayRef<uint32_t> GetDims() const { return mDims; }
    const uint32_t* begin() const { return mDims.begin(); }
    const uint32_t* end() const { return mDims.end(); }

    /// The extent at the index's position, which must lie below the rank.
    uint32_t& operator[](Index index) { return mDims[CheckedPosition(index)]; }
    uint32_t operator[](Index index) const { return mDims[CheckedPosition(index)]; }
    /// Whether the index's position lies below the rank, as a lookup by the index requires.
    bool Has(Index index) const { return ConvertIndex(index, GetRank()) < GetRank(); }

    /// The position of `index` in a list of `rank` extents.
    static constexpr size_t ConvertIndex(Index index, size_t rank) {
        return rank == 5 ? ConvertIndexTo5D(index) : static_cast<size_t>(index);
    }
    static constexpr size_t ConvertIndexTo5D(Index index) {
        return index == N ? 0 : static_cast<size_t>(index) + 1;
    }

    bool IsDynamic() const;
    bool IsDynamic(Index index) const { return (*this)[index] == kDynamic; }

    /// The product of the extents, 1 for none. A dynamic extent counts as 4294967295.
    uint64_t GetSize() const;

    /// The innermost extent, 1 for none.
    uint32_t GetLastSize() const { return mDims.empty() ? 1 : mDims.back(); }

    /// Rank 4, with the missing outer extents 1 and the extra outer ones folded into N.
    /// Fatal for a rank above 4 with a dynamic extent.
    static Dimensions NormalizeTo4D(const Dimensions& dims);
    /// NormalizeTo4D for dimensions that come from outside: none where it would be fatal.
    static std::optional<Dimensions> TryNormalizeTo4D(const Dimensions& dims);

    /// Rank 4 with the first extent kept as N; fatal for rank 0 or a rank above 4.
    static Dimensions NormalizeTo4DDynamicBatch(const Dimensions& dims);

    /// [d0, 1, 1, d1] for rank 2; a rank-4 list stays as it is. Fatal for any other rank.
    static Dimensions Normalize2DTo4DNC(const Dimensions& dims);

    /// Replaces a list whose rank is not 4 with `normalize(*this)`.
    template <typename Function>
    void Normalize(Function normalize) {
        if (GetRank() != 4) {
            *this = normalize(*this);
        }
    }

    /// Whether this list is `source` repeated along some extents, numpy style, and if so by how
    /// much along each of this list's extents.
    std::optional<BroadcastFactors> IsBroadcastedFrom(const Dimensions& source) const;

    /// Like IsBroadcastedFrom, but no value when nothing is actually repeated.
    std::optional<BroadcastFactors> IsStrictlyBroadcastedFrom(const Dimensions& source) const;

    bool operator==(const Dimensions& other) const { return mDims == other.mDims; }

private:
    friend struct freezer::Reflection<Dimensions>;

    /// The position of `index`, which must lie below the rank. Inline, as every lookup by index
    /// goes through it; the failure stays out of line.
    size_t CheckedPosition(Index index) const {
        const size_t position = ConvertIndex(index, GetRank());
        if (position >= GetRank()) [[unlikely]] {
            FailPastRank(position);
        }
        return position;
    }

    /// Ends the program: `position` lies at or past the rank.
    void FailPastRank(size_t position) const;

    SmallVector<uint32_t, 5> mDims;
};

/// The padded layout of a buffer, in elements along W, H and C. All zero means no pitch.
struct Pitch {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channel = 0;

    /// The W, H and C extents of a list of rank 4.
    static Pitch FromDimensions(const Dimensions& dims);

    bool IsValid() const { return width != 0 || height != 0 || channel != 0; }
    bool operator==(const Pitch&) const = default;
};

}  // namespace qavren::qir
