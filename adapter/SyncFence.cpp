/*
 * Waits for, hands out and merges fences, which are file descriptors that poll as readable once
 * the work behind them is done. SyncWait turns a poll into a FenceState, and SyncFenceEvent pairs
 * its own duplicate of a descriptor with an optional callback that gives the execution status.
 * MergeDependencyFences folds the fences of several events into one descriptor, and blocks where
 * an event has no descriptor or a merge fails.
 */
#include "qavren/adapter/SyncFence.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "qavren/Qavren.h"
#include "qavren/adapter/RuntimeLibrary.h"
#include "qavren/adapter/UniqueFd.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"

namespace {

qavren::adapter::RuntimeLibrary gSyncLibrary("libsync.so");

}  // namespace

extern "C" int QavrenAdapter_SyncMerge(const char* name, int fd1, int fd2) {
    using Merge = int (*)(const char*, int, int);
    // Looked up once, on the first call, and kept from then on. Without the symbol each merge
    // yields -1, which callers must handle as a failed merge.
    static const auto merge = gSyncLibrary.Resolve<Merge>("sync_merge");
    return merge != nullptr ? merge(name, fd1, fd2) : -1;
}

namespace qavren::adapter {
namespace {

/// A duplicate above 0, closed on exec, so that it never reads as "no descriptor".
int DuplicateFence(int fd) {
    return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 1) : -1;
}

}  // namespace

FenceState SyncWait(int fd, int timeoutMs) {
    // poll ignores a negative descriptor, so with a timeout of -1 it would block for good instead
    // of failing.
    if (fd < 0) {
        errno = EINVAL;
        return FenceState::kUnknown;
    }
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return FenceState::kUnknown;
        }
        if (ready == 0) {
            errno = ETIME;
            return FenceState::kActive;
        }
        // poll reports POLLNVAL and POLLERR unasked and counts them as ready, so both must be
        // ruled out before the fence reads as signalled.
        if ((entry.revents & POLLNVAL) != 0) {
            errno = EINVAL;
            return FenceState::kUnknown;
        }
        if ((entry.revents & POLLERR) != 0) {
            errno = EINVAL;
            return FenceState::kError;
        }
        return FenceState::kSignaled;
    }
}

SyncFenceEvent::SyncFenceEvent(int fd, std::shared_ptr<const FencedExecutionCallback> callback)
    : mCallback(std::move(callback)) {
    // The caller keeps its own descriptor, since the event holds a duplicate. Descriptor 0 counts
    // as no fence.
    if (fd >= 1) {
        mSyncFenceFd = DuplicateFence(fd);
    }
}

SyncFenceEvent::~SyncFenceEvent() {
    UniqueFd(mSyncFenceFd).Reset();
}

FenceState SyncFenceEvent::wait() const {
    const FenceState state = SyncWait(mSyncFenceFd, -1);
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "sync_wait status: " << static_cast<int>(state);
    }
    return state;
}

int SyncFenceEvent::getStatus() const {
    return mCallback != nullptr ? mCallback->getExecutionStatus() : QAVREN_SUCCESS;
}

// A duplicate belongs to the caller, who must close it; the plain descriptor is only lent and goes
// stale with the event.
int SyncFenceEvent::getSyncFenceFd(bool duplicate) const {
    return duplicate ? DuplicateFence(mSyncFenceFd) : mSyncFenceFd;
}

int SyncFenceEvent::WaitForResult() const {
    // The status returns once the execution has ended; a device may signal only then.
    const int status = getStatus();
    const FenceState state = wait();
    if (status != QAVREN_SUCCESS) {
        return status;
    }
    // A fence in error, or one that can no longer be polled, has not told of success.
    if (HasFence() && (state == FenceState::kError || state == FenceState::kUnknown)) {
        return QAVREN_OPERATION_FAILED;
    }
    return QAVREN_SUCCESS;
}

int MergeDependencyFences(std::span<const SyncFenceEvent* const> events, int* mergedFd) {
    UniqueFd merged;
    for (const SyncFenceEvent* event : events) {
        if (event == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        UniqueFd fence(event->getSyncFenceFd(true));
        if (!fence.IsValid()) {
            // There is nothing to merge for this event, so its result is awaited here and the
            // merged fence does not cover it.
            if (event->WaitForResult() != QAVREN_SUCCESS) {
                return QAVREN_OPERATION_FAILED;
            }
            continue;
        }
        if (!merged.IsValid()) {
            merged = std::move(fence);
            continue;
        }
        const int both = QavrenAdapter_SyncMerge("Merged Fd", merged.Get(), fence.Get());
        if (IsDebugEnabled(kDebugExecution)) {
            QAVREN_LOG(INFO) << "fd1: " << merged.Get() << ", fd2: " << fence.Get()
                             << ", merged fd: " << both;
        }
        if (both < 0) {
            // Without a merged fence the run cannot wait for these two: wait for them now.
            const bool signalled = SyncWait(merged.Get(), -1) == FenceState::kSignaled;
            if (SyncWait(fence.Get(), -1) != FenceState::kSignaled || !signalled) {
                return QAVREN_OPERATION_FAILED;
            }
        }
        // After a failed merge this stores -1, which leaves merged empty, so the next fence starts
        // afresh. If the first of two merges fails among three events, the third fence alone is
        // handed out.
        merged.Reset(both);
    }
    *mergedFd = merged.Release();
    return QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
