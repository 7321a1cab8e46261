#pragma once

// Directed and undirected graphs over any copyable, hashable node type, and subgraph views of
// them. A graph owns copies of its node values, never what they point to. Queries cache their
// answers, so a graph is not safe to share between threads, not even for reading.

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <utility>

#include "qavren/algorithm/EdgeSets.h"

namespace qavren::algorithm {
namespace detail {

template <typename Edges, typename Node>
concept HasFastNeighbors = requires(const Edges& edges, const Node& node) {
    edges.FastNeighborsImpl(node);
};

template <typename Edges, typename Node>
concept HasFastSuccessors = requires(const Edges& edges, const Node& node) {
    edges.FastSuccessorsImpl(node);
    edges.FastPredecessorsImpl(node);
};

template <typename Edges>
concept HasEnumeration = requires(const Edges& edges) {
    edges.EnumerateImpl();
};

template <typename Edges, typename Node>
bool HasEdge(const Edges& edges, const Node& a, const Node& b) {
    if constexpr (std::is_invocable_r_v<bool, const Edges&, const Node&, const Node&>) {
        if constexpr (std::is_constructible_v<bool, const Edges&>) {
            // An empty predicate has no edges.
            if (!static_cast<bool>(edges)) {
                return false;
            }
        }
        return edges(a, b);
    } else {
        return edges.HasEdge(a, b);
    }
}

/// What Graph and UndirectedGraph share; `kUndirected` makes every edge count both ways.
template <typename Node, typename Edges, template <typename> class ListType,
          template <typename, typename> class MapType, bool kUndirected>
class GraphBase {
public:
    using NodeType = Node;
    using EdgesType = Edges;
    using NodeList = ListType<Node>;
    static constexpr bool kIsUndirected = kUndirected;

    template <typename N>
    using List = ListType<N>;
    template <typename Key, typename Value>
    using Map = MapType<Key, Value>;
    /// `Type<ListType, MapType>`. Passing the containers themselves rather than the aliases above
    /// gives the graphs of every graph over the same containers one type, in every compiler.
    template <template <template <typename> class, template <typename, typename> class> class Type>
    using OverContainers = Type<ListType, MapType>;

    GraphBase() = default;

    /// Takes the nodes in this order, less consecutive repeats.
    explicit GraphBase(NodeList nodes) : mNodes(Uniquify(std::move(nodes))) {
        for (const Node& node : mNodes) {
            mMembers.emplace(node, true);
        }
    }

    /// Appends a node that is not a member yet. Cached neighbours stay as they are, so add every
    /// node before the first query.
    void AddNode(const Node& node) {
        if (mMembers.emplace(node, true).second) {
            mNodes.push_back(node);
        }
    }

    bool Has(const Node& node) const { return mMembers.contains(node); }

    /// The nodes in the order they were added: the order of every list a graph gives.
    const NodeList& Nodes() const { return mNodes; }

    void AssignEdges(Edges edges) {
        mEdges = std::move(edges);
        mCache.Clear();
    }

    /// A copy of the edge set, to change and hand back through AssignEdges.
    Edges MutateEdges() {
        mCache.Clear();
        return mEdges;
    }

    const Edges& GetEdges() const { return mEdges; }

    bool IsEdge(const Node& a, const Node& b) const {
        if (!Has(a) || !Has(b)) {
            return false;
        }
        return HasEdge(mEdges, a, b) || (kUndirected && HasEdge(mEdges, b, a));
    }

    bool IsAdjacent(const Node& a, const Node& b) const { return IsEdge(a, b) || IsEdge(b, a); }

    /// The nodes m with an edge node -> m, in node order; empty for a non-member. The list stays
    /// valid until the edges change.
    const NodeList& Successors(const Node& node) const {
        return Cached(mCache.successors, node, [&] {
            if constexpr (HasFastSuccessors<Edges, Node>) {
                return OnlyMembers(mEdges.FastSuccessorsImpl(node));
            } else {
                return Select([&](const Node& other) { return IsEdge(node, other); });
            }
        });
    }

    /// The nodes m with an edge m -> node, in node order; empty for a non-member.
    const NodeList& Predecessors(const Node& node) const {
        return Cached(mCache.predecessors, node, [&] {
            if constexpr (HasFastSuccessors<Edges, Node>) {
                return OnlyMembers(mEdges.FastPredecessorsImpl(node));
            } else {
                return Select([&](const Node& other) { return IsEdge(other, node); });
            }
        });
    }

    size_t InD(const Node& node) const { return Predecessors(node).size(); }

    /// The nodes without a predecessor, in node order.
    NodeList Sources() const {
        return Select([&](const Node& node) { return InD(node) == 0; });
    }

    /// Every enumerated edge whose two ends are members, in the edge set's order.
    auto EdgeList() const requires HasEnumeration<Edges> {
        auto edges = mEdges.EnumerateImpl();
        std::erase_if(edges,
                      [&](const auto& edge) { return !Has(edge.first) || !Has(edge.second); });
        return edges;
    }

protected:
    /// The nodes less consecutive repeats: [a, a, b, a] becomes [a, b, a].
    static NodeList Uniquify(NodeList nodes) {
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        return nodes;
    }

    struct Cache {
        void Clear() {
            successors.clear();
            predecessors.clear();
            neighbors.clear();
        }

        MapType<Node, NodeList> successors;
        MapType<Node, NodeList> predecessors;
        MapType<Node, NodeList> neighbors;
    };

    template <typename Compute>
    const NodeList& Cached(MapType<Node, NodeList>& cache, const Node& node,
                           Compute&& compute) const {
        if (!Has(node)) {
            return mNoNodes;
        }
        auto cached = cache.find(node);
        if (cached == cache.end()) {
            cached = cache.emplace(node, compute()).first;
        }
        return cached->second;
    }

    template <typename Predicate>
    NodeList Select(Predicate&& predicate) const {
        NodeList selected;
        for (const Node& node : mNodes) {
            if (predicate(node)) {
                selected.push_back(node);
            }
        }
        return selected;
    }

    NodeList OnlyMembers(NodeList nodes) const {
        std::erase_if(nodes, [&](const Node& node) { return !Has(node); });
        return nodes;
    }

    /// Changes the edge set where it is, for edits that a copy would make too costly.
    template <typename Edit>
    void EditEdges(Edit&& edit) {
        mCache.Clear();
        edit(mEdges);
    }

    NodeList mNodes;
    MapType<Node, bool> mMembers;
    Edges mEdges{};
    mutable Cache mCache;
    NodeList mNoNodes;
};

}  // namespace detail

/// A directed graph: Edges answers for a -> b only.
template <typename Node, typename Edges = PredicateEdges<Node>,
          template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
class Graph : public detail::GraphBase<Node, Edges, ListType, MapType, false> {
public:
    using detail::GraphBase<Node, Edges, ListType, MapType, false>::GraphBase;
};

/// An undirected graph: an edge a -> b of Edges joins a and b both ways.
template <typename Node, typename Edges = PredicateEdges<Node>,
          template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
class UndirectedGraph : public detail::GraphBase<Node, Edges, ListType, MapType, true> {
    using Base = detail::GraphBase<Node, Edges, ListType, MapType, true>;

public:
    using Base::Base;

    /// The nodes adjacent to `node`: in the edge set's own order where it lists neighbours (dense
    /// integer edges: ascending; subgraph edges: the parent's order), else in node order. Empty
    /// for a non-member.
    const typename Base::NodeList& Neighbors(const Node& node) const {
        return this->Cached(this->mCache.neighbors, node, [&] {
            if constexpr (detail::HasFastNeighbors<Edges, Node>) {
                return this->OnlyMembers(this->mEdges.FastNeighborsImpl(node));
            } else {
                return this->Select([&](const Node& other) { return this->IsEdge(node, other); });
            }
        });
    }
};

namespace detail {

template <typename G>
concept Undirected = G::kIsUndirected;

template <typename G>
struct IsSubgraphView : std::false_type {};

}  // namespace detail

/// The edges of a parent graph among a set of its nodes. The parent must outlive the edges.
template <typename G>
class SubgraphEdges {
public:
    using Node = typename G::NodeType;
    using Parent = G;

    SubgraphEdges() = default;
    SubgraphEdges(const G& parent, typename G::template Map<Node, bool> members)
        : mParent(&parent), mMembers(std::move(members)) {}

    const G* GetParent() const { return mParent; }
    bool Contains(const Node& node) const { return mMembers.contains(node); }

    bool HasEdge(const Node& a, const Node& b) const {
        return mParent != nullptr && Contains(a) && Contains(b) && mParent->IsEdge(a, b);
    }

    auto FastNeighborsImpl(const Node& a) const requires detail::Undirected<G> {
        return Filter(mParent == nullptr ? typename G::NodeList{} : mParent->Neighbors(a));
    }

    auto FastSuccessorsImpl(const Node& a) const {
        return Filter(mParent == nullptr ? typename G::NodeList{} : mParent->Successors(a));
    }

    auto FastPredecessorsImpl(const Node& b) const {
        return Filter(mParent == nullptr ? typename G::NodeList{} : mParent->Predecessors(b));
    }

private:
    typename G::NodeList Filter(typename G::NodeList nodes) const {
        std::erase_if(nodes, [&](const Node& node) { return !Contains(node); });
        return nodes;
    }

    const G* mParent = nullptr;
    typename G::template Map<Node, bool> mMembers;
};

namespace detail {

template <typename Node, typename P, template <typename> class L,
          template <typename, typename> class M>
struct IsSubgraphView<Graph<Node, SubgraphEdges<P>, L, M>> : std::true_type {};

template <typename Node, typename P, template <typename> class L,
          template <typename, typename> class M>
struct IsSubgraphView<UndirectedGraph<Node, SubgraphEdges<P>, L, M>> : std::true_type {};

/// The graph that views of G are taken from: G itself, or G's own parent when G is a view, so
/// that a view of a view is a view of the same parent and of the same type.
template <typename G>
struct ViewRoot {
    using Type = G;
    static const G& Of(const G& graph) { return graph; }
};

template <typename G>
requires IsSubgraphView<G>::value struct ViewRoot<G> {
    using Type = typename G::EdgesType::Parent;
    static const Type& Of(const G& graph) { return *graph.GetEdges().GetParent(); }
};

template <typename G, typename Edges, template <typename> class L,
          template <typename, typename> class M>
using SameKind =
    std::conditional_t<G::kIsUndirected, UndirectedGraph<typename G::NodeType, Edges, L, M>,
                       Graph<typename G::NodeType, Edges, L, M>>;

}  // namespace detail

/// The view type that Subgraph<G> makes: directed or undirected as G is.
template <typename G, template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
using SubgraphView =
    detail::SameKind<G, SubgraphEdges<typename detail::ViewRoot<G>::Type>, ListType, MapType>;

/// Makes views of a graph restricted to the nodes that satisfy a predicate. A view holds the
/// nodes in the graph's order and refers to the graph's edges; the graph (and, for a view of a
/// view, the graph below it) must outlive it.
template <typename G, template <typename> class ListType = config::DefaultListType,
          template <typename, typename> class MapType = config::DefaultMapType>
class Subgraph {
public:
    using View = SubgraphView<G, ListType, MapType>;

    explicit Subgraph(const G& graph) : mGraph(&graph) {}

    template <typename Predicate>
    View operator()(Predicate&& predicate) const {
        using Node = typename G::NodeType;
        using Root = typename detail::ViewRoot<G>::Type;
        ListType<Node> nodes;
        typename Root::template Map<Node, bool> members;
        for (const Node& node : mGraph->Nodes()) {
            if (predicate(node)) {
                nodes.push_back(node);
                members.emplace(node, true);
            }
        }
        View view(std::move(nodes));
        view.AssignEdges(SubgraphEdges<Root>(detail::ViewRoot<G>::Of(*mGraph), std::move(members)));
        return view;
    }

private:
    const G* mGraph;
};

}  // namespace qavren::algorithm
