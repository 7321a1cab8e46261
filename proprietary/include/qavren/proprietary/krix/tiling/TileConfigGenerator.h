#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::tile {

/// Makes configurations and the candidate sets that commands own.
struct TileConfigGenerator {
    /// The configuration that the single-command calculator derives from output tile `tile`, or
    /// none.
    static std::unique_ptr<TileEncodeConfig> Generate(compiler::TargetId::Kind kind,
                                                      const CommandLayerInfo& info,
                                                      const NNCube& tile);
    /// A fused pair's configurations, the last command's from `tile` and the first's from the
    /// last's input tiling; none when either fails.
    static std::optional<
        std::pair<std::unique_ptr<TileEncodeConfig>, std::unique_ptr<TileEncodeConfig>>>
    Generate(compiler::TargetId::Kind kind, const CommandLayerInfo& first,
             const CommandLayerInfo& last, const NNCube& tile);
    static TileEncodeConfigsPtr GenerateSet(std::vector<std::unique_ptr<TileEncodeConfig>> configs,
                                            const std::vector<uint64_t>& indices);
    /// A set of one configuration that every placement picks.
    static TileEncodeConfigsPtr GenerateSet(std::unique_ptr<TileEncodeConfig> config);
};

}  // namespace qavren::krix::V1_X::tile
