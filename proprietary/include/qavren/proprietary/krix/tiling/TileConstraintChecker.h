#pragma once

// Whether the accelerator can run a candidate tiling of a command or of a fused pair: tile
// sizes, block shapes, block walk order, convolution-buffer work modes and the buffer
// placements. Every selected group runs, so that the record collects every failing axis; the
// tile search steps the axes it names.

#include <cstdint>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/Diagnosis.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::hardware {

/// The groups of rules that Check runs; none selected means all.
enum CheckSelection : uint8_t {
    kCheckTileSize = 1,
    kCheckBlockShape = 4,
    kCheckBlockWalkMode = 8,
    kCheckCnvlBufWorkMode = 16,
    kCheckCnvlBufAlloc = 32,
    kCheckShrBufAlloc = 64,
    kCheckCfgBufAlloc = 128,
};

/// Whether the buffers can be placed exactly as configurations say: the convolution buffer, the
/// shared buffer and the configuration buffer. The on-chip planners supply them.
class PlacementRules {
public:
    virtual ~PlacementRules() = default;
    virtual bool CheckCnvlBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                                   ArrayRef<const TileEncodeConfig*> configs,
                                   Diagnosis& diagnosis) const = 0;
    virtual bool CheckShrBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                                  ArrayRef<const TileEncodeConfig*> configs,
                                  Diagnosis& diagnosis) const = 0;
    virtual bool CheckCfgBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                                  ArrayRef<const TileEncodeConfig*> configs,
                                  Diagnosis& diagnosis) const = 0;
};

class ConstraintCheckerKRIX1 {
public:
    /// Without placement rules, selecting a placement group refuses every candidate.
    explicit ConstraintCheckerKRIX1(compiler::TargetId::Kind kind,
                                    const PlacementRules* placement = nullptr)
        : mKind(kind), mPlacement(placement) {}
    virtual ~ConstraintCheckerKRIX1() = default;

    /// One info and configuration check a command, two a fused pair. The record must be empty.
    virtual bool Check(ArrayRef<const CommandLayerInfo*> infos,
                       ArrayRef<const TileEncodeConfig*> configs, DiagnosisRecord& record,
                       uint8_t selection) const;

    bool IsValidBlockWalkModeSingle(const CommandLayerInfo& info, const TileEncodeConfig& config,
                                    BlkWalkerMode mode) const;
    bool IsValidBlockWalkModeFused1stCmd(const CommandLayerInfo& info,
                                         const TileEncodeConfig& config, BlkWalkerMode mode) const;
    bool IsValidBlockWalkModeFused2ndCmd(const CommandLayerInfo& info,
                                         const TileEncodeConfig& config, BlkWalkerMode mode) const;
    bool IsValidBlockShape(const CommandLayerInfo& info, const BlockEntries& blocks, bool fused,
                           bool skipPitch) const;

    compiler::TargetId::Kind GetKind() const { return mKind; }

private:
    compiler::TargetId::Kind mKind;
    const PlacementRules* mPlacement;
};

}  // namespace qavren::krix::V1_X::hardware
