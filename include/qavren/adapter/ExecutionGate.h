#pragma once

// The executions of one compilation share the runtime executor of its environment, whose frames,
// devices and buffers hold one run at a time. The gate lets them in one at a time.

#include <memory>
#include <mutex>

namespace qavren::adapter {

class FencedExecutionCallback;

/// Serialises everything that uses a compilation's runtime executor: preparing execution, the
/// bindings, runs and output queries of its executions, store requests and the compilation's
/// queries. A fenced run goes on after its start has returned; the next run completes it before
/// it begins. Owned by the compilation, which outlives its executions. Thread-safe.
class ExecutionGate {
public:
    using Lock = std::unique_lock<std::mutex>;

    ExecutionGate() = default;
    ExecutionGate(const ExecutionGate&) = delete;
    ExecutionGate& operator=(const ExecutionGate&) = delete;

    /// For anything that neither runs nor reads what a run leaves in the runtime.
    [[nodiscard]] Lock Enter() { return Lock(mMutex); }

    /// For a run, or a read of what the last one left: first completes a fenced run that is
    /// still going, whose outputs then reach its caller.
    [[nodiscard]] Lock EnterForRun();

    /// Entered: the fenced run that has just started, for the next run to complete first.
    void SetPendingRun(std::shared_ptr<const FencedExecutionCallback> run) {
        mPendingRun = std::move(run);
    }

private:
    std::mutex mMutex;
    std::shared_ptr<const FencedExecutionCallback> mPendingRun;
};

}  // namespace qavren::adapter
