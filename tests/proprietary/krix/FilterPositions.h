#pragma once

// Where each filter element lies in a packed layout, worked out in closed form, apart from the
// shapers' fill loops.

#include <cstdint>
#include <vector>

#include "qavren/proprietary/krix/weights/FilterLayout.h"

namespace qavren::krix::V1_X::testing {

struct FilterShape {
    uint64_t o;
    uint64_t h;
    uint64_t w;
    uint64_t c;
};

/// The byte offset of element (o, h, w, c) of a filter with `elementSize`-byte elements.
uint64_t PackedPosition(const FilterLayout& layout, uint64_t elementSize, const FilterShape& shape,
                        uint64_t o, uint64_t h, uint64_t w, uint64_t c);

/// Expands compressed weights back to the packed layout: each header bit set takes the next
/// stored word of its 512-byte block, each clear bit the pivot.
std::vector<uint8_t> Expand(const std::vector<uint8_t>& compressed,
                            const std::vector<uint8_t>& header, uint16_t pivot);

}  // namespace qavren::krix::V1_X::testing
