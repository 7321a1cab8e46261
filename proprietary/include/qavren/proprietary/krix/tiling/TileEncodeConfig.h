#pragma once

#include <array>
#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"

namespace qavren::krix::V1_X {

/// One hardware block of a tiling: its kind and its extent.
struct BlockEntry {
    /// 9 is a 4-channel block, 10 a 1-channel block.
    uint8_t kind = 0;
    NNCube extent;

    bool operator==(const BlockEntry&) const = default;
};

/// The tiling decision of one command for one memory placement, as code generation encodes it.
struct TileEncodeConfig {
    static constexpr uint8_t k4ChannelBlock = 9;
    static constexpr uint8_t k1ChannelBlock = 10;

    /// Whether every block is a 1-channel block.
    bool Is1CHMode() const;
    /// Whether every block is a 4-channel block.
    bool Is4CHMode() const;

    /// The blocks of the eight volumes of a tile.
    std::array<BlockEntry, 8> blocks;
    /// Where the command's constants start in the configuration buffer.
    CfgBufConfig cfgBufConfig;
};

}  // namespace qavren::krix::V1_X
