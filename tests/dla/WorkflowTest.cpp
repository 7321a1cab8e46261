/*
 * Tests how a compiled graph becomes a workflow, a list of works ordered by unfinished producers,
 * and how a WorkList hands these out. GraphOf turns plain edge lists into graphs linked by shared
 * keys and builds the workflow. Small graphs are checked against exact lists of counts, ids and
 * dominator flags. Random ones are checked against an independent search for dominators and then
 * run on real threads by Execute. A taken work must be reported finished before its successors can
 * become ready, and a run ends with the sink or the failure id.
 */
#include "qavren/dla/Workflow.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qavren/common/BlockingQueue.h"
#include "qavren/dla/CompiledGraph.h"
#include "tests/support/LogCapture.h"

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using Edges = std::vector<std::pair<int16_t, int16_t>>;

// Stands for the end of the graph: results without consumers lead to it.
constexpr int16_t kSink = Workflow::kSink;

/// A compiled graph of `count` results in which every edge a -> b is a link that a produces and
/// b consumes.
std::unique_ptr<CompiledGraph> GraphOf(int16_t count, const Edges& edges) {
    // The maps are filled completely first, since an edge touches two of them, and are moved into
    // the results afterwards.
    std::vector<IOOpndToTensorMap> maps(static_cast<size_t>(count));
    uint64_t link = 0;
    for (const auto& [from, to] : edges) {
        // The key uses the old value of link and the object ids the new one: the first edge gets
        // key number 0 with objects 101 and 201. A repeated edge gets a key of its own, so two
        // links then join the same pair.
        const uint64_t key = kInterSubgraphKey | link++;
        maps[static_cast<size_t>(from)].AddMapping<false>(key, 100 + link, false);
        maps[static_cast<size_t>(to)].AddMapping<true>(key, 200 + link, false);
    }
    auto graph = std::make_unique<CompiledGraph>();
    for (int16_t index = 0; index < count; ++index) {
        IOOpndToTensorMap& map = maps[static_cast<size_t>(index)];
        // Work ids in the expectations are these indexes, so they must match the order of
        // AddCompiledResult.
        map.SetCompiledResultIdx(static_cast<uint32_t>(index));
        graph->AddCompiledResult(
            std::make_unique<CompiledResult>(compiler::TargetId::QVM, MemoryMap(), std::move(map)));
    }
    // Comes after the last result, because the edges are derived from the IO maps of the results
    // in the graph.
    graph->BuildWorkflow();
    return graph;
}

// Filled by position as {count, id, dominator} throughout the tests.
struct Expected {
    // Producers that have not finished yet; 0 means ready and -1 marks a work whose producer
    // failed.
    int32_t count;
    int16_t id;
    bool dominator;
};

void ExpectWorks(const std::deque<Work>& works, const std::vector<Expected>& expected) {
    // Leaves this function on a mismatch, which keeps the loop below from reading past the shorter
    // list.
    ASSERT_EQ(works.size(), expected.size());
    for (size_t index = 0; index < works.size(); ++index) {
        EXPECT_EQ(works[index].mPendingCount, expected[index].count) << "work " << index;
        EXPECT_EQ(works[index].mId, expected[index].id) << "work " << index;
        EXPECT_EQ(works[index].mDominator, expected[index].dominator) << "work " << index;
    }
}

TEST(Workflow, ShapesOfGraphs) {
    struct ShapeCase {
        const char* name;
        int16_t count;
        Edges edges;
        std::vector<Expected> works;
    };
    // Works are sorted by count, not by id. In the diamond the sink waits for result 3 alone and
    // has count 1, so it comes before 3, which waits for two. With two roots neither dominates, as
    // a path through the other avoids it. A repeated edge counts once.
    const ShapeCase kCases[] = {
        {"one result", 1, {}, {{0, 0, true}, {1, kSink, true}}},
        {"diamond",
         4,
         {{0, 1}, {0, 2}, {1, 3}, {2, 3}},
         {{0, 0, true}, {1, 1, false}, {1, 2, false}, {1, kSink, true}, {2, 3, true}}},
        {"two roots", 2, {}, {{0, 0, false}, {0, 1, false}, {2, kSink, true}}},
        {"repeated edge", 2, {{0, 1}, {0, 1}}, {{0, 0, true}, {1, 1, true}, {1, kSink, true}}},
    };
    for (const ShapeCase& shape : kCases) {
        SCOPED_TRACE(shape.name);
        const std::unique_ptr<CompiledGraph> graph = GraphOf(shape.count, shape.edges);
        ASSERT_TRUE(graph->GetWorkflow()->IsFinished());
        ExpectWorks(graph->GetWorkflow()->GetWorks(), shape.works);
    }
}

TEST(Workflow, SuccessorsOfEveryResultAndNoneOfTheSink) {
    const std::unique_ptr<CompiledGraph> graph = GraphOf(3, {{0, 1}, {0, 2}});
    const Workflow& workflow = *graph->GetWorkflow();
    EXPECT_THAT(workflow.GetSuccessors(0), UnorderedElementsAre(1, 2));
    // Result 2 has no consumer, so its sole successor is the sink.
    EXPECT_THAT(workflow.GetSuccessors(2), ElementsAre(kSink));
    EXPECT_TRUE(workflow.GetSuccessors(kSink).empty());
}

TEST(Workflow, ALinkWithoutConsumerOrResultAddsNoEdge) {
    auto graph = std::make_unique<CompiledGraph>();
    IOOpndToTensorMap map;
    // One link is produced but not read, the next is read but not produced. Neither adds a count,
    // so the result is ready at once and leads straight to the sink.
    map.AddMapping<false>(kInterSubgraphKey | 1, 5, false);
    map.AddMapping<true>(kInterSubgraphKey | 2, 6, false);
    map.SetCompiledResultIdx(0);
    graph->AddCompiledResult(
        std::make_unique<CompiledResult>(compiler::TargetId::QVM, MemoryMap(), std::move(map)));
    graph->BuildWorkflow();
    ExpectWorks(graph->GetWorkflow()->GetWorks(), {{0, 0, true}, {1, kSink, true}});
}

TEST(WorkList, HandsOutTheSinkAfterTheLastResult) {
    const std::unique_ptr<CompiledGraph> graph = GraphOf(1, {});
    WorkList list = graph->GetWorkflow()->GetWorkList();
    EXPECT_EQ(list.GetAReadyWork().mId, 0);
    // The sink has one producer, so this completion is what makes it ready.
    list.FinishAWork(0, true);
    EXPECT_EQ(list.GetAReadyWork().mId, kSink);
    // Taking a work removes it, so the list is empty after the sink and answers with the failure
    // id.
    EXPECT_EQ(list.GetAReadyWork().mId, Workflow::kFailed);
}

TEST(WorkList, AFailedWorkFailsItsSuccessors) {
    const std::unique_ptr<CompiledGraph> graph = GraphOf(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    WorkList list(*graph->GetWorkflow());
    ASSERT_EQ(list.GetAReadyWork().mId, 0);
    // The variant without synchronization fits here, as a single thread uses the list.
    list.FinishAWorkWithoutSync(0, true);
    ASSERT_EQ(list.GetAReadyWork().mId, 1);

    test::LogCapture log;
    list.FinishAWork(1, false);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: A work (CompiledResult) index = 1 failed in "
                                         "parallel execution."));
    // Work 3 drops to -1 and sorts to the front. Result 2 stays ready, and the sink still waits
    // for 3.
    ExpectWorks(list.GetWorks(), {{-1, 3, true}, {0, 2, false}, {1, kSink, true}});
    // The failed entry is first, so the run ends here even though result 2 could still be handed
    // out.
    EXPECT_EQ(list.GetAReadyWork().mId, Workflow::kFailed);
}

TEST(WorkList, CompletionsKeepTheOrderStableByCount) {
    // 0 and 1 feed 2, 3 and 4; 2 also feeds 3 and 4.
    const std::unique_ptr<CompiledGraph> graph =
        GraphOf(5, {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}});
    WorkList list(*graph->GetWorkflow());
    // Result 2 waits for 0 and 1, and the sink for 3 and 4, so both have count 2; results 3 and 4
    // wait for three each.
    ExpectWorks(list.GetWorks(), {{0, 0, false},
                                  {0, 1, false},
                                  {2, 2, false},
                                  {2, kSink, true},
                                  {3, 3, false},
                                  {3, 4, false}});
    // Takes result 0 out of the list; only a taken work is then reported as finished.
    list.GetAReadyWork();
    list.FinishAWorkWithoutSync(0, true);
    // Results 3 and 4 fall from 3 to 2 and now tie with the sink. They stay behind it because
    // equal counts keep their earlier order, while 2 moves ahead with count 1.
    ExpectWorks(list.GetWorks(),
                {{0, 1, false}, {1, 2, false}, {2, kSink, true}, {2, 3, false}, {2, 4, false}});
}

/// A random DAG whose edges run from lower to higher index.
Edges RandomDag(std::mt19937& random, int16_t count) {
    Edges edges;
    // The chance shrinks with the count, so a result has fewer than 3 outgoing edges on average
    // however large the graph. The cap matters for counts 1 and 2, where 3.0 / count exceeds a
    // valid probability.
    std::bernoulli_distribution edge(std::min(1.0, 3.0 / count));
    for (int16_t from = 0; from < count; ++from) {
        // Starting above from rules out cycles and self edges.
        for (int16_t to = static_cast<int16_t>(from + 1); to < count; ++to) {
            if (edge(random)) {
                edges.emplace_back(from, to);
            }
        }
    }
    return edges;
}

/// Whether every path from the results without producers to the sink passes `node`.
bool CutsSourceFromSink(int16_t count, const Edges& edges, int16_t node) {
    // Searches from the roots without ever entering node. In the diamond, leaving out 1 still
    // allows 0, 2, 3 and answers false; leaving out 3 strands the search at 1 and 2 and answers
    // true.
    std::vector<std::vector<int16_t>> successors(static_cast<size_t>(count));
    std::vector<bool> hasProducer(static_cast<size_t>(count));
    for (const auto& [from, to] : edges) {
        successors[static_cast<size_t>(from)].push_back(to);
        hasProducer[static_cast<size_t>(to)] = true;
    }
    std::vector<bool> seen(static_cast<size_t>(count));
    std::vector<int16_t> pending;
    for (int16_t id = 0; id < count; ++id) {
        // A root that is the node itself is not seeded. If it is the only root, the search is
        // empty and the answer is true.
        if (!hasProducer[static_cast<size_t>(id)] && id != node) {
            pending.push_back(id);
            seen[static_cast<size_t>(id)] = true;
        }
    }
    while (!pending.empty()) {
        const int16_t id = pending.back();
        pending.pop_back();
        // No successors means that the sink comes next, so a path around node exists.
        if (successors[static_cast<size_t>(id)].empty()) {
            return false;
        }
        for (const int16_t next : successors[static_cast<size_t>(id)]) {
            // The seen flag keeps a result with several producers from being queued twice.
            if (next != node && !seen[static_cast<size_t>(next)]) {
                seen[static_cast<size_t>(next)] = true;
                pending.push_back(next);
            }
        }
    }
    return true;
}

TEST(Workflow, DominatorsCutTheSourceFromTheSink) {
    // The fixed seed repeats the same sequence of random numbers, so a failing round can be found
    // again by its number.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const auto count = static_cast<int16_t>(1 + random() % 14);
        const Edges edges = RandomDag(random, count);
        const std::unique_ptr<CompiledGraph> graph = GraphOf(count, edges);
        for (const Work& work : graph->GetWorkflow()->GetWorks()) {
            // The sink must be tested first: it is no index into the search's arrays, and it is
            // expected to be a dominator in each graph.
            const bool expected = work.mId == kSink || CutsSourceFromSink(count, edges, work.mId);
            ASSERT_EQ(work.mDominator, expected) << "round " << round << " work " << work.mId;
        }
    }
}

struct Outcome {
    /// The results handed out, in order.
    std::vector<int16_t> handedOut;
    /// The id that ended the run: the sink, or the failure id.
    int16_t last;
};

/// Runs a graph as the runtime does: dominators on the taking thread, other works on workers.
/// `failing` is a result that reports failure.
Outcome Execute(const CompiledGraph& graph, int16_t count, const Edges& edges, int16_t failing) {
    // Kept from the edge list, so the order check below does not rely on the workflow being
    // tested.
    std::vector<std::vector<int16_t>> producers(static_cast<size_t>(count));
    for (const auto& [from, to] : edges) {
        producers[static_cast<size_t>(to)].push_back(from);
    }
    // Atomic because workers set these flags while the taking thread reads them; they start out
    // false.
    std::vector<std::atomic<bool>> finished(static_cast<size_t>(count));
    WorkList list(*graph.GetWorkflow());
    BlockingQueue<int16_t> queue;
    // Travels through the same queue as result ids, which are not negative, so it can't be
    // mistaken for one.
    constexpr int16_t kStop = -2;
    // Sets the flag before the completion is reported. A successor can only be handed out after
    // that report, so its producers' flags must already be set by then.
    const auto run = [&](int16_t id) {
        const bool succeeded = id != failing;
        finished[static_cast<size_t>(id)] = succeeded;
        return succeeded;
    };
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 3; ++worker) {
        workers.emplace_back([&] {
            for (int16_t id = queue.Dequeue(); id != kStop; id = queue.Dequeue()) {
                const bool succeeded = run(id);
                // Needs the synchronized variant, since the taking thread and the other workers
                // use the list at the same time.
                list.FinishAWork(id, succeeded);
            }
        });
    }

    std::vector<int16_t> handedOut;
    Work work = list.GetAReadyWork();
    // Either end id stops the loop before it could be used as an index.
    for (; work.mId != kSink && work.mId != Workflow::kFailed; work = list.GetAReadyWork()) {
        handedOut.push_back(work.mId);
        for (const int16_t producer : producers[static_cast<size_t>(work.mId)]) {
            EXPECT_TRUE(finished[static_cast<size_t>(producer)])
                << work.mId << " before its producer " << producer;
        }
        // When a dominator is ready, everything before it has finished and everything after it
        // still waits for it, so no worker is using the list. That is why it can run here and
        // finish without synchronization; other works may overlap and go to the queue.
        if (work.mDominator) {
            const bool succeeded = run(work.mId);
            list.FinishAWorkWithoutSync(work.mId, succeeded);
        } else {
            queue.Enqueue(work.mId);
        }
    }
    // A worker leaves after its first stop, so there must be one for each of them.
    for (size_t worker = 0; worker < workers.size(); ++worker) {
        queue.Enqueue(kStop);
    }
    // The workers refer to the list, the queue and the flags on this stack frame, so they must end
    // before it does.
    for (std::thread& worker : workers) {
        worker.join();
    }
    // A negative value means that no result fails. After a failure, works may be left in the list,
    // so emptiness is only checked without one.
    if (failing < 0) {
        EXPECT_TRUE(list.GetWorks().empty());
    }
    return {std::move(handedOut), work.mId};
}

TEST(WorkListThread, RandomGraphsRunEveryResultOnceAfterItsProducers) {
    std::mt19937 random(11);
    for (int round = 0; round < 60; ++round) {
        const auto count = static_cast<int16_t>(1 + random() % 30);
        const Edges edges = RandomDag(random, count);
        const std::unique_ptr<CompiledGraph> graph = GraphOf(count, edges);
        // No result has the id -1, so each one succeeds.
        Outcome run = Execute(*graph, count, edges, -1);
        ASSERT_EQ(run.last, kSink) << "round " << round;
        std::vector<int16_t>& handedOut = run.handedOut;
        // The order of independent works can vary, so it is sorted away. Equality with 0 to count
        // - 1 then shows that no result was skipped or handed out twice.
        std::sort(handedOut.begin(), handedOut.end());
        std::vector<int16_t> all(static_cast<size_t>(count));
        std::iota(all.begin(), all.end(), int16_t{0});
        ASSERT_EQ(handedOut, all) << "round " << round;
    }
}

TEST(WorkListThread, AFailureEndsTheRunWithTheFailedId) {
    std::mt19937 random(13);
    test::LogCapture log;
    for (int round = 0; round < 60; ++round) {
        const auto count = static_cast<int16_t>(1 + random() % 30);
        const Edges edges = RandomDag(random, count);
        const std::unique_ptr<CompiledGraph> graph = GraphOf(count, edges);
        // Falls between 0 and count - 1, so exactly one existing result fails in each round.
        const auto failing = static_cast<int16_t>(random() % count);
        const Outcome run = Execute(*graph, count, edges, failing);
        ASSERT_EQ(run.last, Workflow::kFailed) << "round " << round;
        const std::vector<int16_t>& handedOut = run.handedOut;
        // A failed run need not reach all results, so only repeats are ruled out: a duplicate id
        // would make the set smaller than the list.
        const std::set<int16_t> unique(handedOut.begin(), handedOut.end());
        ASSERT_EQ(unique.size(), handedOut.size()) << "round " << round;
        // The failure id must come from a result that really ran, not from a run that ended before
        // reaching it.
        ASSERT_TRUE(unique.contains(failing)) << "round " << round;
    }
}

}  // namespace
}  // namespace qavren::dla
