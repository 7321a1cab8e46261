// The members of the compile options that need the compiler's registries.

#include "qavren/target/CompilerOptions.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/compiler/GraphBridgingTarget.h"
#include "qavren/compiler/TargetRegistry.h"

namespace qavren::compiler {

// An unregistered or repeated id is logged and refused with the list left as it was, so each id
// added here is registered and occurs once, in call order.
bool CompilerOptions::AddTarget(TargetId id) {
    if (!TargetRegistry::Get().IsRegistered(id)) {
        QAVREN_LOG(ERROR) << "unregistered target: " << id;
        return false;
    }
    if (HasTarget(id)) {
        QAVREN_LOG(ERROR) << "duplicate target: " << id;
        return false;
    }
    targets.push_back(id);
    return true;
}

// An explicitly set target wins; the shared instance is asked, with these options as input, only
// when none is set.
TargetId CompilerOptions::GetGraphBridgingTarget() const {
    if (graphBridgingTarget.has_value()) {
        return *graphBridgingTarget;
    }
    return GraphBridgingTarget::GetInstance().Get(*this);
}

}  // namespace qavren::compiler
