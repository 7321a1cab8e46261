#include "qavren/proprietary/krix/onchip/ShrBufConfig.h"

#include <ostream>

#include "qavren/proprietary/krix/onchip/ShrBufContext.h"

namespace qavren::krix::V1_X::shrbuf {

BankRange ToBankRange(uint64_t range) {
    return {static_cast<uint8_t>(range), static_cast<uint8_t>(range >> 32)};
}

ShrBufContext::ShrBufContext(const TileEncodeConfig& config)
    : mConvBufMode(config.mActWorkMode),
      mBlkWalkerMode(config.mBlkWalkerMode),
      mBlocks(config.mBlocks),
      mConvStride(config.mConvStride),
      mConvPackMode(config.mConvPackMode),
      mITile(config.mITile),
      mCTile(config.mCTile),
      mOTile(config.mOTile),
      mTileCount(config.mTileCount),
      mScaleFactorX(static_cast<float>(config.mResizeScale.width)),
      mScaleFactorY(static_cast<float>(config.mResizeScale.height)) {}

std::ostream& operator<<(std::ostream& out, const ShrBufContext& context) {
    return out << "ConvBufMode: " << unsigned{context.mConvBufMode}
               << "\nconvolutionStride.width: " << context.mConvStride.width
               << "\nScaling Factor X: " << context.mScaleFactorX
               << "\nScaling Factor Y: " << context.mScaleFactorY << "\n";
}

}  // namespace qavren::krix::V1_X::shrbuf
