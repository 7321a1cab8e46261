#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "qavren/common/Logging.h"
#include "qavren/qir/DataType.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
struct Pitch;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// The padding of a second element-wise input on each side, in rows, columns and channels.
struct ElwPadding {
    bool operator==(const ElwPadding&) const = default;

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

/// The size in bytes of an operand of a resize as the command moves it, for the tensor under
/// `pitch`: `size` itself, since no KRIX version needs it corrected.
uint32_t ResizeOperandSizeWorkaround(compiler::TargetId::Kind kind, const qir::Tensor& tensor,
                                     const qir::Pitch& pitch, uint32_t size);

}  // namespace qavren::krix::V1_X

namespace qavren::krix {

/// Converts `count` elements between buffers of different element types; converting a type to
/// itself is a programming error.
template <typename Source, typename Destination>
void SafeCastData(Destination* destination, const Source* source, size_t count) {
    if constexpr (std::is_same_v<Source, Destination>) {
        QAVREN_LOG(FATAL) << "src and dest should have different data types";
    } else {
        for (size_t index = 0; index < count; ++index) {
            destination[index] = static_cast<Destination>(source[index]);
        }
    }
}

}  // namespace qavren::krix
