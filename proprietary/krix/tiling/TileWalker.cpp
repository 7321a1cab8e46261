/*
 * Chooses the order in which tiles are walked, by estimating how many activation and weight bytes
 * each order would read again. TileMetricReporter turns tile sizes and counts into a
 * TileReloadAmount; TileWalkerModeEvaluatorUtils uses it to rank the modes that the layer allows.
 * The single and fused evaluators take the best ranked mode, and TileFactory decides which
 * evaluator fits a context. TilerUtils is the entry point that works from a TileEncodeConfig or a
 * pair of contexts.
 */
#include "qavren/proprietary/krix/tiling/TileWalker.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/tiling/LayerAttributes.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

// The order in these lists is a ranking, since the evaluators take the first mode that fits. YXBC
// is in all four lists, so two layers have at least one allowed mode in common.
const TileWalkerModes kAllModes = {TileWalkerMode::XYBC, TileWalkerMode::YXBC, TileWalkerMode::BCXY,
                                   TileWalkerMode::BCYX};
const TileWalkerModes kWeightFirstModes = {TileWalkerMode::BCXY, TileWalkerMode::BCYX,
                                           TileWalkerMode::XYBC, TileWalkerMode::YXBC};
const TileWalkerModes kHeightFirstModes = {TileWalkerMode::YXBC, TileWalkerMode::BCYX};
const TileWalkerModes kRowModes = {TileWalkerMode::YXBC};

/// The filter extents (H, W) and input channels of a convolution-family layer.
struct FilterExtents {
    uint32_t h = 0;
    uint32_t w = 0;
    uint32_t c = 0;
};

FilterExtents FilterOf(const qir::ConvolutionBase& convolution) {
    if (const auto* fc = qir::dyn_cast<qir::FullyConnectedLayer>(&convolution)) {
        return {1, 1, fc->GetFilterChannelSize()};
    }
    const qir::Dimensions dims =
        qir::Dimensions::NormalizeTo4D(convolution.GetFilter()->GetShape().GetDimensions());
    return {dims[qir::Dimensions::H], dims[qir::Dimensions::W], dims[qir::Dimensions::C]};
}

/// Only a convolution that is not fully connected reloads.
const qir::ConvolutionBase* ReloadingConvolution(const qir::Layer& layer) {
    const auto* convolution = FindFirstQIRLayer<qir::ConvolutionBase>(&layer);
    return convolution != nullptr && !qir::isa<qir::FullyConnectedLayer>(convolution) ? convolution
                                                                                      : nullptr;
}

bool Contains(const TileWalkerModes& modes, TileWalkerMode mode) {
    return std::ranges::find(modes, mode) != modes.end();
}

}  // namespace

// Up to 4 channels round to 4 and larger counts to a multiple of 16: 3 gives 4, 5 gives 16 and 17
// gives 32.
uint32_t GetAlignedChannel(uint32_t channels) {
    return AlignUp(channels, channels < 5 ? 4u : 16u);
}

// Estimates the bytes of one input tile and of the weights that one output tile needs, before any
// reloading. A 10 x 10 x 3 input tile with a unit of 1 takes 400 bytes, because the channels are
// padded to 4. A layer without a convolution has a weight size of 0.
ActAndWgt TileMetricReporter::GetActAndWgt(const qir::Layer& layer, const TileDimensions& inputTile,
                                           const TileDimensions& outputTile) {
    const uint64_t unit = GetTargetUnitSize(layer.GetOperand(0)->GetShape().GetDataType());
    ActAndWgt sizes;
    sizes.mAct = unit * inputTile.h * inputTile.w * GetAlignedChannel(inputTile.c);
    const auto* convolution = FindFirstQIRLayer<qir::ConvolutionBase>(&layer);
    if (convolution == nullptr) {
        return sizes;
    }
    const FilterExtents filter = FilterOf(*convolution);
    uint64_t perChannel = uint64_t{filter.h} * filter.w * GetAlignedChannel(filter.c);
    if (qir::isa<qir::FullyConnectedLayer>(convolution)) {
        perChannel = GetAlignedChannel(filter.c);
    } else if (qir::isa<qir::DepthwiseConv2DLayer>(convolution)) {
        // A depthwise filter has no input channel factor, as each output channel reads a single
        // input channel.
        perChannel = uint64_t{filter.h} * filter.w;
    }
    const uint64_t weightUnit =
        GetTargetUnitSize(convolution->GetFilter()->GetShape().GetDataType());
    sizes.mWgt = weightUnit * outputTile.c * perChannel;
    return sizes;
}

// Scales the plain tile sizes by how often data is read again. Both factors stay 1 for layers that
// do not reload, for a plane that is not split and for a tile count of 0.
TileReloadAmount TileMetricReporter::GetReloadSizeInBytes(const qir::Layer& layer,
                                                          const TileWalkerModeEvaluatorInfo& info) {
    const ActAndWgt sizes = GetActAndWgt(layer, info.mITile, info.mOTile);
    double activationFactor = 1;
    double weightFactor = 1;
    const qir::ConvolutionBase* convolution = ReloadingConvolution(layer);
    const uint32_t countH = info.mTileCount.h;
    const uint32_t countW = info.mTileCount.w;
    const uint32_t countC = info.mTileCount.c;
    const bool tiled = countW != 1 || countH != 1;
    if (convolution != nullptr && tiled && countW != 0 && countH != 0 && countC != 0) {
        const FilterExtents filter = FilterOf(*convolution);
        const uint32_t inputH = info.mITile.h;
        const uint32_t inputW = info.mITile.w;
        // The share of each input tile that neighbouring tiles read again.
        const auto overlap = [](uint32_t filterExtent, uint32_t count, uint32_t tile) {
            // Neighbouring tiles share one less than the filter extent. With a filter of 3, 4
            // tiles and a tile extent of 32, 2 * 3 / 32 adds 0.1875 to the factor. A zero tile
            // would divide by zero, and a zero filter would wrap when 1 is subtracted.
            return tile == 0 || filterExtent == 0 ? 0.0
                                                  : double(filterExtent - 1) * (count - 1) / tile;
        };
        // How often each weight is read again as the walk crosses the input.
        const auto rereads = [](uint32_t tile, uint32_t count, uint32_t filterExtent) {
            // The division is in integers and drops the remainder: a tile of 7, 3 tiles and a
            // filter of 3 give 6 * 2 / 3 = 4.
            return tile == 0 ? 0
                             : SafeDivide<uint64_t>(uint64_t{tile - 1} * (count - 1), filterExtent);
        };
        const double alongW = overlap(filter.w, countW, inputW);
        const double alongH = overlap(filter.h, countH, inputH);
        // A split along one plane axis alone costs overlap on that axis, while the weights are
        // still counted once.
        if (countH == 1 && countC == 1) {
            activationFactor = alongW + 1;
        } else if (countW == 1 && countC == 1) {
            activationFactor = alongH + 1;
        } else {
            activationFactor = alongW + alongH + 1;
            weightFactor =
                double(rereads(inputW, countW, filter.w) + rereads(inputH, countH, filter.h) + 1);
            // With the channels split as well, the activations are read again for each channel
            // tile and the weights for each tile of the plane. For 2 x 3 plane tiles and 4 channel
            // tiles, the factors grow by 4 and 6.
            if (countC != 1) {
                activationFactor *= countC;
                weightFactor *= double(countW) * countH;
            }
        }
    }
    // The two sizes alternate: activations with reloads, plain weights, plain activations, then
    // weights with reloads. This has to match the field order of TileReloadAmount, as swapped
    // values would still compile.
    return {static_cast<uint64_t>(activationFactor * double(sizes.mAct)), sizes.mWgt, sizes.mAct,
            static_cast<uint64_t>(weightFactor * double(sizes.mWgt))};
}

TileWalkerModes TileWalkerModeEvaluatorUtils::GetValidTileWalkerModes(const qir::Layer& layer) {
    const LayerAttributes attributes = ConstraintCollector::Collect(layer);
    // Global pooling is tested before pooling so that its narrower list wins when both flags are
    // set.
    if (attributes.mGlobalPooling) {
        return kRowModes;
    }
    if (attributes.mPooling || attributes.mResize) {
        return kHeightFirstModes;
    }
    return kAllModes;
}

// Follows the same precedence over a list of kinds: a single 9 restricts the modes to YXBC even if
// 11 or 15 is present too. An empty list allows every mode.
TileWalkerModes TileWalkerModeEvaluatorUtils::GetValidTileWalkerModes(
    ArrayRef<uint8_t> contextKinds) {
    const auto any = [&](std::initializer_list<uint8_t> kinds) {
        return std::ranges::any_of(contextKinds, [&](uint8_t kind) {
            return std::ranges::find(kinds, kind) != kinds.end();
        });
    };
    if (any({9})) {
        return kRowModes;
    }
    if (any({11, 15})) {
        return kHeightFirstModes;
    }
    return kAllModes;
}

// Gives a preference, not a restriction, as both lists hold the same four modes. On equal costs
// the order of kAllModes applies.
TileWalkerModes TileWalkerModeEvaluatorUtils::GetDesiredTileWalkerModes(
    const TileReloadAmount& amount) {
    return amount.WeightWalkCost() < amount.ActivationWalkCost() ? kWeightFirstModes : kAllModes;
}

// Filters the preferred list by the allowed one and so keeps the preferred order. For a resize
// layer whose weight walk is cheaper, BCXY is dropped and BCYX comes out ahead of YXBC.
TileWalkerModes TileWalkerModeEvaluatorUtils::GetTileWalkerModes(const qir::Layer& layer,
                                                                 const TileReloadAmount& amount) {
    const TileWalkerModes allowed = GetValidTileWalkerModes(layer);
    TileWalkerModes modes;
    for (const TileWalkerMode mode : GetDesiredTileWalkerModes(amount)) {
        if (Contains(allowed, mode)) {
            modes.push_back(mode);
        }
    }
    return modes;
}

TileWalkerMode SingleCmdTileWalkerModeEvaluator::GetTileWalkerMode() const {
    const qir::Layer& layer = *mContext.mLayers.front();
    const TileReloadAmount amount = TileMetricReporter::GetReloadSizeInBytes(layer, mInfo);
    const TileWalkerModes modes = TileWalkerModeEvaluatorUtils::GetTileWalkerModes(layer, amount);
    return modes.empty() ? TileWalkerMode::None : modes.front();
}

// Takes the first layer's best mode that the second layer also allows. The reload amount is
// computed from the first layer and ranks the modes of both, because the tile info is shared. A
// convolution that ranks XYBC first, followed by pooling, ends up with YXBC.
TileWalkerMode FuseCmdTileWalkerModeEvaluator::GetTileWalkerMode() const {
    const qir::Layer& first = *mContext.mLayers[0];
    const qir::Layer& second = *mContext.mLayers[1];
    const TileReloadAmount amount = TileMetricReporter::GetReloadSizeInBytes(first, mInfo);
    const TileWalkerModes secondModes =
        TileWalkerModeEvaluatorUtils::GetTileWalkerModes(second, amount);
    for (const TileWalkerMode mode :
         TileWalkerModeEvaluatorUtils::GetTileWalkerModes(first, amount)) {
        if (Contains(secondModes, mode)) {
            return mode;
        }
    }
    return TileWalkerMode::None;
}

// The order matters: the target test overrides everything, and an external context is recognised
// before its kind is looked at. The checks on the layer count protect the evaluators, which index
// mLayers without testing it.
TileFactory::EvaluatorKind TileFactory::EvaluatorFor(const CompileContext& tileCtx) {
    if (tileCtx.mTarget == compiler::TargetId::KRIX_3_0) {
        return EvaluatorKind::None;
    }
    if (tileCtx.IsExternalCtx()) {
        return EvaluatorKind::External;
    }
    if (tileCtx.mCtxKind == CompileContext::SingleCmd && !tileCtx.mLayers.empty()) {
        return EvaluatorKind::SingleCmd;
    }
    if (tileCtx.mCtxKind == CompileContext::FuseCmd && tileCtx.mLayers.size() == 2) {
        return EvaluatorKind::FuseCmd;
    }
    return EvaluatorKind::None;
}

// Returns null when no evaluator fits, so the caller must test the result.
std::unique_ptr<TileWalkerModeEvaluator> TileFactory::CreateTileWalkerModeEvaluator(
    const TileWalkerModeEvaluatorInfo& info, const CompileContext& tileCtx) {
    switch (EvaluatorFor(tileCtx)) {
        case EvaluatorKind::External:
            return std::make_unique<ExternalTileWalkerModeEvaluator>(tileCtx, info);
        case EvaluatorKind::SingleCmd:
            return std::make_unique<SingleCmdTileWalkerModeEvaluator>(tileCtx, info);
        case EvaluatorKind::FuseCmd:
            return std::make_unique<FuseCmdTileWalkerModeEvaluator>(tileCtx, info);
        case EvaluatorKind::None:
            break;
    }
    return nullptr;
}

// Makes the same choice as CreateTileWalkerModeEvaluator but keeps the evaluator on the stack,
// which saves an allocation. A new EvaluatorKind needs a case in both switches.
TileWalkerMode TileFactory::EvaluateTileWalkerMode(const TileWalkerModeEvaluatorInfo& info,
                                                   const CompileContext& tileCtx) {
    switch (EvaluatorFor(tileCtx)) {
        case EvaluatorKind::External:
            return ExternalTileWalkerModeEvaluator(tileCtx, info).GetTileWalkerMode();
        case EvaluatorKind::SingleCmd:
            return SingleCmdTileWalkerModeEvaluator(tileCtx, info).GetTileWalkerMode();
        case EvaluatorKind::FuseCmd:
            return FuseCmdTileWalkerModeEvaluator(tileCtx, info).GetTileWalkerMode();
        case EvaluatorKind::None:
            break;
    }
    return TileWalkerMode::None;
}

TileWalkerMode TilerUtils::GetTileWalkerMode(const CompileContext& first,
                                             const CompileContext& second,
                                             const TileWalkerModeEvaluatorInfo& info) {
    const TileWalkerMode mode = TileFactory::EvaluateTileWalkerMode(info, first);
    // The second context is evaluated only if the first yields no mode, and with the same tile
    // info.
    return mode != TileWalkerMode::None ? mode : TileFactory::EvaluateTileWalkerMode(info, second);
}

TileWalkerModeEvaluatorInfo TilerUtils::CreateTileWalkerModeEvaluatorInfo(
    const V1_X::TileEncodeConfig& config) {
    return {ToDim3(config.mITile), ToDim3(config.mOTile), ToDim3<uint16_t>(config.mTileCount)};
}

std::optional<NNCube> TilerUtils::GetExternalOTile(const qir::Layer&) {
    return std::nullopt;
}

TileReloadAmount TilerUtils::GetTileReloadAmount(const qir::Layer& layer,
                                                 const V1_X::TileEncodeConfig& config) {
    return TileMetricReporter::GetReloadSizeInBytes(layer,
                                                    CreateTileWalkerModeEvaluatorInfo(config));
}

}  // namespace qavren::krix
