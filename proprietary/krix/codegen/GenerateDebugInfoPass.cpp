#include "qavren/proprietary/krix/codegen/GenerateDebugInfoPass.h"

#include <algorithm>
#include <limits>

#include "qavren/qir/Context.h"
#include "qavren/qir/layers/CompositeLayer.h"

namespace qavren::krix::V1_X::ci {
namespace {

std::unique_ptr<CIPass> MakeGenerateDebugInfoPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<GenerateDebugInfoPass>();
}

const CIPassRegistration<GenerateDebugInfoPass> kRegistration(CIPassSlot::GenerateDebugInfoPass,
                                                              MakeGenerateDebugInfoPass);

/// The layer's source index, or all ones when it has no location.
uint32_t SourceIndex(const qir::Layer& layer) {
    const qir::Location* location = layer.GetLocation();
    return location != nullptr ? static_cast<uint32_t>(location->GetLayerIndex())
                               : std::numeric_limits<uint32_t>::max();
}

void Collect(const qir::Layer& layer, SmallVector<dla::DebugInfo::SourceInfo, 4>& infos) {
    const uint32_t index = SourceIndex(layer);
    const bool known = std::ranges::any_of(
        infos, [index](const dla::DebugInfo::SourceInfo& info) { return info.index == index; });
    if (!known) {
        infos.push_back({index, std::string(layer.GetSourceName())});
    }
}

}  // namespace

bool GenerateDebugInfoPass::Run(CommandInfoList& list) {
    for (const CommandInfo& info : list) {
        SmallVector<dla::DebugInfo::SourceInfo, 4> infos;
        if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(info.mLayer)) {
            for (const qir::Layer& layer : composite->GetSubLayers()) {
                Collect(layer, infos);
            }
        } else {
            Collect(info.GetLayer(), infos);
        }
        mDebugInfo.AddSourceInfoAt(info.mCommandIdx, std::move(infos));
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
