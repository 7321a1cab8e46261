#pragma once

// Undirected graphs numbered 0 .. n - 1 in node order, with flat neighbour rows, and the
// directions given to their edges. Each step of interval colouring over them takes its nodes,
// neighbours and edges in the same order as the orientation classes of Orientation.h over the
// graph of Graph.h it was numbered from, and decides the same way, so both give the same
// directions, intervals and critical nodes. Every piece of state is a vector indexed by node or
// edge number.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "qavren/algorithm/Orientation.h"
#include "qavren/common/Logging.h"

namespace qavren::algorithm::compact {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

/// What taking one subgraph after another reuses.
struct Numbering {
    /// kNone for every node between uses; as long as the largest graph taken apart so far.
    std::vector<uint32_t> nodes;
    /// The number of each edge in the subgraph being taken.
    std::vector<uint32_t> edges;
};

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
    CompactGraph Induced(std::span<const uint32_t> members, Numbering& work) const {
        CompactGraph induced;
        Induce(members, work, induced);
        return induced;
    }

    /// Induced into `into`, which keeps the room it had.
    void Induce(std::span<const uint32_t> members, Numbering& work, CompactGraph& into) const;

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

inline void CompactGraph::Induce(std::span<const uint32_t> members, Numbering& work,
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

/// The direction of each edge of a compact graph, or none yet.
class Arcs {
public:
    Arcs() = default;
    explicit Arcs(const CompactGraph& graph) : mGraph(&graph), mState(graph.EdgeCount(), 0) {}

    /// Every edge of `graph` open, in the room these arcs had.
    void Reset(const CompactGraph& graph) {
        mGraph = &graph;
        mState.assign(graph.EdgeCount(), kOpen);
    }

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

}  // namespace qavren::algorithm::compact
