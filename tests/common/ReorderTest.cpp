/*
 * Checks reorder4D, which copies a dense four-dimensional array from one layout to another, each
 * named by four letters. The source holds distinct values, so an element that lands in the wrong
 * place is noticed. One test spells out a single conversion by hand, another walks through all
 * orders of the destination letters for several element types, and a death test covers layouts
 * that do not match.
 */
#include "qavren/common/Reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "qavren/common/Float16.h"

namespace qavren {
namespace {

TEST(Reorder, MovesNhwcToNchw) {
    // Extents follow the source layout: one image of height 2, width 3 and 4 channels.
    const std::array<uint32_t, 4> extents = {1, 2, 3, 4};
    std::vector<int32_t> source(24);
    std::iota(source.begin(), source.end(), 0);
    // The source holds 0 to 23, so a -1 left behind marks a position that was not written.
    std::vector<int32_t> destination(24, -1);

    util::reorder4D(destination.data(), "NCHW", source.data(), "NHWC", extents);

    for (uint32_t h = 0; h < 2; ++h) {
        for (uint32_t w = 0; w < 3; ++w) {
            for (uint32_t c = 0; c < 4; ++c) {
                // For h = 1, w = 0, c = 2 this compares destination[15] with source[14], which
                // holds 14.
                EXPECT_EQ(destination[(c * 2 + h) * 3 + w], source[(h * 3 + w) * 4 + c]);
            }
        }
    }
}

/// Element (i0, i1, i2, i3) of a dense array with the given extents.
size_t OffsetOf(const std::array<size_t, 4>& index, const std::array<uint32_t, 4>& extents) {
    // With extents 2, 3, 4, 5 the index (1, 2, 3, 4) gives ((1 * 3 + 2) * 4 + 3) * 5 + 4 = 119,
    // the last of 120 elements.
    return ((index[0] * extents[1] + index[1]) * extents[2] + index[2]) * extents[3] + index[3];
}

// Converts the same source to each of the 24 orders of its letters. The four extents differ, so
// mixing up two dimensions changes the offsets.
template <typename T>
void CheckEveryLayout() {
    const char kSource[] = "NHWC";
    const std::array<uint32_t, 4> extents = {2, 3, 4, 5};
    std::vector<T> source(120);
    for (size_t offset = 0; offset < source.size(); ++offset) {
        // The detour through float gives Float16 something to convert from. Offsets up to 119 are
        // exact in all the tested types, so the values stay distinct.
        source[offset] = static_cast<T>(static_cast<float>(offset));
    }

    char destinationLayout[] = "CHNW";
    // next_permutation stops after the largest order, so it must start from the smallest to visit
    // all of them. The range leaves out the terminating null.
    std::sort(destinationLayout, destinationLayout + 4);
    do {
        // Where each destination dimension comes from.
        std::array<size_t, 4> from{};
        std::array<uint32_t, 4> destinationExtents{};
        for (size_t dimension = 0; dimension < 4; ++dimension) {
            // For "CHNW" this gives 3, 1, 0, 2, and so destination extents of 5, 3, 2, 4.
            from[dimension] = std::string_view(kSource).find(destinationLayout[dimension]);
            destinationExtents[dimension] = extents[from[dimension]];
        }

        std::vector<T> destination(source.size());
        util::reorder4D(destination.data(), destinationLayout, source.data(), kSource, extents);

        std::array<size_t, 4> index{};
        for (index[0] = 0; index[0] < 2; ++index[0]) {
            for (index[1] = 0; index[1] < 3; ++index[1]) {
                for (index[2] = 0; index[2] < 4; ++index[2]) {
                    for (index[3] = 0; index[3] < 5; ++index[3]) {
                        std::array<size_t, 4> destinationIndex{};
                        for (size_t dimension = 0; dimension < 4; ++dimension) {
                            destinationIndex[dimension] = index[from[dimension]];
                        }
                        ASSERT_EQ(destination[OffsetOf(destinationIndex, destinationExtents)],
                                  source[OffsetOf(index, extents)])
                            << destinationLayout;
                    }
                }
            }
        }
    } while (std::next_permutation(destinationLayout, destinationLayout + 4));
}

TEST(Reorder, MovesEveryElementForEveryLayout) {
    CheckEveryLayout<uint8_t>();
    CheckEveryLayout<int64_t>();
    CheckEveryLayout<Float16>();
    CheckEveryLayout<double>();
}

// X does not occur in the source layout, and the second C meets a dimension that is already
// placed. The expected text is a regular expression, hence the escaped brackets.
TEST(ReorderDeathTest, EveryDestinationLetterMustComeOnceFromTheSource) {
    int source[16] = {};
    int destination[16] = {};
    const std::array<uint32_t, 4> extents = {1, 2, 2, 4};
    EXPECT_DEATH(util::reorder4D(destination, "NCHX", source, "NHWC", extents), "Check failed");
    EXPECT_DEATH(util::reorder4D(destination, "NCCW", source, "NHWC", extents),
                 "Check failed: !placed\\[sourceDimension\\] in NCCW");
}

}  // namespace
}  // namespace qavren
