#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>

namespace qavren {

/// Work that a thread shares with the library's worker threads: each of the workers it asks
/// for runs the same function once, beside the asking thread, which does its own share too.
/// The workers are the process's own, started on first need and kept idle between requests, so
/// that a compile pays for a worker's start once and not for every list it hands out.
///
/// Join, or the destructor, withdraws the requests that no worker has taken yet and waits for
/// those that one has, so the function may use the asking thread's frame. A request may thus
/// never run: the function must leave nothing undone that its asking thread does not finish.
/// One thread starts and joins a SharedWork; the workers run the function concurrently.
class SharedWork {
public:
    SharedWork() = default;
    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;
    /// Joins, dropping any exception that a worker threw.
    ~SharedWork();

    /// Asks `workers` workers to run `work`, each once; none for 0. At most once per Join.
    void Start(size_t workers, std::function<void()> work);
    /// Withdraws the requests not taken and waits for the workers running `work`; then
    /// rethrows the first exception that escaped it on a worker.
    void Join();

private:
    friend class WorkerPool;

    std::function<void()> mWork;
    bool mStarted = false;
    // Guarded by the pool's mutex.
    size_t mRunning = 0;
    std::exception_ptr mError;
    std::condition_variable mFinished;
};

}  // namespace qavren
