/*
 * Turns the dependencies between a graph's results into a list of works sorted by how many
 * predecessors each still waits for, and hands them out as they become ready. Edges are added
 * first, then Finish computes counts and dominators, and only then is a WorkList of use. Threads
 * take works with GetAReadyWork and report them with FinishAWork, which share the list under one
 * mutex.
 */
#include "qavren/dla/Workflow.h"

#include <algorithm>
#include <set>

#include "qavren/algorithm/Analysis.h"
#include "qavren/algorithm/Graph.h"
#include "qavren/common/Logging.h"
#include "qavren/dla/CompiledGraph.h"

namespace qavren::dla {

void Workflow::AddEdge(int16_t from, int16_t to) {
    mSuccessors[from].insert(to);
}

void Workflow::Finish() {
    // Larger indexes would collide with the reserved ids.
    QAVREN_CHECK_LT(mGraph.GetCompiledResults().size(), static_cast<size_t>(kSource));
    const auto resultCount = static_cast<int16_t>(mGraph.GetCompiledResults().size());
    const auto isResult = [&](int16_t id) { return id >= 0 && id < resultCount; };
    // Drops edges that touch anything but a result, including sink edges left by an earlier
    // Finish, which are added again below.
    std::erase_if(mSuccessors, [&](const auto& entry) { return !isResult(entry.first); });
    for (auto& [from, successors] : mSuccessors) {
        std::erase_if(successors, [&](int16_t to) { return !isResult(to); });
    }

    algorithm::Graph<int16_t> dependencies;
    std::set<int16_t> roots;
    for (int16_t id = 0; id < resultCount; ++id) {
        dependencies.AddNode(id);
        roots.insert(id);
        // The lookup creates a missing entry. A result that nothing follows leads to the sink, so
        // the sink becomes ready last.
        SuccessorSet& successors = mSuccessors[id];
        if (successors.empty()) {
            successors.insert(kSink);
        }
    }
    dependencies.AddNode(kSource);
    dependencies.AddNode(kSink);

    mWorks.clear();
    for (int16_t id = 0; id < resultCount; ++id) {
        mWorks.emplace_back(0, id);
    }
    mWorks.emplace_back(0, kSink);
    for (const auto& [from, successors] : mSuccessors) {
        for (const int16_t to : successors) {
            // Position equals id until the sort below, with the sink at the end. For edges 0 to 1
            // and 0 to 2 the counts are 0, 1, 1 and 2 for the sink.
            ++mWorks[to == kSink ? mWorks.size() - 1 : static_cast<size_t>(to)].mPendingCount;
            roots.erase(to);
        }
    }
    // Stable, so that equal counts keep the order of their ids on every run.
    std::stable_sort(mWorks.begin(), mWorks.end(), [](const Work& left, const Work& right) {
        return left.mPendingCount < right.mPendingCount;
    });

    dependencies.AssignEdges([&](int16_t from, int16_t to) {
        if (from == kSink) {
            return false;
        }
        if (from == kSource) {
            return roots.contains(to);
        }
        return GetSuccessors(from).contains(to);
    });
    const std::set<int16_t> dominators =
        algorithm::Dominators(dependencies).SingleSourceSinkDominators(kSource, kSink);
    for (Work& work : mWorks) {
        work.mDominator = dominators.contains(work.mId);
    }
    mFinished = true;
}

const Workflow::SuccessorSet& Workflow::GetSuccessors(int16_t id) const {
    const auto found = mSuccessors.find(id);
    return found == mSuccessors.end() ? mNoSuccessors : found->second;
}

WorkList Workflow::GetWorkList() const {
    return WorkList(*this);
}

WorkList::WorkList(const Workflow& workflow) : mWorks(workflow.GetWorks()), mWorkflow(workflow) {}

Work WorkList::GetAReadyWork() {
    std::unique_lock lock(mMutex);
    if (mWorks.empty()) {
        return Work(-1, Workflow::kFailed);
    }
    // The list is kept sorted, so if the front is not ready, nothing is. A negative count also
    // ends the wait, to report a failure.
    mFinished.wait(lock, [this] { return mWorks.front().mPendingCount <= 0; });
    Work work = mWorks.front();
    mWorks.pop_front();
    if (work.mPendingCount < 0) {
        work.mId = Workflow::kFailed;
    }
    return work;
}

void WorkList::FinishAWork(int16_t id, bool succeeded) {
    const std::lock_guard lock(mMutex);
    FinishAWorkWithoutSync(id, succeeded);
    // Notify under the lock: the waiter may destroy the list as soon as it sees the sink.
    mFinished.notify_one();
}

// The caller must hold mMutex, since this changes counts and order.
void WorkList::FinishAWorkWithoutSync(int16_t id, bool succeeded) {
    const Workflow::SuccessorSet& successors = mWorkflow.GetSuccessors(id);
    for (Work& work : mWorks) {
        if (!successors.contains(work.mId)) {
            continue;
        }
        if (succeeded) {
            --work.mPendingCount;
        } else {
            QAVREN_LOG(ERROR) << "A work (CompiledResult) index = " << id
                              << " failed in parallel execution.";
            // The negative count sorts to the front, so the next GetAReadyWork returns kFailed.
            // Later decrements keep it negative.
            work.mPendingCount = -1;
        }
    }
    // An insertion sort: stable, and quick on a list that one completion barely disturbs.
    for (size_t index = 1; index < mWorks.size(); ++index) {
        const Work moving = mWorks[index];
        size_t position = index;
        // The strict comparison keeps equal counts in order: 1, 2, 1 becomes 1, 1, 2 with one
        // shift.
        for (; position > 0 && mWorks[position - 1].mPendingCount > moving.mPendingCount;
             --position) {
            mWorks[position] = mWorks[position - 1];
        }
        mWorks[position] = moving;
    }
}

}  // namespace qavren::dla
