#include "qavren/compiler/GraphBridgingTarget.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::compiler {

GraphBridgingTarget& GraphBridgingTarget::GetInstance() {
    static GraphBridgingTarget instance;
    return instance;
}

void GraphBridgingTarget::Register(TargetId::Kind kind, int priority) {
    mEntries.push_back({kind, priority});
    std::stable_sort(mEntries.begin(), mEntries.end(), [](const Entry& left, const Entry& right) {
        return left.priority < right.priority;
    });
}

TargetId GraphBridgingTarget::Get(const CompilerOptions& options) const {
    for (auto entry = mEntries.rbegin(); entry != mEntries.rend(); ++entry) {
        if (options.HasTarget(entry->kind)) {
            return entry->kind;
        }
    }
    if (!options.graphBridging) {
        QAVREN_LOG(FATAL) << "No bridging device is enabled in CompilerOptions";
    }
    return TargetId::QVM;
}

TargetId GraphsCoordinator::GetCoordinatorKind(const CompilerOptions& options) {
    return options.graphBridging ? options.GetGraphBridgingTarget()
                                 : TargetId(TargetId::UnknownTarget);
}

}  // namespace qavren::compiler
