/*
 * Checks graph queries, edge stores, filtered views, traversals and analyses, partly on small
 * graphs written out by hand and partly on random ones. MakeGraph and MakeDigraph wrap a list of
 * edges in a predicate that the graph asks, while the dense helper graphs come from
 * RandomGraphs.h. The hand-made cases pin exact orders, so the order of the node list matters as
 * much as the edges. The random cases compute the expected answer a slower way, mostly from the
 * transitive closure, and compare. Their generators have fixed seeds, so a failing round comes
 * back on the next run.
 */
#include "qavren/algorithm/Graph.h"

#include <gmock/gmock.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "qavren/algorithm/Analysis.h"
#include "qavren/algorithm/Traversal.h"
#include "tests/algorithm/RandomGraphs.h"

namespace qavren::algorithm {
namespace {

using test::Closure;
using test::Edge;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

using CharGraph = Graph<char>;
using CharUndirected = UndirectedGraph<char>;

/// A predicate graph over characters with the edges written as "ab", "bc", ...
template <typename G = CharGraph>
G MakeGraph(const std::string& nodes, std::vector<std::string> edges) {
    G graph(std::vector<char>(nodes.begin(), nodes.end()));
    // The list is captured by value because the parameter ends with this function, while the
    // returned graph still holds the predicate.
    graph.AssignEdges([edges](char a, char b) {
        for (const std::string& edge : edges) {
            // The match is one way: "ab" answers for (a, b) and not for (b, a), even when G is
            // undirected, so there the graph itself has to ask in both directions.
            if (edge[0] == a && edge[1] == b) {
                return true;
            }
        }
        return false;
    });
    return graph;
}

/// A predicate graph over 0 .. n - 1 with the given arcs.
Graph<uint32_t> MakeDigraph(uint32_t n, const std::vector<Edge>& arcs) {
    std::vector<uint32_t> nodes;
    for (uint32_t node = 0; node < n; ++node) {
        nodes.push_back(node);
    }
    Graph<uint32_t> graph(nodes);
    // The set drops repeated arcs, so callers may pass the same arc twice without changing the
    // graph.
    std::set<Edge> set(arcs.begin(), arcs.end());
    graph.AssignEdges([set](uint32_t a, uint32_t b) { return set.contains({a, b}); });
    return graph;
}

// The constructor only drops a repeat that directly follows its equal: a a b a becomes a b a, with
// the later 'a' kept. AddNode is stricter: 'b' is not appended although the last node is 'a',
// because it occurs earlier in the list.
TEST(Graph, KeepsItsNodesInOrderLessConsecutiveRepeats) {
    CharGraph graph(std::vector<char>{'a', 'a', 'b', 'a'});
    EXPECT_THAT(graph.Nodes(), ElementsAre('a', 'b', 'a'));

    graph.AddNode('b');
    graph.AddNode('c');
    EXPECT_THAT(graph.Nodes(), ElementsAre('a', 'b', 'a', 'c'));
}

// The nodes are given as d, c, b, a so that node order differs from both the alphabet and the
// order of the edges. The predicate also accepts "xa", but 'x' is no node: 'a' therefore still
// counts as a source, and IsEdge('x', 'a') is false.
TEST(Graph, ListsNeighboursInNodeOrderAndNothingForStrangers) {
    CharGraph graph = MakeGraph("dcba", {"ab", "ac", "ad", "cb", "xa"});

    EXPECT_THAT(graph.Successors('a'), ElementsAre('d', 'c', 'b'));
    EXPECT_THAT(graph.Predecessors('b'), ElementsAre('c', 'a'));
    EXPECT_THAT(graph.Sources(), ElementsAre('a'));
    EXPECT_EQ(graph.InD('b'), 2U);
    // The only edge between the two is "cb", so adjacency has to look at both directions.
    EXPECT_TRUE(graph.IsAdjacent('b', 'c'));
    EXPECT_FALSE(graph.IsEdge('x', 'a'));

    EXPECT_THAT(graph.Successors('x'), IsEmpty());
    EXPECT_FALSE(graph.Has('x'));
}

TEST(Graph, ChangingTheEdgesDropsWhatWasCached) {
    CharGraph graph = MakeGraph("abc", {"ab"});
    // This query comes before the change on purpose: it gives the graph a successor list to cache,
    // without which the last expectation would prove nothing about dropping it.
    EXPECT_THAT(graph.Successors('a'), ElementsAre('b'));

    auto edges = graph.MutateEdges();
    // The new predicate holds its own copy of the old edges and extends it, so it does not ask the
    // edges it is replacing.
    graph.AssignEdges([edges](char a, char b) { return edges(a, b) || (a == 'a' && b == 'c'); });
    EXPECT_THAT(graph.Successors('a'), ElementsAre('b', 'c'));
}

TEST(Graph, EdgeSetsAnswerForTheirEdges) {
    AdjacentSetEdges<char> sets;
    sets.SetEdge('b', 'c');
    sets.SetEdge('a', 'z');
    sets.SetEdge('b', 'a');
    sets.SetEdge('a', 'b');
    sets.SetEdge('a', 'z', false);
    Graph<char, AdjacentSetEdges<char>> graph(std::vector<char>{'a', 'b', 'c'});
    graph.AssignEdges(sets);
    // The edges come in the order they were set, not in node order, which would put (a, b) first.
    // The edge to 'z' was set and then taken back with false.
    EXPECT_THAT(graph.EdgeList(),
                ElementsAre(std::pair('b', 'c'), std::pair('b', 'a'), std::pair('a', 'b')));

    DenseIntegerNodeUndirectedEdges<uint32_t> dense;
    dense.SetEdge(2, 7);
    dense.SetEdge(2, 1);
    dense.SetEdge(2, 7);
    // Neighbours come out ascending although 7 was set before 1, and an edge set twice is listed
    // twice. Edges are stored only on the side they were set from, so 2 knows 1 but 1 does not
    // know 2, and a node beyond those stored has an empty list.
    EXPECT_THAT(dense.FastNeighborsImpl(2), ElementsAre(1, 7, 7));
    EXPECT_TRUE(dense.HasEdge(2, 1));
    EXPECT_FALSE(dense.HasEdge(1, 2));
    EXPECT_THAT(dense.FastNeighborsImpl(9), IsEmpty());
}

TEST(UndirectedGraph, ReadsEdgesBothWaysAndListsDenseNeighboursAscending) {
    const CharUndirected graph = MakeGraph<CharUndirected>("cab", {"ab", "bc"});
    // Edge "bc" is found from its first end and "ab" from its second; the result follows the node
    // list c, a, b.
    EXPECT_THAT(graph.Neighbors('b'), ElementsAre('c', 'a'));
    EXPECT_TRUE(graph.IsEdge('b', 'a'));

    const auto dense = test::MakeDenseGraph(5, {{3, 1}, {3, 0}, {3, 4}});
    EXPECT_THAT(dense.Neighbors(3), ElementsAre(0, 1, 4));
}

TEST(Subgraph, KeepsTheChosenNodesAndTheEdgesAmongThem) {
    const auto graph = test::MakeDenseGraph(5, {{0, 1}, {1, 2}, {2, 3}, {0, 4}});
    const auto view = Subgraph(graph)([](uint32_t node) { return node != 2; });
    EXPECT_THAT(view.Nodes(), ElementsAre(0, 1, 3, 4));
    EXPECT_THAT(view.Neighbors(1), ElementsAre(0));
    // The parent has this edge, but an edge needs both ends in the view and 2 was filtered out.
    EXPECT_FALSE(view.IsEdge(2, 3));

    // A view of a view is a view of the same graph, of the same type.
    const decltype(view) inner = Subgraph(view)([](uint32_t node) { return node != 4; });
    // Both filters apply: 2 is missing because of the outer view and 4 because of the inner one.
    EXPECT_THAT(inner.Nodes(), ElementsAre(0, 1, 3));
    EXPECT_THAT(inner.Neighbors(0), ElementsAre(1));
    EXPECT_EQ(inner.GetEdges().GetParent(), &graph);
}

TEST(DFS, FollowsSuccessorsInOrderAndShares) {
    const CharGraph graph = MakeGraph("abcde", {"ab", "ac", "bd", "cd", "ea"});
    std::string pre;
    std::string post;
    const VisitHook<char> onPre = [&](char node, const char* parent) {
        pre += node;
        // Each visit adds the node and then its parent, with '-' for a start node. "a-badbca" thus
        // reads a from nothing, b from a, d from b, c from a; d is not entered again from c.
        pre += parent == nullptr ? '-' : *parent;
        return true;
    };
    const VisitHook<char> onPost = [&](char node, const char*) {
        post += node;
        return true;
    };

    auto visited = DFS(graph).Visit('a', onPre, onPost, {});
    EXPECT_EQ(pre, "a-badbca");
    EXPECT_EQ(post, "dbca");

    pre.clear();
    // Handing the visited map back in makes the second visit go on from the first: 'a' is already
    // in it, so only 'e' is new and the map ends with all five nodes.
    visited = DFS(graph).Visit('e', onPre, {}, std::move(visited));
    EXPECT_EQ(pre, "e-");
    EXPECT_EQ(visited.size(), 5U);
}

TEST(DFS, AFalseAnswerStopsTheVisit) {
    const CharGraph graph = MakeGraph("abc", {"ab", "bc"});
    const auto stopAt = [](char stop) {
        return VisitHook<char>([stop](char node, const char*) { return node != stop; });
    };

    // The node whose hook answers false is still recorded as visited, but nothing beyond it is.
    // Stopping in the post hook of 'c' comes too late to keep any node out, since the whole chain
    // has been entered by then.
    EXPECT_THAT(DFS(graph).Visit('a', stopAt('a'), {}, {}),
                UnorderedElementsAre(std::pair('a', true)));
    EXPECT_THAT(DFS(graph).Visit('a', stopAt('b'), {}, {}),
                UnorderedElementsAre(std::pair('a', true), std::pair('b', true)));
    EXPECT_EQ(DFS(graph).Visit('a', {}, stopAt('c'), {}).size(), 3U);
}

TEST(BFS, DiscoversLevelByLevel) {
    const CharUndirected graph =
        MakeGraph<CharUndirected>("abcdef", {"ab", "ac", "bd", "ce", "ef"});
    std::string pre;
    std::string post;
    BFS(graph).Visit(
        'a',
        [&](char node, const char*) {
            pre += node;
            return true;
        },
        [&](char node, const char* parent) {
            post += node;
            post += parent == nullptr ? '-' : *parent;
            return true;
        },
        {});
    EXPECT_EQ(pre, "abcdef");
    // Pairs of node and parent again: a from nothing, b and c from a, d from b, e from c, f from
    // e.
    EXPECT_EQ(post, "a-bacadbecfe");
}

TEST(VisitAll, StartsAgainFromTheFirstNodeNotVisited) {
    const CharGraph graph = MakeGraph("cbad", {"ab", "dc"});
    std::string order;
    const auto record = [&](char node, const char*) {
        order += node;
        return node != 'b';
    };

    // The last argument chooses whether a false answer ends everything. With false, the search
    // starts again at the next unvisited node and reaches a and d after b; with true it ends at b.
    // The result is false both times, because one visit was stopped.
    EXPECT_FALSE(DFS(graph).VisitAll(record, {}, false));
    EXPECT_EQ(order, "cbad");

    order.clear();
    EXPECT_FALSE(DFS(graph).VisitAll(record, {}, true));
    EXPECT_EQ(order, "cb");
}

TEST(TopologySort, DepthFirstTakesTheNodeMadeReadyLast) {
    const CharGraph graph = MakeGraph("abc", {"ab", "ac"});
    std::string order;
    TopologySort(graph).Visit(
        [&](char node) {
            order += node;
            return true;
        },
        TopologySort<CharGraph>::DepthFirst);
    // Visiting 'a' makes b and then c ready, and the one made ready last goes first.
    EXPECT_EQ(order, "acb");

    order.clear();
    TopologySort(graph).Visit(
        [&](char node) {
            order += node;
            return node != 'c';
        },
        TopologySort<CharGraph>::DepthFirst);
    EXPECT_EQ(order, "ac");
}

/// Random digraphs where node 0 reaches every node, with some edges pointing back.
std::vector<Edge> RandomRootedArcs(std::mt19937& random, uint32_t n) {
    std::vector<Edge> arcs;
    for (uint32_t node = 1; node < n; ++node) {
        // The tail is a smaller number than the head, so following these arcs backwards from a
        // node ends at 0. This is what makes 0 reach every node, whatever the extra arcs add.
        arcs.emplace_back(random() % node, node);
    }
    for (uint32_t extra = 0; extra < n; ++extra) {
        const uint32_t a = random() % n;
        const uint32_t b = random() % n;
        if (a != b) {
            arcs.emplace_back(a, b);
        }
    }
    return arcs;
}

TEST(TopologySort, VisitsEveryNodeOfAnAcyclicGraphAfterItsPredecessors) {
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        const uint32_t n = 2 + random() % 12;
        std::vector<Edge> arcs;
        for (const auto& [a, b] : RandomRootedArcs(random, n)) {
            // Turning each arc from the smaller to the larger number rules out cycles: (5, 2)
            // becomes 2 to 5. Arcs that already pointed up stay as they are, so 0 still reaches
            // every node.
            arcs.emplace_back(std::min(a, b), std::max(a, b));
        }
        const auto graph = MakeDigraph(n, arcs);

        std::vector<uint32_t> order;
        TopologySort(graph).Visit(
            [&](uint32_t node) {
                for (const auto& [a, b] : arcs) {
                    // For each arc into the node being visited, the tail must already stand in the
                    // order exactly once. The node is appended only after this check.
                    EXPECT_TRUE(b != node || std::count(order.begin(), order.end(), a) == 1);
                }
                order.push_back(node);
                return true;
            },
            TopologySort<Graph<uint32_t>>::DepthFirst);
        EXPECT_EQ(order.size(), n);
    }
}

TEST(Dominators, AgreeWithRemovingEachNode) {
    const CharGraph diamond = MakeGraph("sabt", {"sa", "sb", "at", "bt"});
    // Either of a and b can be bypassed through the other, so neither dominates 't'.
    EXPECT_THAT(Dominators(diamond).SingleSourceSinkDominators('s', 't'), ElementsAre('s', 't'));

    std::mt19937 random(11);
    for (int round = 0; round < 50; ++round) {
        const uint32_t n = 2 + random() % 10;
        const std::vector<Edge> arcs = RandomRootedArcs(random, n);
        const auto dominators = Dominators(MakeDigraph(n, arcs))(0);

        EXPECT_THAT(dominators.at(0), ElementsAre(0));
        for (uint32_t node = 1; node < n; ++node) {
            // The root and the node itself dominate the node by definition, so the loop only has
            // to try the others.
            std::set<uint32_t> expected{0, node};
            for (uint32_t removed = 1; removed < n; ++removed) {
                std::vector<Edge> kept;
                std::copy_if(
                    arcs.begin(), arcs.end(), std::back_inserter(kept),
                    [&](const Edge& arc) { return arc.first != removed && arc.second != removed; });
                // A node dominates another if the root no longer reaches the other once it is
                // removed. This relies on all nodes being reachable at first; for an unreachable
                // one, every removal would look like a dominator.
                if (removed != node && !Closure(n, kept)[0][node]) {
                    expected.insert(removed);
                }
            }
            EXPECT_EQ(dominators.at(node), expected) << "node " << node;
        }
    }
}

TEST(IsConvex, AgreesWithPathsThroughTheOutside) {
    const CharGraph chain = MakeGraph("abc", {"ab", "bc"});
    // Leaving out 'b' breaks convexity, since the path from a to c leaves the set and comes back.
    // Leaving out 'c' does not, as no path returns from it.
    EXPECT_FALSE(IsConvex(Subgraph(chain)([](char node) { return node != 'b'; }))());
    EXPECT_TRUE(IsConvex(Subgraph(chain)([](char node) { return node != 'c'; }))());

    std::mt19937 random(13);
    for (int round = 0; round < 200; ++round) {
        const uint32_t n = 2 + random() % 9;
        std::vector<Edge> arcs;
        for (const auto& [a, b] : test::RandomPairs(random, n, 0.3)) {
            arcs.emplace_back(a, b);
        }
        const auto graph = MakeDigraph(n, arcs);
        // Bit i says whether node i is inside, so each subset can occur, the empty one included.
        // With n = 3 and members = 5, nodes 0 and 2 are inside and 1 is outside; arcs 0 to 1 and 1
        // to 2 then make the set not convex.
        const uint32_t members = random() % (1U << n);
        const auto inside = [&](uint32_t node) { return ((members >> node) & 1) != 0; };

        const auto reach = Closure(n, arcs);
        bool expected = true;
        for (uint32_t from = 0; from < n; ++from) {
            for (uint32_t via = 0; via < n; ++via) {
                for (uint32_t to = 0; to < n; ++to) {
                    if (inside(from) && !inside(via) && inside(to) && reach[from][via] &&
                        reach[via][to]) {
                        expected = false;
                    }
                }
            }
        }
        EXPECT_EQ(IsConvex(Subgraph(graph)(inside))(), expected) << "members " << members;
    }
}

TEST(ConnectedComponents, AreTheClassesOfJoinedNodes) {
    std::mt19937 random(17);
    for (int round = 0; round < 50; ++round) {
        const uint32_t n = 1 + random() % 20;
        const auto edges = test::RandomPairs(random, n, 0.1);
        const auto closure = Closure(n, [&] {
            // The closure follows arcs one way, so each undirected edge is entered in both
            // directions.
            std::vector<Edge> both = edges;
            for (const auto& [a, b] : edges) {
                both.emplace_back(b, a);
            }
            return both;
        }());

        std::vector<uint32_t> seen;
        const auto graph = test::MakeDenseGraph(n, edges);
        for (const auto& component : ConnectedComponents(graph)()) {
            const auto& nodes = component.Nodes();
            // This has to stop the test, because front() is called on the list below.
            ASSERT_FALSE(nodes.empty());
            EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
            for (uint32_t node = 0; node < n; ++node) {
                // The comparison with the first node covers a component of a single node without
                // edges, where the closure need not list the node as reaching itself.
                const bool joined = node == nodes.front() || closure[nodes.front()][node];
                EXPECT_EQ(component.Has(node), joined);
            }
            seen.push_back(nodes.front());
        }
        // The nodes of a component are sorted, so its first is its smallest; the components
        // themselves must come in the order of these smallest nodes.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
}

TEST(IsCyclic, FindsACycleExactlyWhenTheGraphIsNoForest) {
    const CharUndirected loop = MakeGraph<CharUndirected>("abc", {"ab", "bb"});
    EXPECT_THAT(HasLoop(loop)(), Optional('b'));
    // An edge from a node to itself counts as a cycle of one node.
    EXPECT_THAT(IsCyclic(loop)(), Optional(ElementsAre('b')));
    EXPECT_EQ(HasLoop(MakeGraph<CharUndirected>("ab", {"ab"}))(), std::nullopt);

    std::mt19937 random(19);
    for (int round = 0; round < 100; ++round) {
        const uint32_t n = 1 + random() % 12;
        // The quotient is 1.5 for a single node, hence the cap at 1.0; it falls to 0.125 at 12
        // nodes, which keeps the graphs sparse enough for forests to occur.
        const auto edges = test::RandomPairs(random, n, std::min(1.0, 1.5 / n));
        const auto graph = test::MakeDenseGraph(n, edges);
        const size_t components = ConnectedComponents(graph)().size();
        // Without loops or repeated edges, a forest has exactly one edge fewer than nodes in each
        // component: 5 nodes in 2 components need 3 edges, and a fourth would close a cycle.
        const bool forest = edges.size() + components == n;

        const auto cycle = IsCyclic(graph)();
        EXPECT_EQ(IsForest(graph)(), forest);
        ASSERT_EQ(cycle.has_value(), !forest);
        if (cycle) {
            // Going along one edge and back is no cycle, so at least three nodes are needed.
            ASSERT_GE(cycle->size(), 3U);
            EXPECT_EQ(std::set(cycle->begin(), cycle->end()).size(), cycle->size());
            for (size_t index = 0; index < cycle->size(); ++index) {
                // The remainder closes the ring: with three nodes the pairs are 0-1, 1-2 and 2-0.
                EXPECT_TRUE(graph.IsEdge((*cycle)[index], (*cycle)[(index + 1) % cycle->size()]));
            }
        }
    }
}

}  // namespace
}  // namespace qavren::algorithm
