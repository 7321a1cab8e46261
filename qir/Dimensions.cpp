/*
 * Computes on tensor extents: element counts, rank-4 forms, broadcast factors and pitches. An
 * extent may be kDynamic, meaning not fixed, and the functions treat it separately where a number
 * is needed. A dynamic first extent sends NormalizeTo4D to NormalizeTo4DDynamicBatch, which keeps
 * that extent in front.
 */
#include "qavren/qir/Dimensions.h"

#include <algorithm>

#include "qavren/common/Logging.h"

namespace qavren::qir {

void Dimensions::FailPastRank(size_t position) const {
    // Reached only when the check fails.
    QAVREN_CHECK_LT(position, GetRank());
}

bool Dimensions::IsDynamic() const {
    return std::find(begin(), end(), kDynamic) != end();
}

// The product starts at 1, so rank 0 counts as one element. kDynamic gets no special treatment, so
// test IsDynamic first.
uint64_t Dimensions::GetSize() const {
    uint64_t size = 1;
    for (const uint32_t extent : mDims) {
        size *= extent;
    }
    return size;
}

Dimensions Dimensions::NormalizeTo4D(const Dimensions& dims) {
    const ArrayRef<uint32_t> d = dims.GetDims();
    switch (d.size()) {
        case 4:
            return dims;
        case 0:
            return {1, 1, 1, 1};
        default:
            break;
    }
    // Fixed shapes are padded in front, so {3, 8} becomes {1, 1, 3, 8}; with a dynamic first
    // extent, {kDynamic, 8} becomes {kDynamic, 1, 1, 8}.
    if (d[0] == kDynamic) {
        return NormalizeTo4DDynamicBatch(dims);
    }
    switch (d.size()) {
        case 1:
            return {1, 1, 1, d[0]};
        case 2:
            return {1, 1, d[0], d[1]};
        case 3:
            return {1, d[0], d[1], d[2]};
        default:
            break;
    }

    if (dims.IsDynamic()) {
        QAVREN_LOG(FATAL) << "NormalizeTo4D() supports only fixed shape if rank > 4";
    }
    // Above rank 4 the leading extents fold into the batch: {2, 3, 4, 5, 6} has inner 2 and gives
    // {6, 4, 5, 6}.
    const size_t inner = d.size() - 3;
    uint32_t batch = 1;
    for (size_t position = 0; position < inner; ++position) {
        batch *= d[position];
    }
    return {batch, d[inner], d[inner + 1], d[inner + 2]};
}

std::optional<Dimensions> Dimensions::TryNormalizeTo4D(const Dimensions& dims) {
    // These are the shapes for which NormalizeTo4D would log a fatal error.
    if (dims.GetRank() > 4 && dims.IsDynamic()) {
        return std::nullopt;
    }
    return NormalizeTo4D(dims);
}

Dimensions Dimensions::NormalizeTo4DDynamicBatch(const Dimensions& dims) {
    const ArrayRef<uint32_t> d = dims.GetDims();
    switch (d.size()) {
        case 1:
            return {d[0], 1, 1, 1};
        case 2:
            return {d[0], 1, 1, d[1]};
        case 3:
            return {d[0], 1, d[1], d[2]};
        case 4:
            return dims;
        default:
            QAVREN_LOG(FATAL) << "NormalizeTo4DDynamicBatch() supports only 1D~4D. Got : "
                              << d.size();
    }
}

// Keeps the two extents at the outer ends: {8, 10} becomes {8, 1, 1, 10}.
Dimensions Dimensions::Normalize2DTo4DNC(const Dimensions& dims) {
    if (dims.GetRank() == 4) {
        return dims;
    }
    QAVREN_CHECK_EQ(dims.GetRank(), 2u);
    return {dims.mDims[0], 1, 1, dims.mDims[1]};
}

// Aligns the shapes at their last extents and returns the repeat factor per position. {2, 3, 4}
// from {3, 1} gives {2, 1, 4}: the extra leading 2 is a factor itself, 3 matches, and 1 is
// repeated 4 times.
std::optional<Dimensions::BroadcastFactors> Dimensions::IsBroadcastedFrom(
    const Dimensions& source) const {
    if (GetRank() < source.GetRank()) {
        return std::nullopt;
    }
    const size_t leading = GetRank() - source.GetRank();
    BroadcastFactors factors;
    for (size_t position = 0; position < leading; ++position) {
        factors.push_back(mDims[position] == kDynamic ? 1 : mDims[position]);
    }
    for (size_t position = leading; position < GetRank(); ++position) {
        const uint32_t extent = mDims[position];
        const uint32_t sourceExtent = source.mDims[position - leading];
        if (extent == kDynamic || sourceExtent == kDynamic) {
            // A dynamic extent matches only another dynamic one, not even a source extent of 1.
            if (extent != sourceExtent) {
                return std::nullopt;
            }
            factors.push_back(1);
        } else if (extent == sourceExtent) {
            factors.push_back(1);
        } else if (sourceExtent == 1) {
            factors.push_back(extent);
        } else {
            return std::nullopt;
        }
    }
    return factors;
}

std::optional<Dimensions::BroadcastFactors> Dimensions::IsStrictlyBroadcastedFrom(
    const Dimensions& source) const {
    std::optional<BroadcastFactors> factors = IsBroadcastedFrom(source);
    const auto isOne = [](uint32_t factor) { return factor == 1; };
    // All factors being 1 means nothing is repeated: {1, 3} from {3} is a broadcast but not a
    // strict one.
    if (factors && std::all_of(factors->begin(), factors->end(), isOne)) {
        return std::nullopt;
    }
    return factors;
}

// Leaves out the batch extent and stores the others in the order W, H, C.
Pitch Pitch::FromDimensions(const Dimensions& dims) {
    QAVREN_CHECK_EQ(dims.GetRank(), 4u);
    return {dims[Dimensions::W], dims[Dimensions::H], dims[Dimensions::C]};
}

}  // namespace qavren::qir
