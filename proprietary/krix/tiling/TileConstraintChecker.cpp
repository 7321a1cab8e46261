/*
 * Judges whether a tile configuration obeys the hardware's rules for one command or for a fused
 * pair. Check verifies that its arrays match in length, then builds a short-lived
 * ConstraintCheckerKRIX1Impl whose Run applies the rule groups picked by a bit mask. Each group
 * reports into one shared Diagnosis, so a failure does not stop later groups and the verdict is
 * read last. The IsValid methods skip Run and ask for a single rule without a record.
 * OwnChannelTiling remembers the last generated tiling, so that repeated channel checks on the
 * same output tile need not generate it again.
 */
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/tiling/BlockConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/LayerAttributes.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::hardware {
namespace {

using Kind = qir::Layer::Kind;
using compiler::TargetId;

// Answers from the first transpose that the search finds in the layer. The tile rules use it to
// decide which output axis to read, because with such a transpose the channel limits are tested
// against the output tile's width and the left and right modifiers against its channels.
bool HasTnpsTranspose(const qir::Layer& layer) {
    const auto* transpose = FindFirstQIRLayer<qir::TransposeLayer>(&layer);
    return transpose != nullptr && TransposeEngineHelper::HasTransOnTnps(*transpose);
}

/// The layer, or each sub-layer of a composite. A template: the tile rules visit the layers of
/// every trial, and a visitor held in a std::function would be stored on the heap each time.
template <typename Visit>
void ForEachLayer(const qir::Layer& layer, Visit&& visit) {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        // Goes down one level: a composite is not itself passed to the visitor, and a sub-layer is
        // handed over as it is, without being opened in turn.
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            visit(subLayer);
        }
    } else {
        visit(layer);
    }
}

/// The width and height of a rearrangement's block; a space-to-batch block shape lists the
/// height first.
NNSize BlockShapeOf(const qir::Layer& layer) {
    // The block size is a signed attribute, so a negative value is clamped to 0 before the cast;
    // otherwise -1 would become 4294967295 as a uint32_t.
    if (const auto* spaceToDepth = qir::dyn_cast<qir::SpaceToDepthLayer>(&layer)) {
        const auto size = static_cast<uint32_t>(std::max(spaceToDepth->mBlockSize, 0));
        return {size, size};
    }
    if (const auto* depthToSpace = qir::dyn_cast<qir::DepthToSpaceLayer>(&layer)) {
        const auto size = static_cast<uint32_t>(std::max(depthToSpace->mBlockSize, 0));
        return {size, size};
    }
    // The remaining kinds carry their shape as data in operand 1, so this path needs a layer whose
    // second operand is a qir::Value holding int32_t.
    const ArrayRef<int32_t> shape = qir::cast<qir::Value>(layer.GetOperand(1))->GetData<int32_t>();
    const auto at = [&](size_t index) {
        return index < shape.size() ? static_cast<uint32_t>(std::max(shape[index], 0)) : 0u;
    };
    // A shape of {2, 4} gives width 4 and height 2. An entry that is absent or negative becomes 0,
    // so a short list is not read past its end.
    return {.width = at(1), .height = at(0)};
}

/// The rules of one Check call over one command or a fused pair, into the caller's record, or
/// a verdict alone without one.
class ConstraintCheckerKRIX1Impl {
public:
    // The arrays run in parallel: entry i of infos, configs and, when given, ownTilings belongs to
    // the same command. They are held as views, so the caller's arrays must outlive this object.
    // With a null record the Diagnosis is default-built and just the verdict is of use.
    ConstraintCheckerKRIX1Impl(const ConstraintCheckerKRIX1& checker,
                               const PlacementRules* placement,
                               ArrayRef<const CommandLayerInfo*> infos,
                               ArrayRef<const TileEncodeConfig*> configs,
                               ArrayRef<const OwnChannelTiling*> ownTilings,
                               DiagnosisRecord* record)
        : mPlacement(placement),
          mInfos(infos),
          mOwnTilings(ownTilings),
          mKind(checker.GetKind()),
          mConfigs(configs),
          mDiagnosis(record != nullptr ? Diagnosis(*record) : Diagnosis()) {}

    // Runs the selected groups and returns the combined verdict. The groups do not depend on one
    // another's results, so a caller with a record can collect failures from several of them in
    // one call. The fused branches index entries 0 and 1 directly, which relies on Check having
    // limited the arrays to one or two entries.
    bool Run(uint8_t selection) {
        const bool fused = mInfos.size() != 1;
        // A selection of 0 stands for all eight bits, so it also turns on the three placement
        // groups and therefore needs placement rules.
        if (selection == 0) {
            selection = 0xFF;
        }
        if ((selection & kCheckTileSize) != 0) {
            fused ? CheckTileSizeFused() : CheckTileSizeSingleImpl(0);
        }
        if ((selection & kCheckBlockShape) != 0) {
            fused ? CheckBlockShapeFused() : CheckBlockShapeSingle();
        }
        if ((selection & kCheckBlockWalkMode) != 0) {
            fused ? CheckBlockWalkModeFused() : CheckBlockWalkModeSingle();
        }
        if ((selection & kCheckCnvlBufWorkMode) != 0) {
            fused ? CheckCnvlBufWorkModeFused() : CheckCnvlBufWorkModeSingle();
        }
        // The three buffer groups share this path: each passes a member function of
        // PlacementRules, which receives the same infos, configs and Diagnosis as the rules
        // written here.
        const auto placement = [&](uint8_t bit, auto rule) {
            if ((selection & bit) == 0) {
                return;
            }
            // Missing placement rules count as a failure of the selected group, not as a pass.
            // When none of the three buffer bits is selected, a null pointer has no effect.
            if (mPlacement == nullptr) {
                mDiagnosis.Fail("No on-chip placement rules to check the buffers against.");
                return;
            }
            std::invoke(rule, *mPlacement, mInfos, mConfigs, mDiagnosis);
        };
        placement(kCheckCnvlBufAlloc, &PlacementRules::CheckCnvlBufAlloc);
        placement(kCheckShrBufAlloc, &PlacementRules::CheckShrBufAlloc);
        placement(kCheckCfgBufAlloc, &PlacementRules::CheckCfgBufAlloc);
        return mDiagnosis.GetVerdict();
    }

    // The order of the tests carries the rule. The global pooling exception has to come first,
    // since a command that meets it and is also marked as pooling would otherwise be held to XCY.
    // Pooling then takes precedence over resize, and whatever is left may use either CXY or XCY.
    // The mode is a separate argument, so a caller can try one that differs from the mode stored
    // in the configuration.
    bool CheckBlockWalkModeSingle(const CommandLayerInfo& info, const TileEncodeConfig& config,
                                  BlkWalkerMode mode) {
        const LayerAttributes attributes = ConstraintCollector::Collect(info.mLayer);
        if (CanRelaxGlobalPoolBlkWalkConstraintOnKRIX1_7(info, attributes, config)) {
            return mDiagnosis.Require(mode == BlkWalkerMode::XYC, kGlobalPoolingWalk);
        }
        if (attributes.mPooling) {
            return mDiagnosis.Require(mode == BlkWalkerMode::XCY,
                                      "Must be BlkWalkerMode::XCY for pooling.");
        }
        if (attributes.mResize) {
            return mDiagnosis.Require(mode == BlkWalkerMode::CXY,
                                      "Must be BlkWalkerMode::CXY for bilinear.");
        }
        return mDiagnosis.Require(mode == BlkWalkerMode::CXY || mode == BlkWalkerMode::XCY,
                                  "Must be BlkWalkerMode::CXY or BlkWalkerMode::XCY for "
                                  "non-pooling and non-bilinear ops.");
    }

    // The narrower case comes first: a convolution with an element-wise operation must use XCY,
    // while a convolution without one may also use XYC. With the two tests swapped, XYC would be
    // accepted for both. Pooling has no case of its own here and falls to the final XCY rule
    // unless a convolution or resize is present.
    bool CheckBlockWalkModeFused1stCmd(const CommandLayerInfo& info, BlkWalkerMode mode) {
        const LayerAttributes attributes = ConstraintCollector::Collect(info.mLayer);
        if (attributes.mConvolution && attributes.mElementWise) {
            return mDiagnosis.Require(mode == BlkWalkerMode::XCY,
                                      "Must be BlkWalkerMode::XCY for Fused 1st cmd with CE and 2 "
                                      "inputs ElementWiseBase.");
        }
        if (attributes.mConvolution) {
            return mDiagnosis.Require(
                mode == BlkWalkerMode::XYC || mode == BlkWalkerMode::XCY,
                "Must be BlkWalkerMode::XYC or BlkWalkerMode::XCY for Fused 1stcmd with CE.");
        }
        if (attributes.mResize) {
            return mDiagnosis.Require(mode == BlkWalkerMode::CXY,
                                      "Must be BlkWalkerMode::CXY for ResizeLayer.");
        }
        return mDiagnosis.Require(mode == BlkWalkerMode::XCY,
                                  "Must be BlkWalkerMode::XCY for Fused 1st cmd without CE.");
    }

    // Follows the single-command rule in taking the global pooling exception before plain pooling,
    // but has no resize case: a resize here may walk CXY or XCY, whereas alone it must use CXY.
    bool CheckBlockWalkModeFused2ndCmd(const CommandLayerInfo& info, const TileEncodeConfig& config,
                                       BlkWalkerMode mode) {
        const LayerAttributes attributes = ConstraintCollector::Collect(info.mLayer);
        if (CanRelaxGlobalPoolBlkWalkConstraintOnKRIX1_7(info, attributes, config)) {
            return mDiagnosis.Require(mode == BlkWalkerMode::XYC, kGlobalPoolingWalk);
        }
        if (attributes.mPooling) {
            return mDiagnosis.Require(mode == BlkWalkerMode::XCY,
                                      "Must be BlkWalkerMode::XCY for Fused 2nd cmd with pooling.");
        }
        return mDiagnosis.Require(mode == BlkWalkerMode::CXY || mode == BlkWalkerMode::XCY,
                                  "Must be BlkWalkerMode::CXY or BlkWalkerMode::XCY for Fused "
                                  "2ndcmd without pooling.");
    }

private:
    static constexpr const char* kGlobalPoolingWalk =
        "Must be BlkWalkerMode::XYC for global pooling iftile_c > block_c.";

    // True when a global pooling command has to walk XYC instead of XCY. All the conditions must
    // hold together: one of the three listed targets, a convolution in the same command, no tiling
    // in X or Y, and an output tile deeper than the channel count from MinChannelOfBlocks. For
    // instance, an output tile of 64 channels against 32 qualifies, while 32 against 32 does not
    // and falls back to the pooling rule.
    bool CanRelaxGlobalPoolBlkWalkConstraintOnKRIX1_7(const CommandLayerInfo& info,
                                                      const LayerAttributes& attributes,
                                                      const TileEncodeConfig& config) const {
        const bool laterKind = mKind == TargetId::KRIX_1_7 || mKind == TargetId::KRIX_2_0 ||
                               mKind == TargetId::KRIX_2_1;
        return laterKind && attributes.mGlobalPooling &&
               FindFirstQIRLayer<qir::Convolution2DBase>(&info.mLayer) != nullptr &&
               config.mTileCount.width == 1 && config.mTileCount.height == 1 &&
               config.mOTile.channel > config.MinChannelOfBlocks().channel;
    }

    // Both commands of a pair must keep their channels whole, whatever their layer kinds, and then
    // each goes through the rules of a single command. A depthwise convolution in a pair therefore
    // meets the channel rule twice, once as "Fused" and once as "DW".
    void CheckTileSizeFused() {
        CheckTileOnCDirection(0, "Fused");
        CheckTileOnCDirection(1, "Fused");
        CheckTileSizeSingleImpl(0);
        CheckTileSizeSingleImpl(1);
    }

    /// The tile-size rules of the command at `index`.
    void CheckTileSizeSingleImpl(size_t index) {
        const CommandLayerInfo& info = *mInfos[index];
        const TileEncodeConfig& config = *mConfigs[index];
        CheckTileSizeGeneral(info, config);
        // The general rules look at the command as a whole, while the specific ones run once for
        // each sub-layer against the same configuration. A composite must therefore satisfy the
        // rules of its parts at the same time.
        ForEachLayer(info.mLayer,
                     [&](const qir::Layer& layer) { CheckTileSizeSpecific(index, config, layer); });
        // The width and both side modifiers must each be even: a width of 8 with a left modifier
        // of 1 fails although the width alone would pass.
        if (config.Is1CHMode()) {
            const bool even = config.mOTile.width % 2 == 0 &&
                              config.mOTileModifier.right % 2 == 0 &&
                              config.mOTileModifier.left % 2 == 0;
            mDiagnosis.Require(even, "TIleW must be an even number in 1C block mode.", Axis::X);
        }
    }

    void CheckTileSizeGeneral(const CommandLayerInfo& info, const TileEncodeConfig& config) {
        const NNCube& count = config.mTileCount;
        mDiagnosis.Require(count.width <= 255, "Max tile count of X cannot greater than 255",
                           Axis::X);
        mDiagnosis.Require(count.height <= 255, "Max tile count of Y cannot greater than 255",
                           Axis::Y);
        mDiagnosis.Require(count.channel <= 255, "Max tile count of C cannot greater than 255",
                           Axis::C);
        CheckPaddingArea(info, config);
        CheckModifier(info, config);
        if (count.channel > 1) {
            // The multiple of 16 matters only once channels are split: an output tile of 24
            // channels passes with one channel tile and fails with two. With a transpose on the
            // TNPS the extent tested is the output tile's width.
            const uint32_t extent =
                HasTnpsTranspose(info.mLayer) ? config.mOTile.width : config.mOTile.channel;
            mDiagnosis.Require(extent % 16 == 0,
                               "oTileC must be 16x if tile count on C direction is greater than 1.",
                               Axis::C);
        }
    }

    // Applies the padding rule twice: the first padding against the input tile and the second
    // against the compute tile. With a single tile in both X and Y there is nothing to test.
    void CheckPaddingArea(const CommandLayerInfo& info, const TileEncodeConfig& config) {
        const NNCube& count = config.mTileCount;
        if (count.width == 1 && count.height == 1) {
            return;
        }
        const qir::Layer& layer = info.mLayer;
        const auto* convolution = FindFirstQIRLayer<qir::Convolution2DBase>(&layer);
        const auto* pool = FindFirstQIRLayer<qir::Pool2DBase>(&layer);
        NNPadding first;
        NNPadding second;
        // In a composite the convolution's padding goes with the input tile and the pool's with
        // the compute tile, and an absent layer counts as no padding. Outside a composite one
        // padding serves both checks, with a convolution preferred over a pool.
        if (qir::isa<qir::CompositeLayer>(layer)) {
            first = convolution != nullptr ? convolution->mPadding : NNPadding{};
            second = pool != nullptr ? pool->mPadding : NNPadding{};
        } else {
            first = convolution != nullptr ? convolution->mPadding
                                           : (pool != nullptr ? pool->mPadding : NNPadding{});
            second = first;
        }
        NNSize size = {info.mInputW, info.mInputH};
        NNCube inputTile = config.mITile;
        NNCube inputStep = config.mITileStep;
        // A transposed convolution is measured on the widened input, with mDeconvRate gaps between
        // neighbouring points, so the T tile and its step replace the input tile's. A width of 5
        // at rate 1 becomes (5 - 1) * 2 + 1 = 9. Zero is handled apart because extent - 1 would
        // wrap around in unsigned arithmetic.
        if (const auto* variant = FindFirstQIRLayer<qir::TransposeConv2DVariant>(&layer)) {
            const NNSize rate = variant->mDeconvRate;
            const auto inserted = [](uint32_t extent, uint32_t step) {
                return extent == 0 ? 0 : (extent - 1) * step + 1;
            };
            size = {inserted(size.width, rate.width + 1), inserted(size.height, rate.height + 1)};
            inputTile = config.mTTile;
            inputStep = config.mTTileStep;
        }
        CheckPaddingAreaForTile(count, inputTile, inputStep, size, first);
        CheckPaddingAreaForTile(count, config.mCTile, config.mCTileStep, size, second);
    }

    void CheckPaddingAreaForTile(const NNCube& count, const NNCube& tile, const NNCube& step,
                                 const NNSize& size, const NNPadding& padding) {
        // True when the real data ends before the last tile but one does, which would leave more
        // than one tile reaching into the trailing padding. With 1 before, an extent of 10 and
        // tiles of 4 at step 4, three tiles give 11 < 4 + 4, which is false and passes; four tiles
        // give 11 < 4 + 8, which is true and fails. The 64-bit sums keep large extents from
        // wrapping.
        const auto beyondOneTile = [](uint32_t before, uint32_t extent, uint32_t tileExtent,
                                      uint32_t tiles, uint32_t stepExtent) {
            return int64_t{before} + extent <
                   int64_t{tileExtent} + (int64_t{tiles} - 2) * stepExtent;
        };
        mDiagnosis.Require(
            padding.right == 0 || count.width < 2 ||
                !beyondOneTile(padding.left, size.width, tile.width, count.width, step.width),
            "Padding area of w is greater than 1 tile.", Axis::X);
        mDiagnosis.Require(
            padding.bottom == 0 || count.height < 2 ||
                !beyondOneTile(padding.top, size.height, tile.height, count.height, step.height),
            "Padding area of h is greater than 1 tile.", Axis::Y);
        // The second tile starts one step in, so a step smaller than the leading padding would
        // start that tile inside the padding too. With a padding of 3, a step of 2 fails and a
        // step of 3 passes.
        mDiagnosis.Require(padding.left == 0 || count.width < 2 || step.width >= padding.left,
                           "There are more than 1 tile in padding area of left.", Axis::X);
        mDiagnosis.Require(padding.top == 0 || count.height < 2 || step.height >= padding.top,
                           "There are more than 1 tile in padding area of top.", Axis::Y);
    }

    void CheckModifier(const CommandLayerInfo& info, const TileEncodeConfig& config) {
        // Commands that contain a resize are exempt from all three modifier checks.
        if (FindFirstQIRLayer<qir::ResizeBase>(&info.mLayer) != nullptr) {
            return;
        }
        // The transpose affects just the output tile, so the compute and input tiles are compared
        // on their width in either case.
        const bool transposed = HasTnpsTranspose(info.mLayer);
        CheckModifierOf('o', config.mOTile, config.mOTileModifier, transposed);
        CheckModifierOf('c', config.mCTile, config.mCTileModifier, false);
        CheckModifierOf('i', config.mITile, config.mITileModifier, false);
    }

    void CheckModifierOf(char letter, const NNCube& tile, const NNPadding& modifier,
                         bool acrossChannels) {
        // The text is wrapped in a callable, so no stream is built or formatted unless the
        // callable is invoked. Both axes share it, and it names the whole modifier and tile
        // instead of the one side that failed.
        const auto reason = [&] {
            std::ostringstream text;
            text << letter << "Modifier=" << modifier << " must be smaller than " << letter
                 << "Tile=" << tile;
            return text.str();
        };
        mDiagnosis.RequireWith(modifier.top < tile.height && modifier.bottom < tile.height, reason,
                               Axis::Y);
        // The comparison is strict, so a modifier equal to the tile extent fails: with a width of
        // 8, a left modifier of 7 passes and 8 does not.
        const uint32_t across = acrossChannels ? tile.channel : tile.width;
        mDiagnosis.RequireWith(modifier.left < across && modifier.right < across, reason, Axis::X);
    }

    // Picks the rules by layer kind. The listed kinds return from the switch, and other kinds go
    // on to the pooling test, which asks for the base class because one test then covers every
    // layer derived from Pool2DBase.
    void CheckTileSizeSpecific(size_t index, const TileEncodeConfig& config,
                               const qir::Layer& layer) {
        const NNCube& cTile = config.mCTile;
        const NNCube& oTile = config.mOTile;
        switch (layer.GetKind()) {
            case Kind::DepthwiseConv2DLayer:
                CheckTileOnCDirection(index, "DW");
                return;
            case Kind::TransposeConv2DVariant: {
                const NNSize rate = qir::cast<qir::TransposeConv2DVariant>(layer).mDeconvRate;
                // The rate counts inserted gaps, so rate + 1 is the stride: at rate 1 the compute
                // tile's width must be even, and at rate 0 any width passes.
                mDiagnosis.Require(IsMultipleOf(cTile.width, rate.width + 1),
                                   "TIleW must be multiple of StrideX for TransposeConv.", Axis::X);
                mDiagnosis.Require(IsMultipleOf(cTile.height, rate.height + 1),
                                   "TIleH must be multiple of StrideY for TransposeConv.", Axis::Y);
                return;
            }
            case Kind::FullyConnectedLayer: {
                const BlockEntries& blocks = config.mBlocks;
                // The first block must equal the output tile and the others must equal the first,
                // which makes them all equal to the tile. Reading front() needs a list that is not
                // empty.
                const bool equal = blocks.front().extent == oTile &&
                                   std::ranges::all_of(blocks, [&](const BlockEntry& block) {
                                       return block == blocks.front();
                                   });
                mDiagnosis.Require(equal, "Block size should be equal to Tile size for FC.",
                                   Axis::C);
                const auto flat = [](const NNCube& tile) {
                    return tile.width == 1 && tile.height == 1;
                };
                mDiagnosis.Require(flat(config.mITile) && flat(cTile) && flat(oTile),
                                   "TileW and TileH shoule be 1 for FC.", Axis::X, Axis::Y);
                return;
            }
            case Kind::DepthToSpaceLayer: {
                const NNSize block = BlockShapeOf(layer);
                // The output tile is tested because one input position expands into a whole block
                // there. With a block of 2, an output width of 6 passes and 7 would cut a block in
                // half.
                mDiagnosis.Require(IsMultipleOf(oTile.width, block.width),
                                   "oTileW must be multiple of block size X.", Axis::X);
                mDiagnosis.Require(IsMultipleOf(oTile.height, block.height),
                                   "oTileH must be multiple of block size Y.", Axis::Y);
                return;
            }
            case Kind::SpaceToBatchLayer:
            case Kind::SpaceToDepthLayer: {
                const NNSize block = BlockShapeOf(layer);
                // The mirror of depth-to-space: blocks are gathered from the compute tile, so that
                // is the tile that must hold whole blocks.
                mDiagnosis.Require(IsMultipleOf(cTile.width, block.width),
                                   "cTileW must be multiple of block size X.", Axis::X);
                mDiagnosis.Require(IsMultipleOf(cTile.height, block.height),
                                   "cTileH must be multiple of block size Y.", Axis::Y);
                return;
            }
            case Kind::CropAndResizeLayer:
            case Kind::ResizeLayer:
                // The resize limits apply to this one target; on the others a resize passes
                // through here without a further test.
                if (mKind == TargetId::KRIX_1_5) {
                    CheckResize(config, qir::cast<qir::ResizeBase>(layer));
                }
                return;
            default:
                break;
        }
        if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
            CheckPooling(config, *pool);
        }
    }

    void CheckPooling(const TileEncodeConfig& config, const qir::Pool2DBase& pool) {
        // Global pooling has no filter-size rule. It passes when the channel count from
        // MinChannelOfBlocks covers the output tile. When the tile is deeper, KRIX_1_5 rejects it
        // outright, and the other targets accept it as long as X and Y stay untiled, which matches
        // the tile condition of the walk-mode exception.
        if (ConstraintCollector::Collect(pool).mGlobalPooling) {
            if (config.MinChannelOfBlocks().channel >= config.mOTile.channel) {
                return;
            }
            if (mKind == TargetId::KRIX_1_5) {
                mDiagnosis.Fail("TileC must less than blockC.", Axis::C);
            } else {
                mDiagnosis.Require(config.mTileCount.width == 1 && config.mTileCount.height == 1,
                                   "XY cannot be tiled when TileC > blockC.", Axis::X, Axis::Y);
            }
            return;
        }
        const NNPadding& padding = pool.mPadding;
        // The compute tile must hold the filter plus the padding on both sides. A filter of 3 with
        // padding 1 and 1 needs a width of at least 5, and exactly 5 passes.
        mDiagnosis.Require(
            int64_t{config.mCTile.width} >=
                int64_t{pool.mFilterShape.width} + padding.left + padding.right,
            "TileW shoudld be greater than (PoolSizeW + PaddingLeft + PaddingRight) for "
            "NORMAL-POOLING.",
            Axis::X);
        mDiagnosis.Require(
            int64_t{config.mCTile.height} >=
                int64_t{pool.mFilterShape.height} + padding.top + padding.bottom,
            "TileH shoudld be greater than (PoolSizeH + PaddingTop + PaddingBottom) for "
            "NORMAL-POOLING.",
            Axis::Y);
    }

    void CheckResize(const TileEncodeConfig& config, const qir::ResizeBase& resize) {
        const uint32_t outW = resize.GetOutputWidth();
        const uint32_t outH = resize.GetOutputHeight();
        const uint32_t inW = resize.GetInputWidth();
        const uint32_t inH = resize.GetInputHeight();
        const double scaleW = config.mResizeScale.width;
        const double scaleH = config.mResizeScale.height;
        // Gives the output points left for the last tile once the earlier ones have advanced by
        // their step, or by the tile size when the step is 0. An output of 100 in four tiles at
        // step 30 leaves 100 - 3 * 30 = 10. The result is signed, so too many tiles produce a
        // negative number that fails the test below instead of wrapping to a huge one.
        const auto lastTile = [](uint32_t output, uint32_t tiles, uint32_t step, uint32_t tile) {
            if (step != 0 && tiles == 1) {
                return int64_t{output};
            }
            return int64_t{output} - (int64_t{tiles} - 1) * (step != 0 ? step : tile);
        };
        const int64_t lastW =
            lastTile(outW, config.mTileCount.width, config.mCTileStep.width, config.mCTile.width);
        const int64_t lastH = lastTile(outH, config.mTileCount.height, config.mCTileStep.height,
                                       config.mCTile.height);
        // The scale turns output points into input points, so the last tile must reach at least
        // one input point. A last tile of 10 at scale 0.5 reaches 5 and passes, while 1 at 0.5
        // fails. An input of a single point is exempt, as it cannot supply more.
        mDiagnosis.Require(scaleW * double(lastW) >= 1 || inW == 1,
                           "lastTileW * scaleFactor must be equal or larger than 1.", Axis::X);
        mDiagnosis.Require(scaleH * double(lastH) >= 1 || inH == 1,
                           "lastTileW * scaleFactor must be equal or larger than 1.", Axis::Y);
        if (const auto* crop = qir::dyn_cast<qir::CropAndResizeLayer>(&resize)) {
            const ArrayRef<float> boxes =
                qir::cast<qir::Value>(crop->GetOperand(1))->GetData<float>();
            // Boxes are groups of four floats, with entries 0 and 2 bounding the height and 1 and
            // 3 the width, as fractions of the input. From 0.25 to 0.75 over an input height of
            // 101 the box needs ceil(0.5 * 100) = 50, so scaleH * (outH - 1) must exceed 50. The
            // loop condition leaves out an incomplete group at the end.
            for (size_t box = 0; box + 3 < boxes.size(); box += 4) {
                const float needH = std::ceil((boxes[box + 2] - boxes[box]) * float(inH - 1));
                const float needW = std::ceil((boxes[box + 3] - boxes[box + 1]) * float(inW - 1));
                mDiagnosis.Require(scaleH * (outH - 1.0) > needH && scaleW * (outW - 1.0) > needW,
                                   "ScaleFactor too small, input tile will lose a point.");
            }
        }
        // When both scales are below 1, the height must stay in one piece. If either scale is 1 or
        // more, this rule does not apply, though the single-point input rule below may still
        // forbid the split.
        mDiagnosis.Require(!(scaleW < 1 && scaleH < 1) || config.mCTile.height == outH,
                           "cTileH must be equal to layer output size H.", Axis::Y);
        mDiagnosis.Require(inH != 1 || config.mCTile.height == outH,
                           "Height dimension can't be tiled when inputH is equal to 1.", Axis::Y);
        mDiagnosis.Require(inW != 1 || config.mCTile.width == outW,
                           "Width dimension can't be tiled when inputW is equal to 1.", Axis::X);
    }

    /// The command at `index` keeps its channels whole: an output tile of every channel whose
    /// compute and input tiles have the channels that the command alone gives it.
    void CheckTileOnCDirection(size_t index, std::string_view name) {
        const CommandLayerInfo& info = *mInfos[index];
        const TileEncodeConfig& config = *mConfigs[index];
        bool whole = false;
        // The cheap comparison comes first, so no tiling is generated for a tile that already
        // lacks some output channels. A tiling supplied by the caller keeps its remembered answer
        // between checks, whereas the temporary built when none is supplied loses its answer as
        // soon as the call ends.
        if (config.mOTile.channel >= info.mOutputC) {
            whole = index < mOwnTilings.size() ? mOwnTilings[index]->Gives(info, config)
                                               : OwnChannelTiling(mKind, info).Gives(info, config);
        }
        mDiagnosis.RequireWith(
            whole, [&] { return "Cannot tile on C direction for " + std::string(name) + "."; });
    }

    void CheckBlockShapeSingle() {
        BlockConstraintChecker(mKind, mDiagnosis)
            .CheckShapeAndVolumes(*mInfos[0], *mConfigs[0], false);
    }

    void CheckBlockShapeFused() {
        // Both commands are judged as members of a pair, which the final argument tells the block
        // checker, and each is judged against its own configuration.
        for (size_t index = 0; index < mInfos.size(); ++index) {
            BlockConstraintChecker(mKind, mDiagnosis)
                .CheckShapeAndVolumes(*mInfos[index], *mConfigs[index], true);
        }
    }

    void CheckBlockWalkModeSingle() {
        const TileEncodeConfig& config = *mConfigs[0];
        CheckBlockWalkModeSingle(*mInfos[0], config,
                                 static_cast<BlkWalkerMode>(config.mBlkWalkerMode));
    }

    // The two positions follow different rules, so the order of the pair matters: entry 0 is the
    // command that runs first. The stored mode is a plain value and is cast to the enumeration
    // here.
    void CheckBlockWalkModeFused() {
        CheckBlockWalkModeFused1stCmd(*mInfos[0],
                                      static_cast<BlkWalkerMode>(mConfigs[0]->mBlkWalkerMode));
        CheckBlockWalkModeFused2ndCmd(*mInfos[1], *mConfigs[1],
                                      static_cast<BlkWalkerMode>(mConfigs[1]->mBlkWalkerMode));
    }

    void CheckCnvlBufWorkModeSingle() {
        // Only the command's first layer decides here, so later layers of a composite do not
        // affect the work mode. First layers other than fully connected and depthwise ones are not
        // restricted.
        const qir::Layer& layer = *qir::GetFirstLayer(&mInfos[0]->mLayer);
        const TileEncodeConfig& config = *mConfigs[0];
        if (layer.GetKind() == Kind::FullyConnectedLayer) {
            mDiagnosis.Require(config.mActWorkMode == 2, "Invalid activation work mode for FC.");
            mDiagnosis.Require(config.mWgtWorkMode == 2, "Invalid weight work mode for FC.");
        } else if (layer.GetKind() == Kind::DepthwiseConv2DLayer) {
            mDiagnosis.Require(config.mActWorkMode != 3 && config.mActWorkMode != 4,
                               "Invalid activation work mode for DW.");
            mDiagnosis.Require(config.mWgtWorkMode != 3, "Invalid weight work mode for DW.");
        }
    }

    void CheckCnvlBufWorkModeFused() {
        const qir::Layer& first = *qir::GetFirstLayer(&mInfos[0]->mLayer);
        const qir::Layer& second = *qir::GetFirstLayer(&mInfos[1]->mLayer);
        // In a pair both work modes must be 1, but the positions differ in what they cover: a
        // depthwise convolution is held to this as the first command and not as the second.
        if (first.GetKind() == Kind::Conv2DLayer || first.GetKind() == Kind::DepthwiseConv2DLayer) {
            mDiagnosis.Require(mConfigs[0]->mActWorkMode == 1,
                               "Invalid activation work mode for Fused CMD1.");
            mDiagnosis.Require(mConfigs[0]->mWgtWorkMode == 1,
                               "Invalid weight work mode for Fused CMD1.");
        }
        if (second.GetKind() == Kind::Conv2DLayer) {
            mDiagnosis.Require(mConfigs[1]->mActWorkMode == 1,
                               "Invalid activation work mode for Fused CMD2.");
            mDiagnosis.Require(mConfigs[1]->mWgtWorkMode == 1,
                               "Invalid weight work mode for Fused CMD2.");
        }
    }

    // Borrowed and possibly null; it is read when a buffer group is selected, so the walk-mode
    // queries work without it.
    const PlacementRules* mPlacement;
    ArrayRef<const CommandLayerInfo*> mInfos;
    ArrayRef<const OwnChannelTiling*> mOwnTilings;
    TargetId::Kind mKind;
    ArrayRef<const TileEncodeConfig*> mConfigs;
    // Collects the results of all the rules of one call. It keeps earlier failures, so an object
    // is meant for one Run or one direct query.
    Diagnosis mDiagnosis;
};

}  // namespace

// The command is kept by reference, so it must outlive this object.
OwnChannelTiling::OwnChannelTiling(TargetId::Kind kind, const CommandLayerInfo& info)
    : mKind(kind), mInfo(info) {}

// Tells whether the configuration's compute and input channel counts are those that the generator
// gives for the same output tile. Though const, it updates mLast, so calls on one object from
// several threads need locking by the caller.
bool OwnChannelTiling::Gives(const CommandLayerInfo& info, const TileEncodeConfig& config) const {
    // Identity is tested by address, so a copy of the command with equal contents is refused too.
    // The remembered answer is keyed by the output tile alone and would be wrong for a different
    // command.
    QAVREN_CHECK(&info == &mInfo) << "a command's own tiling answers for that command alone";
    // One answer is kept, so consecutive questions about the same output tile generate once, while
    // alternating between two tiles generates each time.
    if (!mLast || mLast->oTile != config.mOTile) {
        const auto generated = tile::TileConfigGenerator::Generate(mKind, mInfo, config.mOTile);
        // The answer is stored before it is known whether generation succeeded. A failure thus
        // stays remembered with empty channels, and the same tile yields false again without
        // another attempt.
        mLast = Answer{config.mOTile, std::nullopt};
        if (generated) {
            mLast->channels = Channels{generated->mCTile.channel, generated->mITile.channel};
        }
    }
    return mLast->channels && mLast->channels->compute == config.mCTile.channel &&
           mLast->channels->input == config.mITile.channel;
}

// Without prepared tilings, each channel check that gets as far as comparing with the command's
// own tiling has to build a temporary one.
bool ConstraintCheckerKRIX1::Check(ArrayRef<const CommandLayerInfo*> infos,
                                   ArrayRef<const TileEncodeConfig*> configs,
                                   DiagnosisRecord& record, uint8_t selection) const {
    return Check(infos, configs, {}, record, selection);
}

bool ConstraintCheckerKRIX1::Check(ArrayRef<const CommandLayerInfo*> infos,
                                   ArrayRef<const TileEncodeConfig*> configs,
                                   ArrayRef<const OwnChannelTiling*> ownTilings,
                                   DiagnosisRecord& record, uint8_t selection) const {
    // The fused rules index entry 1 without a test of their own, so these sizes must be
    // established before the implementation is built.
    QAVREN_CHECK((infos.size() == 1 || infos.size() == 2) && configs.size() == infos.size())
        << "a check judges one command or a fused pair, each with its configuration";
    QAVREN_CHECK(ownTilings.empty() || ownTilings.size() == infos.size())
        << "a check is given every command's own tiling or none";
    return ConstraintCheckerKRIX1Impl(*this, mPlacement, infos, configs, ownTilings, &record)
        .Run(selection);
}

// The local arrays merely satisfy the constructor. They live until the return statement has
// finished, which is as long as the temporary that views them.
bool ConstraintCheckerKRIX1::IsValidBlockWalkModeSingle(const CommandLayerInfo& info,
                                                        const TileEncodeConfig& config,
                                                        BlkWalkerMode mode) const {
    const CommandLayerInfo* infos[] = {&info};
    const TileEncodeConfig* configs[] = {&config};
    // The verdict alone: the walk orders of every trial are checked, and no reason is read.
    return ConstraintCheckerKRIX1Impl(*this, mPlacement, infos, configs, {}, nullptr)
        .CheckBlockWalkModeSingle(info, config, mode);
}

// The configuration fills the constructor's array and has no influence on the answer, since the
// first-command rule depends on the layers and the mode alone.
bool ConstraintCheckerKRIX1::IsValidBlockWalkModeFused1stCmd(const CommandLayerInfo& info,
                                                             const TileEncodeConfig& config,
                                                             BlkWalkerMode mode) const {
    const CommandLayerInfo* infos[] = {&info};
    const TileEncodeConfig* configs[] = {&config};
    // The verdict alone: the walk orders of every trial are checked, and no reason is read.
    return ConstraintCheckerKRIX1Impl(*this, mPlacement, infos, configs, {}, nullptr)
        .CheckBlockWalkModeFused1stCmd(info, mode);
}

// One entry is enough even for the second command of a pair, because the rule is called directly
// with its arguments and does not index the arrays as Run does.
bool ConstraintCheckerKRIX1::IsValidBlockWalkModeFused2ndCmd(const CommandLayerInfo& info,
                                                             const TileEncodeConfig& config,
                                                             BlkWalkerMode mode) const {
    const CommandLayerInfo* infos[] = {&info};
    const TileEncodeConfig* configs[] = {&config};
    // The verdict alone: the walk orders of every trial are checked, and no reason is read.
    return ConstraintCheckerKRIX1Impl(*this, mPlacement, infos, configs, {}, nullptr)
        .CheckBlockWalkModeFused2ndCmd(info, config, mode);
}

// Works from facts and a block list that the caller already has, so no full configuration is
// needed. It asks for CheckShape, while Check goes through CheckShapeAndVolumes, so a true result
// here does not replace the full check.
bool ConstraintCheckerKRIX1::IsValidBlockShape(const CommandLayerInfo& info,
                                               const BlockLayerFacts& facts,
                                               const BlockEntries& blocks, bool fused,
                                               bool skipPitch) const {
    // The block lists of a search are checked by the dozen and their reasons never read.
    return BlockConstraintChecker(mKind, skipPitch).CheckShape(info, facts, blocks, fused);
}

}  // namespace qavren::krix::V1_X::hardware
