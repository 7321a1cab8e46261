#include "qavren/proprietary/krix/tiling/BufferPlacement.h"

#include <optional>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"
#include "qavren/proprietary/krix/onchip/ShrBufManager.h"

namespace qavren::krix::V1_X {

void TileEncodeConfigUtils::InitializeTileEncodeConfig(TileEncodeConfig& config,
                                                       const CBCtx& context) {
    config.mConvPackMode = 0;
    config.mWeightPackMode = 0;
    config.mWeightRowCount = 0;
    WriteCBAddrInfo(config, context, CBAddressInfo{});
    // The end of a fresh buffer, the same for every configuration.
    static const uint32_t kFreshEnd = ConvolutionBufferAllocator().GetTotalUnits();
    config.mCBEnd = kFreshEnd;
}

void TileEncodeConfigUtils::UpdateTileEncodeConfig(TileEncodeConfig& config, const CBCtx& context,
                                                   const CBAddressInfo& allocation) {
    if (const TargetCBCtxV1* target = context.GetTargetV1(); target && target->mLayer) {
        const BlockConfigInfo info{*target->mLayer, target->mFused != 0};
        if (const auto convPack = target->mBlockConfig.GetConvPackMode(info)) {
            config.mConvPackMode = static_cast<uint8_t>(*convPack);
        }
        if (const auto weightPack = target->mBlockConfig.GetWgtPackModeEnum(info)) {
            config.mWeightPackMode = *weightPack;
        }
    }
    WriteCBAddrInfo(config, context, allocation);
}

void TileEncodeConfigUtils::WriteCBAddrInfo(TileEncodeConfig& config, const CBCtx& context,
                                            const CBAddressInfo& allocation) {
    const uint64_t unit = allocation.mUnitSize;
    config.mCBAddress.mAllocation = {
        static_cast<uint32_t>(unit == 0 ? 0 : allocation.mTotal.mAct / unit),
        static_cast<uint32_t>(unit == 0 ? 0 : allocation.mTotal.mWgt / unit)};
    config.mCBAddress.mAct0Start = static_cast<uint16_t>(allocation.mActStart0);
    config.mCBAddress.mAct1Start = static_cast<uint16_t>(allocation.mActStart1);
    config.mCBAddress.mWt0Start = static_cast<uint16_t>(allocation.mWgtStart0);
    config.mCBAddress.mWt1Start = static_cast<uint16_t>(allocation.mWgtStart1);
    constexpr uint32_t kRowBytes = 256;
    if (context.mLayer.mKind == CBKind::FullyConnected) {
        // The last weight row: the bytes up to the weights' end, in rows, counted from 0.
        const uint32_t bytes = static_cast<uint32_t>(unit) * allocation.mWgtEnd;
        config.mWeightRowCount = static_cast<uint16_t>(bytes / kRowBytes - 1);
    }
    if (context.mWgtWorkMode == 3) {
        // The weights of one channel tile, which the buffer keeps for the whole walk.
        const TargetCBCtxV1* target = context.GetTargetV1();
        const uint64_t tiles = target ? target->mTileInfo.mTileCount.c : 0;
        const uint64_t perTile = SafeDivide(allocation.mTiles[0].mWgt, tiles);
        config.mWeightRowCount =
            static_cast<uint16_t>(perTile == 0 ? 0 : (perTile - 1) / kRowBytes + 1);
    }
}

namespace hardware {
namespace {

const char* PlaceOf(size_t commands) {
    return commands == 1 ? "single " : "fused ";
}

}  // namespace

bool OnChipPlacementRules::CheckCnvlBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                                             ArrayRef<const TileEncodeConfig*> configs,
                                             Diagnosis& diagnosis) const {
    const bool fused = infos.size() == 2;
    SmallVector<TileEncodeConfig, 2> copies;
    SmallVector<CBCtx, 2> contexts;
    for (size_t index = 0; index < infos.size(); ++index) {
        TileEncodeConfig copy = *configs[index];
        if (fused) {
            copy.mActWorkMode = 1;
            copy.mWgtWorkMode = 1;
        }
        contexts.push_back(CBCtxUtils::CreateCBCtx(mKind, infos[index]->mLayer, copy, fused));
        TileEncodeConfigUtils::InitializeTileEncodeConfig(copy, contexts.back());
        copies.push_back(copy);
    }
    const std::optional<CBAddressInfo> allocation = CBManager(mKind, contexts).Allocate();
    if (!allocation) {
        return diagnosis.Fail(fused ? "Convolution buffer allocation fail in fused command."
                                    : "Convolution buffer allocation fail in single command.");
    }
    for (size_t index = 0; index < infos.size(); ++index) {
        TileEncodeConfigUtils::UpdateTileEncodeConfig(copies[index], contexts[index], *allocation);
        const TileEncodeConfig& config = *configs[index];
        const TileEncodeConfig& copy = copies[index];
        diagnosis.RequireWith(config.mCBAddress == copy.mCBAddress, [&] {
            return std::string("Convolution buffer allocation (size) in ") + PlaceOf(infos.size()) +
                   "command.";
        });
        diagnosis.RequireWith(config.mActWorkMode == copy.mActWorkMode &&
                                  config.mWgtWorkMode == copy.mWgtWorkMode &&
                                  config.mWeightRowCount == copy.mWeightRowCount &&
                                  config.mConvPackMode == copy.mConvPackMode &&
                                  config.mWeightPackMode == copy.mWeightPackMode,
                              [&] {
                                  return std::string(
                                             "Convolution buffer allocation (reuse/row count/pack "
                                             "mode) in") +
                                         PlaceOf(infos.size()) + "command.";
                              });
    }
    return diagnosis.GetVerdict();
}

bool OnChipPlacementRules::CheckShrBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                                            ArrayRef<const TileEncodeConfig*> configs,
                                            Diagnosis& diagnosis) const {
    const bool fused = infos.size() == 2;
    const auto [fits, first, second] =
        fused ? shrbuf::ShrBufManager::BuildFor<true>(mKind, *configs[0], infos[0]->mLayer,
                                                      configs[1], &infos[1]->mLayer)
              : shrbuf::ShrBufManager::BuildFor<false>(mKind, *configs[0], infos[0]->mLayer,
                                                       nullptr, nullptr);
    if (!fits) {
        return diagnosis.Fail("Fail to allocate memory from Share Buffer");
    }
    const bool consistent =
        configs[0]->mShrBufConfig == first && (!fused || configs[1]->mShrBufConfig == second);
    return diagnosis.Require(consistent, "TileEncodeConfig and shrBufConfig are not consistent");
}

bool OnChipPlacementRules::CheckCfgBufAlloc(ArrayRef<const CommandLayerInfo*> infos,
                                            ArrayRef<const TileEncodeConfig*> configs,
                                            Diagnosis& diagnosis) const {
    if (infos.size() == 2) {
        const auto [fits, first, second] = LookUpCfgBufConfig(infos[0]->mLayer, configs[0]->mCTile,
                                                              infos[1]->mLayer, configs[1]->mCTile);
        if (!fits) {
            return diagnosis.Fail("Config buffer allocation failed.");
        }
        return diagnosis.Require(
            configs[0]->mCfgBufConfig == first && configs[1]->mCfgBufConfig == second,
            "TileEncodeConfig and cfgbufConfig are not consistent.");
    }
    const auto [fits, placement] =
        LookUpCfgBufConfig(infos[0]->mLayer, configs[0]->mCTile, configs[0]->mTileCount);
    if (!fits) {
        return diagnosis.Fail("Config buffer allocation failed.");
    }
    return diagnosis.Require(configs[0]->mCfgBufConfig == placement,
                             "TileEncodeConfig and cfgbufConfig are not consistent.");
}

}  // namespace hardware
}  // namespace qavren::krix::V1_X
