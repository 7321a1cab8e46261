#include "qavren/proprietary/krix/onchip/ExecFlow.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

using Kind = qir::Layer::Kind;

bool IsActOrElw(EngineCategory category) {
    return category == EngineCategory::ACT || category == EngineCategory::EWE;
}

/// Convolutions run on the convolution engine, which the flow starts at.
bool RunsOnNoEngine(const qir::Layer& layer) {
    return qir::isa<qir::ConvolutionBase>(&layer) || MovesDataOnly(layer);
}

}  // namespace

bool MovesDataOnly(const qir::Layer& layer) {
    switch (layer.GetKind()) {
        case Kind::BatchToSpaceLayer:
        case Kind::ConcatLayer:
        case Kind::DepthToSpaceLayer:
        case Kind::DequantizeLayer:
        case Kind::LoadLayer:
        case Kind::QuantizeLayer:
        case Kind::StoreLayer:
        case Kind::RequantizeLayer:
        case Kind::ReshapeLayer:
        case Kind::CastLayer:
        case Kind::SpaceToBatchLayer:
        case Kind::SpaceToDepthLayer:
            return true;
        default:
            return false;
    }
}

std::string_view GetName(EngineCategory category) {
    static constexpr std::string_view kNames[] = {"ACT",  "CBL",    "CE",  "DMA",  "EWE",
                                                  "Pool", "Resize", "STE", "TNPS", "InvalidEngine"};
    const auto index = static_cast<size_t>(category);
    return index < std::size(kNames) ? kNames[index] : kNames[9];
}

ExecFlow::ExecFlow(const qir::Layer& layer, bool isFirstOfPair) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    const qir::Layer* first = &layer;
    if (composite != nullptr && !composite->GetSubLayers().empty()) {
        first = &composite->GetSubLayers().front();
    }
    if (qir::isa<qir::ConvolutionBase>(first)) {
        mCurrent = EngineCategory::CE;
        mCurrentLayer = first;
    } else {
        mCurrent = EngineCategory::DMA;
    }
    Visit(layer);
    AddInfo(isFirstOfPair ? EngineCategory::CBL : EngineCategory::STE, nullptr);
}

void ExecFlow::Visit(const qir::Layer& layer) {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            Visit(subLayer);
        }
        return;
    }
    if (qir::isa<qir::ActivationBase>(&layer) || qir::isa<qir::ChannelWiseBase>(&layer) ||
        qir::isa<qir::ElementWiseBase>(&layer) ||
        qir::isa<qir::SingleOperandElementWiseBase>(&layer)) {
        AddInfo(GetElementWiseCategory(layer), &layer);
    } else if (qir::isa<qir::Pool2DBase>(&layer)) {
        AddInfo(EngineCategory::Pool, &layer);
    } else if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        if (!IsPoolingOp(*custom)) {
            QAVREN_LOG(FATAL) << "Undefined engine for BackendCustomLayer: " << layer.GetName();
        }
        AddInfo(EngineCategory::Pool, &layer);
    } else if (qir::isa<qir::ResizeBase>(&layer)) {
        AddInfo(EngineCategory::Resize, &layer);
    } else if (const auto* transpose = qir::dyn_cast<qir::TransposeLayer>(&layer)) {
        const bool onEngine = TransposeEngineHelper::HasTransOnTnps(*transpose);
        AddInfo(onEngine ? EngineCategory::TNPS : EngineCategory::DMA, &layer);
    } else if (!RunsOnNoEngine(layer)) {
        QAVREN_LOG(FATAL) << "virtual void qavren::krix::V1_X::shrbuf::ExecFlow::VisitLayer("
                             "const qir::Layer &)"
                          << " unimplemented " << layer.GetName();
    }
}

EngineCategory ExecFlow::GetElementWiseCategory(const qir::Layer& layer) {
    const Kind kind = layer.GetKind();
    const bool activation = qir::isa<qir::ActivationBase>(&layer) || kind == Kind::ExpLayer ||
                            kind == Kind::RecipLayer || kind == Kind::RSqrtLayer ||
                            kind == Kind::SqrtLayer;
    return activation ? EngineCategory::ACT : EngineCategory::EWE;
}

void ExecFlow::AddInfo(EngineCategory category, const qir::Layer* layer) {
    std::optional<ExecInfo>& previous = mPrevInfo[static_cast<size_t>(category)];
    if (!previous) {
        previous = ExecInfo{mCurrent, mCurrentLayer};
    }
    mCurrent = category;
    mCurrentLayer = layer;
}

ExecFlow::ExecInfo ExecFlow::GetImmediatePrevEngine(EngineCategory category) const {
    const auto index = static_cast<size_t>(category);
    return index < mPrevInfo.size() && mPrevInfo[index] ? *mPrevInfo[index] : ExecInfo{};
}

ExecFlow::ExecInfo ExecFlow::GetPrevExecInfo(EngineCategory category) const {
    // Each engine's predecessor ran before it first did, so the walk back ends.
    ExecInfo info = GetImmediatePrevEngine(category);
    while (IsActOrElw(info.category)) {
        info = GetImmediatePrevEngine(info.category);
    }
    return info;
}

bool ExecFlow::IsAfterActiOrElw(EngineCategory category) const {
    return IsActOrElw(GetImmediatePrevEngine(category).category);
}

}  // namespace qavren::krix::V1_X::shrbuf
