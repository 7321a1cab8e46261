#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/qir/pass/PassServices.h"

namespace qavren::compiler {

void Initialize() {
    InitializeQVMTarget();
    qir::PassServices services;
    services.isSupportedByAnyTarget = IsSupportedByAnyTarget;
    services.coordinatorKind = [](const CompilerOptions& options) {
        return GraphsCoordinator::GetCoordinatorKind(options).GetKind();
    };
    qir::SetPassServices(std::move(services));
}

}  // namespace qavren::compiler
