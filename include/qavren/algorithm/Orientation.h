#pragma once

// Orientations of undirected graphs: each edge given a direction. The acyclic orientation always
// exists; a transitive one (a -> b and b -> c bring a -> c) exists for comparability graphs
// only, and the approximation makes one that is transitive on as much of the graph as it can.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "qavren/algorithm/Analysis.h"
#include "qavren/algorithm/Ordering.h"

namespace qavren::algorithm {

/// How the pair (a, b) is oriented.
enum class Direction : uint8_t {
    kForward = 0,      // a -> b
    kBackward = 1,     // b -> a
    kUnoriented = 2,   // adjacent, no direction yet
    kNotAdjacent = 3,  // no edge to orient
};

/// The directions chosen so far for the edges of an undirected graph, which must outlive it.
template <typename UG>
class Orientation {
public:
    using Node = typename UG::NodeType;
    template <template <typename> class List, template <typename, typename> class Map>
    using DigraphOver = Graph<Node, AdjacencyListEdges<Node, List, Map>, List, Map>;

    using Edges = AdjacentSetEdges<Node, UG::template List, UG::template Map>;
    /// The same type for a graph and for its subgraphs.
    using Digraph = typename UG::template OverContainers<DigraphOver>;

    explicit Orientation(const UG& graph) : mGraph(&graph) {}

    const UG& GetGraph() const { return *mGraph; }

    Direction Get(const Node& a, const Node& b) const {
        if (!mGraph->IsAdjacent(a, b)) {
            return Direction::kNotAdjacent;
        }
        if (mEdges.HasEdge(a, b)) {
            return Direction::kForward;
        }
        return mEdges.HasEdge(b, a) ? Direction::kBackward : Direction::kUnoriented;
    }

    /// Orients the edge {a, b} forward (a -> b) or backward; false when it already has the other
    /// direction. A pair that is not adjacent is left alone, and counts as done.
    bool Set(const Node& a, const Node& b, Direction direction) {
        QAVREN_CHECK(direction == Direction::kForward || direction == Direction::kBackward);
        if (!mGraph->IsAdjacent(a, b)) {
            return true;
        }
        const auto [from, to] =
            direction == Direction::kForward ? std::pair(a, b) : std::pair(b, a);
        if (mEdges.HasEdge(to, from)) {
            return false;
        }
        mEdges.SetEdge(from, to);
        return true;
    }

    /// The oriented edges as a directed graph over the same nodes. Its successor and predecessor
    /// lists are in node order, as an edge predicate would give them, without its cost.
    Digraph CreateDigraph() const {
        const auto& nodes = mGraph->Nodes();
        typename UG::template Map<Node, size_t> positions;
        for (size_t index = 0; index < nodes.size(); ++index) {
            positions.emplace(nodes[index], index);
        }
        typename Digraph::EdgesType edges;
        for (const Node& from : nodes) {
            auto targets = mEdges.Targets(from);
            std::erase_if(targets, [&](const Node& to) { return !positions.contains(to); });
            std::sort(targets.begin(), targets.end(), [&](const Node& left, const Node& right) {
                return positions.at(left) < positions.at(right);
            });
            for (const Node& to : targets) {
                edges.SetEdge(from, to);
            }
        }
        Digraph digraph(nodes);
        digraph.AssignEdges(std::move(edges));
        return digraph;
    }

private:
    const UG* mGraph;
    Edges mEdges;
};

/// Orients every edge from the node found first by a visit over all nodes (breadth-first unless
/// told otherwise) to the one found later: never a cycle.
template <typename UG, template <typename> class Visitor = BFS>
class AcyclicOrientation {
public:
    using Node = typename UG::NodeType;

    explicit AcyclicOrientation(const UG& graph) : mGraph(&graph) {}

    Orientation<UG> operator()() const {
        typename UG::NodeList order;
        typename UG::template Map<Node, size_t> positions;
        Visitor<UG>(*mGraph).VisitAll(
            [&](const Node& node, const Node*) {
                positions.emplace(node, order.size());
                order.push_back(node);
                return true;
            },
            {}, false);

        Orientation<UG> orientation(*mGraph);
        for (const Node& node : order) {
            for (const Node& neighbor : mGraph->Neighbors(node)) {
                if (positions.at(node) < positions.at(neighbor)) {
                    orientation.Set(node, neighbor, Direction::kForward);
                }
            }
        }
        return orientation;
    }

private:
    const UG* mGraph;
};

/// A transitive orientation by implication classes: orienting one edge forces the direction of
/// its neighbouring edges, class by class, until all are oriented or two forces contradict.
template <typename UG>
class TransitiveOrientation {
public:
    using Node = typename UG::NodeType;

    explicit TransitiveOrientation(const UG& graph) : mGraph(&graph) {}

    /// None when the graph has none, such as a graph with a loop or an odd cycle without chords.
    std::optional<Orientation<UG>> operator()() const {
        if (HasLoop<UG>(*mGraph)()) {
            return std::nullopt;
        }
        Forcing forcing{mGraph, Orientation<UG>(*mGraph)};
        for (const Node& u : mGraph->Nodes()) {
            for (const Node& v : mGraph->Neighbors(u)) {
                if (forcing.classes.contains({u, v})) {
                    continue;
                }
                ++forcing.currentClass;
                if (!forcing.Force(u, v)) {
                    return std::nullopt;
                }
            }
        }
        return std::move(forcing.orientation);
    }

private:
    struct Forcing {
        /// Orients a -> b in the current class and follows what that forces; false on a
        /// contradiction.
        bool Force(const Node& a, const Node& b) {
            Record(a, b);
            while (!pending.empty()) {
                const auto [from, to] = pending.back();
                pending.pop_back();
                for (const Node& r : graph->Neighbors(from)) {
                    const Direction direction = orientation.Get(from, r);
                    if (direction != Direction::kForward && !IsEarlier(from, r) && IsApart(r, to) &&
                        !Extend(direction, from, r)) {
                        return false;
                    }
                }
                for (const Node& r : graph->Neighbors(to)) {
                    const Direction direction = orientation.Get(r, to);
                    if (direction != Direction::kForward && !IsEarlier(r, to) && IsApart(r, from) &&
                        !Extend(direction, r, to)) {
                        return false;
                    }
                }
            }
            return true;
        }

        /// Whether the edge {a, b} belongs to an earlier class. Each class is found in the graph
        /// that is left once the earlier classes are taken out, so such an edge neither forces
        /// nor is forced.
        bool IsEarlier(const Node& a, const Node& b) const {
            const auto found = classes.find({a, b});
            return found != classes.end() && found->second < currentClass;
        }

        /// Whether r and x are not adjacent in the graph that is left.
        bool IsApart(const Node& r, const Node& x) const {
            return !graph->IsAdjacent(r, x) || IsEarlier(r, x);
        }

        /// a -> b is forced: fine when the edge is still free, a contradiction otherwise.
        bool Extend(Direction direction, const Node& a, const Node& b) {
            if (direction != Direction::kUnoriented) {
                return false;
            }
            Record(a, b);
            return true;
        }

        void Record(const Node& a, const Node& b) {
            classes[{a, b}] = currentClass;
            orientation.Set(a, b, Direction::kForward);
            pending.emplace_back(a, b);
        }

        const UG* graph;
        Orientation<UG> orientation;
        typename UG::template Map<UnorderedPair<Node>, uint32_t> classes;
        typename UG::template List<std::pair<Node, Node>> pending;
        uint32_t currentClass = 0;
    };

    const UG* mGraph;
};

/// Orientations that are transitive where the graph allows it. When the graph has a transitive
/// orientation, that is the only one. Otherwise the graph is split into components: those whose
/// edges a first, greedy orientation (E*) leaves undecided get a transitive orientation each,
/// the others keep E*. Every choice of reversing some of the components gives one result.
template <typename UG>
class TROApproximation {
public:
    using Node = typename UG::NodeType;
    using ComponentGraph = SubgraphView<UG>;
    /// Whether the first component should come after the second.
    using Comparator = std::function<bool(const ComponentGraph&, const ComponentGraph&)>;

    static constexpr uint32_t kMaxComponents = 20;

    /// Results choose reversals among the first `maxComponents` components (at most 20). With a
    /// comparator, a component goes after another when the comparator answers true for them.
    TROApproximation(const UG& graph, const Comparator& comparator, uint32_t maxComponents)
        : mGraph(&graph), mMaxComponents(std::clamp<uint32_t>(maxComponents, 1, kMaxComponents)) {
        Approximate(comparator);
    }

    size_t size() const {
        if (mExact) {
            return 1;
        }
        if (mComponents.empty()) {
            return 0;
        }
        const size_t reversible = std::min<size_t>(mMaxComponents, mComponents.size());
        return size_t{1} << (reversible - 1);
    }

    bool empty() const { return size() == 0; }

    /// Whether the graph has a transitive orientation, which is then the only result.
    bool IsTransitive() const { return mExact.has_value(); }

    /// Result `index`: component j reversed when bit j of the index is set.
    Orientation<UG> operator[](size_t index) const {
        if (mExact) {
            return *mExact;
        }
        Orientation<UG> orientation(*mGraph);
        typename UG::template Map<Node, bool> sources;
        for (size_t j = 0; j < mComponents.size(); ++j) {
            const bool reversed = j < 64 && ((index >> j) & 1) != 0;
            for (const auto& [from, to] : mComponents[j].arcs) {
                const auto& [tail, head] = reversed ? std::pair(to, from) : std::pair(from, to);
                orientation.Set(tail, head, Direction::kForward);
                if (mComponents[j].transitive) {
                    sources.emplace(tail, true);
                }
            }
        }
        for (const Node& u : mUndecided) {
            for (const Node& t : mGraph->Neighbors(u)) {
                if (mDecided.contains(t)) {
                    orientation.Set(
                        u, t, sources.contains(u) ? Direction::kForward : Direction::kBackward);
                }
            }
        }
        return orientation;
    }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Orientation<UG>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;

        Iterator() = default;
        Iterator(const TROApproximation* owner, size_t index) : mOwner(owner), mIndex(index) {}

        value_type operator*() const { return (*mOwner)[mIndex]; }
        Iterator& operator++() {
            ++mIndex;
            return *this;
        }

        Iterator operator++(int) {
            Iterator before = *this;
            ++mIndex;
            return before;
        }
        bool operator==(const Iterator& other) const { return mIndex == other.mIndex; }

    private:
        const TROApproximation* mOwner = nullptr;
        size_t mIndex = 0;
    };

    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    struct Component {
        ComponentGraph graph;
        bool transitive;
        /// The component's edges as its own orientation directs them.
        typename UG::template List<std::pair<Node, Node>> arcs;
    };

    void Approximate(const Comparator& comparator) {
        if (HasLoop<UG>(*mGraph)()) {
            return;
        }
        if (auto exact = TransitiveOrientation<UG>(*mGraph)()) {
            mExact = std::move(*exact);
            return;
        }
        const Orientation<UG> estar = ComputeEStar();
        if (!ComputeGtGuEut(estar)) {
            mComponents.clear();
            return;
        }
        if (comparator) {
            std::stable_sort(mComponents.begin(), mComponents.end(),
                             [&](const Component& left, const Component& right) {
                                 return comparator(right.graph, left.graph);
                             });
        }
    }

    /// The greedy orientation: each edge takes the direction that reachability already implies,
    /// else the one that breaks fewer transitive triples, and what that forces follows at once.
    Orientation<UG> ComputeEStar() const {
        Orientation<UG> estar(*mGraph);
        ReachabilityTrackingEdges<Node, UG::template List, UG::template Map> reach;
        typename UG::template List<std::pair<Node, Node>> pending;

        const auto decide = [&](const Node& u,
                                const Node& v) -> std::optional<std::pair<Node, Node>> {
            const bool uv = reach.IsReachable(u, v);
            const bool vu = reach.IsReachable(v, u);
            if (uv != vu) {
                return uv ? std::pair(u, v) : std::pair(v, u);
            }
            if (uv) {
                return std::nullopt;
            }
            // Edges at u or v whose other end is apart from v or u: with u -> v, those into u
            // and out of v would want a transitive edge that does not exist.
            const auto count = [&](const Node& center, const Node& other, Direction wanted) {
                size_t counted = 0;
                for (const Node& x : mGraph->Neighbors(center)) {
                    if (!mGraph->IsAdjacent(x, other) && estar.Get(x, center) == wanted) {
                        ++counted;
                    }
                }
                return counted;
            };
            const size_t intoU = count(u, v, Direction::kForward);
            const size_t outOfU = count(u, v, Direction::kBackward);
            const size_t intoV = count(v, u, Direction::kForward);
            const size_t outOfV = count(v, u, Direction::kBackward);
            return intoU + outOfV < intoV + outOfU ? std::pair(u, v) : std::pair(v, u);
        };
        const auto apply = [&](const std::optional<std::pair<Node, Node>>& arc) {
            if (arc) {
                estar.Set(arc->first, arc->second, Direction::kForward);
                reach.SetEdge(arc->first, arc->second);
                pending.push_back(*arc);
            }
        };
        const auto forceAround = [&](const Node& center, const Node& apart) {
            for (const Node& x : mGraph->Neighbors(center)) {
                if (estar.Get(center, x) == Direction::kUnoriented &&
                    !mGraph->IsAdjacent(x, apart)) {
                    apply(decide(x, center));
                }
            }
        };

        for (const Node& u : mGraph->Nodes()) {
            for (const Node& v : mGraph->Neighbors(u)) {
                if (estar.Get(u, v) != Direction::kUnoriented) {
                    continue;
                }
                apply(decide(u, v));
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

    /// Splits the nodes by whether E* left an edge of theirs undecided and makes the components;
    /// false when the undecided part has a cycle.
    bool ComputeGtGuEut(const Orientation<UG>& estar) {
        for (const Node& node : mGraph->Nodes()) {
            const auto& neighbors = mGraph->Neighbors(node);
            const bool undecided =
                std::any_of(neighbors.begin(), neighbors.end(), [&](const Node& other) {
                    return estar.Get(node, other) == Direction::kUnoriented;
                });
            if (undecided) {
                mUndecided.push_back(node);
            } else {
                mDecided.emplace(node, true);
            }
        }
        const Subgraph<UG> views(*mGraph);
        const ComponentGraph gt = views([&](const Node& node) { return !mDecided.contains(node); });
        const ComponentGraph gu = views([&](const Node& node) { return mDecided.contains(node); });
        if (!IsForest<ComponentGraph>(gt)()) {
            return false;
        }
        for (ComponentGraph& component : ConnectedComponents<ComponentGraph>(gt)()) {
            const auto orientation = TransitiveOrientation<ComponentGraph>(component)();
            if (!orientation) {
                return false;
            }
            auto arcs = Arcs(component, *orientation);
            mComponents.push_back({std::move(component), true, std::move(arcs)});
        }
        for (ComponentGraph& component : ConnectedComponents<ComponentGraph>(gu)()) {
            auto arcs = Arcs(component, estar);
            mComponents.push_back({std::move(component), false, std::move(arcs)});
        }
        return true;
    }

    /// The forward edges of an orientation within a component, in node and neighbour order.
    template <typename Oriented>
    static typename UG::template List<std::pair<Node, Node>> Arcs(const ComponentGraph& component,
                                                                  const Oriented& orientation) {
        typename UG::template List<std::pair<Node, Node>> arcs;
        for (const Node& from : component.Nodes()) {
            for (const Node& to : component.Neighbors(from)) {
                if (orientation.Get(from, to) == Direction::kForward) {
                    arcs.emplace_back(from, to);
                }
            }
        }
        return arcs;
    }

    const UG* mGraph;
    uint32_t mMaxComponents;
    std::optional<Orientation<UG>> mExact;
    typename UG::template List<Component> mComponents;
    typename UG::NodeList mUndecided;
    typename UG::template Map<Node, bool> mDecided;
};

}  // namespace qavren::algorithm
