#pragma once

// Element types of the kernels and their conversions. Float16 values compute in Float32.

#include <Eigen/Core>
#include <cstdint>

#include "host/gpu/Network.h"

namespace host::xelq {

using Half = Eigen::half;

/// The type a kernel accumulates an element type in.
template <typename T>
using Accumulator = std::conditional_t<std::is_same_v<T, Half>, float, T>;

template <typename T>
inline float ToFloat(T value) {
    return static_cast<float>(value);
}

template <typename T>
inline T FromFloat(float value) {
    return static_cast<T>(value);
}

/// Calls `function` with a value of the element type that stands for `type`. Booleans are bytes.
template <typename Function>
decltype(auto) WithElementType(gpu::DataType type, Function&& function) {
    switch (type) {
        case gpu::DataType::kFloat16:
            return function(Half{});
        case gpu::DataType::kFloat32:
            return function(float{});
        case gpu::DataType::kInt32:
            return function(int32_t{});
        default:
            return function(uint8_t{});
    }
}

/// Calls `function` with Half or float.
template <typename Function>
decltype(auto) WithFloatType(gpu::DataType type, Function&& function) {
    if (type == gpu::DataType::kFloat16) {
        return function(Half{});
    }
    return function(float{});
}

/// Extents of a tensor padded on the left to five dimensions.
inline std::array<uint64_t, gpu::kMaxRank> Extents5(const gpu::Tensor& tensor) {
    std::array<uint64_t, gpu::kMaxRank> extents{1, 1, 1, 1, 1};
    for (uint32_t dim = 0; dim < tensor.rank; ++dim) {
        extents[gpu::kMaxRank - tensor.rank + dim] = tensor.dims[dim];
    }
    return extents;
}

}  // namespace host::xelq
