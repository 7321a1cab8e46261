#pragma once

// Sync fences: the wait, the platform's merge, and the event object behind a QavrenEvent handle.

#include <cstdint>
#include <memory>
#include <span>

extern "C" {

/// The platform's merge of two fences: a new descriptor that signals when both have, or -1 when
/// the sync library or its merge is not available. The inputs stay open and unchanged.
int QavrenAdapter_SyncMerge(const char* name, int fd1, int fd2);
}

namespace qavren::adapter {

/// What `SyncWait` found.
enum class FenceState : int {
    kActive = 0,    ///< The time-out passed before the fence signalled; errno ETIME.
    kSignaled = 1,  ///< Readable.
    kError = 2,     ///< The fence reported an error; errno EINVAL.
    kUnknown =
        3,  ///< A negative or closed descriptor, or poll failed; errno EINVAL for the former.
};

/// Waits until the fence is readable or reports an error, up to `timeoutMs` (-1 for no limit).
FenceState SyncWait(int fd, int timeoutMs);

/// How an event learns the result of the execution behind it. Implemented and owned by the
/// execution, which must outlive the event's last wait.
class FencedExecutionCallback {
public:
    virtual ~FencedExecutionCallback() = default;

    /// Waits for the execution to end, completes it (its outputs reach the caller), and answers
    /// its result code. The first call does the work; every later call answers the same code.
    virtual int getExecutionStatus() const = 0;
};

/// The object behind a QavrenEvent handle: a fence and, for a fenced start, the execution's
/// status, whose callback the event and the execution own together. It does not change after
/// construction, so it may be waited on any number of times.
class SyncFenceEvent {
public:
    /// Keeps a duplicate of `fd` when it is 1 or more; the caller keeps its own descriptor. The
    /// duplicate is above 0 and closed on exec; when it cannot be made the event has no fence,
    /// which `HasFence` tells.
    SyncFenceEvent(int fd, std::shared_ptr<const FencedExecutionCallback> callback);
    SyncFenceEvent(const SyncFenceEvent&) = delete;
    SyncFenceEvent& operator=(const SyncFenceEvent&) = delete;
    virtual ~SyncFenceEvent();

    /// Waits without limit; an event without a fence answers kUnknown at once.
    virtual FenceState wait() const;

    /// The execution's result code, or 0 for an event without an execution.
    virtual int getStatus() const;

    /// A new duplicate that the caller owns when `duplicate` is true, else the event's own
    /// descriptor; -1 for an event without a fence.
    virtual int getSyncFenceFd(bool duplicate) const;

    bool HasFence() const { return mSyncFenceFd >= 0; }

    /// What a caller waiting on the event is told: the execution's result when it failed, else
    /// QAVREN_OPERATION_FAILED when the fence is in error or lost, else 0.
    int WaitForResult() const;

private:
    int mSyncFenceFd = -1;
    std::shared_ptr<const FencedExecutionCallback> mCallback;
};

/// Merges the fences of the events into one: a descriptor that the caller owns and that signals
/// when all of them have, or -1 when none has a fence. An event without a fence is waited for
/// now. When two fences cannot be merged, both are waited for and the run goes on without them.
/// Answers QAVREN_NULL_ARGUMENT for a null event, and QAVREN_OPERATION_FAILED when an event that
/// was waited for failed; every descriptor collected so far is closed then.
int MergeDependencyFences(std::span<const SyncFenceEvent* const> events, int* mergedFd);

}  // namespace qavren::adapter
