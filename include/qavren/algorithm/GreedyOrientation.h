#pragma once

// The greedy orientation of interval colouring over compact graphs, with reachability kept as
// one flat set of pairs, and taken up again from the run over the graph before when a graph
// grows by one node.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "qavren/algorithm/CompactGraph.h"

namespace qavren::algorithm::compact {

/// A set of ordered pairs of node numbers, open addressing over one array.
class PairSet {
public:
    /// Empties the set in time proportional to its pairs, keeping its room.
    void Clear() {
        for (const size_t slot : mUsed) {
            mSlots[slot] = 0;
        }
        mUsed.clear();
    }

    bool Contains(uint32_t a, uint32_t b) const {
        if (mSlots.empty()) {
            return false;
        }
        const uint64_t key = Key(a, b);
        for (size_t slot = Home(key);; slot = (slot + 1) & (mSlots.size() - 1)) {
            if (mSlots[slot] == key) {
                return true;
            }
            if (mSlots[slot] == 0) {
                return false;
            }
        }
    }

    size_t Size() const { return mUsed.size(); }
    size_t Room() const { return mSlots.size(); }

    /// Removes the pairs inserted after the first `size`, newest first: with linear probing
    /// and no growth in between, that leaves every slot as it was.
    void RollBack(size_t size) {
        while (mUsed.size() > size) {
            mSlots[mUsed.back()] = 0;
            mUsed.pop_back();
        }
    }

    /// Makes room for `count` pairs before the array grows.
    void Reserve(size_t count) {
        while (mSlots.size() < 2 * count) {
            Grow();
        }
    }

    /// Whether the pair is new.
    bool Insert(uint32_t a, uint32_t b) {
        if (2 * (mUsed.size() + 1) > mSlots.size()) {
            Grow();
        }
        const uint64_t key = Key(a, b);
        size_t slot = Home(key);
        for (; mSlots[slot] != 0; slot = (slot + 1) & (mSlots.size() - 1)) {
            if (mSlots[slot] == key) {
                return false;
            }
        }
        mSlots[slot] = key;
        mUsed.push_back(slot);
        return true;
    }

private:
    /// Never 0, which marks a free slot.
    static uint64_t Key(uint32_t a, uint32_t b) { return (uint64_t{a} + 1) << 32 | b; }

    size_t Home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> mShift);
    }

    void Grow() {
        std::vector<uint64_t> old = std::move(mSlots);
        mSlots.assign(old.empty() ? 64 : old.size() * 2, 0);
        mShift = 64 - static_cast<uint32_t>(std::countr_zero(mSlots.size()));
        mUsed.clear();
        for (const uint64_t key : old) {
            if (key != 0) {
                size_t slot = Home(key);
                while (mSlots[slot] != 0) {
                    slot = (slot + 1) & (mSlots.size() - 1);
                }
                mSlots[slot] = key;
                mUsed.push_back(slot);
            }
        }
    }

    std::vector<uint64_t> mSlots;
    /// The slots that hold a pair.
    std::vector<size_t> mUsed;
    uint32_t mShift = 58;
};

/// The transitive closure of the arcs added so far, as ReachabilityTrackingEdges keeps it. The
/// ancestors and descendants of each node are lists threaded through one pool.
class Reachability {
public:
    /// Forgets every arc, for a graph of `size` nodes. Room is made for a few pairs per node,
    /// and what an earlier graph needed is kept.
    void Reset(uint32_t size) {
        mPairs.Clear();
        mPairs.Reserve(4 * size_t{size});
        mLinks.clear();
        mLinks.reserve(8 * size_t{size});
        mAncestors.assign(size, kNone);
        mDescendants.assign(size, kNone);
    }

    /// Whether a path of one or more arcs leads from a to b.
    bool IsReachable(uint32_t a, uint32_t b) const { return mPairs.Contains(a, b); }

    /// What RollBack returns to.
    struct Watermark {
        size_t links;
        size_t pairs;
        size_t room;
    };

    Watermark Now() const { return {mLinks.size(), mPairs.Size(), mPairs.Room()}; }

    /// Whether RollBack(mark) can forget what was added since: the set of pairs has not grown.
    bool CanRollBack(const Watermark& mark) const { return mark.room == mPairs.Room(); }

    /// Forgets every pair marked since `mark`, newest first, so that each list head and each
    /// slot of the set is as it was.
    void RollBack(const Watermark& mark) {
        while (mLinks.size() > mark.links) {
            const Link descendant = mLinks.back();
            mLinks.pop_back();
            const Link ancestor = mLinks.back();
            mLinks.pop_back();
            mDescendants[ancestor.node] = descendant.next;
            mAncestors[descendant.node] = ancestor.next;
        }
        mPairs.RollBack(mark.pairs);
    }

    /// Room for nodes added above the graph's own, which reach nothing yet.
    void Extend(uint32_t size) {
        mAncestors.resize(size, kNone);
        mDescendants.resize(size, kNone);
    }

    void Add(uint32_t a, uint32_t b) {
        if (IsReachable(a, b)) {
            return;
        }
        // Copies: the lists being read may be among those being extended.
        CopyList(mAncestors[a], mAncestorsOfA);
        CopyList(mDescendants[b], mDescendantsOfB);
        for (const uint32_t x : mAncestorsOfA) {
            if (IsReachable(x, b)) {
                continue;
            }
            for (const uint32_t y : mDescendantsOfB) {
                Mark(x, y);
            }
        }
        Mark(a, b);
        for (const uint32_t y : mDescendantsOfB) {
            Mark(a, y);
        }
        for (const uint32_t x : mAncestorsOfA) {
            Mark(x, b);
        }
    }

private:
    struct Link {
        uint32_t node;
        uint32_t next;
    };

    void CopyList(uint32_t head, std::vector<uint32_t>& members) const {
        members.clear();
        for (uint32_t link = head; link != kNone; link = mLinks[link].next) {
            members.push_back(mLinks[link].node);
        }
    }

    void Mark(uint32_t from, uint32_t to) {
        if (mPairs.Insert(from, to)) {
            mLinks.push_back({from, mAncestors[to]});
            mAncestors[to] = static_cast<uint32_t>(mLinks.size() - 1);
            mLinks.push_back({to, mDescendants[from]});
            mDescendants[from] = static_cast<uint32_t>(mLinks.size() - 1);
        }
    }

    PairSet mPairs;
    std::vector<Link> mLinks;
    /// The first link of each node's list, kNone for an empty one.
    std::vector<uint32_t> mAncestors;
    std::vector<uint32_t> mDescendants;
    std::vector<uint32_t> mAncestorsOfA;
    std::vector<uint32_t> mDescendantsOfB;
};

/// How a graph that is oriented greedily will grow: for each of its nodes, the highest node it
/// will be adjacent to once every node still to come is added. The nodes to come are numbered
/// above the graph's own, so a node whose highest neighbour is in the graph gains none.
struct Growth {
    std::span<const uint32_t> highestNeighbor;
    /// Whether the graph is the one oriented last with one node added.
    bool grown = false;
};

/// The greedy orientation E* of TROApproximation, decided in the same order, over graphs that
/// grow one node at a time.
///
/// A run over a graph meets a node added later only where it forces around one of that node's
/// neighbours, or visits the row of one in node order. Anywhere else the added node turns up
/// only while a choice counts the edges around a neighbour, where its edge, still open, counts
/// for nothing; and it reaches nothing. So the run over the grown graph is the run over the
/// graph before up to the first such place, and goes on from there. A run given a Growth keeps
/// the first place where it forces around, or visits the row of, a node that will gain a
/// neighbour, and logs what it changes after; the run over the graph grown by one node undoes
/// those changes and goes on from that place. The old nodes that will gain a neighbour after
/// that are among those the graph before would gain, so the run meets none of them before the
/// place it goes on from, and the place it keeps for the next node lies after.
class GreedyOrientation {
public:
    /// Orients `graph` from the start; with `growth`, keeps the place to go on from.
    void Orient(const CompactGraph& graph, const Growth* growth) {
        mGraph = &graph;
        mGrowth = growth;
        mArcs.Reset(graph);
        mReach.Reset(graph.Size());
        mPending.clear();
        mOpen.resize(graph.Size());
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            mOpen[node] = static_cast<uint32_t>(graph.Adjacent(node).size());
        }
        mOpenEdges = graph.EdgeCount();
        mLive.assign(graph.Size() / 64 + 1, ~uint64_t{0});
        mAt = {};
        mKept = false;
        mGrown = false;
        Run();
    }

    /// Orients `graph`, the graph of the last run with a growth with one node added: numbered
    /// last, with its edges numbered above the others and every other edge numbered as before.
    /// False, with nothing done, when that run kept no place to go on from.
    bool Grow(const CompactGraph& graph, const Growth& growth) {
        if (!mKept || graph.Size() != mKeptSize + 1 || !mReach.CanRollBack(mKeptReach)) {
            return false;
        }
        mMoved.clear();
        for (auto change = mChanges.rbegin(); change != mChanges.rend(); ++change) {
            mArcs.Reopen(change->edge);
            ++mOpen[change->from];
            ++mOpen[change->to];
            ++mOpenEdges;
            SetLive(change->from);
            SetLive(change->to);
            mMoved.push_back(change->from);
            mMoved.push_back(change->to);
        }
        mReach.RollBack(mKeptReach);
        mPending = mKeptPending;
        mAt = mKeptAt;

        mGraph = &graph;
        mGrowth = &growth;
        mArcs.Extend(graph);
        mReach.Extend(graph.Size());
        const uint32_t added = graph.Size() - 1;
        mOpen.resize(graph.Size());
        mOpen[added] = static_cast<uint32_t>(graph.Adjacent(added).size());
        mOpenEdges += mOpen[added];
        mLive.resize(graph.Size() / 64 + 1, 0);
        SetLive(added);
        for (const auto& [neighbor, edge] : graph.Adjacent(added)) {
            ++mOpen[neighbor];
            SetLive(neighbor);
        }
        mMoved.push_back(added);
        mKept = false;
        mGrown = true;
        Run();
        return true;
    }

    const Arcs& Result() const { return mArcs; }

    /// Whether the last run went on from the run before.
    bool Grown() const { return mGrown; }

    /// After a run that went on from the run before: the nodes at the edges whose direction
    /// may differ from that run's, and the node added; a node may be named more than once.
    std::span<const uint32_t> Moved() const { return mMoved; }

    /// How many edges of each node the run left open.
    std::span<const uint32_t> Open() const { return {mOpen.data(), mGraph->Size()}; }

    /// Whether the run left any edge open.
    bool LeftOpen() const { return mOpenEdges != 0; }

private:
    /// Where a run is: at slot `index` of the row of `u` in node order, and, when `half` is 1
    /// or 2, about to force around the first or the second end of the arc (a, b) of the cascade
    /// that slot started.
    struct Position {
        uint32_t u = 0;
        uint32_t index = 0;
        uint8_t half = 0;
        uint32_t a = 0;
        uint32_t b = 0;
    };

    struct Change {
        uint32_t from;
        uint32_t to;
        uint32_t edge;
    };

    void Run() {
        if (mAt.half != 0) {
            Cascade();
            ++mAt.index;
            RunRow();
            ++mAt.u;
            mAt.index = 0;
        }
        // A row of a node with no open edge that will gain none decides nothing: the visit in
        // node order passes over them.
        for (mAt.u = NextLive(mAt.u); mAt.u < mGraph->Size(); mAt.u = NextLive(mAt.u + 1)) {
            mAt.index = 0;
            Reach(mAt.u);
            RunRow();
        }
        if (mGrowth != nullptr && !mKept) {
            Keep();
        }
    }

    /// Decides the open edges of the row of mAt.u from slot mAt.index on.
    void RunRow() {
        const uint32_t u = mAt.u;
        const auto neighbors = mGraph->Neighbors(u);
        const auto edges = mGraph->EdgesOf(u);
        for (; mAt.index < neighbors.size() && mOpen[u] != 0; ++mAt.index) {
            const uint32_t v = neighbors[mAt.index];
            const uint32_t edge = edges[mAt.index];
            if (mArcs.Get(u, v, edge) == Direction::kUnoriented) {
                Apply(Decide(u, v), edge);
                Cascade();
            }
        }
    }

    void SetLive(uint32_t node) { mLive[node / 64] |= uint64_t{1} << (node % 64); }

    /// The first node from `node` on whose row may decide something, or the graph's size.
    uint32_t NextLive(uint32_t node) const {
        const uint32_t size = mGraph->Size();
        if (node >= size) {
            return size;
        }
        size_t word = node / 64;
        uint64_t bits = mLive[word] & (~uint64_t{0} << (node % 64));
        while (bits == 0) {
            if (++word * 64 >= size) {
                return size;
            }
            bits = mLive[word];
        }
        return std::min<uint32_t>(
            size, static_cast<uint32_t>(word * 64) + static_cast<uint32_t>(std::countr_zero(bits)));
    }

    /// Forces around both ends of every arc stored, the newest first.
    void Cascade() {
        for (;;) {
            if (mAt.half == 0) {
                if (mPending.empty()) {
                    return;
                }
                std::tie(mAt.a, mAt.b) = mPending.back();
                mPending.pop_back();
                mAt.half = 1;
            }
            if (mAt.half == 1) {
                ForceAround(mAt.a, mAt.b);
                mAt.half = 2;
            } else {
                ForceAround(mAt.b, mAt.a);
                mAt.half = 0;
            }
        }
    }

    /// Keeps the place of the run before it first comes to a node that will gain a neighbour.
    void Reach(uint32_t node) {
        if (mGrowth != nullptr && !mKept && WillGrow(node)) {
            Keep();
        }
    }

    bool WillGrow(uint32_t node) const {
        return mGrowth != nullptr && mGrowth->highestNeighbor[node] >= mGraph->Size();
    }

    void Keep() {
        mKept = true;
        mKeptSize = mGraph->Size();
        mKeptAt = mAt;
        // Forcing around a node with no open edge does nothing, and one that will gain no
        // neighbour keeps none open in this run and in every run that goes on from here.
        std::erase_if(mPending, [&](const std::pair<uint32_t, uint32_t>& arc) {
            return mOpen[arc.first] == 0 && mOpen[arc.second] == 0 && !WillGrow(arc.first) &&
                   !WillGrow(arc.second);
        });
        mKeptPending = mPending;
        mKeptReach = mReach.Now();
        mChanges.clear();
    }

    /// The arc to store for the pair (u, v), or (kNone, kNone) to leave it open.
    std::pair<uint32_t, uint32_t> Decide(uint32_t u, uint32_t v) {
        const bool uv = mReach.IsReachable(u, v);
        const bool vu = mReach.IsReachable(v, u);
        if (uv != vu) {
            return uv ? std::pair(u, v) : std::pair(v, u);
        }
        if (uv) {
            return {kNone, kNone};
        }
        const auto [intoU, outOfU] = Count(u, v);
        const auto [intoV, outOfV] = Count(v, u);
        return intoU + outOfV < intoV + outOfU ? std::pair(u, v) : std::pair(v, u);
    }

    /// The edges at `center` whose other end is apart from `other`, into and out of center.
    std::pair<size_t, size_t> Count(uint32_t center, uint32_t other) {
        MarkNeighbors(other);
        std::pair<size_t, size_t> counted{0, 0};
        const auto neighbors = mGraph->Neighbors(center);
        const auto edges = mGraph->EdgesOf(center);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (mMarks[neighbors[index]] == mStamp) {
                continue;
            }
            const Direction direction = mArcs.Get(neighbors[index], center, edges[index]);
            counted.first += direction == Direction::kForward ? 1 : 0;
            counted.second += direction == Direction::kBackward ? 1 : 0;
        }
        return counted;
    }

    /// Marks the neighbours of `node` alone.
    void MarkNeighbors(uint32_t node) {
        if (mMarks.size() < mGraph->Size()) {
            mMarks.resize(std::max<size_t>(2 * mMarks.size(), mGraph->Size()), 0);
        }
        if (mStamp == std::numeric_limits<uint32_t>::max()) {
            std::fill(mMarks.begin(), mMarks.end(), 0);
            mStamp = 0;
        }
        ++mStamp;
        for (const auto& [neighbor, edge] : mGraph->Adjacent(node)) {
            mMarks[neighbor] = mStamp;
        }
    }

    void Apply(std::pair<uint32_t, uint32_t> arc, uint32_t edge) {
        if (arc.first == kNone) {
            return;
        }
        mArcs.SetForward(arc.first, arc.second, edge);
        --mOpenEdges;
        for (const uint32_t end : {arc.first, arc.second}) {
            if (--mOpen[end] == 0 && !WillGrow(end)) {
                mLive[end / 64] &= ~(uint64_t{1} << (end % 64));
            }
        }
        mReach.Add(arc.first, arc.second);
        mPending.push_back(arc);
        if (mKept) {
            mChanges.push_back({arc.first, arc.second, edge});
        }
        if (mGrown) {
            mMoved.push_back(arc.first);
            mMoved.push_back(arc.second);
        }
    }

    /// Decides every open edge at `center` whose other end is apart from `apart`. Where no edge
    /// of `center` is open, there is nothing to do.
    void ForceAround(uint32_t center, uint32_t apart) {
        Reach(center);
        if (mOpen[center] == 0) {
            return;
        }
        const auto neighbors = mGraph->Neighbors(center);
        const auto edges = mGraph->EdgesOf(center);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            const uint32_t x = neighbors[index];
            if (mArcs.Get(center, x, edges[index]) == Direction::kUnoriented &&
                !mGraph->IsAdjacent(x, apart)) {
                Apply(Decide(x, center), edges[index]);
            }
        }
    }

    const CompactGraph* mGraph = nullptr;
    const Growth* mGrowth = nullptr;
    Arcs mArcs;
    Reachability mReach;
    /// The open edges of each node, and of the graph.
    std::vector<uint32_t> mOpen;
    size_t mOpenEdges = 0;
    /// A bit for each node that has an open edge or will gain one, and maybe for others.
    std::vector<uint64_t> mLive;
    /// The arcs stored and not yet forced around, the newest last.
    std::vector<std::pair<uint32_t, uint32_t>> mPending;
    Position mAt;

    bool mKept = false;
    uint32_t mKeptSize = 0;
    Position mKeptAt;
    std::vector<std::pair<uint32_t, uint32_t>> mKeptPending;
    Reachability::Watermark mKeptReach{};
    /// The arcs stored since the place kept, oldest first.
    std::vector<Change> mChanges;
    bool mGrown = false;
    std::vector<uint32_t> mMoved;

    std::vector<uint32_t> mMarks;
    uint32_t mStamp = 0;
};

}  // namespace qavren::algorithm::compact
