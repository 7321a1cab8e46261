#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {

/// The bytes of `values` as they lie in memory.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

/// The bytes of `array` as the model's inputs and outputs hold them: float or half.
std::vector<uint8_t> BytesOf(const testing::Array& array);

/// `bytes` read back into an array of `like`'s type and extents.
testing::Array ArrayOf(const std::vector<uint8_t>& bytes, const testing::Array& like);

}  // namespace qavren::test
