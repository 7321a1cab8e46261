#include <vector>

#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/pass/PassServices.h"

namespace qavren::compiler {
namespace {

/// Every layer of the list is run by at least one registered target of the options.
bool AnyOptionTargetSupports(const CompilerOptions& options, const qir::LayerList& layers) {
    std::vector<TargetId> ids;
    for (const TargetId id : options.targets) {
        if (TargetRegistry::Get().IsRegistered(id)) {
            ids.push_back(id);
        }
    }
    const TargetList targets(ids, options);
    std::vector<bool> supported(layers.size(), false);
    for (const auto& target : targets) {
        const std::vector<bool> flags = target->GetSupportedLayers(layers);
        for (size_t index = 0; index < supported.size() && index < flags.size(); ++index) {
            supported[index] = supported[index] || flags[index];
        }
    }
    for (const bool flag : supported) {
        if (!flag) {
            return false;
        }
    }
    return true;
}

}  // namespace

void Initialize() {
    qir::PassServices services;
    services.isSupportedByAnyTarget = AnyOptionTargetSupports;
    services.coordinatorKind = [](const CompilerOptions& options) {
        return GraphsCoordinator::GetCoordinatorKind(options).GetKind();
    };
    qir::SetPassServices(std::move(services));
}

}  // namespace qavren::compiler
