#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/qir/pass/PassServices.h"

namespace qavren::compiler {

void Initialize() {
    InitializeQVMTarget();
    InitializeGPUTarget();
    InitializeKRIX_2_1Target();
    qir::PassServices services;
    services.isSupportedByAnyTarget = IsSupportedByAnyTarget;
    services.coordinatorKind = [](const CompilerOptions& options) {
        return GraphsCoordinator::GetCoordinatorKind(options).GetKind();
    };
    // The layer evaluator belongs to the interpreter, which may have installed it already.
    qir::InstallPassServices(std::move(services));
}

}  // namespace qavren::compiler
