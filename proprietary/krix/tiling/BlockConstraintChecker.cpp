/*
 * Decides whether a list of blocks, one entry per volume, may be used for a layer, and reports
 * failures through a Diagnosis. BlockLayerFacts looks up once what the checks need to know of the
 * layer; CheckShape then sends the list to the rules for fully connected, depthwise or general
 * layers. General lists are reduced to their distinct codes, tested against the first layer and
 * the target, then against pitches, the special rules of 4- and 1-channel blocks and invalid
 * columns. CheckVolumes separately compares the widths of the two halves of the list. Checks stop
 * at the first failure, so their order decides which reason is reported.
 */
#include "qavren/proprietary/krix/tiling/BlockConstraintChecker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::hardware {

// Returns false in each case, so a check can return the call directly. Without a record only the
// verdict changes. With one, the reason is written only while the verdict is still good, so the
// first failure's text survives later ones, while the axis flags of all failures add up.
bool Diagnosis::Fail(std::string_view reason, Axis first, Axis second) {
    if (mRecord == nullptr) {
        mVerdict = false;
        return false;
    }
    if (mVerdict) {
        mRecord->mReason = reason;
    }
    mVerdict = false;
    for (const Axis axis : {first, second}) {
        if (axis != Axis::None) {
            mRecord->mFlags[static_cast<size_t>(axis)] = true;
        }
    }
    return false;
}

namespace {

using Kind = qir::Layer::Kind;
namespace code = krix::block_code;

bool IsOneOf(uint8_t value, std::initializer_list<uint8_t> values) {
    return std::ranges::find(values, value) != values.end();
}

bool AllCodesIn(const BlockEntries& blocks, std::initializer_list<uint8_t> codes) {
    return std::ranges::all_of(blocks,
                               [&](const BlockEntry& block) { return IsOneOf(block.code, codes); });
}

bool HasCode(const BlockEntries& blocks, uint8_t wanted) {
    return std::ranges::any_of(blocks,
                               [&](const BlockEntry& block) { return block.code == wanted; });
}

// Both ends are included, and the test rests on the order in which the kinds are declared. A kind
// inserted between two bounds joins that family in the checks below without further notice.
bool IsKindIn(const qir::Layer& layer, Kind first, Kind last) {
    return layer.GetKind() >= first && layer.GetKind() <= last;
}

bool IsConvolutionFamily(const qir::Layer& layer) {
    return IsKindIn(layer, Kind::Conv2DLayer, Kind::FullyConnectedLayer);
}

bool IsConvolution2D(const qir::Layer& layer) {
    return IsKindIn(layer, Kind::Conv2DLayer, Kind::TransposeConv2DVariant);
}

bool IsElementWise(const qir::Layer& layer) {
    return IsKindIn(layer, Kind::ElementWiseAddLayer, Kind::SquaredDifferenceLayer);
}

uint32_t UnitOf(const qir::Tensor& tensor) {
    return GetTargetUnitSize(tensor.GetShape().GetDataType());
}

// Brought to four dimensions first, so that shapes of lower rank have a channel entry too.
uint32_t ChannelsOf(const qir::Tensor& tensor) {
    return qir::Dimensions::NormalizeTo4D(tensor.GetShape().GetDimensions())[qir::Dimensions::C];
}

/// Allowed channel pitches: each entry a value that the pitch must equal or be a multiple of.
struct PitchRule {
    // True when any multiple of `value` will do, false when the pitch must equal it.
    bool multiple;
    int64_t value;
};

/// A layer has at most two pitch rules per operand; every block check reads them.
using PitchRules = SmallVector<PitchRule, 2>;

// One matching rule is enough. With the rules "multiple of 16" and "exactly 4", pitches of 32 and
// 4 pass and 8 fails. An empty list matches nothing, which is how the rule builders below forbid a
// combination of layer and mode.
bool Satisfies(const PitchRules& rules, int64_t pitch) {
    return std::ranges::any_of(rules, [&](const PitchRule& rule) {
        return rule.multiple ? IsMultipleOf(pitch, rule.value) : pitch == rule.value;
    });
}

// The pitch regime of a whole block list: C1 or C4 as soon as one block has the matching code, B16
// otherwise.
enum class PitchMode : uint8_t { B16, C4, C1 };

// The two rearranging layers demand exact pitches, and each has one mode for which the empty list
// rejects every pitch: B16 for SpaceToDepth and C1 for DepthToSpace. Other layers need whole units
// of 16 bytes in B16, so elements of 2 bytes ask for a multiple of 8, then multiples of 4 in C4
// and any pitch in C1.
PitchRules OutputPitchRules(const qir::Layer& layer, PitchMode mode, uint32_t unit) {
    if (layer.GetKind() == Kind::SpaceToDepthLayer) {
        if (mode == PitchMode::C4) {
            return {{false, 16}};
        }
        return mode == PitchMode::C1 ? PitchRules{{false, 4}} : PitchRules{};
    }
    if (layer.GetKind() == Kind::DepthToSpaceLayer) {
        if (mode == PitchMode::B16) {
            return {{false, 4}};
        }
        return mode == PitchMode::C4 ? PitchRules{{false, 1}} : PitchRules{};
    }
    switch (mode) {
        case PitchMode::B16:
            return {{true, SafeDivide(16u, unit)}};
        case PitchMode::C4:
            return {{true, 4}};
        case PitchMode::C1:
            break;
    }
    return {{true, 1}};
}

PitchRules InputPitchRules(const qir::Layer& layer, PitchMode mode) {
    const bool xToY = IsHardwareXToYLayers(layer);
    const int64_t perSixteen = SafeDivide(16u, UnitOf(*layer.GetOperand(0)));
    // Convolutions ignore the mode. A plain Conv2D may also have a pitch of exactly 4, which the
    // 16-byte rule would refuse for elements of 1 or 2 bytes. One that counts as an XToY layer
    // gets no rule, so its pitch check fails.
    if (IsConvolutionFamily(layer)) {
        if (xToY) {
            return {};
        }
        PitchRules rules = {{true, perSixteen}};
        if (layer.GetKind() == Kind::Conv2DLayer) {
            rules.push_back({false, 4});
        }
        return rules;
    }
    switch (mode) {
        case PitchMode::C4:
            return {{false, 4}};
        case PitchMode::C1:
            return {{false, 1}};
        case PitchMode::B16:
            break;
    }
    // In B16 mode an XToY layer needs a pitch of exactly 16 whatever its element size; other
    // layers may use any multiple of 16 bytes.
    return xToY ? PitchRules{{false, 16}} : PitchRules{{true, perSixteen}};
}

const qir::Layer& FirstOf(const qir::Layer& layer) {
    return *qir::GetFirstLayer(&layer);
}

}  // namespace

/// The codes in volume order. The rules of one volume's block read its code alone, so a code
/// passes or fails alike in every volume that uses it. Every block check walks them, so they live
/// in a fixed array of one slot per volume, gathered once for all the checks of a list.
class BlockConstraintChecker::DistinctCodes {
public:
    // Keeps the order of first appearance: the codes 0, 0, 9, 0 become 0, 9. There is a slot for
    // each volume, so the array cannot overflow.
    explicit DistinctCodes(const BlockEntries& blocks) {
        for (const BlockEntry& block : blocks) {
            // Most lists give every volume one block: the code last found settles most volumes.
            const bool last = mCount != 0 && mCodes[mCount - 1] == block.code;
            // The count is tested first because an empty list has no last code to read.
            if (!last && std::find(begin(), end(), block.code) == end()) {
                mCodes[mCount] = block.code;
                ++mCount;
            }
        }
    }

    const uint8_t* begin() const { return mCodes.data(); }
    const uint8_t* end() const { return mCodes.data() + mCount; }

private:
    std::array<uint8_t, std::tuple_size_v<BlockEntries>> mCodes{};
    // The number of filled slots. The slots behind it hold 0, which is itself a valid code, so
    // readers must stop at end().
    size_t mCount = 0;
};

// `mDiagnosis` is a reference to the Diagnosis inside `mOwnDiagnosis`, which therefore has to be
// constructed first. Reasons and flags go to the caller's record.
BlockConstraintChecker::BlockConstraintChecker(compiler::TargetId::Kind kind,
                                               DiagnosisRecord& record, bool skipPitch)
    : mKind(kind),
      mSkipPitch(skipPitch),
      mOwnDiagnosis(std::in_place, record),
      mDiagnosis(*mOwnDiagnosis) {}

BlockConstraintChecker::BlockConstraintChecker(compiler::TargetId::Kind kind, bool skipPitch)
    : mKind(kind),
      mSkipPitch(skipPitch),
      mOwnDiagnosis(std::in_place),
      mDiagnosis(*mOwnDiagnosis) {}

// Reports into the caller's Diagnosis, which must outlive the checker; `mOwnDiagnosis` is not
// filled here. Failures add to what that object already holds.
BlockConstraintChecker::BlockConstraintChecker(compiler::TargetId::Kind kind, Diagnosis& diagnosis)
    : mKind(kind), mDiagnosis(diagnosis) {}

// The widths across volumes are looked at only once the shape has passed. CheckVolumes also
// returns a corrected list, which is dropped here: this check judges a configuration and does not
// repair it.
bool BlockConstraintChecker::CheckShapeAndVolumes(const CommandLayerInfo& info,
                                                  const TileEncodeConfig& config, bool fused) {
    if (!CheckShape(info, config.mBlocks, fused)) {
        return false;
    }
    const bool valid =
        CheckVolumes(config.mBlocks, static_cast<TileWalkerMode>(config.mTileWalkerMode),
                     config.mTileCount, config.mActWorkMode)
            .first;
    return mDiagnosis.Require(valid, "The block shape across volume is invalid.");
}

// Made once per layer so that many block lists can be checked without repeating the searches. It
// keeps a pointer into the layer, which has to outlive it.
BlockLayerFacts::BlockLayerFacts(const qir::Layer& layer)
    : mAttributes(ConstraintCollector::Collect(layer)), mFirst(&FirstOf(layer)) {
    // These two are filled only when the first layer is a 2D convolution, the same test by which
    // CheckLayer picks the check that reads them.
    if (const auto* convolution = qir::dyn_cast<qir::Convolution2DBase>(mFirst)) {
        mConvolutionUnit = UnitOf(*convolution->GetResult(0));
        mConvolutionInputChannels = ChannelsOf(*convolution->GetInput());
    }
    const auto* depthwise = FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(&layer);
    mDepthwiseMultiplierOne = depthwise != nullptr && depthwise->GetMultiplier() == 1;
    mFullyConnected = FindFirstQIRLayer<qir::FullyConnectedLayer>(&layer) != nullptr;
    // A depthwise convolution counts here only with a multiplier other than 1; with 1 it goes to
    // the depthwise rules and skips the invalid_c check, unless another of these convolutions is
    // present.
    mConvolutionWithChannels = FindFirstQIRLayer<qir::Conv2DLayer>(&layer) != nullptr ||
                               mFullyConnected ||
                               FindFirstQIRLayer<qir::TransposeConv2DLayer>(&layer) != nullptr ||
                               FindFirstQIRLayer<qir::TransposeConv2DVariant>(&layer) != nullptr ||
                               (depthwise != nullptr && !mDepthwiseMultiplierOne);
}

bool BlockConstraintChecker::CheckShape(const CommandLayerInfo& info, const BlockEntries& blocks,
                                        bool fused) {
    return CheckShape(info, BlockLayerFacts(info.mLayer), blocks, fused);
}

// `facts` must have been built from `info.mLayer`: the fully connected and depthwise checks search
// that layer again or read its data on the strength of them. The invalid_c rule runs ahead of the
// split, since it holds for fully connected and general layers alike. After that a list is judged
// by exactly one family of rules.
bool BlockConstraintChecker::CheckShape(const CommandLayerInfo& info, const BlockLayerFacts& facts,
                                        const BlockEntries& blocks, bool fused) {
    if (facts.mConvolutionWithChannels && !CheckInvalidCForConv(info, blocks)) {
        return false;
    }
    if (facts.mFullyConnected) {
        return CheckBlockShapeForFC(info.mLayer, blocks);
    }
    if (facts.mDepthwiseMultiplierOne) {
        return CheckBlockShapeForDW(info, blocks, fused);
    }
    return CheckGeneralBlockShape(blocks, info, facts);
}

// The second member carries a corrected list only when the first is false; otherwise it is a
// default value and not a block list to use.
std::pair<bool, BlockEntries> BlockConstraintChecker::CheckVolumes(const BlockEntries& blocks,
                                                                   TileWalkerMode walkerMode,
                                                                   const NNCube& tileCount,
                                                                   uint8_t actWorkMode) {
    const bool activationFirst =
        walkerMode == TileWalkerMode::XYBC || walkerMode == TileWalkerMode::YXBC;
    const bool weightFirst =
        walkerMode == TileWalkerMode::BCXY || walkerMode == TileWalkerMode::BCYX;
    const bool singleXY = tileCount.width == 1 && tileCount.height == 1;
    // Tiling must split the channels for the volumes to matter. With a channel count of 2 and an
    // XYBC walk, a single tile in X and Y is checked, while two tiles in X are not, unless the
    // work mode is 3. A walk that starts with BC is checked for any X and Y count.
    const bool acrossVolumes = tileCount.channel != 1 &&
                               (actWorkMode == 3 || (activationFirst && singleXY) || weightFirst);
    if (!acrossVolumes) {
        return {true, {}};
    }
    return CheckBlockShapeAcrossVolumesImpl(blocks);
}

std::pair<bool, BlockEntries> BlockConstraintChecker::CheckBlockShapeAcrossVolumesImpl(
    const BlockEntries& blocks) {
    BlockEntries corrected = blocks;
    bool valid = true;
    // Volume n is paired with volume n + 4 and only their widths are compared. If volume 1 is 8
    // wide and volume 5 is 16 wide, the corrected list gives volume 5 the whole entry of volume 1,
    // code included. All pairs are visited, so one call corrects every mismatch.
    for (size_t volume = 0; volume < 4; ++volume) {
        if (blocks[volume].extent.width != blocks[volume + 4].extent.width) {
            corrected[volume + 4] = blocks[volume];
            valid = false;
        }
    }
    return valid ? std::pair(true, BlockEntries{}) : std::pair(false, corrected);
}

bool BlockConstraintChecker::CheckInvalidCForConv(const CommandLayerInfo& info,
                                                  const BlockEntries& blocks) {
    return mDiagnosis.Require(
        info.GetInput().mInvalidC == 0 ||
            AllCodesIn(blocks, {code::kW8H4C16, code::kW8H2C32, code::kW8H1C64}),
        "Non-zero invalid_c only supports W8H4C16, W8H2C32, and W8H1C64");
}

// The code must be the base-2 logarithm of the batch: a batch of 4 needs code 2 in every volume.
// The batch is the next-to-last dimension of the result, or 1 when there is none. The search
// cannot come back empty, because CheckShape calls this only after the same search has found a
// fully connected layer.
bool BlockConstraintChecker::CheckBlockShapeForFC(const qir::Layer& layer,
                                                  const BlockEntries& blocks) {
    const auto* fc = FindFirstQIRLayer<qir::FullyConnectedLayer>(&layer);
    const ArrayRef<uint32_t> dims = fc->GetResult(0)->GetShape().GetDimensions().GetDims();
    const uint32_t batch = dims.size() >= 2 ? dims[dims.size() - 2] : 1;
    // Only batches of 1, 2, 4 and 8 have a convolution-buffer layout; the trailing zeros of the
    // others would name a block that no formula sizes.
    const bool hasLayout = batch != 0 && batch <= 8 && std::has_single_bit(batch);
    // A batch of 0 gives 32 here, which `hasLayout` keeps from being accepted.
    const auto required = static_cast<uint8_t>(std::countr_zero(batch));
    return mDiagnosis.Require(
        hasLayout && std::ranges::all_of(
                         blocks, [&](const BlockEntry& block) { return block.code == required; }),
        "Invalid FCBlockConfig");
}

// Whole entries are compared, not just codes, so after this test the first block speaks for all
// volumes. Fused layers use the codes 0 and 1 and unfused ones 2 and 3; the lower code of each
// pair has the tighter channel limit and cannot be combined with pooling.
bool BlockConstraintChecker::CheckBlockShapeForDW(const CommandLayerInfo& info,
                                                  const BlockEntries& blocks, bool fused) {
    const bool allEqual = std::ranges::all_of(
        blocks, [&](const BlockEntry& block) { return block == blocks.front(); });
    if (!mDiagnosis.Require(allEqual, "BlockConfigAndShapes should be equal for DW.")) {
        return false;
    }
    const uint32_t inputC = info.mInputC;
    const uint32_t unit = UnitOf(*info.mLayer.GetResult(0));
    const uint8_t first = blocks.front().code;
    if ((fused && first == 0) || (!fused && first == 2)) {
        if (FindFirstQIRLayer<qir::Pool2DBase>(&info.mLayer) != nullptr) {
            return mDiagnosis.Fail("DWConvBlockConfig::W8H1 shouldn't followed by POOL.");
        }
        // The limit is in bytes, so wider elements allow fewer channels: 4094 for 1 byte and 2047
        // for 2 bytes. The other code of the pair allows 32752 and 16376.
        const uint32_t limit = SafeDivide(4094u, unit);
        return mDiagnosis.RequireWith(inputC <= limit, [&] {
            return "IC should smaller than " + std::to_string(limit) + ".";
        });
    }
    if ((fused && first == 1) || (!fused && first == 3)) {
        const uint32_t limit = SafeDivide(32752u, unit);
        return mDiagnosis.RequireWith(inputC <= limit, [&] {
            return "IC should smaller than" + std::to_string(limit) + ".";
        });
    }
    return mDiagnosis.Fail("Invalid DWConvBlockConfig.");
}

// The pitch check is the one that a checker can be told to skip. It receives the full list, as do
// the checks after it that need to see each volume, whereas the layer rules look at one code at a
// time and get the distinct ones.
bool BlockConstraintChecker::CheckGeneralBlockShape(const BlockEntries& blocks,
                                                    const CommandLayerInfo& info,
                                                    const BlockLayerFacts& facts) {
    const DistinctCodes codes(blocks);
    if (!CheckLayer(codes, facts)) {
        return false;
    }
    const qir::Layer& first = *facts.mFirst;
    if (!mSkipPitch && !CheckBlockConstraintAgainstPitch(info, first, blocks)) {
        return false;
    }
    return CheckBlock4C1C(codes, blocks, first) && CheckInvalidX(blocks, info);
}

// The first layer chooses the rule set: 2D convolutions have one for all targets, and other layers
// are split by target, with 2.0 and 2.1 sharing a set.
bool BlockConstraintChecker::CheckLayer(const DistinctCodes& codes, const BlockLayerFacts& facts) {
    const qir::Layer& first = *facts.mFirst;
    const LayerAttributes& attributes = facts.mAttributes;
    if (qir::isa<qir::Convolution2DBase>(first)) {
        return CheckGeneralBlockInFromCBLD(codes, facts);
    }
    if (mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1) {
        return CheckGeneralBlockInFromSBLD2_0(first, codes, attributes);
    }
    return CheckGeneralBlockInFromSBLD(first, codes, attributes);
}

bool BlockConstraintChecker::CheckGeneralBlockInFromCBLD(const DistinctCodes& codes,
                                                         const BlockLayerFacts& facts) {
    const qir::Layer& layer = *facts.mFirst;
    const LayerAttributes& attributes = facts.mAttributes;
    const auto& convolution = qir::cast<qir::Convolution2DBase>(layer);
    const uint32_t unit = facts.mConvolutionUnit;
    const uint32_t inputC = facts.mConvolutionInputChannels;
    const NNSize dilation = convolution.mDilationRate;
    // Sorts dilations by the power of two in their width: 2 gives 1, 4 gives 2 and 8 gives 3,
    // while 6 also gives 1 and 3 gives 0. The height matters only in the comparison with {1, 1},
    // so a dilation in height alone meets just the W32H16C1 rule.
    const int dilationZeros = dilation.width == 0 ? 32 : std::countr_zero(dilation.width);
    for (const uint8_t c : codes) {
        // Each group of codes has its own limit in bytes, divided by the element size: with
        // elements of 2 bytes, code 0 allows 4095 channels and code 8 allows 32777. A code outside
        // 0 to 10 keeps the unlimited start value.
        uint32_t limit = UINT32_MAX;
        if (IsOneOf(c, {0, 1, 3, 9, 10})) {
            limit = SafeDivide(8190u, unit);
        } else if (IsOneOf(c, {2, 4, 6})) {
            limit = SafeDivide(16382u, unit);
        } else if (IsOneOf(c, {5, 7})) {
            limit = SafeDivide(32766u, unit);
        } else if (c == 8) {
            limit = SafeDivide(65554u, unit);
        }
        // The chain stops at the first broken rule, so one code reports one failure, and the loop
        // ends with it.
        const bool ok =
            mDiagnosis.RequireWith(
                inputC <= limit,
                [&] { return "IC should smaller than " + std::to_string(limit) + "."; }) &&
            (dilation == NNSize{1, 1} ||
             (mDiagnosis.Require(c != code::kW32H16C1, "DilatedConv2D doesn't support W32H16C1.") &&
              mDiagnosis.Require(dilationZeros != 3 || IsOneOf(c, {0, 1}),
                                 "DilatedConv2D only supports W8H4C16 and W8H2C32 for R8.") &&
              mDiagnosis.Require(dilationZeros != 2 || !IsOneOf(c, {5, 7, 8}),
                                 "DilatedConv2D doesn't support W2H4C64, W2H2C128"
                                 "and W1H4C128 for R4.") &&
              mDiagnosis.Require(dilationZeros != 1 || c != 8,
                                 "DilatedConv2D doesn't support W1H4C128 for R2."))) &&
            mDiagnosis.Require(
                layer.GetKind() != Kind::TransposeConv2DVariant || c != code::kW32H16C1,
                "TransposeConv2D doesn't support W32H16C1.") &&
            mDiagnosis.Require(layer.GetKind() != Kind::DepthwiseConv2DLayer || c == 0,
                               "DW_1toN only supports W8H4C16.") &&
            mDiagnosis.Require(!attributes.mElementWise || mKind != compiler::TargetId::KRIX_1_7 ||
                                   IsOneOf(c, {0, 9, 10}),
                               "Conv + 2-input EWE only supports W8H4C16, W16H8C4"
                               "and W32H16C1 in KRIX1.7") &&
            mDiagnosis.Require(!attributes.mPooling || !IsOneOf(c, {9, 10}),
                               "Pooling doesn't support W16H8C4 and W32H16C1.") &&
            (!attributes.mGlobalPooling || CheckFuseWithGlobalPooling(unit, c));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Elements of 1 byte may use three codes; any other size falls under the stricter rule that leaves
// only code 0.
bool BlockConstraintChecker::CheckFuseWithGlobalPooling(uint32_t unit, uint8_t c) {
    if (unit == 1) {
        return mDiagnosis.Require(
            IsOneOf(c, {0, 1, 2}),
            "8-bit mode with GlobalPooling supports W8H4C16, W8H2C32 and W4H4C32");
    }
    return mDiagnosis.Require(c == 0, "16-bit mode with GlobalPooling only supports W8H4C16");
}

bool BlockConstraintChecker::CheckGeneralBlockInFromSBLD(const qir::Layer& layer,
                                                         const DistinctCodes& codes,
                                                         const LayerAttributes& attributes) {
    for (const uint8_t c : codes) {
        // Worked out ahead of the chain below, so a code that breaks both the resize and the
        // pooling rule has its resize failure diagnosed first. Targets other than 1.5 that come
        // here use the second rule.
        const bool resizeOk =
            !attributes.mResize ||
            (mKind == compiler::TargetId::KRIX_1_5
                 ? mDiagnosis.Require(c == 0, "Resize only supports W8H4C16 in KRIX1.5.")
                 : mDiagnosis.Require(IsOneOf(c, {0, 9}),
                                      "Resize supports W8H4C16 and W16H8C4 in KRIX1.7."));
        // The general list of three codes is tested last, so that a pooling or XToY layer with a
        // wrong code gets the more specific message.
        const bool ok =
            mDiagnosis.Require(!attributes.mPooling || c == 0,
                               "Normal/global pooling only supports W8H4C16 in KRIX1.5/1.7.") &&
            resizeOk && (!IsHardwareXToYLayers(layer) || CheckBlockForXToY(layer, c)) &&
            mDiagnosis.Require(IsOneOf(c, {0, 9, 10}),
                               "SBLD only supports W8H4C16, W16H8C4, W32H16C1 in KRIX1.5/1.7.");
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool BlockConstraintChecker::CheckGeneralBlockInFromSBLD2_0(const qir::Layer& layer,
                                                            const DistinctCodes& codes,
                                                            const LayerAttributes& attributes) {
    const uint32_t unit = UnitOf(*layer.GetResult(0));
    for (const uint8_t c : codes) {
        // There is no closing list of permitted codes as in the check for 1.5 and 1.7: a code that
        // none of these layer properties excludes passes.
        const bool ok =
            mDiagnosis.Require(!attributes.mPooling || !IsOneOf(c, {9, 10}),
                               "Normal pooling doesn't support W32H16C1 and W16H8C4 in KRIX2.0.") &&
            (!attributes.mGlobalPooling || CheckFuseWithGlobalPooling(unit, c)) &&
            mDiagnosis.Require(!attributes.mResize || IsOneOf(c, {0, 9}),
                               "Resize supports W8H4C16 and W16H8C4 in KRIX2.0.") &&
            mDiagnosis.Require(!attributes.mTransposer || !IsOneOf(c, {3, 6, 10}),
                               "Transposer doesn't support W8H1C64, W4H1C128 and W32H16C1"
                               "in KRIX2.0.") &&
            (!IsHardwareXToYLayers(layer) || CheckBlockForXToY(layer, c));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The input channels leave exactly one permitted code: 3 channels need W16H8C4 and 16 need
// W8H4C16. As every distinct code must pass, all volumes of an XToY layer share the same block.
bool BlockConstraintChecker::CheckBlockForXToY(const qir::Layer& layer, uint8_t c) {
    const uint32_t channels = ChannelsOf(*layer.GetOperand(0));
    if (channels == 1) {
        return mDiagnosis.Require(
            c == code::kW32H16C1,
            "XToY only supports W32H16C1 if input channel of XToYLayer is 1.");
    }
    if (channels > 4) {
        return mDiagnosis.Require(c == code::kW8H4C16,
                                  "XToY only supports W8H4C16 if input channel of XToYLayer > 4.");
    }
    return mDiagnosis.Require(c == code::kW16H8C4,
                              "XToY only supports W16H8C4 if input channel of XToYLayer is 2~4.");
}

bool BlockConstraintChecker::CheckBlockConstraintAgainstPitch(const CommandLayerInfo& info,
                                                              const qir::Layer& layer,
                                                              const BlockEntries& blocks) {
    const ci::IOTensor& output = info.GetOutput();
    const ci::IOTensor& input = info.GetInput();
    // Without valid pitches on both sides, or with an empty output, there is nothing to compare
    // and the check passes.
    if (!output.mPitch.IsValid() || !input.mPitch.IsValid() || output.IsEmpty()) {
        return true;
    }
    // The 1-channel code takes precedence over the 4-channel one. A list that mixes either with
    // other codes still gets a mode here and is refused later by CheckBlock4C1C, if its pitches
    // pass.
    PitchMode mode = PitchMode::B16;
    if (HasCode(blocks, code::kW32H16C1)) {
        mode = PitchMode::C1;
    } else if (HasCode(blocks, code::kW16H8C4)) {
        mode = PitchMode::C4;
    }
    const uint32_t unit = UnitOf(*output.mTensor);
    const PitchRules outputRules = OutputPitchRules(layer, mode, unit);
    const PitchRules inputRules = InputPitchRules(layer, mode);
    if (!mDiagnosis.Require(Satisfies(outputRules, output.mPitch.GetChannel()),
                            "Block 16B/4C/1C mode output pitch constraint checks fail.") ||
        !mDiagnosis.Require(Satisfies(inputRules, input.mPitch.GetChannel()),
                            "Block 16B/4C/1C mode load0 input pitch constraint checks fail.")) {
        return false;
    }
    const ci::IOTensor& second = info.GetSecondInput();
    if (second.IsEmpty()) {
        return true;
    }
    // The second input of an element-wise layer is held to the rules of the first, while for other
    // layers it must meet those of the output.
    const PitchRules& secondRules = IsElementWise(layer) ? inputRules : outputRules;
    return mDiagnosis.Require(Satisfies(secondRules, second.mPitch.GetChannel()),
                              "Block 16B/4C/1C mode load1 input pitch constraint checks fail.");
}

// Lists without a 4- or 1-channel code pass untouched. The distinct codes decide which mode is
// checked, and the full list goes along to test that no other block is mixed in.
bool BlockConstraintChecker::CheckBlock4C1C(const DistinctCodes& codes, const BlockEntries& blocks,
                                            const qir::Layer& layer) {
    for (const uint8_t c : codes) {
        if (c == code::kW32H16C1 && !CheckChannel4And1Block(BlockMode::C1, blocks, layer)) {
            return false;
        }
        if (c == code::kW16H8C4 && !CheckChannel4And1Block(BlockMode::C4, blocks, layer)) {
            return false;
        }
    }
    return true;
}

// The order matters for the 1-channel mode: layers other than XToY are turned away first, so the
// later checks in that mode see XToY layers alone.
bool BlockConstraintChecker::CheckChannel4And1Block(BlockMode mode, const BlockEntries& blocks,
                                                    const qir::Layer& layer) {
    return CheckIfDisableNonX2Y4C1CBlock(mode, layer) &&
           CheckChannel4And1BlockImplConstraint1(mode, blocks) &&
           CheckChannel4And1BlockImplConstraint2(mode, layer) &&
           CheckChannel4And1BlockImplConstraint3(mode, layer) &&
           CheckChannel4And1BlockImplConstraint5(layer) &&
           (mode != BlockMode::C1 || DoAdditionalCheckForChannel1Block(layer));
}

bool BlockConstraintChecker::CheckIfDisableNonX2Y4C1CBlock(BlockMode mode,
                                                           const qir::Layer& layer) {
    // A fixed rule: no setting turns the 1-channel block back on for other layers.
    return mDiagnosis.RequireWith(mode != BlockMode::C1 || IsHardwareXToYLayers(layer), [] {
        return fmt::format("{} is disabled by {}", "1C block",
                           "TVXNN_KRIX_DISABLE_NON_X2Y_1C_BLOCK");
    });
}

// One differing volume is enough to fail: seven blocks of W16H8C4 and one of W8H4C16 are refused.
bool BlockConstraintChecker::CheckChannel4And1BlockImplConstraint1(BlockMode mode,
                                                                   const BlockEntries& blocks) {
    const uint8_t wanted = mode == BlockMode::C1 ? code::kW32H16C1 : code::kW16H8C4;
    return mDiagnosis.Require(
        std::ranges::all_of(blocks, [&](const BlockEntry& block) { return block.code == wanted; }),
        "Block C4/C1 mode cannot be used with other block shapes together.");
}

bool BlockConstraintChecker::CheckChannel4And1BlockImplConstraint2(BlockMode mode,
                                                                   const qir::Layer& layer) {
    // XToY and Reshape layers are judged by their input's channels, other layers by the last
    // dimension of their result. The 4-channel mode accepts 1 to 4, so 3 passes and 5 fails; the
    // 1-channel mode accepts 1 alone.
    const bool fromInput = IsHardwareXToYLayers(layer) || layer.GetKind() == Kind::ReshapeLayer;
    const uint32_t channels = fromInput
                                  ? ChannelsOf(*layer.GetOperand(0))
                                  : layer.GetResult(0)->GetShape().GetDimensions().GetLastSize();
    const bool allowed = mode == BlockMode::C1 ? channels == 1 : channels >= 1 && channels <= 4;
    return mDiagnosis.Require(allowed, "Support block C4/C1 only when specific channel presents.");
}

bool BlockConstraintChecker::CheckChannel4And1BlockImplConstraint3(BlockMode mode,
                                                                   const qir::Layer& layer) {
    // Layers that are not 2D convolutions keep this stride, which both modes allow, and so pass.
    NNSize stride = {1, 1};
    if (IsConvolution2D(layer)) {
        stride = qir::cast<qir::Convolution2DBase>(layer).mStride;
    }
    const auto allowed = [&](uint32_t value) {
        return mode == BlockMode::C1 ? IsOneOf(value, {1, 2}) : IsOneOf(value, {1, 2, 4});
    };
    return mDiagnosis.Require(allowed(stride.width) && allowed(stride.height),
                              "Block C4/C1 mode stride constraint checks fail.");
}

bool BlockConstraintChecker::CheckChannel4And1BlockImplConstraint5(const qir::Layer& layer) {
    if (!IsConvolution2D(layer)) {
        return true;
    }
    const qir::Dimensions filter = qir::Dimensions::NormalizeTo4D(
        qir::cast<qir::Convolution2DBase>(layer).GetFilter()->GetShape().GetDimensions());
    // Widened to 64 bits so that the product cannot wrap. An 8x8 filter has an area of 64 and
    // passes, while 9x8 has 72 and fails.
    const uint64_t area = uint64_t{filter[qir::Dimensions::H]} * filter[qir::Dimensions::W];
    return mDiagnosis.Require(area <= 64,
                              "Block C4/C1 mode filterXY constraint: filterX * filterY <= 64.");
}

// Convolutions are refused only when the result type is both quantised and asymmetric.
// Element-wise layers need operands of identical dimensions, which rules out broadcasting.
bool BlockConstraintChecker::DoAdditionalCheckForChannel1Block(const qir::Layer& layer) {
    if (IsConvolutionFamily(layer)) {
        const qir::DataType type = layer.GetResult(0)->GetShape().GetDataType();
        return mDiagnosis.Require(!(type.IsQuantized() && type.IsAsymmetric()),
                                  "Asym type doesn't support 1C mode.");
    }
    if (IsElementWise(layer)) {
        return mDiagnosis.Require(layer.GetOperand(0)->GetShape().GetDimensions() ==
                                      layer.GetOperand(1)->GetShape().GetDimensions(),
                                  "Element-wise op with different shapes doesn't support W32H16C1");
    }
    return true;
}

// Invalid columns in either input restrict every volume to the 4- and 1-channel blocks. The second
// input counts only when there is one.
bool BlockConstraintChecker::CheckInvalidX(const BlockEntries& blocks,
                                           const CommandLayerInfo& info) {
    const ci::IOTensor& second = info.GetSecondInput();
    const bool invalidX =
        info.GetInput().mInvalidX != 0 || (!second.IsEmpty() && second.mInvalidX != 0);
    return mDiagnosis.Require(!invalidX || AllCodesIn(blocks, {code::kW16H8C4, code::kW32H16C1}),
                              "Non-zero invalid_x only supports W16H8C4, W32H16C1.");
}

}  // namespace qavren::krix::V1_X::hardware
