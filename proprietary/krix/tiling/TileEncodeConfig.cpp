#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"

#include <algorithm>

namespace qavren::krix::V1_X {

bool TileEncodeConfig::Is1CHMode() const {
    return std::ranges::all_of(
        blocks, [](const BlockEntry& block) { return block.kind == k1ChannelBlock; });
}

bool TileEncodeConfig::Is4CHMode() const {
    return std::ranges::all_of(
        blocks, [](const BlockEntry& block) { return block.kind == k4ChannelBlock; });
}

}  // namespace qavren::krix::V1_X
