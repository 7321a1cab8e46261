#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {
namespace detail {

/// For each source dimension, how far one step along it moves in the destination.
std::array<size_t, 4> DestinationStrides(std::string_view destinationLayout,
                                         std::string_view sourceLayout,
                                         const std::array<uint32_t, 4>& sourceExtents);

}  // namespace detail

/// Transposes a dense four-dimensional array from one layout, such as "NHWC", to another made of
/// the same letters. The extents are in source order; the two arrays must not overlap.
template <typename T, size_t kNameSize>
void reorder4D(T* destination, const char (&destinationLayout)[kNameSize], const T* source,
               const char (&sourceLayout)[kNameSize],
               const std::array<uint32_t, 4>& sourceExtents) {
    static_assert(kNameSize == 5, "A layout has four letters.");
    const auto strides = detail::DestinationStrides(destinationLayout, sourceLayout, sourceExtents);

    for (size_t i = 0; i < sourceExtents[0]; ++i) {
        for (size_t j = 0; j < sourceExtents[1]; ++j) {
            for (size_t k = 0; k < sourceExtents[2]; ++k) {
                T* const row = destination + i * strides[0] + j * strides[1] + k * strides[2];
                for (size_t l = 0; l < sourceExtents[3]; ++l) {
                    row[l * strides[3]] = *source++;
                }
            }
        }
    }
}

}  // namespace util
