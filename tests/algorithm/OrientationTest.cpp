/*
 * Checks edge orientation of undirected graphs: storing directions, building a digraph from them,
 * and searching for transitive or acyclic orientations. The searches are judged by properties
 * rather than fixed answers: ArcsOf turns a result into directed pairs, which IsTransitive and
 * IsAcyclic then examine. For small graphs, trying every choice of directions tells whether a
 * transitive orientation exists at all. Random graphs come from fixed generator seeds, so a
 * failing round can be repeated.
 */
#include "qavren/algorithm/Orientation.h"

#include <gmock/gmock.h>

#include <random>
#include <set>
#include <vector>

#include "tests/algorithm/RandomGraphs.h"

namespace qavren::algorithm {
namespace {

using test::DenseGraph;
using test::Edge;
using ::testing::ElementsAre;

/// The arcs of an orientation of `edges`; fails the test for an edge left without a direction.
std::vector<Edge> ArcsOf(const Orientation<DenseGraph>& orientation,
                         const std::vector<Edge>& edges) {
    std::vector<Edge> arcs;
    for (const auto& [a, b] : edges) {
        const Direction direction = orientation.Get(a, b);
        // A non-fatal check, because this function returns a value and ASSERT macros need a void
        // one. After a failure the edge is still recorded, as b to a.
        EXPECT_TRUE(direction == Direction::kForward || direction == Direction::kBackward)
            << a << "-" << b;
        arcs.push_back(direction == Direction::kForward ? Edge{a, b} : Edge{b, a});
    }
    return arcs;
}

bool IsAcyclic(uint32_t n, const std::vector<Edge>& arcs) {
    // Closure counts only paths of at least one edge, so a node reaches itself exactly when it
    // lies on a cycle or has a loop.
    const auto reach = test::Closure(n, arcs);
    for (uint32_t node = 0; node < n; ++node) {
        if (reach[node][node]) {
            return false;
        }
    }
    return true;
}

bool IsTransitive(const std::vector<Edge>& arcs) {
    const std::set<Edge> set(arcs.begin(), arcs.end());
    for (const auto& [a, b] : arcs) {
        for (const auto& [c, d] : arcs) {
            // The test a != d spares a pair of opposite arcs from needing a loop. A directed
            // triangle still fails: 0->1 and 1->2 call for 0->2, but only 2->0 is there.
            if (b == c && a != d && !set.contains({a, d})) {
                return false;
            }
        }
    }
    return true;
}

/// Whether any choice of directions is transitive.
bool HasTransitiveOrientation(const std::vector<Edge>& edges) {
    // Bit i of `choice` reverses edge i: for edges 0-1 and 1-2, choice 2 gives 0->1 and 2->1,
    // which is transitive. The work doubles with each edge, and the shift needs fewer than 64 of
    // them. No edges means one empty choice, which counts as transitive.
    for (uint64_t choice = 0; choice < (uint64_t{1} << edges.size()); ++choice) {
        std::vector<Edge> arcs;
        for (size_t index = 0; index < edges.size(); ++index) {
            const auto [a, b] = edges[index];
            arcs.push_back(((choice >> index) & 1) != 0 ? Edge{b, a} : Edge{a, b});
        }
        if (IsTransitive(arcs)) {
            return true;
        }
    }
    return false;
}

// Without chords, a transitive orientation must make each node a pure source or a pure sink,
// alternating round the cycle. Five nodes cannot alternate, so none exists.
const std::vector<Edge> kFiveCycle = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}};

TEST(Orientation, StoresOneDirectionPerEdge) {
    const auto graph = test::MakeDenseGraph(3, {{0, 1}});
    Orientation orientation(graph);
    EXPECT_EQ(orientation.Get(0, 1), Direction::kUnoriented);
    EXPECT_EQ(orientation.Get(0, 2), Direction::kNotAdjacent);

    EXPECT_TRUE(orientation.Set(0, 1, Direction::kBackward));
    EXPECT_EQ(orientation.Get(0, 1), Direction::kBackward);
    EXPECT_EQ(orientation.Get(1, 0), Direction::kForward);
    // This is the direction already stored, seen from the other end, so it is accepted; the
    // opposite one on the next line is refused.
    EXPECT_TRUE(orientation.Set(1, 0, Direction::kForward));
    EXPECT_FALSE(orientation.Set(0, 1, Direction::kForward));
    // Setting a pair that shares no edge reports success but creates no edge.
    EXPECT_TRUE(orientation.Set(0, 2, Direction::kForward));
    EXPECT_EQ(orientation.Get(0, 2), Direction::kNotAdjacent);
}

TEST(Orientation, TheDigraphListsNeighboursInNodeOrder) {
    // The node order differs from numeric order, so lists sorted by value or left in insertion
    // order would fail the expectations below.
    DenseGraph graph(std::vector<uint32_t>{3, 1, 2, 0});
    DenseIntegerNodeUndirectedEdges<uint32_t> edges;
    for (uint32_t a = 0; a < 4; ++a) {
        for (uint32_t b = 0; b < 4; ++b) {
            if (a != b) {
                edges.SetEdge(a, b);
            }
        }
    }
    graph.AssignEdges(edges);
    Orientation orientation(graph);
    for (const auto& [a, b] : std::vector<Edge>{{1, 0}, {1, 2}, {1, 3}, {2, 0}, {3, 0}, {3, 2}}) {
        orientation.Set(a, b, Direction::kForward);
    }

    const auto digraph = orientation.CreateDigraph();
    EXPECT_THAT(digraph.Nodes(), ElementsAre(3, 1, 2, 0));
    EXPECT_THAT(digraph.Successors(1), ElementsAre(3, 2, 0));
    EXPECT_THAT(digraph.Predecessors(0), ElementsAre(3, 1, 2));
    EXPECT_THAT(digraph.Sources(), ElementsAre(1));
}

TEST(TransitiveOrientation, ExistsExactlyWhenSomeChoiceOfDirectionsIsTransitive) {
    EXPECT_EQ(TransitiveOrientation(test::MakeDenseGraph(5, kFiveCycle))(), std::nullopt);
    // The loop has to rule out a result. IsTransitive would accept 0->1 with 1->1, so this case is
    // asserted apart from the random comparison, whose graphs have no loops.
    EXPECT_EQ(TransitiveOrientation(test::MakeDenseGraph(2, {{0, 1}, {1, 1}}))(), std::nullopt);

    std::mt19937 random(29);
    int found = 0;
    for (int round = 0; round < 300; ++round) {
        // At most 6 nodes, hence 15 edges and 32768 choices, keeps the exhaustive check
        // affordable.
        const uint32_t n = 3 + random() % 4;
        const auto edges = test::RandomPairs(random, n, 0.3 + 0.1 * (round % 5));
        const auto graph = test::MakeDenseGraph(n, edges);
        const auto orientation = TransitiveOrientation(graph)();

        ASSERT_EQ(orientation.has_value(), HasTransitiveOrientation(edges)) << "round " << round;
        if (orientation) {
            ++found;
            EXPECT_TRUE(IsTransitive(ArcsOf(*orientation, edges)));
        }
    }
    // Both bounds guard the test itself: the random graphs must include many that can be oriented
    // and at least one that cannot.
    EXPECT_GT(found, 50);
    EXPECT_LT(found, 300);
}

TEST(TransitiveOrientation, OrientsTheComparabilityGraphOfAnyOrder) {
    std::mt19937 random(31);
    for (int round = 0; round < 30; ++round) {
        const uint32_t n = 5 + random() % 20;
        // RandomPairs yields only a < b, so the arcs cannot form a cycle and their closure is a
        // strict order. Looking at a < b below therefore finds every comparable pair.
        const auto reach = test::Closure(n, test::RandomPairs(random, n, 0.15));
        std::vector<Edge> comparable;
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = a + 1; b < n; ++b) {
                if (reach[a][b]) {
                    comparable.emplace_back(a, b);
                }
            }
        }
        const auto graph = test::MakeDenseGraph(n, comparable);
        const auto orientation = TransitiveOrientation(graph)();
        ASSERT_TRUE(orientation.has_value());
        const auto arcs = ArcsOf(*orientation, comparable);
        EXPECT_TRUE(IsTransitive(arcs));
        EXPECT_TRUE(IsAcyclic(n, arcs));
    }
}

TEST(TROApproximation, EveryResultOrientsEveryEdgeWithoutACycle) {
    const auto cycle = test::MakeDenseGraph(5, kFiveCycle);
    // The 5-cycle has no transitive orientation, yet results are expected, even with a limit of 0.
    // Only the loop, which no choice of directions can make acyclic, leaves the list empty.
    EXPECT_FALSE(TROApproximation<DenseGraph>(cycle, {}, 10).empty());
    EXPECT_EQ(TROApproximation<DenseGraph>(cycle, {}, 0).size(), 1U);
    EXPECT_TRUE(TROApproximation<DenseGraph>(test::MakeDenseGraph(1, {{0, 0}}), {}, 10).empty());

    std::mt19937 random(37);
    for (int round = 0; round < 100; ++round) {
        const uint32_t n = 2 + random() % 14;
        const auto edges = test::RandomPairs(random, n, 0.2 + 0.1 * (round % 6));
        const auto graph = test::MakeDenseGraph(n, edges);
        const TROApproximation<DenseGraph> approximation(graph, {}, 4);

        ASSERT_LE(approximation.size(), 8U);
        // The exact search serves as the reference here: where it succeeds, a single result is
        // expected however many components the graph has.
        if (TransitiveOrientation(graph)()) {
            EXPECT_EQ(approximation.size(), 1U);
        }
        for (const Orientation<DenseGraph>& orientation : approximation) {
            EXPECT_TRUE(IsAcyclic(n, ArcsOf(orientation, edges))) << "round " << round;
        }
        EXPECT_TRUE(IsAcyclic(n, ArcsOf(AcyclicOrientation(graph)(), edges)));
    }
}

TEST(TROApproximation, TheComparatorOrdersTheComponents) {
    // Two separate 5-cycles: two components, and result 1 reverses the first of them.
    const std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4},
                                     {5, 6}, {6, 7}, {7, 8}, {8, 9}, {5, 9}};
    const auto graph = test::MakeDenseGraph(10, edges);
    const auto earlierFirstNode = [](const auto& left, const auto& right) {
        return left.Nodes().front() < right.Nodes().front();
    };
    const TROApproximation<DenseGraph> plain(graph, {}, 10);
    const TROApproximation<DenseGraph> sorted(graph, earlierFirstNode, 10);
    ASSERT_EQ(plain.size(), sorted.size());
    // Fatal on failure, since `flipped` reads results 0 and 1.
    ASSERT_EQ(plain.size(), 2U);

    // A component goes after another when the comparator answers true: here, when its first
    // node comes earlier.
    const auto flipped = [&](const TROApproximation<DenseGraph>& approximation) {
        // Each node of a cycle touches two edges; the set removes the repeats and sorts the nodes
        // for ElementsAre.
        std::set<uint32_t> nodes;
        for (const auto& [a, b] : edges) {
            if (approximation[0].Get(a, b) != approximation[1].Get(a, b)) {
                nodes.insert(a);
                nodes.insert(b);
            }
        }
        return nodes;
    };
    EXPECT_THAT(flipped(plain), ElementsAre(0, 1, 2, 3, 4));
    // The comparator is true for the component starting at 0 against the one starting at 5, so 0
    // to 4 moves behind and 5 to 9 becomes the first, reversed one.
    EXPECT_THAT(flipped(sorted), ElementsAre(5, 6, 7, 8, 9));
}

}  // namespace
}  // namespace qavren::algorithm
