#pragma once

// Whether the accelerator can run a candidate tiling of a command or of a fused pair: tile
// sizes, block shapes, block walk order, convolution-buffer work modes and the buffer
// placements. Every selected group runs, so that the record collects every failing axis; the
// tile search steps the axes it names.

#include <cstdint>
#include <optional>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/BlockConstraintChecker.h"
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

/// The compute and input channels that a command's own tiling gives an output tile, which a tile
/// must keep for its channels to count as whole. Generating the tiling takes a tile calculator,
/// and a search asks about one tile under every block it tries, so the last answer is kept,
/// keyed by the output tile. It answers for one command and lives within one search.
class OwnChannelTiling {
public:
    OwnChannelTiling(compiler::TargetId::Kind kind, const CommandLayerInfo& info);

    /// Whether `config`, a configuration of `info`, the command this tiling is of, has the
    /// channels that the command alone gives its output tile.
    bool Gives(const CommandLayerInfo& info, const TileEncodeConfig& config) const;

private:
    struct Channels {
        uint32_t compute;
        uint32_t input;
    };
    struct Answer {
        NNCube oTile;
        std::optional<Channels> channels;  // none when the command cannot tile the output tile
    };

    compiler::TargetId::Kind mKind;
    const CommandLayerInfo& mInfo;
    mutable std::optional<Answer> mLast;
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
    /// As Check, with each command's own tiling, kept across the checks of one search.
    bool Check(ArrayRef<const CommandLayerInfo*> infos, ArrayRef<const TileEncodeConfig*> configs,
               ArrayRef<const OwnChannelTiling*> ownTilings, DiagnosisRecord& record,
               uint8_t selection) const;

    bool IsValidBlockWalkModeSingle(const CommandLayerInfo& info, const TileEncodeConfig& config,
                                    BlkWalkerMode mode) const;
    bool IsValidBlockWalkModeFused1stCmd(const CommandLayerInfo& info,
                                         const TileEncodeConfig& config, BlkWalkerMode mode) const;
    bool IsValidBlockWalkModeFused2ndCmd(const CommandLayerInfo& info,
                                         const TileEncodeConfig& config, BlkWalkerMode mode) const;
    /// The block rules over `blocks`, with the facts of the command's layer already read.
    bool IsValidBlockShape(const CommandLayerInfo& info, const BlockLayerFacts& facts,
                           const BlockEntries& blocks, bool fused, bool skipPitch) const;

    compiler::TargetId::Kind GetKind() const { return mKind; }

private:
    compiler::TargetId::Kind mKind;
    const PlacementRules* mPlacement;
};

}  // namespace qavren::krix::V1_X::hardware
