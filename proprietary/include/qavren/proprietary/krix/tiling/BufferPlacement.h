#pragma once

// How a candidate configuration takes its convolution-buffer placement, and the placement rules
// that the constraint checker runs over the three on-chip buffers: a configuration must carry
// exactly the placement that the planners make for it again.

#include "qavren/common/ArrayRef.h"
#include "qavren/proprietary/krix/onchip/CBCtx.h"
#include "qavren/proprietary/krix/onchip/ConvolutionBufferAllocator.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"

namespace qavren::krix::V1_X {

struct TileEncodeConfigUtils {
    /// No pack modes, no weight rows, an empty placement and the end of a fresh buffer.
    static void InitializeTileEncodeConfig(TileEncodeConfig& config, const CBCtx& context);
    /// The block configuration's pack modes where it has them, then the placement.
    static void UpdateTileEncodeConfig(TileEncodeConfig& config, const CBCtx& context,
                                       const CBAddressInfo& allocation);
    /// The region sizes in units, the four starts and the weight rows: for a fully connected
    /// command the last row before the weights end, for weight work mode 3 the rows of one
    /// channel tile's weights.
    static void WriteCBAddrInfo(TileEncodeConfig& config, const CBCtx& context,
                                const CBAddressInfo& allocation);
};

namespace hardware {

/// The placement rules of the on-chip planners: the convolution-buffer allocator, the
/// shared-buffer manager and the configuration-buffer tables.
class OnChipPlacementRules : public PlacementRules {
public:
    explicit OnChipPlacementRules(compiler::TargetId::Kind kind) : mKind(kind) {}

    bool CheckCnvlBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                           ArrayRef<const TileEncodeConfig*> configs,
                           Diagnosis& diagnosis) const override;
    bool CheckShrBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                          ArrayRef<const TileEncodeConfig*> configs,
                          Diagnosis& diagnosis) const override;
    bool CheckCfgBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                          ArrayRef<const TileEncodeConfig*> configs,
                          Diagnosis& diagnosis) const override;

private:
    compiler::TargetId::Kind mKind;
};

}  // namespace hardware
}  // namespace qavren::krix::V1_X
