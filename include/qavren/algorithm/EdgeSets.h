#pragma once

// The edge sets a graph of this library can be given besides a predicate. Each answers
// HasEdge(a, b) for the directed edge a -> b; some also list neighbours without a pass over the
// graph's nodes. None of them knows which nodes the graph holds.

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qavren::algorithm {
namespace config {

template <typename T>
using DefaultListType = std::vector<T>;

template <typename Key, typename Value>
using DefaultMapType = std::unordered_map<Key, Value>;

}  // namespace config

/// Edges given by a function: whether there is an edge a -> b, asked on demand.
template <typename Node>
using PredicateEdges = std::function<bool(const Node&, const Node&)>;

/// For each node, the set of its targets. Sources and targets are kept in the order in which
/// they were first set, so enumerating the edges gives the same order on every run.
template <typename Node, template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
class AdjacentSetEdges {
public:
    /// Inserts a -> b when `on`, erases it otherwise.
    void SetEdge(const Node& a, const Node& b, bool on = true) {
        if (on) {
            auto [targets, isNewSource] = mTargets.try_emplace(a);
            if (isNewSource) {
                mSources.push_back(a);
            }
            if (targets->second.members.emplace(b, true).second) {
                targets->second.order.push_back(b);
            }
            return;
        }
        const auto targets = mTargets.find(a);
        if (targets != mTargets.end() && targets->second.members.erase(b) != 0) {
            auto& order = targets->second.order;
            order.erase(std::find(order.begin(), order.end(), b));
        }
    }

    bool HasEdge(const Node& a, const Node& b) const {
        const auto targets = mTargets.find(a);
        return targets != mTargets.end() && targets->second.members.contains(b);
    }

    /// The targets of `a` in the order they were set; empty when it has none.
    const ListType<Node>& Targets(const Node& a) const {
        const auto targets = mTargets.find(a);
        return targets == mTargets.end() ? mNoTargets : targets->second.order;
    }

    /// Every edge (a, b), grouped by source in the order the sources were first set.
    ListType<std::pair<Node, Node>> EnumerateImpl() const {
        ListType<std::pair<Node, Node>> edges;
        for (const Node& source : mSources) {
            for (const Node& target : Targets(source)) {
                edges.emplace_back(source, target);
            }
        }
        return edges;
    }

private:
    struct TargetSet {
        ListType<Node> order;
        MapType<Node, bool> members;
    };

    MapType<Node, TargetSet> mTargets;
    ListType<Node> mSources;
    ListType<Node> mNoTargets;
};

/// Undirected edges between small integer nodes: for each node number, its neighbours in ascending
/// order. Only the first node's row changes when an edge is set: callers set both directions.
template <typename Node, template <typename> class ListType = config::DefaultListType>
class DenseIntegerNodeUndirectedEdges {
public:
    /// Inserts b into a's row after any equal numbers, so setting an edge twice stores it twice.
    void SetEdge(Node a, Node b) {
        if (mRows.size() <= static_cast<size_t>(a)) {
            mRows.resize(static_cast<size_t>(a) + 1);
        }
        auto& row = mRows[a];
        row.insert(std::upper_bound(row.begin(), row.end(), b), b);
    }

    bool HasEdge(Node a, Node b) const {
        return static_cast<size_t>(a) < mRows.size() &&
               std::binary_search(mRows[a].begin(), mRows[a].end(), b);
    }

    /// a's neighbours, ascending; empty for a number beyond every row.
    ListType<Node> FastNeighborsImpl(Node a) const {
        return static_cast<size_t>(a) < mRows.size() ? mRows[a] : ListType<Node>{};
    }

private:
    ListType<ListType<Node>> mRows;
};

/// Directed edges with their successor and predecessor lists kept in the order the edges were set.
/// A caller that sets the edges of each source in its graph's node order, sources in that order
/// too, gets the lists a predicate would give, at the cost of one lookup per query.
template <typename Node, template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
class AdjacencyListEdges {
public:
    /// Appends a -> b to both lists unless it is there already.
    void SetEdge(const Node& a, const Node& b) {
        Adjacency& source = mAdjacency[a];
        if (!source.targets.emplace(b, true).second) {
            return;
        }
        source.successors.push_back(b);
        mAdjacency[b].predecessors.push_back(a);
    }

    bool HasEdge(const Node& a, const Node& b) const {
        const auto source = mAdjacency.find(a);
        return source != mAdjacency.end() && source->second.targets.contains(b);
    }

    ListType<Node> FastSuccessorsImpl(const Node& a) const {
        const auto source = mAdjacency.find(a);
        return source == mAdjacency.end() ? ListType<Node>{} : source->second.successors;
    }

    ListType<Node> FastPredecessorsImpl(const Node& b) const {
        const auto target = mAdjacency.find(b);
        return target == mAdjacency.end() ? ListType<Node>{} : target->second.predecessors;
    }

private:
    struct Adjacency {
        ListType<Node> successors;
        ListType<Node> predecessors;
        MapType<Node, bool> targets;
    };

    MapType<Node, Adjacency> mAdjacency;
};

/// Direct edges together with their transitive closure, kept up to date as edges are added, so
/// that asking whether one node reaches another is one lookup. The direct edges are the edges of a
/// graph that uses this set. A node reaches itself only through an edge to itself.
template <typename Node, template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
class ReachabilityTrackingEdges {
public:
    bool HasEdge(const Node& a, const Node& b) const { return mDirect.HasEdge(a, b); }

    /// Whether a path of one or more edges leads from a to b.
    bool IsReachable(const Node& a, const Node& b) const {
        const auto descendants = mDescendants.find(a);
        return descendants != mDescendants.end() && descendants->second.contains(b);
    }

    /// Adds a -> b and whatever it makes reachable: every ancestor of a, and a itself, now reaches
    /// b and every descendant of b.
    void SetEdge(const Node& a, const Node& b) {
        mDirect.SetEdge(a, b);
        if (IsReachable(a, b)) {
            return;
        }
        // Copies: the sets being read may be among those being extended.
        const ListType<Node> ancestorsOfA = Members(mAncestors, a);
        const ListType<Node> descendantsOfB = Members(mDescendants, b);
        for (const Node& x : ancestorsOfA) {
            if (IsReachable(x, b)) {
                continue;
            }
            for (const Node& y : descendantsOfB) {
                Mark(x, y);
            }
        }
        Mark(a, b);
        for (const Node& y : descendantsOfB) {
            Mark(a, y);
        }
        for (const Node& x : ancestorsOfA) {
            Mark(x, b);
        }
    }

private:
    using NodeSet = MapType<Node, bool>;

    static ListType<Node> Members(const MapType<Node, NodeSet>& sets, const Node& node) {
        ListType<Node> members;
        const auto set = sets.find(node);
        if (set != sets.end()) {
            for (const auto& [member, present] : set->second) {
                members.push_back(member);
            }
        }
        return members;
    }

    void Mark(const Node& from, const Node& to) {
        mAncestors[to].emplace(from, true);
        mDescendants[from].emplace(to, true);
    }

    AdjacentSetEdges<Node, ListType, MapType> mDirect;
    MapType<Node, NodeSet> mAncestors;
    MapType<Node, NodeSet> mDescendants;
};

}  // namespace qavren::algorithm
