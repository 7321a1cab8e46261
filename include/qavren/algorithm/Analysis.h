#pragma once

// Questions about the graphs of Graph.h: dominators, connected components, convexity and cycles.

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "qavren/algorithm/Traversal.h"

namespace qavren::algorithm {

/// The dominators of every node with respect to one source: the nodes that every path from the
/// source to it passes, itself included.
template <typename G, typename SetType = std::set<typename G::NodeType>>
class Dominators {
public:
    using Node = typename G::NodeType;
    using DominatorMap = typename G::template Map<Node, SetType>;

    explicit Dominators(const G& graph) : mGraph(&graph) {}

    /// Refines the sets in node order until none changes. A node that no path from the source
    /// reaches keeps the set of all nodes.
    DominatorMap operator()(const Node& source) const {
        const SetType all(mGraph->Nodes().begin(), mGraph->Nodes().end());
        DominatorMap dominators;
        for (const Node& node : mGraph->Nodes()) {
            dominators[node] = node == source ? SetType{source} : all;
        }
        for (bool changed = true; changed;) {
            changed = false;
            for (const Node& node : mGraph->Nodes()) {
                if (node == source) {
                    continue;
                }
                SetType refined = all;
                for (const Node& predecessor : mGraph->Predecessors(node)) {
                    SetType common;
                    const SetType& other = dominators[predecessor];
                    std::set_intersection(refined.begin(), refined.end(), other.begin(),
                                          other.end(), std::inserter(common, common.end()),
                                          refined.key_comp());
                    refined = std::move(common);
                }
                refined.insert(node);
                if (refined != dominators[node]) {
                    dominators[node] = std::move(refined);
                    changed = true;
                }
            }
        }
        return dominators;
    }

    /// The nodes that every path from `source` to `sink` passes, both included.
    SetType SingleSourceSinkDominators(const Node& source, const Node& sink) const {
        return (*this)(source)[sink];
    }

private:
    const G* mGraph;
};

/// The connected components of an undirected graph, as views of it, in the order of their first
/// nodes; each view holds its nodes in the graph's order.
template <typename UG>
class ConnectedComponents {
public:
    using Node = typename UG::NodeType;
    using Component = SubgraphView<UG>;

    explicit ConnectedComponents(const UG& graph) : mGraph(&graph) {}

    typename UG::template List<Component> operator()() const {
        typename UG::template List<Component> components;
        typename DFS<UG>::VisitedMap visited;
        for (const Node& start : mGraph->Nodes()) {
            if (visited.contains(start)) {
                continue;
            }
            typename DFS<UG>::VisitedMap reached = DFS<UG>(*mGraph).Visit(start, {}, {}, {});
            components.push_back(
                Subgraph<UG>(*mGraph)([&](const Node& node) { return reached.contains(node); }));
            visited.merge(reached);
        }
        return components;
    }

private:
    const UG* mGraph;
};

/// Whether a view S of a directed graph is convex: no path that leaves S comes back into it.
template <typename S>
class IsConvex {
public:
    using Node = typename S::NodeType;

    explicit IsConvex(const S& subgraph) : mSubgraph(&subgraph) {}

    /// Searches from every node just outside S for a way back in.
    bool operator()() const {
        const auto& parent = *mSubgraph->GetEdges().GetParent();
        using Parent = std::remove_cvref_t<decltype(parent)>;
        const auto inside = [&](const Node& node) { return mSubgraph->Has(node); };

        typename DFS<Parent>::VisitedMap visited;
        bool reentered = false;
        const VisitHook<Node> stopInside = [&](const Node& node, const Node*) {
            reentered = inside(node);
            return !reentered;
        };
        for (const Node& node : mSubgraph->Nodes()) {
            for (const Node& successor : parent.Successors(node)) {
                if (inside(successor)) {
                    continue;
                }
                visited = DFS<Parent>(parent).Visit(successor, stopInside, {}, std::move(visited));
                if (reentered) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    const S* mSubgraph;
};

/// The first node, in node order, with an edge to itself.
template <typename UG>
class HasLoop {
public:
    using Node = typename UG::NodeType;

    explicit HasLoop(const UG& graph) : mGraph(&graph) {}

    std::optional<Node> operator()() const {
        for (const Node& node : mGraph->Nodes()) {
            if (mGraph->IsEdge(node, node)) {
                return node;
            }
        }
        return std::nullopt;
    }

private:
    const UG* mGraph;
};

/// One cycle of an undirected graph, found depth-first: its nodes in order, each adjacent to the
/// next and the last to the first. A node with an edge to itself is a cycle of one.
template <typename UG>
class IsCyclic {
public:
    using Node = typename UG::NodeType;
    using Cycle = typename UG::NodeList;

    explicit IsCyclic(const UG& graph) : mGraph(&graph) {}

    std::optional<Cycle> operator()() const {
        typename UG::template Map<Node, Node> parents;
        typename UG::template Map<Node, bool> onPath;
        std::optional<Cycle> cycle;

        const VisitHook<Node> preVisit = [&](const Node& node, const Node* parent) {
            if (parent != nullptr) {
                parents.emplace(node, *parent);
            }
            for (const Node& neighbor : mGraph->Neighbors(node)) {
                if (parent != nullptr && neighbor == *parent && neighbor != node) {
                    continue;
                }
                if (neighbor == node || onPath.contains(neighbor)) {
                    cycle = Trace(neighbor, node, parents);
                    return false;
                }
            }
            onPath.emplace(node, true);
            return true;
        };
        const VisitHook<Node> postVisit = [&](const Node& node, const Node*) {
            onPath.erase(node);
            return true;
        };
        DFS<UG>(*mGraph).VisitAll(preVisit, postVisit, true);
        return cycle;
    }

private:
    /// The closing node, then `last` and its ancestors up to the closing node.
    static Cycle Trace(const Node& closing, const Node& last,
                       const typename UG::template Map<Node, Node>& parents) {
        Cycle cycle{closing};
        for (Node node = last; node != closing; node = parents.at(node)) {
            cycle.push_back(node);
        }
        return cycle;
    }

    const UG* mGraph;
};

/// Whether an undirected graph has no cycle.
template <typename UG>
class IsForest {
public:
    explicit IsForest(const UG& graph) : mGraph(&graph) {}

    bool operator()() const { return !IsCyclic<UG>(*mGraph)().has_value(); }

private:
    const UG* mGraph;
};

}  // namespace qavren::algorithm
