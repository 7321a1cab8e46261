#pragma once

// Walks over the graphs of Graph.h: depth-first and breadth-first visits from one node or over
// all of them, and the topological sort.

#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "qavren/algorithm/Graph.h"

namespace qavren::algorithm {
namespace detail {

/// The nodes a visit steps to from `node`: the neighbours in an undirected graph, else the
/// successors.
template <typename G>
const typename G::NodeList& NextNodes(const G& graph, const typename G::NodeType& node) {
    if constexpr (G::kIsUndirected) {
        return graph.Neighbors(node);
    } else {
        return graph.Successors(node);
    }
}

}  // namespace detail

/// The hooks of a visit get the node and the node it was reached from, null for the start. An
/// answer of false stops the visit; an empty hook counts as true.
template <typename Node>
using VisitHook = std::function<bool(const Node& node, const Node* parent)>;

/// VisitAll for a visitor with Visit(start, preVisit, postVisit, visited) over the graph that the
/// visitor was made with.
template <typename G, typename Visitor>
class VisitAllTrait {
public:
    using Node = typename G::NodeType;
    using VisitedMap = typename G::template Map<Node, bool>;

    explicit VisitAllTrait(const G& graph) : mGraph(&graph) {}

    /// Visits from the first unvisited node in node order, again and again, until every node is
    /// visited, a visit enters no node, or, with `stopEarly`, a hook answered false. Whether every
    /// hook answered true.
    bool VisitAll(const VisitHook<Node>& preVisit, const VisitHook<Node>& postVisit,
                  bool stopEarly) const {
        const auto& nodes = mGraph->Nodes();
        VisitedMap visited;
        bool allTrue = true;
        for (size_t next = 0;; ++next) {
            while (next < nodes.size() && visited.contains(nodes[next])) {
                ++next;
            }
            if (next == nodes.size()) {
                break;
            }

            size_t entered = 0;
            bool traversalTrue = true;
            const VisitHook<Node> pre = [&](const Node& node, const Node* parent) {
                ++entered;
                const bool answer = !preVisit || preVisit(node, parent);
                traversalTrue = traversalTrue && answer;
                return answer;
            };
            VisitHook<Node> post;
            if (postVisit) {
                post = [&](const Node& node, const Node* parent) {
                    const bool answer = postVisit(node, parent);
                    traversalTrue = traversalTrue && answer;
                    return answer;
                };
            }
            visited = static_cast<const Visitor&>(*this).Visit(nodes[next], pre, post,
                                                               std::move(visited));
            allTrue = allTrue && traversalTrue;
            if (entered == 0 || (stopEarly && !traversalTrue)) {
                break;
            }
        }
        return allTrue;
    }

protected:
    const G* mGraph;
};

/// Depth-first visits. preVisit is called when a node is entered, postVisit when all the nodes it
/// leads to have been handed out.
template <typename G>
class DFS : public VisitAllTrait<G, DFS<G>> {
public:
    using Node = typename G::NodeType;
    using VisitedMap = typename VisitAllTrait<G, DFS<G>>::VisitedMap;

    using VisitAllTrait<G, DFS<G>>::VisitAllTrait;

    /// `visited`, extended by the nodes entered from `start`. A node already in it is not entered
    /// again, so visits that share the map reach every node once.
    VisitedMap Visit(const Node& start, const VisitHook<Node>& preVisit,
                     const VisitHook<Node>& postVisit, VisitedMap visited) const {
        struct Frame {
            Node node;
            const typename G::NodeList* next;
            size_t index;
        };
        std::vector<Frame> stack;
        // Whether the visit goes on.
        const auto enter = [&](const Node& node, const Node* parent) {
            if (visited.contains(node)) {
                return true;
            }
            const bool answer = !preVisit || preVisit(node, parent);
            stack.push_back({node, &detail::NextNodes(*this->mGraph, node), 0});
            visited.emplace(node, true);
            return answer;
        };

        if (!enter(start, nullptr)) {
            return visited;
        }
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.index == top.next->size()) {
                const Node node = std::move(top.node);
                stack.pop_back();
                const Node* parent = stack.empty() ? nullptr : &stack.back().node;
                if (postVisit && !postVisit(node, parent)) {
                    break;
                }
                continue;
            }
            const Node& next = (*top.next)[top.index++];
            if (!enter(next, &top.node)) {
                break;
            }
        }
        return visited;
    }
};

template <typename G>
DFS(const G&) -> DFS<G>;

/// Breadth-first visits. preVisit is called when a node is discovered, postVisit when all the
/// nodes it leads to have been handed out.
template <typename G>
class BFS : public VisitAllTrait<G, BFS<G>> {
public:
    using Node = typename G::NodeType;
    using VisitedMap = typename VisitAllTrait<G, BFS<G>>::VisitedMap;

    using VisitAllTrait<G, BFS<G>>::VisitAllTrait;

    /// `visited`, extended by the nodes discovered from `start`, as DFS::Visit.
    VisitedMap Visit(const Node& start, const VisitHook<Node>& preVisit,
                     const VisitHook<Node>& postVisit, VisitedMap visited) const {
        struct Entry {
            Node node;
            std::optional<Node> parent;
            const typename G::NodeList* next;
            size_t index;
        };
        std::deque<Entry> queue;
        const auto enter = [&](const Node& node, const Node* parent) {
            if (visited.contains(node)) {
                return true;
            }
            const bool answer = !preVisit || preVisit(node, parent);
            queue.push_back({node, parent == nullptr ? std::nullopt : std::optional<Node>(*parent),
                             &detail::NextNodes(*this->mGraph, node), 0});
            visited.emplace(node, true);
            return answer;
        };

        if (!enter(start, nullptr)) {
            return visited;
        }
        while (!queue.empty()) {
            Entry& front = queue.front();
            if (front.index == front.next->size()) {
                const Entry done = std::move(front);
                queue.pop_front();
                if (postVisit && !postVisit(done.node, done.parent ? &*done.parent : nullptr)) {
                    break;
                }
                continue;
            }
            const Node& next = (*front.next)[front.index++];
            if (!enter(next, &front.node)) {
                break;
            }
        }
        return visited;
    }
};

template <typename G>
BFS(const G&) -> BFS<G>;

/// Visits every node after all its predecessors. Nodes on a cycle, and the nodes after them, are
/// never ready and so never visited.
template <typename G, typename Container = std::deque<typename G::NodeType>>
class TopologySort {
public:
    using Node = typename G::NodeType;
    /// Chooses the next node among the ready ones.
    using Pick = std::function<typename Container::iterator(Container& ready)>;

    explicit TopologySort(const G& graph) : mGraph(&graph) {}

    /// Calls `visitor` for each node in turn, until it answers false; that node is not counted as
    /// visited. The ready nodes start as the sources in node order; a node becomes ready, at the
    /// back, when its last predecessor has been visited, successors taken in order.
    void Visit(const std::function<bool(const Node&)>& visitor, const Pick& pick) const {
        typename G::template Map<Node, size_t> inDegree;
        for (const Node& node : mGraph->Nodes()) {
            inDegree[node] = mGraph->InD(node);
        }
        Container ready;
        for (const Node& source : mGraph->Sources()) {
            ready.push_back(source);
        }
        while (!ready.empty()) {
            const auto picked = pick(ready);
            if (!visitor(*picked)) {
                return;
            }
            const Node node = *picked;
            ready.erase(picked);
            for (const Node& successor : mGraph->Successors(node)) {
                if (--inDegree[successor] == 0) {
                    ready.push_back(successor);
                }
            }
        }
    }

    /// Picks the node made ready last, so that the sort runs depth-first.
    static typename Container::iterator DepthFirst(Container& ready) {
        return std::prev(ready.end());
    }

private:
    const G* mGraph;
};

}  // namespace qavren::algorithm
