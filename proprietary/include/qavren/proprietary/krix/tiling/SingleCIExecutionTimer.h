#pragma once

// The predicted time of one command under a candidate configuration and a placement of its
// input and output, for the tiler's choice among candidates.

#include <cstdint>

#include "qavren/proprietary/krix/tiling/ExecutionTimeModel.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"

namespace qavren::krix::V1_X::tile {

/// Holds the record of one 2-D convolution command: the bandwidth and frequency of the options,
/// the data class of the layer's result and the filter. Fatal for a result type that the
/// model has no class for.
class SingleCIExecutionTimer {
public:
    SingleCIExecutionTimer(const CommandLayerInfo& info, const TileOptions& options);

    /// Whether the input, and the output, lie in on-chip memory.
    void SetPlacement(bool inputOnChip, bool outputOnChip);

    /// The cycles of the command under `config`.
    uint32_t GetLayerExecutionTime(const TileEncodeConfig& config) const;

private:
    krix_utils::required_mreg mRecord;
};

}  // namespace qavren::krix::V1_X::tile
