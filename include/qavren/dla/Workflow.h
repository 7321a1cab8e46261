#pragma once

// The dependency graph of the compiled results of one compiled graph, and the per-inference list
// that hands out the results whose producers have finished.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace qavren::dla {

class CompiledGraph;

/// One schedulable node: a compiled result, or the sink.
struct Work {
    Work(int32_t pendingCount, int16_t id) : mPendingCount(pendingCount), mId(id) {}

    /// Predecessors not yet finished; negative once one has failed.
    int32_t mPendingCount;
    /// A compiled-result index, Workflow::kSink, or Workflow::kFailed when handed out failed.
    int16_t mId;
    /// The node lies on every path through the graph, so it runs alone.
    bool mDominator = false;
};

static_assert(sizeof(Work) == 8);

class WorkList;

/// Which results wait for which. Read-only once finished, and then shared by every work list of
/// its graph.
class Workflow {
public:
    using SuccessorSet = std::unordered_set<int16_t>;

    /// A successor of every result that has no other; its work is the last to become ready.
    static constexpr int16_t kSink = 0x7FFF;
    /// The id of a work handed out after one of its predecessors failed.
    static constexpr int16_t kFailed = -1;

    explicit Workflow(const CompiledGraph& graph) : mGraph(graph) {}

    /// Adds the edge once, however often it is given.
    void AddEdge(int16_t from, int16_t to);

    /// Completes the node set, the pending counts, the work order and the dominator flags. Edges
    /// that end at no result of the graph are dropped.
    void Finish();

    /// The successors of a result; empty for an id that has none, such as the sink.
    const SuccessorSet& GetSuccessors(int16_t id) const;

    /// A work list in the initial state, for one inference.
    WorkList GetWorkList() const;

    /// In ascending pending count.
    const std::deque<Work>& GetWorks() const { return mWorks; }
    bool IsFinished() const { return mFinished; }

private:
    /// Only inside the dominator computation: a predecessor of every result without one.
    static constexpr int16_t kSource = 0x7FFE;

    const CompiledGraph& mGraph;
    std::unordered_map<int16_t, SuccessorSet> mSuccessors;
    std::deque<Work> mWorks;
    SuccessorSet mNoSuccessors;
    bool mFinished = false;
};

/// Hands out compiled results whose producers have finished to the executor thread, and takes
/// completions from the device worker threads. Thread-safe, except FinishAWorkWithoutSync. The
/// workflow must outlive the list.
class WorkList {
public:
    explicit WorkList(const Workflow& workflow);
    WorkList(const WorkList&) = delete;
    WorkList& operator=(const WorkList&) = delete;

    /// Waits until the first work is ready and takes it. A work after a failed predecessor comes
    /// with the id Workflow::kFailed, and so does any take from an empty list. Ask once per work
    /// and stop at the sink or a failure.
    Work GetAReadyWork();

    /// Applies a completion and wakes the waiter.
    void FinishAWork(int16_t id, bool succeeded);

    /// Applies a completion without locking or waking: only while no other thread can touch the
    /// list, as while a dominator work runs.
    void FinishAWorkWithoutSync(int16_t id, bool succeeded);

    /// The works still to be handed out, in ascending pending count. Not for use while other
    /// threads work on the list.
    const std::deque<Work>& GetWorks() const { return mWorks; }

private:
    std::deque<Work> mWorks;
    std::mutex mMutex;
    std::condition_variable mFinished;
    const Workflow& mWorkflow;
};

}  // namespace qavren::dla
