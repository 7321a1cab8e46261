#pragma once

// The ring configuration, for tools and later passes: the convolution buffer laid out as four
// reuse rings when consecutive input tiles overlap.

#include <cstdint>
#include <iosfwd>
#include <optional>

#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

struct CommandShape;

struct RingConfigGenerator {
    /// The rings of a finished configuration of a command whose input has `shape`, or nothing
    /// when its tiles do not allow them.
    static std::optional<RingConfig> Generate(const CommandShape& shape,
                                              const TileEncodeConfig& config, uint64_t elementSize,
                                              compiler::TargetId::Kind kind);
};

/// Per ring, "Ring Config for A" and its row counts, extents and extension word, one a line.
std::ostream& operator<<(std::ostream& out, const RingConfig& rings);
/// "\tH: " and the packing height, "\tW: " and the packing width, one a line.
std::ostream& operator<<(std::ostream& out, const RingConfig::SramPackingUnit& unit);

}  // namespace qavren::krix::V1_X
