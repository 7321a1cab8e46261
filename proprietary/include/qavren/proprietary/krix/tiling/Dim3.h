#pragma once

// Extents in the order (H, W, C), which the tiling geometry and the block table use. `NNCube`
// keeps (W, H, C); the two are distinct types, and only ToDim3 and ToCube turn one into the other.

#include <cstdint>
#include <ostream>

#include "qavren/common/Geometry.h"

namespace qavren::krix {

template <typename T>
struct Dim3 {
    T h = 0;
    T w = 0;
    T c = 0;

    bool operator==(const Dim3&) const = default;
};

template <typename T = uint32_t>
constexpr Dim3<T> ToDim3(const NNCube& cube) {
    return {static_cast<T>(cube.height), static_cast<T>(cube.width), static_cast<T>(cube.channel)};
}

template <typename T>
constexpr NNCube ToCube(const Dim3<T>& dims) {
    return {uint32_t{dims.w}, uint32_t{dims.h}, uint32_t{dims.c}};
}

/// "(H:{}, W:{}, C:{})".
template <typename T>
std::ostream& operator<<(std::ostream& out, const Dim3<T>& dims) {
    return out << "(H:" << uint64_t{dims.h} << ", W:" << uint64_t{dims.w}
               << ", C:" << uint64_t{dims.c} << ")";
}

/// A tile's extents.
using TileDimensions = Dim3<uint32_t>;
/// A hardware block's extents.
using BlockDimensions = Dim3<uint16_t>;
/// Tiles along each axis.
using TileCount = Dim3<uint16_t>;

}  // namespace qavren::krix
