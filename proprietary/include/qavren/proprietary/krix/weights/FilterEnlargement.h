#pragma once

// Enlarging a filter with zero-point padding: more input channels, and kernel rows and columns
// around the kernel, all holding the zero point, so that the enlarged filter computes what the
// original did.

#include <array>
#include <cstdint>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"

namespace qavren::krix {

/// [O, H, W, C] with the padding around H and W and `channels` input channels.
inline std::array<uint32_t, 4> EnlargedFilterDimensions(const std::array<uint32_t, 4>& dimensions,
                                                        uint32_t channels,
                                                        const NNPadding& padding) {
    return {dimensions[0], dimensions[1] + padding.top + padding.bottom,
            dimensions[2] + padding.left + padding.right, channels};
}

/// The zero-point fill and the copy of an enlargement, over the element type T.
template <typename T>
struct FilterFill {
    /// Output channel o's elements, the o-th of O equal runs, take zero point o.
    static void FillZeroPointsPerChannel(T* buffer, const std::array<uint32_t, 4>& dimensions,
                                         ArrayRef<int32_t> zeroPoints) {
        const uint64_t run = uint64_t{dimensions[1]} * dimensions[2] * dimensions[3];
        for (uint64_t o = 0; o < dimensions[0]; ++o) {
            const T value = o < zeroPoints.size() ? static_cast<T>(zeroPoints[o]) : T{0};
            for (uint64_t index = 0; index < run; ++index) {
                buffer[o * run + index] = value;
            }
        }
    }

    /// Every element takes `value`.
    static void Fill(T* buffer, const std::array<uint32_t, 4>& dimensions, T value) {
        const uint64_t count =
            uint64_t{dimensions[0]} * dimensions[1] * dimensions[2] * dimensions[3];
        for (uint64_t index = 0; index < count; ++index) {
            buffer[index] = value;
        }
    }

    /// Copies the C channels of each (o, h, w) of the filter `dimensions` to (o, h + top,
    /// w + left, 0 ... C - 1) of the enlarged one; the rest keeps what the buffer holds.
    static void CopyFilterData(const T* source, T* destination,
                               const std::array<uint32_t, 4>& dimensions, uint32_t channels,
                               const NNPadding& padding) {
        const uint64_t height = dimensions[1];
        const uint64_t width = dimensions[2];
        const uint64_t sourceChannels = dimensions[3];
        const uint64_t row = (width + padding.left + padding.right) * uint64_t{channels};
        const uint64_t plane = (height + padding.top + padding.bottom) * row;
        for (uint64_t o = 0; o < dimensions[0]; ++o) {
            for (uint64_t h = 0; h < height; ++h) {
                for (uint64_t w = 0; w < width; ++w) {
                    const T* from = source + ((o * height + h) * width + w) * sourceChannels;
                    T* to = destination + o * plane + (h + padding.top) * row +
                            (w + padding.left) * channels;
                    for (uint64_t c = 0; c < sourceChannels; ++c) {
                        to[c] = from[c];
                    }
                }
            }
        }
    }
};

}  // namespace qavren::krix
