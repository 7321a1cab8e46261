#pragma once

// What the optimizer's steps ask of the tensors they cut.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir::pass::graphite {

/// A graph input or a layer's result: the data that tiles cut, as opposed to constants.
inline bool IsDataTensor(const Tensor* tensor) {
    return isa<Input>(tensor) || isa<OpResult>(tensor);
}

/// No extents, or one of them 0.
inline bool HoldsNoElement(const Dimensions& shape) {
    return shape.GetRank() == 0 || std::find(shape.begin(), shape.end(), 0u) != shape.end();
}

/// Element `index` of an Int32 constant; 0 past its end.
inline int64_t Int32At(const Tensor* tensor, size_t index) {
    const ArrayRef<int32_t> values = cast<Value>(tensor)->GetData<int32_t>();
    return index < values.size() ? values[index] : 0;
}

}  // namespace qavren::qir::pass::graphite
