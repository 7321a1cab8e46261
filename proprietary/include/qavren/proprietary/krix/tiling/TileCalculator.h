#pragma once

// From a trial output tile of a command, everything that follows: tile counts, output steps and
// edge modifiers, the compute tile of the engine before pooling or rearranging, and the input
// tile that the convolution, resize or fully-connected engine reads. The calculation runs from
// the output backwards, one helper per engine kind.

#include <bitset>
#include <cstdint>
#include <memory>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::tile {

/// The engines a command's layer uses.
enum class EngineKind : uint8_t { ACT, CBL, CE, DMA, EWE, Pool, Resize, STE, TNPS, Count };

/// Deduces one level of tiles from the next one down, and fills that level of a configuration.
class TileCalculateHelper {
public:
    virtual ~TileCalculateHelper() = default;

    /// False when the deduced tile is empty.
    virtual bool FillCTileConfigs(TileEncodeConfig& config) const = 0;
    virtual bool FillITileConfigs(TileEncodeConfig& config) const = 0;
    /// The region of this level that a tile of the next level needs.
    virtual NNCube BackwardDeduceTile(const NNCube& tile) const = 0;
    virtual NNCube GetInputShape() const = 0;
    virtual NNPadding GetPadding() const = 0;
};

/// Deduces input tiles; asking it for a compute tile is fatal.
class ITileCalculateHelper : public TileCalculateHelper {
public:
    bool FillCTileConfigs(TileEncodeConfig& config) const final;
};

/// Deduces compute tiles; asking it for an input tile is fatal. Its transposed flag, toggled by a
/// transpose that the transposer performs, exchanges W and C.
class CTileCalculateHelper : public TileCalculateHelper {
public:
    bool FillITileConfigs(TileEncodeConfig& config) const final;

    void ToggleTransposed() { mTransposed = !mTransposed; }
    bool IsTransposed() const { return mTransposed; }

private:
    bool mTransposed = false;
};

/// The step between deduced tiles: (stride.W x step.W, stride.H x step.H, step.C), or with
/// `swap` (stride.W x step.C, stride.H x step.H, step.W).
NNCube GetStepping(const NNSize& stride, const NNCube& step, bool swap);

/// The edge modifiers of a deduced tile and the effective padding: the layer's top and left and
/// the right and bottom that the last tile really needs.
struct DeducedModifier {
    NNPadding mModifier;
    NNPadding mEffectivePadding;
};

/// The first and the last tile of the next level, less the elements their modifiers drop.
struct BoundaryTiles {
    NNCube mFirst;
    NNCube mLast;
};

BoundaryTiles GetNextLevelBoundaryTile(const NNCube& next, const NNPadding& nextModifier,
                                       const NNCube& count);

/// The layer's top and left padding, and the right and bottom that `last`, the deduced extent of
/// the last boundary tile, reaches past the input at `step` over `count` tiles.
NNPadding GetEffctivePadding(const NNCube& inputShape, const NNPadding& padding,
                             const NNCube& count, const NNCube& step, const NNCube& last);

/// The modifier of deduced tiles of extent `tile` and step `step` from the next level's tile
/// `next` and its modifier, over an input of `inputShape` with the layer's `padding`.
DeducedModifier GetModifierDefault(const TileCalculateHelper& helper, const NNCube& inputShape,
                                   const NNPadding& padding, const TileEncodeConfig& config,
                                   const NNCube& step, const NNCube& tile, const NNCube& next,
                                   const NNPadding& nextModifier);

/// Visits the command's layer, or each sub-layer of a composite, and picks the helpers and
/// engines. Fatal for a layer that no engine computes.
class TileHelperCollector {
public:
    TileHelperCollector(compiler::TargetId::Kind kind, const CommandLayerInfo& info);

    /// Whether some engine computes the layer, or every sub-layer of a composite: the layers the
    /// collector takes.
    static bool CanCollect(const qir::Layer& layer);

    const TileCalculateHelper* GetITileHelper() const { return mITileHelper.get(); }
    const CTileCalculateHelper* GetCTileHelper() const { return mCTileHelper.get(); }
    bool Has(EngineKind engine) const { return mEngines.test(static_cast<size_t>(engine)); }

private:
    void Visit(const qir::Layer& layer);
    void Use(EngineKind engine) { mEngines.set(static_cast<size_t>(engine)); }

    compiler::TargetId::Kind mKind;
    const CommandLayerInfo& mInfo;
    std::unique_ptr<TileCalculateHelper> mITileHelper;
    std::unique_ptr<CTileCalculateHelper> mCTileHelper;
    std::bitset<static_cast<size_t>(EngineKind::Count)> mEngines;
};

class TileCalculatorBase {
public:
    /// Refers to the layer info, which must outlive the calculator.
    TileCalculatorBase(compiler::TargetId::Kind kind, const CommandLayerInfo& info);
    virtual ~TileCalculatorBase() = default;

    /// Per axis the output over the tile, rounded up; 0 for an empty axis.
    virtual void FillTileCount(TileEncodeConfig& config) const;
    /// The output step is the tile; the right and bottom modifiers are the excess of the tiles
    /// over the output.
    virtual void FillOTileSteppingAndModifier(TileEncodeConfig& config) const;

    /// The configuration that follows from output tile `tile`, or none when some level of tiles
    /// comes out empty.
    std::unique_ptr<TileEncodeConfig> CreateTileConfigGivenOTile(const NNCube& tile) const;

    bool HasACT() const { return mCollector.Has(EngineKind::ACT); }
    bool HasCBL() const { return mCollector.Has(EngineKind::CBL); }
    bool HasCE() const { return mCollector.Has(EngineKind::CE); }
    bool HasDMA() const { return mCollector.Has(EngineKind::DMA); }
    bool HasEWE() const { return mCollector.Has(EngineKind::EWE); }
    bool HasPool() const { return mCollector.Has(EngineKind::Pool); }
    bool HasResize() const { return mCollector.Has(EngineKind::Resize); }
    bool HasSTE() const { return mCollector.Has(EngineKind::STE); }
    bool HasTNPS() const { return mCollector.Has(EngineKind::TNPS); }

protected:
    NNCube OutputExtent() const;

    const CommandLayerInfo& mInfo;
    TileHelperCollector mCollector;
    bool mTransOnStore = false;
    bool mTransOnTnps = false;

private:
    void HandleTransposeOnOTileAndTileCount(TileEncodeConfig& config) const;
    void FillCTileConfigs(TileEncodeConfig& config, bool& ok) const;
};

/// A command on its own.
class SingleCmdTileCalculator : public TileCalculatorBase {
public:
    using TileCalculatorBase::TileCalculatorBase;
};

/// The last command of a fused pair.
class FusedLastCmdTileCalculator : public TileCalculatorBase {
public:
    using TileCalculatorBase::TileCalculatorBase;
};

/// The first command of a fused pair, which produces what the later command's input tiles read:
/// its tiles count and step as the later command's input tiles.
class FusedAheadCmdTileCalculator : public TileCalculatorBase {
public:
    /// Refers to the later command's configuration, which must outlive the calculator.
    FusedAheadCmdTileCalculator(compiler::TargetId::Kind kind, const CommandLayerInfo& info,
                                const TileEncodeConfig& later)
        : TileCalculatorBase(kind, info), mLater(later) {}

    void FillTileCount(TileEncodeConfig& config) const override;
    void FillOTileSteppingAndModifier(TileEncodeConfig& config) const override;

    /// The configuration for the later command's input tile as output tile.
    std::unique_ptr<TileEncodeConfig> Build() const;

private:
    const TileEncodeConfig& mLater;
};

}  // namespace qavren::krix::V1_X::tile
