#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/ElwPadding.h"
#include "qavren/qir/DataType.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
struct Pitch;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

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
