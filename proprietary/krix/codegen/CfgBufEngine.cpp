#include "qavren/proprietary/krix/codegen/CfgBufEngine.h"

#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

using F = RegFieldId;

/// Writes the field, storing its register only when the value changes.
void SetIfChanged(Command& command, RegFieldId field, uint32_t value) {
    if (command.Get(field) != value) {
        command.Set(field, value);
    }
}

}  // namespace

void CfgBufEngineImpl::BuildFor(const ci::CommandInfo& info) {
    Engine<CfgBufEngineImpl> engine(info.GetCommand(), info);
    engine->Visit();
}

CfgBufAnswer CfgBufEngineImpl::BuildFor(compiler::TargetId::Kind /*kind*/, const qir::Layer& layer,
                                        NNCube convTile, NNCube tileCounts) {
    return LookUpCfgBufConfig(layer, convTile, tileCounts);
}

CfgBufPairAnswer CfgBufEngineImpl::BuildFor(compiler::TargetId::Kind /*kind*/,
                                            const qir::Layer& first, NNCube firstConvTile,
                                            const qir::Layer& second, NNCube secondConvTile) {
    return LookUpCfgBufConfig(first, firstConvTile, second, secondConvTile);
}

void CfgBufEngineImpl::Visit() {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(mInfo.mLayer)) {
        composite->AcceptEachSubLayer(*this);
    } else {
        mInfo.mLayer->Accept(*this);
    }
}

bool CfgBufEngineImpl::EncodeImpl() {
    if (mLutSelect != 0) {
        mCommand.SetRegister(RegId::ActiLutSize,
                             ComposeRegister(RegId::ActiLutSize, {{F::ActiLutSel, 1}}));
    }
    SetIfChanged(mCommand, F::CfgTileReuse, 0);
    const CfgBufConfig& config = mInfo.mTileEncodeConfigs->GetCurrent().mCfgBufConfig;
    SetIfChanged(mCommand, F::Cfg0BnConstSramStartptr, config.bnConst0);
    SetIfChanged(mCommand, F::Cfg1BnConstSramStartptr, config.bnConst1);
    SetIfChanged(mCommand, F::Cfg0PreluConstSramStartptr, config.preluConst0);
    SetIfChanged(mCommand, F::Cfg1PreluConstSramStartptr, config.preluConst1);
    SetIfChanged(mCommand, F::Cfg0ConvRquConstSramStartptr, config.convRquConst0);
    SetIfChanged(mCommand, F::Cfg1ConvRquConstSramStartptr, config.convRquConst1);
    return true;
}

void CfgBufEngineImpl::SelectLookupTable(const qir::Layer& layer) {
    if (layer.GetResult(0)->GetShape().GetDataType().IsQuantized() && mInfo.mFusedWithPrev != 0) {
        mLutSelect = 1;
    }
}

void CfgBufEngineImpl::VisitSigmoidLayer(const qir::SigmoidLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitTanhLayer(const qir::TanhLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitEluLayer(const qir::EluLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitExpLayer(const qir::ExpLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitHardSwishLayer(const qir::HardSwishLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitRecipLayer(const qir::RecipLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitRSqrtLayer(const qir::RSqrtLayer& layer) {
    SelectLookupTable(layer);
}

void CfgBufEngineImpl::VisitSqrtLayer(const qir::SqrtLayer& layer) {
    SelectLookupTable(layer);
}

}  // namespace qavren::krix::V1_X
