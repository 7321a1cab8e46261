#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir {

/// The integers of a constant operand (axes, pad amounts, block sizes), one T per element of its
/// shape, read as T whatever its element type. Nothing when the operand is null or no constant,
/// when it has no data, when its bytes are fewer than its elements need, or when they are not
/// aligned for T. The view points into the constant's bytes and lives as long as they do.
template <std::integral T = int32_t>
std::optional<ArrayRef<T>> ConstInts(const Tensor* operand) {
    const auto* constant = dyn_cast<Constant>(operand);
    if (constant == nullptr) {
        return std::nullopt;
    }
    const ArrayRef<uint8_t> bytes = constant->GetRawData();
    if (bytes.data() == nullptr || reinterpret_cast<uintptr_t>(bytes.data()) % alignof(T) != 0) {
        return std::nullopt;
    }
    const uint64_t count = constant->GetShape().GetDimensions().GetSize();
    if (count > bytes.size() / sizeof(T)) {
        return std::nullopt;
    }
    return ArrayRef<T>(reinterpret_cast<const T*>(bytes.data()), count);
}

}  // namespace qavren::qir
