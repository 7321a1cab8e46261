#pragma once

// Undirected graphs numbered 0 .. n - 1 in node order, with flat neighbour rows, and the
// orientations and layouts that interval colouring makes of them. Each step takes its nodes,
// neighbours and edges in the same order as the orientation classes of Orientation.h over the
// graph of Graph.h it was numbered from, and decides the same way, so both give the same
// directions, intervals and critical nodes. Here every piece of state is a vector indexed by
// node or edge number and reachability is one flat set of pairs, so a layout costs a few passes
// over the edges and over the pairs that its arcs make reachable. A graph grown by one node can
// be oriented greedily, and its intervals' ends found, from what the graph before left.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "qavren/algorithm/Orientation.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::algorithm::compact {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Workspace;

/// A simple undirected graph over 0 .. n - 1. Each row lists a node's neighbours in the order of
/// the graph it was taken from; each edge has one number, shared by its two rows. Self-loops
/// are kept apart, as a mark on their node.
class CompactGraph {
public:
    CompactGraph() = default;

    /// The graph's nodes are numbered in node order. Its neighbour lists may name a neighbour
    /// more than once, but must name each edge from both ends, as conflict graphs do.
    template <typename UG>
    static CompactGraph Of(const UG& graph) {
        using Node = typename UG::NodeType;
        const auto& nodes = graph.Nodes();
        typename UG::template Map<Node, uint32_t> numbers;
        for (const Node& node : nodes) {
            const bool added = numbers.emplace(node, static_cast<uint32_t>(numbers.size())).second;
            QAVREN_CHECK(added) << "A node is listed twice.";
        }
        CompactGraph compact;
        compact.mOrigin.resize(nodes.size());
        compact.mLoop.assign(nodes.size(), 0);
        compact.mOffsets.assign(1, 0);
        for (uint32_t node = 0; node < nodes.size(); ++node) {
            compact.mOrigin[node] = node;
            for (const Node& neighbor : graph.Neighbors(nodes[node])) {
                const uint32_t other = numbers.at(neighbor);
                if (other == node) {
                    compact.mLoops += compact.mLoop[node] == 0 ? 1 : 0;
                    compact.mLoop[node] = 1;
                } else {
                    compact.mNeighbors.push_back(other);
                }
            }
            compact.mOffsets.push_back(static_cast<uint32_t>(compact.mNeighbors.size()));
        }
        compact.NumberEdges();
        return compact;
    }

    /// The subgraph induced by `members`, ascending numbers of this graph; node i of it is
    /// members[i]. Its edges are numbered in order of their higher ends, then of their lower.
    CompactGraph Induced(std::span<const uint32_t> members, Workspace& work) const {
        CompactGraph induced;
        Induce(members, work, induced);
        return induced;
    }

    /// Induced into `into`, which keeps the room it had.
    void Induce(std::span<const uint32_t> members, Workspace& work, CompactGraph& into) const;

    /// Makes this graph, the subgraph of `parent` induced by its first n nodes, the one induced
    /// by its first n + 1: as Induced would take it, with the new node's edges numbered last.
    void AddNextOf(const CompactGraph& parent) {
        const uint32_t added = Size();
        mOrigin.push_back(parent.mOrigin[added]);
        mLoop.push_back(parent.mLoop[added]);
        mLoops += mLoop.back();
        // The new node's lower neighbours, ascending; its edges are numbered in their order,
        // from `firstEdge` on.
        const auto adjacent = parent.Adjacent(added);
        const auto below = adjacent.first(static_cast<size_t>(
            std::partition_point(adjacent.begin(), adjacent.end(),
                                 [added](const auto& entry) { return entry.first < added; }) -
            adjacent.begin()));
        const uint32_t firstEdge = mEdgeCount;
        for (const auto& [neighbor, parentEdge] : below) {
            mAdjacent.emplace_back(neighbor, mEdgeCount++);
        }
        mAdjacentOffsets.push_back(static_cast<uint32_t>(mAdjacent.size()));
        // The new node is the highest, so it ends each of its neighbours' distinct rows.
        uint32_t edge = firstEdge;
        for (const auto& [neighbor, parentEdge] : below) {
            mAdjacent.insert(mAdjacent.begin() + mAdjacentOffsets[neighbor + 1],
                             std::pair(added, edge++));
            for (uint32_t node = neighbor + 1; node <= added + 1; ++node) {
                ++mAdjacentOffsets[node];
            }
        }
        for (const uint32_t neighbor : parent.Neighbors(added)) {
            if (neighbor < added) {
                mNeighbors.push_back(neighbor);
                mEdgeOf.push_back(Edge(added, neighbor));
            }
        }
        mOffsets.push_back(static_cast<uint32_t>(mNeighbors.size()));
        // Each neighbour's row keeps the parent's order, with the new node where the parent has
        // it, as often as the parent has it.
        edge = firstEdge;
        for (const auto& [neighbor, parentEdge] : below) {
            uint32_t slot = mOffsets[neighbor];
            for (const uint32_t other : parent.Neighbors(neighbor)) {
                if (other == added) {
                    mNeighbors.insert(mNeighbors.begin() + slot, added);
                    mEdgeOf.insert(mEdgeOf.begin() + slot, edge);
                    for (uint32_t node = neighbor + 1; node <= added + 1; ++node) {
                        ++mOffsets[node];
                    }
                }
                slot += other <= added ? 1 : 0;
            }
            ++edge;
        }
    }

    uint32_t Size() const { return static_cast<uint32_t>(mOrigin.size()); }
    uint32_t EdgeCount() const { return mEdgeCount; }
    bool HasLoop() const { return mLoops != 0; }

    /// The number of the node in the graph that the first graph of the chain was made from.
    uint32_t Origin(uint32_t node) const { return mOrigin[node]; }

    std::span<const uint32_t> Neighbors(uint32_t node) const {
        return {mNeighbors.data() + mOffsets[node], mNeighbors.data() + mOffsets[node + 1]};
    }

    /// The edge number of each entry of Neighbors(node).
    std::span<const uint32_t> EdgesOf(uint32_t node) const {
        return {mEdgeOf.data() + mOffsets[node], mEdgeOf.data() + mOffsets[node + 1]};
    }

    /// The number of the edge {a, b}, or kNone when a and b are not adjacent.
    uint32_t Edge(uint32_t a, uint32_t b) const {
        const auto adjacent = Adjacent(a);
        const auto found = std::partition_point(adjacent.begin(), adjacent.end(),
                                                [b](const auto& entry) { return entry.first < b; });
        return found != adjacent.end() && found->first == b ? found->second : kNone;
    }

    /// The distinct neighbours of a node, ascending, each with its edge number.
    std::span<const std::pair<uint32_t, uint32_t>> Adjacent(uint32_t node) const {
        return {mAdjacent.data() + mAdjacentOffsets[node],
                mAdjacent.data() + mAdjacentOffsets[node + 1]};
    }

    bool IsAdjacent(uint32_t a, uint32_t b) const { return Edge(a, b) != kNone; }

private:
    /// Numbers the distinct edges in order of their ends, and lists each node's distinct
    /// neighbours ascending, with the edge numbers, for adjacency tests.
    void NumberEdges() {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        pairs.reserve(mNeighbors.size());
        for (uint32_t node = 0; node < Size(); ++node) {
            for (const uint32_t other : Neighbors(node)) {
                pairs.emplace_back(std::min(node, other), std::max(node, other));
            }
        }
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        mEdgeCount = static_cast<uint32_t>(pairs.size());

        mAdjacentOffsets.assign(Size() + 1, 0);
        for (const auto& [low, high] : pairs) {
            ++mAdjacentOffsets[low + 1];
            ++mAdjacentOffsets[high + 1];
        }
        for (uint32_t node = 0; node < Size(); ++node) {
            mAdjacentOffsets[node + 1] += mAdjacentOffsets[node];
        }
        mAdjacent.resize(2 * pairs.size());
        std::vector<uint32_t> filled(mAdjacentOffsets.begin(), mAdjacentOffsets.end() - 1);
        for (uint32_t edge = 0; edge < pairs.size(); ++edge) {
            const auto [low, high] = pairs[edge];
            mAdjacent[filled[low]++] = {high, edge};
            mAdjacent[filled[high]++] = {low, edge};
        }
        for (uint32_t node = 0; node < Size(); ++node) {
            std::sort(mAdjacent.begin() + mAdjacentOffsets[node],
                      mAdjacent.begin() + mAdjacentOffsets[node + 1]);
        }

        NumberRows();
        // A node whose row names fewer distinct neighbours than it has lacks an edge that only
        // the other end lists.
        std::vector<uint32_t> listedBy(Size(), kNone);
        for (uint32_t node = 0; node < Size(); ++node) {
            uint32_t distinct = 0;
            for (const uint32_t other : Neighbors(node)) {
                distinct += listedBy[other] != node ? 1 : 0;
                listedBy[other] = node;
            }
            QAVREN_CHECK_EQ(distinct, Adjacent(node).size())
                << "An edge is listed from one end only.";
        }
    }

    void NumberRows() {
        mEdgeOf.resize(mNeighbors.size());
        for (uint32_t node = 0; node < Size(); ++node) {
            for (uint32_t slot = mOffsets[node]; slot < mOffsets[node + 1]; ++slot) {
                mEdgeOf[slot] = Edge(node, mNeighbors[slot]);
            }
        }
    }

    std::vector<uint32_t> mOrigin;
    std::vector<uint8_t> mLoop;
    /// The number of nodes with a loop.
    uint32_t mLoops = 0;
    std::vector<uint32_t> mOffsets;
    std::vector<uint32_t> mNeighbors;
    std::vector<uint32_t> mEdgeOf;
    std::vector<uint32_t> mAdjacentOffsets;
    std::vector<std::pair<uint32_t, uint32_t>> mAdjacent;
    uint32_t mEdgeCount = 0;
};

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

/// The direction of each edge of a compact graph, or none yet.
class Arcs {
public:
    Arcs() = default;
    explicit Arcs(const CompactGraph& graph) : mGraph(&graph), mState(graph.EdgeCount(), 0) {}

    /// The arcs of `graph`, the graph of these arcs with edges added above its own: the new
    /// edges are open.
    void Extend(const CompactGraph& graph) {
        mGraph = &graph;
        mState.resize(graph.EdgeCount(), kOpen);
    }

    /// Opens the edge again.
    void Reopen(uint32_t edge) { mState[edge] = kOpen; }

    /// How the pair (a, b), joined by `edge`, is oriented.
    Direction Get(uint32_t a, uint32_t b, uint32_t edge) const {
        if (mState[edge] == kOpen) {
            return Direction::kUnoriented;
        }
        return (mState[edge] == kUpward) == (a < b) ? Direction::kForward : Direction::kBackward;
    }

    Direction Get(uint32_t a, uint32_t b) const {
        const uint32_t edge = mGraph->Edge(a, b);
        return edge == kNone ? Direction::kNotAdjacent : Get(a, b, edge);
    }

    /// Stores a -> b unless the edge is already b -> a.
    void SetForward(uint32_t a, uint32_t b, uint32_t edge) {
        if (mState[edge] == kOpen) {
            mState[edge] = a < b ? kUpward : kDownward;
        }
    }

    bool IsForward(uint32_t a, uint32_t b, uint32_t edge) const {
        return Get(a, b, edge) == Direction::kForward;
    }

private:
    static constexpr uint8_t kOpen = 0;
    static constexpr uint8_t kUpward = 1;
    static constexpr uint8_t kDownward = 2;

    const CompactGraph* mGraph = nullptr;
    std::vector<uint8_t> mState;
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
        mArcs = Arcs(graph);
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

/// What laying out one graph after another reuses, so that it allocates little.
struct Workspace {
    /// kNone for every node between uses; as long as the largest graph taken apart so far.
    std::vector<uint32_t> nodes;
    /// The number of each edge in the subgraph being taken.
    std::vector<uint32_t> edges;
    GreedyOrientation greedy;
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    std::vector<uint32_t> classes;
    std::vector<uint32_t> classed;
    std::vector<uint32_t> waiting;
    std::vector<uint32_t> ready;
    std::vector<uint32_t> affected;
};

inline void CompactGraph::Induce(std::span<const uint32_t> members, Workspace& work,
                                 CompactGraph& induced) const {
    std::vector<uint32_t>& number = work.nodes;
    if (number.size() < Size()) {
        number.resize(Size(), kNone);
    }
    std::vector<uint32_t>& edgeNumber = work.edges;
    if (edgeNumber.size() < EdgeCount()) {
        edgeNumber.resize(EdgeCount());
    }
    for (uint32_t index = 0; index < members.size(); ++index) {
        number[members[index]] = index;
    }
    // Each row is written in place, into room for all of the member's neighbours.
    size_t rows = 0;
    size_t distinct = 0;
    for (const uint32_t member : members) {
        rows += Neighbors(member).size();
        distinct += Adjacent(member).size();
    }
    induced.mEdgeCount = 0;
    induced.mOrigin.resize(members.size());
    induced.mLoop.resize(members.size());
    induced.mLoops = 0;
    induced.mAdjacentOffsets.resize(members.size() + 1);
    induced.mAdjacentOffsets[0] = 0;
    induced.mAdjacent.resize(distinct);
    induced.mOffsets.resize(members.size() + 1);
    induced.mOffsets[0] = 0;
    induced.mNeighbors.resize(rows);
    induced.mEdgeOf.resize(rows);
    // The numbering keeps the order of the nodes, so the distinct neighbours stay ascending.
    // Numbering each member's lower neighbours in turn numbers the edges in order of their
    // higher ends, so that the subgraph of more members numbers the edges it shares with this
    // one alike when the members it adds are the highest.
    for (uint32_t index = 0; index < members.size(); ++index) {
        for (const auto& [neighbor, edge] : Adjacent(members[index])) {
            const uint32_t other = number[neighbor];
            if (other < index) {
                edgeNumber[edge] = induced.mEdgeCount++;
            }
        }
    }
    uint32_t filled = 0;
    for (uint32_t index = 0; index < members.size(); ++index) {
        const uint32_t member = members[index];
        induced.mOrigin[index] = mOrigin[member];
        induced.mLoop[index] = mLoop[member];
        induced.mLoops += mLoop[member];
        for (const auto& [neighbor, edge] : Adjacent(member)) {
            const uint32_t other = number[neighbor];
            if (other != kNone) {
                induced.mAdjacent[filled++] = {other, edgeNumber[edge]};
            }
        }
        induced.mAdjacentOffsets[index + 1] = filled;
    }
    induced.mAdjacent.resize(filled);
    filled = 0;
    for (uint32_t index = 0; index < members.size(); ++index) {
        const auto neighbors = Neighbors(members[index]);
        const auto edges = EdgesOf(members[index]);
        for (size_t slot = 0; slot < neighbors.size(); ++slot) {
            const uint32_t other = number[neighbors[slot]];
            if (other != kNone) {
                induced.mNeighbors[filled] = other;
                induced.mEdgeOf[filled++] = edgeNumber[edges[slot]];
            }
        }
        induced.mOffsets[index + 1] = filled;
    }
    induced.mNeighbors.resize(filled);
    induced.mEdgeOf.resize(filled);
    for (const uint32_t member : members) {
        number[member] = kNone;
    }
}

/// The transitive orientation of TransitiveOrientation, by implication classes in the same
/// order; none when the graph has a loop or no transitive orientation.
inline std::optional<Arcs> OrientTransitively(const CompactGraph& graph, Workspace& work) {
    if (graph.HasLoop()) {
        return std::nullopt;
    }
    Arcs arcs(graph);
    // The classes are 0 between uses: only those set are set back, however the search ends.
    std::vector<uint32_t>& classes = work.classes;
    classes.resize(std::max<size_t>(classes.size(), graph.EdgeCount()), 0);
    std::vector<uint32_t>& classed = work.classed;
    classed.clear();
    const auto finish = [&](std::optional<Arcs> result) {
        for (const uint32_t edge : classed) {
            classes[edge] = 0;
        }
        return result;
    };
    std::vector<std::pair<uint32_t, uint32_t>>& pending = work.pending;
    pending.clear();
    uint32_t current = 0;

    const auto isEarlier = [&](uint32_t edge) {
        return classes[edge] != 0 && classes[edge] < current;
    };
    const auto isApart = [&](uint32_t r, uint32_t x) {
        const uint32_t edge = graph.Edge(r, x);
        return edge == kNone || isEarlier(edge);
    };
    const auto record = [&](uint32_t a, uint32_t b, uint32_t edge) {
        classes[edge] = current;
        classed.push_back(edge);
        arcs.SetForward(a, b, edge);
        pending.emplace_back(a, b);
    };
    const auto force = [&](uint32_t a, uint32_t b, uint32_t edge) {
        record(a, b, edge);
        while (!pending.empty()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            const auto fromNeighbors = graph.Neighbors(from);
            const auto fromEdges = graph.EdgesOf(from);
            for (size_t index = 0; index < fromNeighbors.size(); ++index) {
                const uint32_t r = fromNeighbors[index];
                const uint32_t e = fromEdges[index];
                const Direction direction = arcs.Get(from, r, e);
                if (direction != Direction::kForward && !isEarlier(e) && isApart(r, to)) {
                    if (direction != Direction::kUnoriented) {
                        return false;
                    }
                    record(from, r, e);
                }
            }
            const auto toNeighbors = graph.Neighbors(to);
            const auto toEdges = graph.EdgesOf(to);
            for (size_t index = 0; index < toNeighbors.size(); ++index) {
                const uint32_t r = toNeighbors[index];
                const uint32_t e = toEdges[index];
                const Direction direction = arcs.Get(r, to, e);
                if (direction != Direction::kForward && !isEarlier(e) && isApart(r, from)) {
                    if (direction != Direction::kUnoriented) {
                        return false;
                    }
                    record(r, to, e);
                }
            }
        }
        return true;
    };

    for (uint32_t u = 0; u < graph.Size(); ++u) {
        const auto neighbors = graph.Neighbors(u);
        const auto edges = graph.EdgesOf(u);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (classes[edges[index]] != 0) {
                continue;
            }
            ++current;
            if (!force(u, neighbors[index], edges[index])) {
                return finish(std::nullopt);
            }
        }
    }
    return finish(std::move(arcs));
}

/// Whether the graph is a forest: as many edges as nodes less components.
inline bool HasNoCycle(const CompactGraph& graph) {
    std::vector<uint8_t> seen(graph.Size(), 0);
    std::vector<uint32_t> stack;
    uint32_t components = 0;
    for (uint32_t start = 0; start < graph.Size(); ++start) {
        if (seen[start] != 0) {
            continue;
        }
        ++components;
        seen[start] = 1;
        stack.push_back(start);
        while (!stack.empty()) {
            const uint32_t node = stack.back();
            stack.pop_back();
            for (const uint32_t next : graph.Neighbors(node)) {
                if (seen[next] == 0) {
                    seen[next] = 1;
                    stack.push_back(next);
                }
            }
        }
    }
    return !graph.HasLoop() && graph.EdgeCount() + components == graph.Size();
}

/// Element 0 of TROApproximation without a comparator: the exact orientation when there is
/// one, else E* where it decided and a transitive orientation of the forest it left open; none
/// when the graph has a loop or the open part has a cycle. `transitive` tells which.
inline std::optional<Arcs> Approximate(const CompactGraph& graph, bool& transitive, Workspace& work,
                                       const Growth* growth = nullptr) {
    transitive = false;
    if (graph.HasLoop()) {
        return std::nullopt;
    }
    if (auto exact = OrientTransitively(graph, work)) {
        transitive = true;
        return exact;
    }
    if (growth == nullptr || !growth->grown || !work.greedy.Grow(graph, *growth)) {
        work.greedy.Orient(graph, growth);
    }
    const Arcs& estar = work.greedy.Result();

    // The undecided nodes, with an edge E* left open, in node order. Every edge left open has
    // two undecided ends, so without those E* is the whole answer.
    if (!work.greedy.LeftOpen()) {
        return estar;
    }
    const std::span<const uint32_t> openEdges = work.greedy.Open();
    std::vector<uint8_t> undecided(graph.Size(), 0);
    std::vector<uint32_t> open;
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        if (openEdges[node] != 0) {
            undecided[node] = 1;
            open.push_back(node);
        }
    }
    const CompactGraph forest = graph.Induced(open, work);
    if (!HasNoCycle(forest)) {
        return std::nullopt;
    }
    const std::optional<Arcs> trees = OrientTransitively(forest, work);
    if (!trees) {
        return std::nullopt;
    }

    // The tails of the forest's arcs lie below their other decided neighbours.
    Arcs arcs(graph);
    std::vector<uint8_t> source(graph.Size(), 0);
    for (uint32_t node = 0; node < forest.Size(); ++node) {
        const auto neighbors = forest.Neighbors(node);
        const auto edges = forest.EdgesOf(node);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (trees->IsForward(node, neighbors[index], edges[index])) {
                const uint32_t from = open[node];
                const uint32_t to = open[neighbors[index]];
                arcs.SetForward(from, to, graph.Edge(from, to));
                source[from] = 1;
            }
        }
    }
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        const auto neighbors = graph.Neighbors(node);
        const auto edges = graph.EdgesOf(node);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            const uint32_t other = neighbors[index];
            if (undecided[node] == 0 && undecided[other] == 0 &&
                estar.IsForward(node, other, edges[index])) {
                arcs.SetForward(node, other, edges[index]);
            } else if (undecided[node] == 1 && undecided[other] == 0) {
                if (source[node] == 1) {
                    arcs.SetForward(node, other, edges[index]);
                } else {
                    arcs.SetForward(other, node, edges[index]);
                }
            }
        }
    }
    return arcs;
}

/// The orientation of AcyclicOrientation: every edge from the node that a breadth-first visit
/// over all nodes, in node order, discovers first.
inline Arcs OrientAcyclically(const CompactGraph& graph) {
    std::vector<uint32_t> position(graph.Size(), kNone);
    std::vector<uint32_t> queue;
    queue.reserve(graph.Size());
    uint32_t discovered = 0;
    for (uint32_t start = 0; start < graph.Size(); ++start) {
        if (position[start] != kNone) {
            continue;
        }
        position[start] = discovered++;
        queue.push_back(start);
        for (size_t front = queue.size() - 1; front < queue.size(); ++front) {
            for (const uint32_t next : graph.Neighbors(queue[front])) {
                if (position[next] == kNone) {
                    position[next] = discovered++;
                    queue.push_back(next);
                }
            }
        }
    }
    Arcs arcs(graph);
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        const auto neighbors = graph.Neighbors(node);
        const auto edges = graph.EdgesOf(node);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (position[node] < position[neighbors[index]]) {
                arcs.SetForward(node, neighbors[index], edges[index]);
            }
        }
    }
    return arcs;
}

/// An orientation as a directed graph: successor and predecessor rows, each ascending, as
/// Orientation::CreateDigraph lists them.
struct Digraph {
    Digraph(const CompactGraph& graph, const Arcs& arcs) {
        std::vector<uint32_t> inDegree(graph.Size(), 0);
        successorOffsets.reserve(graph.Size() + 1);
        successorOffsets.push_back(0);
        successors.reserve(graph.EdgeCount());
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            for (const auto& [other, edge] : graph.Adjacent(node)) {
                if (arcs.IsForward(node, other, edge)) {
                    successors.push_back(other);
                    ++inDegree[other];
                }
            }
            successorOffsets.push_back(static_cast<uint32_t>(successors.size()));
        }
        predecessorOffsets.assign(graph.Size() + 1, 0);
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            predecessorOffsets[node + 1] = predecessorOffsets[node] + inDegree[node];
        }
        predecessors.resize(successors.size());
        std::vector<uint32_t> filled(predecessorOffsets.begin(), predecessorOffsets.end() - 1);
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            for (const uint32_t next : Successors(node)) {
                predecessors[filled[next]++] = node;
            }
        }
    }

    uint32_t Size() const { return static_cast<uint32_t>(successorOffsets.size() - 1); }

    std::span<const uint32_t> Successors(uint32_t node) const {
        return {successors.data() + successorOffsets[node],
                successors.data() + successorOffsets[node + 1]};
    }

    std::span<const uint32_t> Predecessors(uint32_t node) const {
        return {predecessors.data() + predecessorOffsets[node],
                predecessors.data() + predecessorOffsets[node + 1]};
    }

    std::vector<uint32_t> successorOffsets;
    std::vector<uint32_t> successors;
    std::vector<uint32_t> predecessorOffsets;
    std::vector<uint32_t> predecessors;
};

/// Intervals placed along a digraph, one per node that is not left out.
template <std::unsigned_integral Weight>
struct Placement {
    std::vector<Weight> begin;
    std::vector<Weight> end;
    std::vector<uint8_t> placed;
    /// The first node reaching the highest end, kNone when nothing is placed.
    uint32_t rightmost = kNone;

    Weight EndOr(Weight fallback) const { return rightmost == kNone ? fallback : end[rightmost]; }
};

/// FromDigraph over the digraph less the nodes with `leftOut` set (none when it is empty): the
/// same topological order, depth-first, and the same rightmost node. `weight` maps a node of
/// the digraph to its weight.
template <std::unsigned_integral Weight, typename WeightOf>
Placement<Weight> Place(const Digraph& digraph, const WeightOf& weight, Weight baseOffset,
                        const std::vector<uint8_t>& leftOut) {
    const auto isIn = [&](uint32_t node) { return leftOut.empty() || leftOut[node] == 0; };
    Placement<Weight> placement;
    placement.begin.assign(digraph.Size(), 0);
    placement.end.assign(digraph.Size(), 0);
    placement.placed.assign(digraph.Size(), 0);
    std::vector<uint32_t> waiting(digraph.Size(), 0);
    std::vector<uint32_t> ready;
    for (uint32_t node = 0; node < digraph.Size(); ++node) {
        if (!isIn(node)) {
            continue;
        }
        for (const uint32_t predecessor : digraph.Predecessors(node)) {
            waiting[node] += isIn(predecessor) ? 1 : 0;
        }
        if (waiting[node] == 0) {
            ready.push_back(node);
        }
    }
    Weight highest = 0;
    while (!ready.empty()) {
        const uint32_t node = ready.back();
        ready.pop_back();
        Weight start = baseOffset;
        for (const uint32_t predecessor : digraph.Predecessors(node)) {
            if (isIn(predecessor)) {
                start = std::max(start, placement.end[predecessor]);
            }
        }
        const std::optional<Weight> end = CheckedAdd(start, weight(node));
        QAVREN_CHECK(end.has_value()) << "The layout does not fit in its offset type.";
        placement.begin[node] = start;
        placement.end[node] = *end;
        placement.placed[node] = 1;
        if (placement.rightmost == kNone || *end > highest) {
            placement.rightmost = node;
            highest = *end;
        }
        for (const uint32_t successor : digraph.Successors(node)) {
            if (isIn(successor) && --waiting[successor] == 0) {
                ready.push_back(successor);
            }
        }
    }
    return placement;
}

/// The rightmost node and every node with a path to it, depth-first over reversed arcs, in
/// the order they are entered.
inline std::vector<uint32_t> CriticalNodes(const Digraph& digraph, uint32_t rightmost) {
    std::vector<uint32_t> critical;
    if (rightmost == kNone) {
        return critical;
    }
    std::vector<uint8_t> visited(digraph.Size(), 0);
    // Each frame: a node and how many of its predecessors have been handed out.
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    const auto enter = [&](uint32_t node) {
        visited[node] = 1;
        critical.push_back(node);
        stack.emplace_back(node, 0);
    };
    enter(rightmost);
    while (!stack.empty()) {
        auto& [node, index] = stack.back();
        const auto predecessors = digraph.Predecessors(node);
        if (index == predecessors.size()) {
            stack.pop_back();
            continue;
        }
        const uint32_t next = predecessors[index++];
        if (visited[next] == 0) {
            enter(next);
        }
    }
    return critical;
}

/// A whole layout of a compact graph, oriented as IntervalColoring orients it.
template <std::unsigned_integral Weight>
struct Layout {
    Digraph digraph;
    Placement<Weight> placement;
    /// Whether the orientation is transitive.
    bool transitive;
};

template <std::unsigned_integral Weight, typename WeightOf>
Layout<Weight> LayOut(const CompactGraph& graph, const WeightOf& weight, Weight baseOffset,
                      Workspace& work) {
    bool transitive = false;
    std::optional<Arcs> arcs = Approximate(graph, transitive, work);
    Digraph digraph(graph, arcs ? *arcs : OrientAcyclically(graph));
    Placement<Weight> placement = Place<Weight>(digraph, weight, baseOffset, {});
    return {std::move(digraph), std::move(placement), transitive};
}

/// Places the nodes of `work.ready` and those they free, each at the highest end of its
/// predecessors, kept in `ends` until it is placed; the number placed.
template <std::unsigned_integral Weight, typename WeightOf>
size_t PlaceReady(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                  Workspace& work, std::vector<Weight>& ends) {
    std::vector<uint32_t>& waiting = work.waiting;
    std::vector<uint32_t>& ready = work.ready;
    size_t placed = 0;
    while (!ready.empty()) {
        const uint32_t node = ready.back();
        ready.pop_back();
        const std::optional<Weight> end = CheckedAdd(ends[node], weight(node));
        QAVREN_CHECK(end.has_value()) << "The layout does not fit in its offset type.";
        ends[node] = *end;
        ++placed;
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            if (arcs.IsForward(node, other, edge) && waiting[other] != kNone) {
                ends[other] = std::max(ends[other], *end);
                if (--waiting[other] == 0) {
                    ready.push_back(other);
                }
            }
        }
    }
    return placed;
}

/// The end of each node's interval in Place's placement of an orientation, into `ends`. Each
/// interval starts at the highest end among its node's predecessors, whatever the order the
/// nodes are visited in, so the ends need no digraph; only which node reaches the highest end
/// first does. False when a cycle holds nodes back: Place places none of them, and their ends
/// are left at `baseOffset`.
template <std::unsigned_integral Weight, typename WeightOf>
bool PlaceEnds(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
               Weight baseOffset, Workspace& work, std::vector<Weight>& ends) {
    std::vector<uint32_t>& waiting = work.waiting;
    waiting.assign(graph.Size(), 0);
    ends.assign(graph.Size(), baseOffset);
    std::vector<uint32_t>& ready = work.ready;
    ready.clear();
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            waiting[node] += arcs.IsForward(other, node, edge) ? 1 : 0;
        }
        if (waiting[node] == 0) {
            ready.push_back(node);
        }
    }
    const bool placed = PlaceReady(graph, arcs, weight, work, ends) == graph.Size();
    std::fill(waiting.begin(), waiting.end(), kNone);
    return placed;
}

/// The ends of `ends`, those of the graph before with one node added, after the arcs at the
/// `moved` nodes, and at no others, changed: only the moved nodes and the nodes they lead to
/// are placed again, in topological order, above the ends of their predecessors. `over`, the
/// number of ends above `limit`, follows. False when a cycle holds nodes back.
template <std::unsigned_integral Weight, typename WeightOf>
bool PlaceEndsAgain(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                    Weight baseOffset, std::span<const uint32_t> moved, Workspace& work,
                    std::vector<Weight>& ends, Weight limit, uint32_t& over) {
    over += baseOffset > limit ? graph.Size() - static_cast<uint32_t>(ends.size()) : 0;
    ends.resize(graph.Size(), baseOffset);
    // waiting: kNone for the nodes that stay, else how many predecessors to place first; kNone
    // for every node between uses.
    std::vector<uint32_t>& waiting = work.waiting;
    waiting.resize(std::max<size_t>(waiting.size(), graph.Size()), kNone);
    std::vector<uint32_t>& ready = work.ready;
    ready.clear();
    std::vector<uint32_t>& affected = work.affected;
    affected.clear();
    for (const uint32_t node : moved) {
        if (waiting[node] == kNone) {
            waiting[node] = 0;
            affected.push_back(node);
        }
    }
    for (size_t index = 0; index < affected.size(); ++index) {
        for (const auto& [other, edge] : graph.Adjacent(affected[index])) {
            if (arcs.IsForward(affected[index], other, edge) && waiting[other] == kNone) {
                waiting[other] = 0;
                affected.push_back(other);
            }
        }
    }
    for (const uint32_t node : affected) {
        over -= ends[node] > limit ? 1 : 0;
        ends[node] = baseOffset;
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            if (arcs.IsForward(other, node, edge)) {
                if (waiting[other] == kNone) {
                    ends[node] = std::max(ends[node], ends[other]);
                } else {
                    ++waiting[node];
                }
            }
        }
    }
    for (const uint32_t node : affected) {
        if (waiting[node] == 0) {
            ready.push_back(node);
        }
    }
    const bool placed = PlaceReady(graph, arcs, weight, work, ends) == affected.size();
    for (const uint32_t node : affected) {
        waiting[node] = kNone;
        over += ends[node] > limit ? 1 : 0;
    }
    return placed;
}

/// The highest end of an orientation's placement by Place, or `baseOffset` when nothing is
/// placed.
template <std::unsigned_integral Weight, typename WeightOf>
Weight HighestEnd(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                  Weight baseOffset, Workspace& work) {
    std::vector<Weight> ends;
    PlaceEnds(graph, arcs, weight, baseOffset, work, ends);
    return std::accumulate(ends.begin(), ends.end(), baseOffset,
                           [](Weight left, Weight right) { return std::max(left, right); });
}

/// The ends of a greedy layout, kept so that the layout of the graph grown by one node places
/// again only the nodes that its changed arcs lead to.
template <std::unsigned_integral Weight>
struct KeptEnds {
    std::vector<Weight> ends;
    /// The nodes of the graph the ends are of; 0 when none are kept.
    uint32_t size = 0;
    /// How many of the ends lie above the limit they were kept for.
    uint32_t over = 0;
};

/// Whether LayOut's layout ends at `limit` or below, and whether its orientation is
/// transitive. With `growth`, a greedy orientation is taken up from the graph before where the
/// growth allows, and `kept`, kept for the same limit, holds the ends of the graph before to
/// place again from, and is left holding these.
template <std::unsigned_integral Weight, typename WeightOf>
std::pair<bool, bool> LayOutFits(const CompactGraph& graph, const WeightOf& weight,
                                 Weight baseOffset, Weight limit, Workspace& work,
                                 const Growth* growth = nullptr, KeptEnds<Weight>* kept = nullptr) {
    bool transitive = false;
    const std::optional<Arcs> arcs = Approximate(graph, transitive, work, growth);
    const bool greedy = arcs && !transitive && !work.greedy.LeftOpen();
    if (kept == nullptr || !greedy) {
        if (kept != nullptr) {
            kept->size = 0;
        }
        const Weight end =
            arcs ? HighestEnd<Weight>(graph, *arcs, weight, baseOffset, work)
                 : HighestEnd<Weight>(graph, OrientAcyclically(graph), weight, baseOffset, work);
        return {end <= limit, transitive};
    }
    // E*'s own arcs: those of the run before but at the nodes it moved.
    const bool again = work.greedy.Grown() && kept->size + 1 == graph.Size() &&
                       PlaceEndsAgain(graph, *arcs, weight, baseOffset, work.greedy.Moved(), work,
                                      kept->ends, limit, kept->over);
    if (!again) {
        const bool placed = PlaceEnds(graph, *arcs, weight, baseOffset, work, kept->ends);
        kept->over = static_cast<uint32_t>(std::count_if(kept->ends.begin(), kept->ends.end(),
                                                         [&](Weight end) { return end > limit; }));
        if (!placed) {
            kept->size = 0;
            return {kept->over == 0, false};
        }
    }
    kept->size = graph.Size();
    return {kept->over == 0, false};
}

}  // namespace qavren::algorithm::compact
