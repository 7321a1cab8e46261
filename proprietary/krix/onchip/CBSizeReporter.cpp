/*
 * Computes how many bytes the activations and the weights of a CBCtx take up in the buffer. The
 * public size calls pick a path by the target held in the context: V1 formulas work from tile info
 * and block codes, V2 formulas combine the static steps of CBFormulaV2. Nearly all results are a
 * count of rows times mUnit. V2 steps also write their intermediate values to an optional
 * CBTermV2, which GetStat turns into text. In the optional results, an empty value means that no
 * size could be worked out, while 0 is a real answer for kinds without a formula.
 */
#include "qavren/proprietary/krix/onchip/CBSizeReporter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::krix {
namespace {

/// The quotient rounded up, 0 for nothing, and 1 for something over nothing.
uint64_t CeilOrOne(uint64_t dividend, uint64_t divisor) {
    if (dividend == 0) {
        return 0;
    }
    return divisor == 0 ? 1 : CeilDivide(dividend, divisor);
}

}  // namespace

// A context without a target falls through to V1, which then returns an empty value. The V1 path
// leaves term untouched.
std::optional<uint64_t> CBSizeReporter::GetActSizeInBytes(CBTermV2* term) const {
    if (mContext.GetTargetV2() != nullptr) {
        return GetActSizeInBytesV2(term);
    }
    return GetActSizeInBytesV1();
}

std::optional<uint64_t> CBSizeReporter::GetWgtSizeInBytes(CBTermV2* term) const {
    if (mContext.GetTargetV2() != nullptr) {
        return GetWgtSizeInBytesV2(term);
    }
    return GetWgtSizeInBytesV1();
}

std::optional<uint64_t> CBSizeReporter::GetActSizeInBytesV1() const {
    const TargetCBCtxV1* target = mContext.GetTargetV1();
    if (target == nullptr) {
        return std::nullopt;
    }
    // Transposed layers have no V1 formula and report 0, the same as kind None; the V2 path does
    // size them.
    switch (mContext.mLayer.mKind) {
        case CBKind::Convolution:
            return ConvolutionActivation(*target);
        case CBKind::Depthwise:
        case CBKind::DepthwiseMultiplier:
            return DepthwiseActivation(*target);
        case CBKind::FullyConnected:
            return FullyConnectedActivation(*target);
        case CBKind::None:
        case CBKind::Transposed:
            break;
    }
    return 0;
}

// Multiplies blocks across, rows per block and blocks down, with the stride already scaled by the
// layout. A padded tile 20 wide, 16 high and 64 deep, with 1-byte data and stride 1, needs 3 * 16
// * 2 = 96 units for blocks 8 wide, and 2 * 32 * 2 = 128 for blocks 16 wide.
uint64_t CBSizeReporter::ConvolutionActivation(const TargetCBCtxV1& target) const {
    const CBCtxFromLayer& layer = mContext.mLayer;
    const ConvWgtLayout layout = target.GetConvWgtLayout();
    const NNSize stride = layer.GetEffectiveStride(layout);
    const TileDimensions& padded = target.mPaddedTile;
    const uint64_t unitSize = layer.GetInputDataSize();
    uint64_t rows = padded.h;
    // With an odd output width in the 1-channel layout, the tile is taken to be higher by one
    // unscaled stride.
    if (layout.mCode == ConvWgtLayout::k1Channel && target.mTileInfo.mOTile.w % 2 == 1) {
        rows += layer.mStride.height;
    }
    const auto size = [&](uint64_t blockW, uint64_t blockH, uint64_t blockC) {
        // The halving comes after the multiplication by the stride and rounds up, so an odd
        // product still gets a full row. Rounding earlier would give a larger count for strides
        // above 1.
        const uint64_t channelRows =
            CeilDivide(CeilOrOne(padded.c * unitSize, blockC) * stride.width * stride.height, 2);
        return mUnit * CeilOrOne(padded.w, blockW * stride.width) * channelRows *
               CeilOrOne(rows, blockH * stride.height);
    };
    const uint32_t code = layout.mCode;
    if (code == ConvWgtLayout::k1Channel || code == ConvWgtLayout::k4ChannelSmall ||
        code == ConvWgtLayout::k4Channel) {
        // These layouts have one uniform block code, so a single 8 x 8 x 2 size is enough and the
        // search over the codes below is skipped.
        return size(8, 8, 2);
    }
    const BlockClass blocks(*target.mLayer, target.mFused);
    const std::array<uint8_t, 8>& codes = target.mBlockConfig.GetCodes();
    // A config may mix block widths, and the buffer must hold the most demanding one, so the
    // largest size wins. Positions that do not start a run of a code are passed over.
    uint64_t largest = 0;
    for (size_t index = 0; index < codes.size(); ++index) {
        if (StartsRunOfCode(codes, index)) {
            const uint64_t width = blocks.Dimensions(codes[index]).w;
            largest = std::max(largest, size(width, 8, SafeDivide(uint64_t{16}, width)));
        }
    }
    return largest;
}

// The first block code alone decides the direction. With stride 1 and a tile 20 wide and 10 high,
// blocks of width 8 give 10 * 3 = 30 rows, and others give 20 * 2 = 40. The stride is the layer's
// own, not scaled by a layout.
uint64_t CBSizeReporter::DepthwiseActivation(const TargetCBCtxV1& target) const {
    const NNSize stride = mContext.mLayer.mStride;
    const TileDimensions& padded = target.mPaddedTile;
    const uint64_t channels = CeilDivide(mContext.mLayer.GetInputDataSize() * padded.c, 32);
    const uint8_t firstCode = target.mBlockConfig.GetCodes()[0];
    const bool wide = BlockUtils::GetBlkDims(firstCode, *target.mLayer, target.mFused).w == 8;
    const uint64_t rows =
        wide ? uint64_t{padded.h} * stride.width * CeilOrOne(padded.w, 8 * stride.width)
             : uint64_t{padded.w} * stride.height * CeilOrOne(padded.h, 8 * stride.height);
    return mUnit * channels * rows;
}

// The divisor is 256 over the batch, so 300 bytes at batch 2 need ceil(300 / 128) = 3 units. Only
// batches 1, 2, 4 and 8 are accepted; others, such as 3, are logged and give an empty result, not
// 0.
std::optional<uint64_t> CBSizeReporter::FullyConnectedActivation(
    const TargetCBCtxV1& target) const {
    uint64_t divisor = 0;
    switch (mContext.mLayer.mBatch) {
        case 1:
            divisor = 256;
            break;
        case 2:
            divisor = 128;
            break;
        case 4:
            divisor = 64;
            break;
        case 8:
            divisor = 32;
            break;
        default:
            QAVREN_LOG(ERROR) << "Unsupport FC batch " << mContext.mLayer.mBatch;
            return std::nullopt;
    }
    const uint64_t bytes = uint64_t{mContext.mLayer.GetInputDataSize()} * target.mPaddedTile.c;
    return mUnit * CeilOrOne(bytes, divisor);
}

std::optional<uint64_t> CBSizeReporter::GetWgtSizeInBytesV1() const {
    const TargetCBCtxV1* target = mContext.GetTargetV1();
    if (target == nullptr) {
        return std::nullopt;
    }
    const CBCtxFromLayer& layer = mContext.mLayer;
    const uint64_t inputC = target->mTileInfo.mITile.c;
    const uint64_t window = uint64_t{layer.mKernelW} * layer.mKernelH;
    // One-byte channels go two to an element, rounded up, so 7 channels make 4 elements; wider
    // channels take one element each.
    const uint64_t elements =
        layer.GetInputDataSize() > 1 ? inputC : CeilDivide(inputC, uint64_t{2});
    switch (layer.mKind) {
        case CBKind::Convolution:
            return ConvolutionWeight(*target);
        case CBKind::Depthwise: {
            // 64 one-byte channels make 2 rows; with a 3 x 3 kernel that is ceil(2 * 9 / 8) = 3
            // units.
            const uint64_t rows = CeilDivide(layer.GetInputDataSize() * inputC, uint64_t{32});
            return mUnit * CeilDivide(rows * window, uint64_t{8});
        }
        case CBKind::DepthwiseMultiplier: {
            // With 8 one-byte input and 32 output channels, the multiplier is 4 and fills one
            // group of 16. A 3 x 3 kernel then takes ceil(9 / 8) = 2, times 4 elements, which is 8
            // units.
            const uint64_t multiplier = SafeDivide(layer.mOC, layer.mIC);
            return mUnit * elements * CeilDivide(window * CeilDivide(multiplier, uint64_t{16}), 8);
        }
        case CBKind::FullyConnected:
            // This is a fixed number of bytes and is not scaled by mUnit, unlike the other cases.
            return 4096;
        case CBKind::None:
        case CBKind::Transposed:
            break;
    }
    return 0;
}

uint64_t CBSizeReporter::ConvolutionWeight(const TargetCBCtxV1& target) const {
    const CBCtxFromLayer& layer = mContext.mLayer;
    const uint64_t inputC = target.mTileInfo.mITile.c;
    const uint64_t window = uint64_t{layer.mKernelW} * layer.mKernelH;
    const uint64_t elements =
        layer.GetInputDataSize() > 1 ? inputC : CeilDivide(inputC, uint64_t{2});
    // Under the 4-channel and 1-channel configs the size does not depend on the output channels,
    // so the compute tile is not consulted.
    if (target.mBlockConfig.Is4C() || target.mBlockConfig.Is1C()) {
        return mUnit * CeilDivide(elements * window, uint64_t{8});
    }
    const BlockConfigInfo info{*target.mLayer, target.mFused != 0};
    // A config without a weight pack is treated as pack 0 and ends in size 0 below, not in an
    // empty result.
    const uint64_t pack = target.mBlockConfig.GetWgtPack(info).value_or(0);
    const uint64_t computeC = target.mTileInfo.mCTile.c;
    if (elements * pack == 0 || computeC == 0) {
        return 0;
    }
    // With pack 64, 16 elements, a 3 x 3 kernel and 128 compute channels this is 8 * 9 * 2 = 144
    // units. Each division rounds up by itself, so a partly used pack is paid for in full.
    return mUnit * CeilDivide(pack * elements, uint64_t{128}) * window * CeilOrOne(computeC, pack);
}

}  // namespace qavren::krix

namespace qavren::krix {
namespace {

/// The layouts whose weights lie in banks of coefficients.
bool IsBankedLayout(uint32_t code) {
    switch (code) {
        case 0:
        case 1:
        case 2:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
            return true;
        default:
            return false;
    }
}

/// Layouts 12 and 14 hold whole filters per 16 output channels.
bool IsWholeFilterLayout(uint32_t code) {
    // Layout 12 is also a banked layout and 14 is not, so GetWgtNumICSet counts their input sets
    // in different branches.
    return code == 12 || code == 14;
}

/// Channels of 16-bit data pack half as densely as those of 8-bit data.
uint64_t PackDivisor(const CBCtxFromLayer& layer) {
    // The divisor is 2 for whatever Is8BitDataType rejects, not only for 16-bit pairs. Int8X4
    // pairs pack as 8-bit data and Int16X8 pairs as 16-bit data.
    return layer.Is8BitDataType() ? 1 : 2;
}

bool IsConvolutionKind(CBKind kind) {
    return kind == CBKind::Convolution || kind == CBKind::Depthwise ||
           kind == CBKind::DepthwiseMultiplier || kind == CBKind::Transposed;
}

// The mode times GetCoefPerBank is 4 for each layout code, so the two switches must be changed
// together.
uint64_t GetOCMode(ConvWgtLayout layout, CBTermV2* term) {
    uint64_t mode = 4;
    switch (layout.mCode) {
        case 2:
        case 7:
        case 10:
            mode = 1;
            break;
        case 8:
        case 11:
            mode = 2;
            break;
        default:
            break;
    }
    if (term != nullptr) {
        term->oc_mode = mode;
    }
    return mode;
}

/// The pack of the valid input channels: 4 for layout 16, else the weights'.
uint64_t GetValidPack(const CBCtxFromLayer& layer, ConvWgtLayout layout, CBTermV2* term) {
    // For layout 16 the pack is 4 for 16-bit data as well, and term->pack_ic is not written by
    // this call.
    return layout.mCode == 16 ? 4 : CBFormulaV2::GetWgtPackIC(layer, layout, term);
}

// Handles uncompressed weights only: with compression set, it logs and ends the process, so no
// size is returned.
uint64_t GetMinimumFCWgtRowSizeV2(const CBCtx& context, CBTermV2* /*term*/) {
    const TargetCBCtxV2* target = context.GetTargetV2();
    if (target != nullptr && target->mWgtCompressed != 0) {
        QAVREN_LOG(FATAL) << "std::size_t qavren::krix::(anonymous namespace)::"
                             "GetMinimumFCWgtRowSizeV2(const CBCtx &, CBTermV2 *)"
                          << " handle weight compression for FC activation zero skipping";
        std::abort();
    }
    return 32;
}

}  // namespace

// Writes one entry per value, joined by the separator, with the heading first. Values of 0 are
// left out, so a missing entry means that the step did not run or gave 0. A term whose kind was
// never set gives an empty string.
std::string CBTermV2::GetStat(char separator) const {
    if (kind == kNone) {
        return "";
    }
    std::vector<std::string> lines{kind == kActivation ? "Activation" : "Weight"};
    const auto line = [&](const char* label, uint64_t value) {
        lines.push_back(std::string(label) + ": " + std::to_string(value));
    };
    const auto nonZero = [&](const char* label, uint64_t value) {
        if (value != 0) {
            line(label, value);
        }
    };
    nonZero("ic", ic);
    nonZero("ic1", ic1);
    nonZero("tile_ic", tile_ic);
    nonZero("tile_ic_1", tile_ic_1);
    nonZero("tile_id", tile_id);
    if (kind == kActivation) {
        nonZero("pack_ic", pack_ic);
        nonZero("num_ic_set", num_ic_set);
        nonZero("batch", batch);
        nonZero("tile_ix", tile_ix);
        nonZero("tile_iy", tile_iy);
        nonZero("num_bb_x", num_bb_x);
        nonZero("num_bb_y", num_bb_y);
        nonZero("row_bb", row_bb);
        nonZero("row_cb_act", row_cb_act);
    } else {
        nonZero("num_coef", num_coef);
        nonZero("pack_ic", pack_ic);
        nonZero("valid_ic", valid_ic);
        nonZero("valid_ic_1", valid_ic_1);
        nonZero("oc_per_set", oc_per_set);
        nonZero("coef_per_bank", coef_per_bank);
        nonZero("num_ic_set", num_ic_set);
        nonZero("num_oc_set", num_oc_set);
        nonZero("entry_oc_set", entry_oc_set);
        nonZero("row_oc_set", row_oc_set);
        nonZero("row_cb_wgt", row_cb_wgt);
    }
    // For compressed weights these entries are written even at 0, so the header figures are always
    // visible.
    if (kind == kCompressedWeight) {
        line("valid_ic", valid_ic);
        line("num_ic", num_ic);
        line("oc_mode", oc_mode);
        line("header_bit", header_bit);
        line("header size", header_size);
    }
    std::string text;
    for (const std::string& entry : lines) {
        if (!text.empty()) {
            text += separator;
        }
        text += entry;
    }
    return text;
}

// Convolutions take 4 channels per pack and other kinds 16; for data that is not 8-bit this falls
// to 2 and 8.
uint64_t CBFormulaV2::GetActPackIC(const CBCtxFromLayer& layer, CBTermV2* term) {
    const uint64_t pack = (IsConvolutionKind(layer.mKind) ? 4 : 16) / PackDivisor(layer);
    if (term != nullptr) {
        term->pack_ic = pack;
    }
    return pack;
}

// Both inputs are counted with their extensions and the larger count wins, so the result covers
// either of them. A convolution with 10 and 6 channels of 8-bit data and no extension has max(3,
// 2) = 3 sets.
uint64_t CBFormulaV2::GetActNumICSet(const CBCtxFromLayer& layer, CBTermV2* term) {
    const uint64_t pack = GetActPackIC(layer, term);
    const uint64_t tileIC = uint64_t{layer.mIC} + layer.mICExtension;
    const uint64_t tileIC1 = uint64_t{layer.mIC1} + layer.mIC1Extension;
    const uint64_t sets = std::max(CeilOrOne(tileIC, pack), CeilOrOne(tileIC1, pack));
    if (term != nullptr) {
        term->ic = layer.mIC;
        term->ic1 = layer.mIC1;
        term->tile_ic = tileIC;
        term->tile_ic_1 = tileIC1;
        term->num_ic_set = sets;
    }
    return sets;
}

// Modes 0 to 3 are the power of two that covers the batch, so batch 3 shares mode 2 with batch 4.
// Larger batches, and 0, stay at mode 3. Mode 4 marks batch 1 under layout 16 and is not a power.
uint64_t CBFormulaV2::GetFCMode(const CBCtxFromLayer& layer, ConvWgtLayout layout) {
    switch (layer.mBatch) {
        case 1:
            return layout.mCode == 16 ? 4 : 0;
        case 2:
            return 1;
        case 3:
        case 4:
            return 2;
        default:
            return 3;
    }
}

uint64_t CBFormulaV2::GetFCRowCBAct(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                    CBTermV2* term) {
    const uint64_t mode = GetFCMode(layer, layout);
    // Mode 4 must be caught here, because shifting by it would give a batch of 16 instead of 1.
    // For batch 3 and 100 channels of 8-bit data, the batch becomes 4 and the sets 7, so ceil(28 /
    // 16) = 2 rows.
    const uint64_t batch = mode == 4 ? 1 : uint64_t{1} << mode;
    const uint64_t rows = CeilOrOne(batch * GetActNumICSet(layer, term), 16);
    if (term != nullptr) {
        term->batch = batch;
        term->row_cb_act = rows;
    }
    return rows;
}

// The id is the index of the last depth slice, so a kernel depth of 3 gives 2 and flat layers give
// 0. The kernel depth must be at least 1, as the subtraction is unsigned.
uint64_t CBFormulaV2::GetTileID(const CBCtxFromLayer& layer, CBTermV2* term) {
    const uint64_t id = layer.IsConv3DLike() ? uint64_t{layer.mDepth.mKernelDepth} - 1 : 0;
    if (term != nullptr) {
        term->tile_id = id;
    }
    return id;
}

// Rows for one block: an effective stride of 2 x 2 with 16 channel sets takes 64. The scaled
// stride is used, so a layout with few channels raises the count.
uint64_t CBFormulaV2::GetRowBB(const CBCtxFromLayer& layer, ConvWgtLayout layout, CBTermV2* term) {
    const NNSize stride = layer.GetEffectiveStride(layout);
    const uint64_t rows = uint64_t{stride.width} * stride.height * GetActNumICSet(layer, term);
    if (term != nullptr) {
        term->row_bb = rows;
    }
    return rows;
}

uint64_t CBFormulaV2::GetWgtPackIC(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                   CBTermV2* term) {
    const uint64_t pack = (layout.mCode == 12 ? 16 : 4) / PackDivisor(layer);
    if (term != nullptr) {
        term->pack_ic = pack;
    }
    return pack;
}

// The remainder binds tighter than the sum, so only the part of the extension beyond whole packs
// is added. With mIC 10, extension 6 and pack 4, the result is 10 + 2 = 12.
uint64_t CBFormulaV2::GetValidIC(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                 CBTermV2* term) {
    const uint64_t valid = layer.mIC + layer.mICExtension % GetValidPack(layer, layout, term);
    if (term != nullptr) {
        term->valid_ic = valid;
    }
    return valid;
}

uint64_t CBFormulaV2::GetValidIC1(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                  CBTermV2* term) {
    const uint64_t valid = layer.mIC1 + layer.mIC1Extension % GetValidPack(layer, layout, term);
    if (term != nullptr) {
        term->valid_ic_1 = valid;
    }
    return valid;
}

// Rounds the valid channels up to whole packs, so 10 channels with pack 4 become 12. The rounding
// uses the pack of the weights even for layout 16, where the valid count was formed with 4.
uint64_t CBFormulaV2::GetNumIC(const CBCtxFromLayer& layer, ConvWgtLayout layout, CBTermV2* term) {
    const uint64_t valid = GetValidIC(layer, layout, term);
    const uint64_t pack = GetWgtPackIC(layer, layout, term);
    const uint64_t channels = pack * CeilOrOne(valid, pack);
    if (term != nullptr) {
        term->num_ic = channels;
    }
    return channels;
}

// Counts the packs of input channels in one of three ways. Layouts that are not banked divide the
// valid channels by their own pack, layout 12 divides the channels with the whole extension, and
// the remaining banked layouts also take the depth into account.
uint64_t CBFormulaV2::GetWgtNumICSet(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                     CBTermV2* term) {
    uint64_t sets = 0;
    if (!IsBankedLayout(layout.mCode)) {
        sets = CeilOrOne(GetValidIC(layer, layout, term), GetValidPack(layer, layout, term));
    } else if (layout.mCode == 12) {
        const uint64_t tileIC = uint64_t{layer.mIC} + layer.mICExtension;
        sets = CeilOrOne(tileIC, GetWgtPackIC(layer, layout, term));
        if (term != nullptr) {
            term->tile_ic = tileIC;
        }
    } else {
        const uint64_t pack = GetWgtPackIC(layer, layout, term);
        const uint64_t valid = GetValidIC(layer, layout, term);
        const uint64_t first = valid == 0 ? 0 : (valid - 1) / pack + 1;
        const uint64_t id = GetTileID(layer, term);
        // An id of 1 means two slices, and the second may have its own channel count, so the two
        // are rounded up separately and added. For other ids the first count is repeated: once for
        // id 0, three times for id 2.
        sets =
            id == 1 ? first + CeilOrOne(GetValidIC1(layer, layout, term), pack) : first * (id + 1);
    }
    if (term != nullptr) {
        term->num_ic_set = sets;
    }
    return sets;
}

uint64_t CBFormulaV2::GetNumCoef(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                 CBTermV2* term) {
    // The kernel counts as at least as large as the effective stride on each axis. A 1 x 1 kernel
    // with stride 1 under k1Channel, whose ratio is 4 x 2, therefore has 8 coefficients, and a 3 x
    // 3 kernel has 4 * 3 = 12.
    const NNSize stride = layer.GetEffectiveStride(layout);
    const uint64_t coefficients =
        uint64_t{std::max(layer.mKernelW, stride.width)} * std::max(layer.mKernelH, stride.height);
    if (term != nullptr) {
        term->num_coef = coefficients;
    }
    return coefficients;
}

uint64_t CBFormulaV2::GetCoefPerBank(ConvWgtLayout layout, CBTermV2* term) {
    uint64_t coefficients = 1;
    switch (layout.mCode) {
        case 2:
        case 7:
        case 10:
            coefficients = 4;
            break;
        case 8:
        case 11:
            coefficients = 2;
            break;
        default:
            break;
    }
    if (term != nullptr) {
        term->coef_per_bank = coefficients;
    }
    return coefficients;
}

// GetWgtSizeInBytesV2 divides the output channels by this number, so a smaller value means more
// sets: 64 channels are one set by default but 16 sets under layout 2.
uint64_t CBFormulaV2::GetOCPerSet(ConvWgtLayout layout, CBTermV2* term) {
    uint64_t channels = 64;
    switch (layout.mCode) {
        case 2:
        case 10:
            channels = 4;
            break;
        case 7:
        case 11:
            channels = 16;
            break;
        case 8:
            channels = 32;
            break;
        default:
            break;
    }
    if (term != nullptr) {
        term->oc_per_set = channels;
    }
    return channels;
}

// Layouts 5, 6, 15 and 16 take one row per input set, without regard to the kernel. Banked layouts
// multiply by the coefficients and divide by those in a bank: 4 sets of 9 coefficients at 4 per
// bank give 9 rows. Codes in neither group give 0.
uint64_t CBFormulaV2::GetRowOCSet(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                  CBTermV2* term) {
    uint64_t rows = 0;
    switch (layout.mCode) {
        case 5:
        case 6:
        case 15:
        case 16:
            rows = GetWgtNumICSet(layer, layout, term);
            break;
        default:
            if (IsBankedLayout(layout.mCode)) {
                rows =
                    CeilOrOne(GetWgtNumICSet(layer, layout, term) * GetNumCoef(layer, layout, term),
                              GetCoefPerBank(layout, term));
            }
            break;
    }
    // The halving for mixed widths comes last and rounds up, so 9 rows become 5.
    if (layer.IsMixedBit()) {
        rows = CeilDivide(rows, uint64_t{2});
    }
    if (term != nullptr) {
        term->row_oc_set = rows;
    }
    return rows;
}

// The order of the tests matters: Int8X4 also passes Is8BitDataType and Int16X8 also passes
// Is16BitDataType, so the mixed pairs must come first. With 9 coefficients there are 3 entries,
// giving 2 for Int8X4, 4 for Int16X8, 3 for 8-bit and 6 for 16-bit data. A pair outside these ends
// the process.
uint64_t CBFormulaV2::GetEntryOCSet(const CBCtxFromLayer& layer, ConvWgtLayout layout,
                                    CBTermV2* term) {
    const uint64_t entries = CeilDivide(GetNumCoef(layer, layout, term), uint64_t{4});
    uint64_t set = 0;
    if (layer.IsInt8X4()) {
        set = CeilDivide(entries, uint64_t{2});
    } else if (layer.IsInt16X8()) {
        set = 2 * CeilDivide(entries, uint64_t{2});
    } else if (layer.Is8BitDataType()) {
        set = entries;
    } else if (layer.Is16BitDataType()) {
        set = 2 * entries;
    } else {
        QAVREN_LOG(FATAL) << "static std::size_t qavren::krix::CBFormulaV2::GetEntryOCSet(const "
                             "CBCtxFromLayer &, ConvWgtLayout, CBTermV2 *)"
                          << " unimplemented ";
        std::abort();
    }
    if (term != nullptr) {
        term->entry_oc_set = set;
    }
    return set;
}

// Counts header bits from the rounded-up channels, the output mode and the coefficients, then
// packs them 128 to a row. 64 channels, mode 4 and 9 coefficients make 2304 bits, or 18 rows; if
// input and weights are both symmetric int16, the bits double and it is 36.
uint64_t CBFormulaV2::GetHeaderSize(const CBCtx& context, CBTermV2* term) {
    constexpr uint8_t kQuantSymmetricInt16 = 141;
    const CBCtxFromLayer& layer = context.mLayer;
    const ConvWgtLayout layout = context.GetConvWgtLayout();
    uint64_t bits =
        GetNumIC(layer, layout, term) * GetOCMode(layout, term) * GetNumCoef(layer, layout, term);
    if (layer.mInputType.GetValue() == kQuantSymmetricInt16 &&
        layer.mWeightType.GetValue() == kQuantSymmetricInt16) {
        bits *= 2;
    }
    const uint64_t size = CeilDivide(bits, uint64_t{128});
    if (term != nullptr) {
        term->header_bit = bits;
        term->header_size = size;
    }
    return size;
}

// Multiplies the blocks of the input tile by the rows per block and by the tiles held at once. A
// 64 x 32 input with effective stride 1 x 1 and 16 rows per block takes 8 * 4 * 16 = 512 rows.
// With oneBlockRow the height is ignored and the same input takes 128.
uint64_t CBSizeReporter::ConvolutionActivationV2(const TargetCBCtxV2& target, bool oneBlockRow,
                                                 CBTermV2* term) const {
    const CBCtxFromLayer& layer = mContext.mLayer;
    const NNSize stride = layer.GetEffectiveStride(target.mWgtLayout);
    const TileDimensions input = target.ITile();
    const uint64_t blocksX = CeilOrOne(input.w, uint64_t{8} * stride.width);
    const uint64_t blocksY = oneBlockRow ? 1 : CeilOrOne(input.h, uint64_t{8} * stride.height);
    const uint64_t rowBB = CBFormulaV2::GetRowBB(layer, target.mWgtLayout, term);
    // The last slice index plus 1 is the number of depth slices; preloaded tiles are added because
    // they occupy the buffer at the same time.
    const uint64_t tiles =
        CBFormulaV2::GetTileID(layer, term) + layer.GetNumOfCbldPreloadTile() + 1;
    const uint64_t rows = blocksX * blocksY * rowBB * tiles;
    if (term != nullptr) {
        term->tile_ix = input.w;
        term->tile_iy = input.h;
        term->num_bb_x = blocksX;
        term->num_bb_y = blocksY;
        term->row_cb_act = rows;
    }
    return mUnit * rows;
}

uint64_t CBSizeReporter::GetActSizeInBytesV2(CBTermV2* term) const {
    const TargetCBCtxV2* target = mContext.GetTargetV2();
    // GetActSizeInBytes tests for a V2 target before calling; a direct caller must do the same.
    QAVREN_CHECK(target != nullptr) << "a version-2 size needs a version-2 target part";
    if (term != nullptr) {
        // The kind is set before the formulas run. Without it GetStat would return an empty string
        // however many values were recorded.
        term->kind = CBTermV2::kActivation;
    }
    const CBKind kind = mContext.mLayer.mKind;
    if (IsConvolutionKind(kind)) {
        return ConvolutionActivationV2(*target, false, term);
    }
    if (kind == CBKind::FullyConnected) {
        return mUnit * CBFormulaV2::GetFCRowCBAct(mContext.mLayer, target->mWgtLayout, term);
    }
    return 0;
}

// Works out rows per set of output channels and the number of sets, by kind and layout. Kind None
// returns 0 before the totals are written to term.
uint64_t CBSizeReporter::GetWgtSizeInBytesV2(CBTermV2* term) const {
    const TargetCBCtxV2* target = mContext.GetTargetV2();
    QAVREN_CHECK(target != nullptr) << "a version-2 size needs a version-2 target part";
    const bool compressed = target->mWgtCompressed != 0;
    if (term != nullptr) {
        term->kind = compressed ? CBTermV2::kCompressedWeight : CBTermV2::kWeight;
    }
    const CBCtxFromLayer& layer = mContext.mLayer;
    const ConvWgtLayout layout = target->mWgtLayout;
    const uint64_t kernel = uint64_t{layer.mKernelW} * layer.mKernelH;
    // Being a lambda, the header is computed only in the branches that add it, so its values
    // appear in term only where they are part of the size. Uncompressed weights add 0.
    const auto header = [&] { return compressed ? CBFormulaV2::GetHeaderSize(mContext, term) : 0; };
    uint64_t sets = 0;
    uint64_t rows = 0;
    switch (layer.mKind) {
        case CBKind::None:
            return 0;
        case CBKind::Convolution:
        case CBKind::Transposed:
            if (IsWholeFilterLayout(layout.mCode)) {
                // Whole filters are counted from the layer's output channels, not from those of
                // the tile, in groups of 16: 40 channels make 3 sets, whatever the tile size.
                sets = CeilOrOne(layer.mOC, 16);
                rows = CBFormulaV2::GetWgtNumICSet(layer, layout, term) * sets * kernel;
            } else {
                // Here the output channels of the tile count, and the header is paid once per set
                // because it is inside the product.
                sets = CeilOrOne(target->OTile().c, CBFormulaV2::GetOCPerSet(layout, term));
                rows = sets * (CBFormulaV2::GetRowOCSet(layer, layout, term) + header());
            }
            break;
        case CBKind::Depthwise:
        case CBKind::DepthwiseMultiplier:
            // Four entries share a row. 64 output channels make 4 sets, and with 3 entries per set
            // that is 12 entries, or 3 rows. The kernel is used directly for whole-filter layouts,
            // so their result does not depend on the data types.
            sets = CeilOrOne(target->OTile().c, 16);
            rows = IsWholeFilterLayout(layout.mCode)
                       ? CeilDivide(sets * kernel, uint64_t{4})
                       : CeilDivide(sets * CBFormulaV2::GetEntryOCSet(layer, layout, term),
                                    uint64_t{4});
            break;
        case CBKind::FullyConnected:
            // Only layout 15 is sized from the weights themselves. Other layouts use the fixed
            // minimum, where num_oc_set stays 0 and compressed weights end the process.
            if (layout.mCode == 15) {
                sets = 1;
                rows = CBFormulaV2::GetRowOCSet(layer, layout, term) + header() + 15;
            } else {
                rows = GetMinimumFCWgtRowSizeV2(mContext, term);
            }
            break;
    }
    if (term != nullptr) {
        term->num_oc_set = sets;
        term->row_cb_wgt = rows;
    }
    return mUnit * rows;
}

// Sizes a ring that holds one row of blocks instead of the full tile height, with the depth slices
// and preloaded tiles still included. Contexts without a V2 target and kinds other than
// convolutions give 0. No term is passed, so a recorded activation breakdown is not overwritten.
uint64_t CBSizeReporter::GetDlfRingSizeInBytes() const {
    const TargetCBCtxV2* target = mContext.GetTargetV2();
    if (target == nullptr || !IsConvolutionKind(mContext.mLayer.mKind)) {
        return 0;
    }
    return ConvolutionActivationV2(*target, true, nullptr);
}

}  // namespace qavren::krix
