#pragma once

// Whether the eight blocks chosen for a command are legal on the accelerator: for the layer
// class, the target version, the data type, the input and output pitches, and fused pooling,
// element-wise, resize and transpose work.

#include <cstdint>
#include <optional>
#include <utility>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/Diagnosis.h"
#include "qavren/proprietary/krix/tiling/LayerAttributes.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::hardware {

/// What the block rules read of a command's layer, the same for every block list checked
/// against it: a consultor checks each candidate block of a command in turn.
struct BlockLayerFacts {
    explicit BlockLayerFacts(const qir::Layer& layer);

    bool mFullyConnected;
    bool mDepthwiseMultiplierOne;
    /// A convolution that reads its input channels: fully connected, 2-D, transposed, or
    /// depthwise with a channel multiplier.
    bool mConvolutionWithChannels;
    LayerAttributes mAttributes;
    /// The first layer, whose class picks the general rules.
    const qir::Layer* mFirst;
    /// Of a first layer that is a 2-D convolution: the unit of its result and the channels of
    /// its input; 0 otherwise.
    uint32_t mConvolutionUnit = 0;
    uint32_t mConvolutionInputChannels = 0;
};

class BlockConstraintChecker {
public:
    enum class BlockMode : uint8_t { C1 = 0, C4 = 1 };

    /// A checker with a fresh verdict over the caller's record.
    BlockConstraintChecker(compiler::TargetId::Kind kind, DiagnosisRecord& record,
                           bool skipPitch = false);
    /// A checker of a fresh verdict alone, which keeps no reason.
    BlockConstraintChecker(compiler::TargetId::Kind kind, bool skipPitch);
    /// A checker that clears the verdict of `diagnosis`, with the pitch rules.
    BlockConstraintChecker(compiler::TargetId::Kind kind, Diagnosis& diagnosis);
    // The diagnosis may live inside the checker, which must then stay where it is.
    BlockConstraintChecker(const BlockConstraintChecker&) = delete;
    BlockConstraintChecker& operator=(const BlockConstraintChecker&) = delete;

    /// CheckShape on the configuration's blocks, then CheckVolumes.
    bool CheckShapeAndVolumes(const CommandLayerInfo& info, const TileEncodeConfig& config,
                              bool fused);
    /// The rules of the layer's class; the first failure ends them.
    bool CheckShape(const CommandLayerInfo& info, const BlockEntries& blocks, bool fused);
    /// As above, with the facts of the command's layer already read.
    bool CheckShape(const CommandLayerInfo& info, const BlockLayerFacts& facts,
                    const BlockEntries& blocks, bool fused);

    /// Whether volumes i and i + 4 have blocks of equal width where the walk needs it; when not,
    /// a copy whose volume i + 4 takes the block of volume i. All zero when they match.
    static std::pair<bool, BlockEntries> CheckVolumes(const BlockEntries& blocks,
                                                      TileWalkerMode walkerMode,
                                                      const NNCube& tileCount, uint8_t actWorkMode);

    bool GetVerdict() const { return mDiagnosis.GetVerdict(); }

private:
    /// The codes of a block list, each once.
    class DistinctCodes;

    bool CheckInvalidCForConv(const CommandLayerInfo& info, const BlockEntries& blocks);
    bool CheckBlockShapeForFC(const qir::Layer& layer, const BlockEntries& blocks);
    bool CheckBlockShapeForDW(const CommandLayerInfo& info, const BlockEntries& blocks, bool fused);
    bool CheckGeneralBlockShape(const BlockEntries& blocks, const CommandLayerInfo& info,
                                const BlockLayerFacts& facts);
    bool CheckLayer(const DistinctCodes& codes, const BlockLayerFacts& facts);
    bool CheckGeneralBlockInFromCBLD(const DistinctCodes& codes, const BlockLayerFacts& facts);
    bool CheckFuseWithGlobalPooling(uint32_t unit, uint8_t code);
    bool CheckGeneralBlockInFromSBLD(const qir::Layer& layer, const DistinctCodes& codes,
                                     const LayerAttributes& attributes);
    bool CheckGeneralBlockInFromSBLD2_0(const qir::Layer& layer, const DistinctCodes& codes,
                                        const LayerAttributes& attributes);
    bool CheckBlockForXToY(const qir::Layer& layer, uint8_t code);
    bool CheckBlockConstraintAgainstPitch(const CommandLayerInfo& info, const qir::Layer& layer,
                                          const BlockEntries& blocks);
    bool CheckBlock4C1C(const DistinctCodes& codes, const BlockEntries& blocks,
                        const qir::Layer& layer);
    bool CheckChannel4And1Block(BlockMode mode, const BlockEntries& blocks,
                                const qir::Layer& layer);
    bool CheckIfDisableNonX2Y4C1CBlock(BlockMode mode, const qir::Layer& layer);
    bool CheckChannel4And1BlockImplConstraint1(BlockMode mode, const BlockEntries& blocks);
    bool CheckChannel4And1BlockImplConstraint2(BlockMode mode, const qir::Layer& layer);
    bool CheckChannel4And1BlockImplConstraint3(BlockMode mode, const qir::Layer& layer);
    bool CheckChannel4And1BlockImplConstraint5(const qir::Layer& layer);
    bool DoAdditionalCheckForChannel1Block(const qir::Layer& layer);
    bool CheckInvalidX(const BlockEntries& blocks, const CommandLayerInfo& info);
    static std::pair<bool, BlockEntries> CheckBlockShapeAcrossVolumesImpl(
        const BlockEntries& blocks);

    compiler::TargetId::Kind mKind;
    bool mSkipPitch = false;
    std::optional<Diagnosis> mOwnDiagnosis;
    Diagnosis& mDiagnosis;
};

}  // namespace qavren::krix::V1_X::hardware
