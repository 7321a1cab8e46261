#include "qavren/common/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qavren {

/// The process's worker threads, started as requests first need them and then kept, blocked on a
/// condition variable while there is nothing to do. Stopped and joined when the library unloads
/// or the process exits; the pool itself is never destroyed, so that a thread that goes on
/// sharing work while the process exits finds it stopped rather than gone, and does the work
/// itself.
class WorkerPool {
public:
    static WorkerPool& Get();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Queues `workers` requests to run the function of `work`; none once stopped.
    void Post(SharedWork& work, size_t workers);
    /// Drops the queued requests of `work` and waits until none of them runs.
    void Withdraw(SharedWork& work);
    /// Lets each worker finish the request it runs and joins it; queued requests stay for their
    /// owners to withdraw.
    void Stop();

private:
    /// The largest share a compile hands out at once: its tiling's seven workers beside the
    /// compile thread. Requests beyond it wait in the queue, or are withdrawn and done by their
    /// owners.
    static constexpr size_t kMaxWorkers = 7;

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        /// One entry per request, in the order they were posted.
        std::deque<SharedWork*> queue;
        std::vector<std::thread> threads;
        /// Threads waiting for a request, or about to.
        size_t idle = 0;
        bool stopping = false;
    };

    WorkerPool();
    static void Serve(State& state);
    static void ForgetInForkedChild();

    std::unique_ptr<State> mState;
};

namespace {

/// The pool once made, for the fork handler, which must not wait for a static's guard.
WorkerPool* gPool = nullptr;

/// Stops the pool's workers when the library unloads or the process exits: none may run on
/// into code that is gone.
class PoolStopper {
public:
    explicit PoolStopper(WorkerPool& pool) : mPool(pool) {}
    PoolStopper(const PoolStopper&) = delete;
    PoolStopper& operator=(const PoolStopper&) = delete;
    ~PoolStopper() { mPool.Stop(); }

private:
    WorkerPool& mPool;
};

}  // namespace

WorkerPool& WorkerPool::Get() {
    static WorkerPool* const pool = new WorkerPool;
    static const PoolStopper stopper(*pool);
    return *pool;
}

WorkerPool::WorkerPool() : mState(std::make_unique<State>()) {
    gPool = this;
    ::pthread_atfork(nullptr, nullptr, ForgetInForkedChild);
}

void WorkerPool::Stop() {
    {
        const std::lock_guard lock(mState->mutex);
        mState->stopping = true;
    }
    mState->wake.notify_all();
    // No request starts a thread once the pool stops, so the list no longer changes.
    for (std::thread& thread : mState->threads) {
        thread.join();
    }
}

void WorkerPool::ForgetInForkedChild() {
    if (gPool == nullptr) {
        return;
    }
    // The child has none of the parent's workers, and the parent's queue and lock may have been
    // in the middle of a change: leave that state behind, never touched again, and start anew,
    // stopped if the parent's pool was.
    const bool stopping = gPool->mState->stopping;
    static_cast<void>(gPool->mState.release());
    gPool->mState = std::make_unique<State>();
    gPool->mState->stopping = stopping;
}

void WorkerPool::Post(SharedWork& work, size_t workers) {
    State& state = *mState;
    {
        const std::lock_guard lock(state.mutex);
        if (state.stopping) {
            return;
        }
        state.queue.insert(state.queue.end(), workers, &work);
        while (state.idle < state.queue.size() && state.threads.size() < kMaxWorkers) {
            try {
                state.threads.emplace_back(Serve, std::ref(state));
            } catch (const std::system_error&) {
                // No thread to be had: the owners do the queued work themselves.
                break;
            }
            ++state.idle;
        }
    }
    // One wake-up here; each worker that takes a request wakes the next, so that waking the
    // others, which can cost a system call each, is not the caller's time.
    state.wake.notify_one();
}

void WorkerPool::Withdraw(SharedWork& work) {
    State& state = *mState;
    std::unique_lock lock(state.mutex);
    std::erase(state.queue, &work);
    work.mFinished.wait(lock, [&work] { return work.mRunning == 0; });
}

void WorkerPool::Serve(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&state] { return state.stopping || !state.queue.empty(); });
        if (state.stopping) {
            return;
        }
        SharedWork& work = *state.queue.front();
        state.queue.pop_front();
        --state.idle;
        if (!state.queue.empty()) {
            state.wake.notify_one();
        }
        ++work.mRunning;
        lock.unlock();
        std::exception_ptr error;
        try {
            work.mWork();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        ++state.idle;
        if (error && !work.mError) {
            work.mError = error;
        }
        // Notify under the lock: the owner may destroy the work as soon as it sees none running.
        if (--work.mRunning == 0) {
            work.mFinished.notify_all();
        }
    }
}

SharedWork::~SharedWork() {
    try {
        Join();
    } catch (...) {
        // The owner that wanted the error joined before; this one is going away without it.
    }
}

void SharedWork::Start(size_t workers, std::function<void()> work) {
    if (workers == 0) {
        return;
    }
    mWork = std::move(work);
    mStarted = true;
    WorkerPool::Get().Post(*this, workers);
}

void SharedWork::Join() {
    if (!mStarted) {
        return;
    }
    WorkerPool::Get().Withdraw(*this);
    mStarted = false;
    mWork = nullptr;
    if (mError) {
        std::rethrow_exception(std::exchange(mError, nullptr));
    }
}

}  // namespace qavren
