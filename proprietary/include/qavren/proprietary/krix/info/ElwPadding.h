#pragma once

#include <cstdint>
#include <iosfwd>

#include "qavren/qir/DataType.h"

namespace qavren::qir {
class ElementWiseBase;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// The padding of a second element-wise input on each side, in rows, columns and channels.
struct ElwPadding {
    bool operator==(const ElwPadding&) const = default;

    /// The padding that a Pad layer gives the layer's second operand, read from its list of 1 to
    /// 4 (before, after) pairs, the last pair along the channels; none for any other operand.
    static ElwPadding Of(const qir::ElementWiseBase& layer);

    bool HasPadding() const { return *this != ElwPadding(); }

    /// Bytes from a padded buffer's start to its first valid element, for a buffer of
    /// `rowPitch` elements a row and `pixelPitch` a pixel. The left padding counts only when a
    /// pixel fills whole 16-byte units.
    uint32_t ComputeBufferOffset(uint64_t rowPitch, uint64_t pixelPitch, qir::DataType type) const;

    uint8_t mTop = 0;
    uint8_t mRight = 0;
    uint8_t mBottom = 0;
    uint8_t mLeft = 0;
    uint16_t mFront = 0;
    uint16_t mBack = 0;
};

static_assert(sizeof(ElwPadding) == 8);

/// "{top,bottom,left,right,front,back}".
std::ostream& operator<<(std::ostream& out, const ElwPadding& padding);

}  // namespace qavren::krix::V1_X
