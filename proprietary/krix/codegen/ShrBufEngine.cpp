#include "qavren/proprietary/krix/codegen/ShrBufEngine.h"

#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"

namespace qavren::krix::V1_X {
namespace {

using F = RegFieldId;

constexpr uint8_t kBurstLengthMask = 3;

}  // namespace

void ShrBufEngineImpl::BuildFor(const ci::CommandInfo& info) {
    Engine<ShrBufEngineImpl> engine(info.GetCommand(), info);
}

bool ShrBufEngineImpl::EncodeImpl() {
    const shrbuf::ShrBufConfig& config = mInfo.mTileEncodeConfigs->GetCurrent().mShrBufConfig;
    mCommand.Set(F::BlockX2Disable, config.mBlockX2Disable);
    mCommand.Set(F::EweRquActiLink, config.mDirectLink);
    mCommand.Set(F::CblRsbufStartaddr, config.mCblRange.first);
    mCommand.Set(F::CblRsbufEndaddr, config.mCblRange.last);
    mCommand.Set(F::SteRsbufStartaddr, config.mSteRange.first);
    mCommand.Set(F::SteRsbufEndaddr, config.mSteRange.last);
    mCommand.Set(F::SblHistRBurstLen, config.mSblHistRBurstLen & kBurstLengthMask);
    mCommand.Set(F::SblHistBBurstLen, config.mSblHistBBurstLen & kBurstLengthMask);
    mCommand.Set(F::SblWsbufStart, config.mSblRange.first);
    mCommand.Set(F::SblWsbufEnd, config.mSblRange.last);
    WriteRegisterIfNonZero(mCommand, RegId::ConvFunc,
                           {{F::ConvWsbufStartaddr, config.mConvRange.first},
                            {F::ConvWsbufEndaddr, config.mConvRange.last}});
    WriteRegisterIfNonZero(mCommand, RegId::ElwBuf,
                           {{F::ElwRsbufStartaddr, config.mElwInputRange.first},
                            {F::ElwRsbufEndaddr, config.mElwInputRange.last},
                            {F::ElwWsbufStartaddr, config.mElwOutputRange.first},
                            {F::ElwWsbufEndaddr, config.mElwOutputRange.last}});
    WriteRegisterIfNonZero(mCommand, RegId::PoolBuf,
                           {{F::PoolRsbufStartaddr, config.mPoolInputRange.first},
                            {F::PoolRsbufEndaddr, config.mPoolInputRange.last},
                            {F::PoolWsbufStartaddr, config.mPoolOutputRange.first},
                            {F::PoolWsbufEndaddr, config.mPoolOutputRange.last}});
    WriteRegisterIfNonZero(mCommand, RegId::PoolHistBuf,
                           {{F::PoolHistSbufStartaddr, config.mPoolHistRange.first},
                            {F::PoolHistSbufEndaddr, config.mPoolHistRange.last},
                            {F::PoolHistSbufBOfst, config.mPoolHistBOffset}});
    WriteRegisterIfNonZero(mCommand, RegId::TnpsFunc0,
                           {{F::TnpsSbIStartadr, config.mTnpsInputRange.first},
                            {F::TnpsSbIEndadr, config.mTnpsInputRange.last},
                            {F::TnpsSbOStartadr, config.mTnpsOutputRange.first},
                            {F::TnpsSbOEndadr, config.mTnpsOutputRange.last}});
    return true;
}

}  // namespace qavren::krix::V1_X
