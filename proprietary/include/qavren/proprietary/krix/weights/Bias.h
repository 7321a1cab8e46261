#pragma once

// The bias data that a convolution command loads.

#include <cstdint>

namespace qavren::krix::V1_X {

/// Copies `bytes` bytes of 32-bit integer biases, each shifted right arithmetically by
/// `shift` (the 40-bit accumulator's shift; 0 leaves them unchanged).
void FillIntegerBias(uint8_t* destination, const uint8_t* biases, uint64_t bytes, uint64_t shift);

/// Writes `bytes` / 4 half-precision biases as 32-bit floats.
void FillHalfBias(uint8_t* destination, const uint8_t* biases, uint64_t bytes);

}  // namespace qavren::krix::V1_X
