#include "qavren/proprietary/krix/onchip/CBSizeReporter.h"

#include <algorithm>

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

std::optional<uint64_t> CBSizeReporter::GetActSizeInBytes() const {
    const TargetCBCtxV1* target = mContext.GetTargetV1();
    if (target == nullptr) {
        return std::nullopt;
    }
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

uint64_t CBSizeReporter::ConvolutionActivation(const TargetCBCtxV1& target) const {
    const CBCtxFromLayer& layer = mContext.mLayer;
    const ConvWgtLayout layout = target.GetConvWgtLayout();
    const NNSize stride = layer.GetEffectiveStride(layout);
    const TileDimensions& padded = target.mPaddedTile;
    const uint64_t unitSize = layer.GetInputDataSize();
    uint64_t rows = padded.h;
    if (layout.mCode == ConvWgtLayout::k1Channel && target.mTileInfo.mOTile.w % 2 == 1) {
        rows += layer.mStride.height;
    }
    const auto size = [&](uint64_t blockW, uint64_t blockH, uint64_t blockC) {
        const uint64_t channelRows =
            CeilDivide(CeilOrOne(padded.c * unitSize, blockC) * stride.width * stride.height, 2);
        return mUnit * CeilOrOne(padded.w, blockW * stride.width) * channelRows *
               CeilOrOne(rows, blockH * stride.height);
    };
    const uint32_t code = layout.mCode;
    if (code == ConvWgtLayout::k1Channel || code == ConvWgtLayout::k4ChannelSmall ||
        code == ConvWgtLayout::k4Channel) {
        return size(8, 8, 2);
    }
    uint64_t largest = 0;
    for (uint8_t blockCode : target.mBlockConfig.GetCodes()) {
        const uint64_t width = BlockUtils::GetBlkDims(blockCode, *target.mLayer, target.mFused).w;
        largest = std::max(largest, size(width, 8, SafeDivide(uint64_t{16}, width)));
    }
    return largest;
}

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

std::optional<uint64_t> CBSizeReporter::GetWgtSizeInBytes() const {
    const TargetCBCtxV1* target = mContext.GetTargetV1();
    if (target == nullptr) {
        return std::nullopt;
    }
    const CBCtxFromLayer& layer = mContext.mLayer;
    const uint64_t inputC = target->mTileInfo.mITile.c;
    const uint64_t window = uint64_t{layer.mKernelW} * layer.mKernelH;
    const uint64_t elements =
        layer.GetInputDataSize() > 1 ? inputC : CeilDivide(inputC, uint64_t{2});
    switch (layer.mKind) {
        case CBKind::Convolution:
            return ConvolutionWeight(*target);
        case CBKind::Depthwise: {
            const uint64_t rows = CeilDivide(layer.GetInputDataSize() * inputC, uint64_t{32});
            return mUnit * CeilDivide(rows * window, uint64_t{8});
        }
        case CBKind::DepthwiseMultiplier: {
            const uint64_t multiplier = SafeDivide(layer.mOC, layer.mIC);
            return mUnit * elements * CeilDivide(window * CeilDivide(multiplier, uint64_t{16}), 8);
        }
        case CBKind::FullyConnected:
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
    if (target.mBlockConfig.Is4C() || target.mBlockConfig.Is1C()) {
        return mUnit * CeilDivide(elements * window, uint64_t{8});
    }
    const BlockConfigInfo info{*target.mLayer, target.mFused != 0};
    const uint64_t pack = target.mBlockConfig.GetWgtPack(info).value_or(0);
    const uint64_t computeC = target.mTileInfo.mCTile.c;
    if (elements * pack == 0 || computeC == 0) {
        return 0;
    }
    return mUnit * CeilDivide(pack * elements, uint64_t{128}) * window * CeilOrOne(computeC, pack);
}

}  // namespace qavren::krix
