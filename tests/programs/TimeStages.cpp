// Times two stages on the process-wide timer manager, which the profiling switches in the
// environment have set up when the library was loaded, and reports them for two inferences.

#include <cstdlib>

#include "qavren/common/Timer.h"

int main() {
    // Read at load only: these come too late to change anything.
    ::setenv("TVXNN_ENABLE_PROFILER", "0", 1);
    ::setenv("TVXNN_PER_OP_PROFILE", "0", 1);
    ::setenv("TVXNN_PROFILER_LOG_PATH", "", 1);

    qavren::NamedScopeTimerManager& manager = qavren::NamedScopeTimerManager::GetInstance();
    const qavren::TimerAttr copy{.name = "copy",
                                 .text = "Copy",
                                 .category = "runtime",
                                 .group = "Runtime",
                                 .keepPeriods = true};
    manager.SetInferIndex(0);
    manager.IncreaseSubgraphIndex();
    const qavren::TimeRecordInserter first(copy, 2.5, 100);
    manager.SetInferIndex(1);
    const qavren::TimeRecordInserter second(copy, 1.5, -1);
    { const qavren::NamedScopeTimer scope({.name = "plan", .text = "Plan", .group = "Compiler"}); }
    manager.Summary(2);
    return 0;
}
