#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::tile {

/// Makes configurations and the candidate sets that commands own.
struct TileConfigGenerator {
    static TileEncodeConfigsPtr GenerateSet(std::vector<std::unique_ptr<TileEncodeConfig>> configs,
                                            const std::vector<uint64_t>& pickIndex);
    /// A set of one configuration that every placement picks.
    static TileEncodeConfigsPtr GenerateSet(std::unique_ptr<TileEncodeConfig> config);
};

}  // namespace qavren::krix::V1_X::tile
