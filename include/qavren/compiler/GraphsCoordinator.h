#pragma once

#include "qavren/target/TargetId.h"

namespace qavren::compiler {

class CompilerOptions;

/// Coordinates the layouts of the compiled results of a network through adapter graphs compiled
/// by the bridging target.
class GraphsCoordinator {
public:
    /// The bridging target while graph bridging is on; UnknownTarget (no coordination) when off.
    static TargetId GetCoordinatorKind(const CompilerOptions& options);
};

}  // namespace qavren::compiler
