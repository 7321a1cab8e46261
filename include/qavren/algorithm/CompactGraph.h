#pragma once

// Undirected graphs numbered 0 .. n - 1 in node order, with flat neighbour rows, and the
// orientations and layouts that interval colouring makes of them. Each step takes its nodes,
// neighbours and edges in the same order as the orientation classes of Orientation.h over the
// graph of Graph.h it was numbered from, and decides the same way, so both give the same
// directions, intervals and critical nodes. Here every piece of state is a vector indexed by
// node or edge number and reachability is one flat set of pairs, so a layout costs a few passes
// over the edges and over the pairs that its arcs make reachable.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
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
    /// members[i]. Its edges are numbered in order of their ends, as in this graph.
    CompactGraph Induced(std::span<const uint32_t> members, Workspace& work) const {
        CompactGraph induced;
        Induce(members, work, induced);
        return induced;
    }

    /// Induced into `into`, which keeps the room it had.
    void Induce(std::span<const uint32_t> members, Workspace& work, CompactGraph& into) const;

    uint32_t Size() const { return static_cast<uint32_t>(mOrigin.size()); }
    uint32_t EdgeCount() const { return mEdgeCount; }
    bool HasLoop() const { return std::find(mLoop.begin(), mLoop.end(), 1) != mLoop.end(); }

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

/// What laying out one graph after another reuses, so that it allocates little.
struct Workspace {
    /// kNone for every node between uses; as long as the largest graph taken apart so far.
    std::vector<uint32_t> nodes;
    /// The number of each edge in the subgraph being taken.
    std::vector<uint32_t> edges;
    Reachability reach;
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    std::vector<uint32_t> open;
    std::vector<uint32_t> classes;
    std::vector<uint32_t> waiting;
    std::vector<uint32_t> ready;

    /// Marks the neighbours of `node` alone.
    void MarkNeighbors(const CompactGraph& graph, uint32_t node) {
        if (marks.size() < graph.Size() || stamp == std::numeric_limits<uint32_t>::max()) {
            marks.assign(std::max<size_t>(marks.size(), graph.Size()), 0);
            stamp = 0;
        }
        ++stamp;
        for (const auto& [neighbor, edge] : graph.Adjacent(node)) {
            marks[neighbor] = stamp;
        }
    }

    bool IsMarked(uint32_t node) const { return marks[node] == stamp; }

private:
    std::vector<uint32_t> marks;
    uint32_t stamp = 0;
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
    induced.mAdjacentOffsets.resize(members.size() + 1);
    induced.mAdjacentOffsets[0] = 0;
    induced.mAdjacent.resize(distinct);
    induced.mOffsets.resize(members.size() + 1);
    induced.mOffsets[0] = 0;
    induced.mNeighbors.resize(rows);
    induced.mEdgeOf.resize(rows);
    // The numbering keeps the order of the nodes, so the distinct neighbours stay ascending,
    // and numbering each member's higher neighbours in turn numbers the edges in order of
    // their ends. A lower neighbour came first and has numbered the edge already.
    uint32_t filled = 0;
    for (uint32_t index = 0; index < members.size(); ++index) {
        const uint32_t member = members[index];
        induced.mOrigin[index] = mOrigin[member];
        induced.mLoop[index] = mLoop[member];
        for (const auto& [neighbor, edge] : Adjacent(member)) {
            const uint32_t other = number[neighbor];
            if (other == kNone) {
                continue;
            }
            if (other > index) {
                edgeNumber[edge] = induced.mEdgeCount++;
            }
            induced.mAdjacent[filled++] = {other, edgeNumber[edge]};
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

/// The direction of each edge of a compact graph, or none yet.
class Arcs {
public:
    explicit Arcs(const CompactGraph& graph) : mGraph(&graph), mState(graph.EdgeCount(), 0) {}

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

    const CompactGraph* mGraph;
    std::vector<uint8_t> mState;
};

/// The transitive orientation of TransitiveOrientation, by implication classes in the same
/// order; none when the graph has a loop or no transitive orientation.
inline std::optional<Arcs> OrientTransitively(const CompactGraph& graph, Workspace& work) {
    if (graph.HasLoop()) {
        return std::nullopt;
    }
    Arcs arcs(graph);
    std::vector<uint32_t>& classes = work.classes;
    classes.assign(graph.EdgeCount(), 0);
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
                return std::nullopt;
            }
        }
    }
    return arcs;
}

/// The greedy orientation E* of TROApproximation, decided in the same order. Leaves in
/// `work.open` how many edges of each node it left open.
inline Arcs OrientGreedily(const CompactGraph& graph, Workspace& work) {
    Arcs estar(graph);
    Reachability& reach = work.reach;
    reach.Reset(graph.Size());
    std::vector<std::pair<uint32_t, uint32_t>>& pending = work.pending;
    pending.clear();
    // The edges of each node still open: where there are none, forcing around it does nothing.
    std::vector<uint32_t>& open = work.open;
    open.resize(graph.Size());
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        open[node] = static_cast<uint32_t>(graph.Adjacent(node).size());
    }

    // The arc to store for the pair (u, v), or (kNone, kNone) to leave it open.
    const auto decide = [&](uint32_t u, uint32_t v) -> std::pair<uint32_t, uint32_t> {
        const bool uv = reach.IsReachable(u, v);
        const bool vu = reach.IsReachable(v, u);
        if (uv != vu) {
            return uv ? std::pair(u, v) : std::pair(v, u);
        }
        if (uv) {
            return {kNone, kNone};
        }
        // The edges at `center` whose other end is apart from `other`, into and out of center.
        const auto count = [&](uint32_t center, uint32_t other) {
            std::pair<size_t, size_t> counted{0, 0};
            work.MarkNeighbors(graph, other);
            const auto neighbors = graph.Neighbors(center);
            const auto edges = graph.EdgesOf(center);
            for (size_t index = 0; index < neighbors.size(); ++index) {
                if (work.IsMarked(neighbors[index])) {
                    continue;
                }
                const Direction direction = estar.Get(neighbors[index], center, edges[index]);
                counted.first += direction == Direction::kForward ? 1 : 0;
                counted.second += direction == Direction::kBackward ? 1 : 0;
            }
            return counted;
        };
        const auto [intoU, outOfU] = count(u, v);
        const auto [intoV, outOfV] = count(v, u);
        return intoU + outOfV < intoV + outOfU ? std::pair(u, v) : std::pair(v, u);
    };
    const auto apply = [&](std::pair<uint32_t, uint32_t> arc, uint32_t edge) {
        if (arc.first != kNone) {
            estar.SetForward(arc.first, arc.second, edge);
            --open[arc.first];
            --open[arc.second];
            reach.Add(arc.first, arc.second);
            pending.push_back(arc);
        }
    };
    const auto forceAround = [&](uint32_t center, uint32_t apart) {
        if (open[center] == 0) {
            return;
        }
        const auto neighbors = graph.Neighbors(center);
        const auto edges = graph.EdgesOf(center);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            const uint32_t x = neighbors[index];
            if (estar.Get(center, x, edges[index]) == Direction::kUnoriented &&
                !graph.IsAdjacent(x, apart)) {
                apply(decide(x, center), edges[index]);
            }
        }
    };

    for (uint32_t u = 0; u < graph.Size(); ++u) {
        const auto neighbors = graph.Neighbors(u);
        const auto edges = graph.EdgesOf(u);
        for (size_t index = 0; index < neighbors.size() && open[u] != 0; ++index) {
            if (estar.Get(u, neighbors[index], edges[index]) != Direction::kUnoriented) {
                continue;
            }
            apply(decide(u, neighbors[index]), edges[index]);
            while (!pending.empty()) {
                const auto [a, b] = pending.back();
                pending.pop_back();
                forceAround(a, b);
                forceAround(b, a);
            }
        }
    }
    return estar;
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
inline std::optional<Arcs> Approximate(const CompactGraph& graph, bool& transitive,
                                       Workspace& work) {
    transitive = false;
    if (graph.HasLoop()) {
        return std::nullopt;
    }
    if (auto exact = OrientTransitively(graph, work)) {
        transitive = true;
        return exact;
    }
    Arcs estar = OrientGreedily(graph, work);

    // The undecided nodes, with an edge E* left open, in node order. Every edge left open has
    // two undecided ends, so without those E* is the whole answer.
    const std::vector<uint32_t>& openEdges = work.open;
    if (std::all_of(openEdges.begin(), openEdges.begin() + graph.Size(),
                    [](uint32_t count) { return count == 0; })) {
        return estar;
    }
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

/// The highest end of an orientation's placement by Place, or `baseOffset` when nothing is
/// placed. Each interval starts at the highest end among its node's predecessors, whatever the
/// order the nodes are visited in, so the highest end needs no digraph; only which node reaches
/// it first does. A node that a cycle holds back is never placed, as in Place.
template <std::unsigned_integral Weight, typename WeightOf>
Weight HighestEnd(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                  Weight baseOffset, Workspace& work) {
    std::vector<uint32_t>& waiting = work.waiting;
    waiting.assign(graph.Size(), 0);
    std::vector<Weight> starts(graph.Size(), baseOffset);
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
    Weight highest = baseOffset;
    while (!ready.empty()) {
        const uint32_t node = ready.back();
        ready.pop_back();
        const std::optional<Weight> end = CheckedAdd(starts[node], weight(node));
        QAVREN_CHECK(end.has_value()) << "The layout does not fit in its offset type.";
        highest = std::max(highest, *end);
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            if (arcs.IsForward(node, other, edge)) {
                starts[other] = std::max(starts[other], *end);
                if (--waiting[other] == 0) {
                    ready.push_back(other);
                }
            }
        }
    }
    return highest;
}

/// The highest end of LayOut's layout, or `baseOffset` for an empty graph, and whether its
/// orientation is transitive.
template <std::unsigned_integral Weight, typename WeightOf>
std::pair<Weight, bool> LayOutEnd(const CompactGraph& graph, const WeightOf& weight,
                                  Weight baseOffset, Workspace& work) {
    bool transitive = false;
    const std::optional<Arcs> arcs = Approximate(graph, transitive, work);
    const Weight end =
        arcs ? HighestEnd<Weight>(graph, *arcs, weight, baseOffset, work)
             : HighestEnd<Weight>(graph, OrientAcyclically(graph), weight, baseOffset, work);
    return {end, transitive};
}

}  // namespace qavren::algorithm::compact
