#pragma once

// The order in which a command walks its tiles. Walking the spatial tiles innermost keeps a
// slice of weights resident and reloads activations for every channel slice; walking the channel
// tiles innermost keeps the activations resident and reloads the weights for every spatial tile.
// A reload model estimates the bytes of each, and the cheaper order that the layer allows wins.

#include <cstdint>
#include <memory>
#include <optional>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"

namespace qavren::krix {

/// Bytes moved: activations and weights under orders 0 and 1, then under orders 2 and 3.
struct TileReloadAmount {
    uint64_t mActByXY = 0;
    uint64_t mWgtByXY = 0;
    uint64_t mActByBC = 0;
    uint64_t mWgtByBC = 0;

    /// The cost of orders 0 and 1, and of orders 2 and 3.
    uint64_t ActivationWalkCost() const { return mActByXY + mWgtByXY; }
    uint64_t WeightWalkCost() const { return mActByBC + mWgtByBC; }

    bool operator==(const TileReloadAmount&) const = default;
};

/// The tiles that a walk order is judged on.
struct TileWalkerModeEvaluatorInfo {
    static constexpr uint32_t kNoExternalMode = 0xFFFFFFFF;

    TileDimensions mITile;
    TileDimensions mOTile;
    TileCount mTileCount;
    uint32_t mExternalMode = kNoExternalMode;
};

/// c rounded up to 4 when below 5, else to 16.
uint32_t GetAlignedChannel(uint32_t channels);

/// Walk orders by preference; there are four, so a list of them stays off the heap.
using TileWalkerModes = SmallVector<TileWalkerMode, 4>;

struct TileMetricReporter {
    /// Bytes of one input tile's activations, and of the weights that one output tile needs;
    /// no weights for a layer without a convolution.
    static ActAndWgt GetActAndWgt(const qir::Layer& layer, const TileDimensions& inputTile,
                                  const TileDimensions& outputTile);
    /// What each kind of walk moves. Only a convolution that is not fully connected reloads
    /// more than once.
    static TileReloadAmount GetReloadSizeInBytes(const qir::Layer& layer,
                                                 const TileWalkerModeEvaluatorInfo& info);
};

struct TileWalkerModeEvaluatorUtils {
    /// [1] for a global pooling, [1, 3] for a pooling or a resize, else all four.
    static TileWalkerModes GetValidTileWalkerModes(const qir::Layer& layer);
    /// The same over the kinds of the graph optimizer's tile contexts: a kind 9 gives [1], a
    /// kind 11 or 15 gives [1, 3].
    static TileWalkerModes GetValidTileWalkerModes(ArrayRef<uint8_t> contextKinds);
    /// [2, 3, 0, 1] when walking the channels innermost is cheaper, else [0, 1, 2, 3].
    static TileWalkerModes GetDesiredTileWalkerModes(const TileReloadAmount& amount);
    /// The preferred orders that the layer allows, in preferred order.
    static TileWalkerModes GetTileWalkerModes(const qir::Layer& layer,
                                              const TileReloadAmount& amount);
};

class TileWalkerModeEvaluator {
public:
    TileWalkerModeEvaluator(const CompileContext& context, const TileWalkerModeEvaluatorInfo& info)
        : mContext(context), mInfo(info) {}
    virtual ~TileWalkerModeEvaluator() = default;

    /// TileWalkerMode::None when no order suits.
    virtual TileWalkerMode GetTileWalkerMode() const = 0;

protected:
    const CompileContext& mContext;
    TileWalkerModeEvaluatorInfo mInfo;
};

/// The first order that the command allows, by its reload amount.
class SingleCmdTileWalkerModeEvaluator : public TileWalkerModeEvaluator {
public:
    using TileWalkerModeEvaluator::TileWalkerModeEvaluator;
    TileWalkerMode GetTileWalkerMode() const override;
};

/// The first order of the first command that the second also allows.
class FuseCmdTileWalkerModeEvaluator : public TileWalkerModeEvaluator {
public:
    using TileWalkerModeEvaluator::TileWalkerModeEvaluator;
    TileWalkerMode GetTileWalkerMode() const override;
};

/// Chooses nothing: the order is the external owner's.
class ExternalTileWalkerModeEvaluator : public TileWalkerModeEvaluator {
public:
    using TileWalkerModeEvaluator::TileWalkerModeEvaluator;
    TileWalkerMode GetTileWalkerMode() const override { return TileWalkerMode::None; }
};

struct TileFactory {
    /// None for KRIX 3.0 and for a context that fits no evaluator. The evaluator refers to the
    /// context, which must outlive it.
    static std::unique_ptr<TileWalkerModeEvaluator> CreateTileWalkerModeEvaluator(
        const TileWalkerModeEvaluatorInfo& info, const CompileContext& tileCtx);
    /// The order that the evaluator CreateTileWalkerModeEvaluator makes would choose, None
    /// without one; the evaluator lives on the stack, as a search asks for every trial tile.
    static TileWalkerMode EvaluateTileWalkerMode(const TileWalkerModeEvaluatorInfo& info,
                                                 const CompileContext& tileCtx);

private:
    enum class EvaluatorKind : uint8_t { None, External, SingleCmd, FuseCmd };
    static EvaluatorKind EvaluatorFor(const CompileContext& tileCtx);
};

struct TilerUtils {
    /// The order of the first context's evaluator, else of the second's.
    static TileWalkerMode GetTileWalkerMode(const CompileContext& first,
                                            const CompileContext& second,
                                            const TileWalkerModeEvaluatorInfo& info);
    static TileWalkerModeEvaluatorInfo CreateTileWalkerModeEvaluatorInfo(
        const V1_X::TileEncodeConfig& config);
    static TileReloadAmount GetTileReloadAmount(const qir::Layer& layer,
                                                const V1_X::TileEncodeConfig& config);
    /// The output tile that an outside planner gives the layer's command. No planner gives
    /// tiles, so there is none.
    static std::optional<NNCube> GetExternalOTile(const qir::Layer& layer);
};

}  // namespace qavren::krix
