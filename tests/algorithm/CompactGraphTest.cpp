#include "qavren/algorithm/CompactPlacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace qavren::algorithm::compact {
namespace {

/// A graph given by its rows as they stand: in any order, a neighbour listed more than once.
struct RowGraph {
    using NodeType = uint32_t;
    template <typename K, typename V>
    using Map = std::unordered_map<K, V>;

    const std::vector<uint32_t>& Nodes() const { return nodes; }
    const std::vector<uint32_t>& Neighbors(uint32_t node) const { return rows[node]; }

    std::vector<uint32_t> nodes;
    std::vector<std::vector<uint32_t>> rows;
};

RowGraph RandomRowGraph(std::mt19937& random, uint32_t n) {
    RowGraph graph;
    graph.rows.resize(n);
    for (uint32_t node = 0; node < n; ++node) {
        graph.nodes.push_back(node);
        if (random() % 8 == 0) {
            graph.rows[node].push_back(node);
        }
    }
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = a + 1; b < n; ++b) {
            if (random() % 4 == 0) {
                const uint32_t copies = random() % 5 == 0 ? 2 : 1;
                for (uint32_t copy = 0; copy < copies; ++copy) {
                    graph.rows[a].push_back(b);
                    graph.rows[b].push_back(a);
                }
            }
        }
    }
    for (auto& row : graph.rows) {
        std::shuffle(row.begin(), row.end(), random);
    }
    return graph;
}

void ExpectSameGraph(const CompactGraph& graph, const CompactGraph& expected) {
    ASSERT_EQ(graph.Size(), expected.Size());
    EXPECT_EQ(graph.EdgeCount(), expected.EdgeCount());
    EXPECT_EQ(graph.HasLoop(), expected.HasLoop());
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        EXPECT_EQ(graph.Origin(node), expected.Origin(node)) << node;
        const auto neighbors = graph.Neighbors(node);
        const auto expectedNeighbors = expected.Neighbors(node);
        EXPECT_TRUE(std::equal(neighbors.begin(), neighbors.end(), expectedNeighbors.begin(),
                               expectedNeighbors.end()))
            << node;
        const auto edges = graph.EdgesOf(node);
        const auto expectedEdges = expected.EdgesOf(node);
        EXPECT_TRUE(
            std::equal(edges.begin(), edges.end(), expectedEdges.begin(), expectedEdges.end()))
            << node;
        const auto adjacent = graph.Adjacent(node);
        const auto expectedAdjacent = expected.Adjacent(node);
        EXPECT_TRUE(std::equal(adjacent.begin(), adjacent.end(), expectedAdjacent.begin(),
                               expectedAdjacent.end()))
            << node;
    }
}

TEST(CompactGraph, GrowingByTheNextNodeGivesTheSubgraphOfTheFirstNodes) {
    // Rows in any order with repeated neighbours and loops; the first nodes of the induced
    // subgraph of a part, as the greedy search takes them, and of the whole graph.
    std::mt19937 random(31);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const uint32_t n = 1 + random() % 30;
        const CompactGraph whole = CompactGraph::Of(RandomRowGraph(random, n));
        std::vector<uint32_t> part;
        for (uint32_t node = 0; node < n; ++node) {
            if (random() % 3 != 0) {
                part.push_back(node);
            }
        }
        Workspace work;
        for (const CompactGraph& parent : {whole, whole.Induced(part, work)}) {
            CompactGraph grown = parent.Induced(std::vector<uint32_t>{}, work);
            std::vector<uint32_t> first;
            for (uint32_t node = 0; node < parent.Size(); ++node) {
                first.push_back(node);
                grown.AddNextOf(parent);
                ExpectSameGraph(grown, parent.Induced(first, work));
            }
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(CompactGraph, RunsThatGrowEndWhereFreshLayoutsDo) {
    // Each run of the first nodes is oriented from where the run before left off and places
    // again only what its changed arcs lead to; a fresh layout of the same run gives the ends
    // and whether they fit.
    // Ladders, which orient greedily throughout, and random graphs, transitive or not.
    std::mt19937 random(37);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const uint32_t n = 2 + random() % 60;
        RowGraph rows = RandomRowGraph(random, n);
        if (round % 2 == 0) {
            for (auto& row : rows.rows) {
                row.clear();
            }
            for (uint32_t node = 0; node < n; ++node) {
                for (uint32_t other = node + 1; other < n && other <= node + 2; ++other) {
                    rows.rows[node].push_back(other);
                    rows.rows[other].push_back(node);
                }
            }
        }
        const CompactGraph whole = CompactGraph::Of(rows);
        std::vector<uint64_t> weights(n);
        for (uint64_t& weight : weights) {
            weight = 256 * (random() % 8);
        }
        const uint64_t base = 64 * (random() % 3);
        const uint64_t limit = base + 256 * (random() % 16);
        std::vector<uint32_t> highest(n, 0);
        for (uint32_t node = 0; node < n; ++node) {
            const auto adjacent = whole.Adjacent(node);
            highest[node] = adjacent.empty() ? 0 : adjacent.back().first;
        }

        Workspace work;
        Workspace fresh;
        KeptEnds<uint64_t> kept;
        CompactGraph run = whole.Induced(std::vector<uint32_t>{}, work);
        std::vector<uint32_t> first;
        for (uint32_t node = 0; node < n; ++node) {
            first.push_back(node);
            run.AddNextOf(whole);
            const auto weight = [&](uint32_t member) { return weights[run.Origin(member)]; };
            const Growth growth{{highest.data(), run.Size()}, node > 0};
            const auto [fits, transitive] =
                LayOutFits<uint64_t>(run, weight, base, limit, work, &growth, &kept);
            const CompactGraph expected = whole.Induced(first, fresh);
            const auto layout = LayOut<uint64_t>(expected, weight, base, fresh);
            EXPECT_EQ(fits, layout.placement.EndOr(base) <= limit) << node;
            EXPECT_EQ(transitive, layout.transitive) << node;
            if (kept.size != 0) {
                EXPECT_EQ(kept.ends, layout.placement.end) << node;
            }
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

/// Orients each graph of the first nodes of `rows` from where the run over the graph before
/// left off, and from the start: both must store the same arcs and leave the same edges open.
/// The number of runs that went on from the run before.
size_t ExpectGrowingOrientsAsAfresh(const RowGraph& rows) {
    const CompactGraph whole = CompactGraph::Of(rows);
    std::vector<uint32_t> highest(whole.Size(), 0);
    for (uint32_t node = 0; node < whole.Size(); ++node) {
        const auto adjacent = whole.Adjacent(node);
        highest[node] = adjacent.empty() ? 0 : adjacent.back().first;
    }
    Workspace work;
    CompactGraph run = whole.Induced(std::vector<uint32_t>{}, work);
    GreedyOrientation growing;
    GreedyOrientation fresh;
    size_t grown = 0;
    for (uint32_t node = 0; node < whole.Size(); ++node) {
        run.AddNextOf(whole);
        const Growth growth{{highest.data(), run.Size()}, node > 0};
        if (node > 0 && growing.Grow(run, growth)) {
            ++grown;
        } else {
            growing.Orient(run, &growth);
        }
        fresh.Orient(run, nullptr);
        for (uint32_t a = 0; a < run.Size(); ++a) {
            for (const auto& [b, edge] : run.Adjacent(a)) {
                EXPECT_EQ(growing.Result().Get(a, b, edge), fresh.Result().Get(a, b, edge))
                    << "nodes " << run.Size() << " edge " << a << "-" << b;
            }
        }
        const auto open = growing.Open();
        const auto expectedOpen = fresh.Open();
        EXPECT_TRUE(std::equal(open.begin(), open.end(), expectedOpen.begin(), expectedOpen.end()))
            << "nodes " << run.Size();
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    return grown;
}

TEST(GreedyOrientation, GrowingOrientsAsAfreshWhereAnUndoneArcFreesARow) {
    // The last node joins the first, and growing to it undoes arcs stored after the place
    // kept: the tail of one has an open edge again, and its row must be visited in node order.
    RowGraph rows;
    rows.rows = {{18},
                 {2},
                 {1, 3},
                 {5, 4, 2},
                 {3, 7},
                 {3, 7, 9},
                 {7, 9, 10},
                 {9, 5, 6, 4},
                 {11, 12},
                 {12, 5, 11, 6, 7},
                 {6},
                 {8, 9, 12, 13, 14},
                 {8, 9, 11, 13, 14},
                 {11, 12},
                 {11, 12, 15},
                 {14, 16},
                 {15, 17},
                 {16, 18},
                 {0, 17}};
    for (uint32_t node = 0; node < rows.rows.size(); ++node) {
        rows.nodes.push_back(node);
    }
    EXPECT_GT(ExpectGrowingOrientsAsAfresh(rows), 0U);
}

TEST(GreedyOrientation, GrowingOrientsAsAfreshOnRandomGraphs) {
    // Dense and sparse rows with repeated neighbours in any order, near the diagonal as the
    // conflict graphs of schedules are or anywhere, with a few long chords: runs leave edges
    // open, reach across many nodes and undo long cascades.
    std::mt19937 random(41);
    size_t grown = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const uint32_t n = 3 + random() % 50;
        RowGraph rows;
        rows.rows.resize(n);
        for (uint32_t node = 0; node < n; ++node) {
            rows.nodes.push_back(node);
        }
        const uint32_t density = 1 + random() % 12;
        const uint32_t reach = round % 3 == 0 ? n : 2 + random() % 4;
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = a + 1; b < n; ++b) {
                if ((b - a <= reach && random() % 16 < density) || random() % 64 == 0) {
                    const uint32_t copies = random() % 6 == 0 ? 2 : 1;
                    for (uint32_t copy = 0; copy < copies; ++copy) {
                        rows.rows[a].push_back(b);
                        rows.rows[b].push_back(a);
                    }
                }
            }
        }
        for (auto& row : rows.rows) {
            std::shuffle(row.begin(), row.end(), random);
        }
        grown += ExpectGrowingOrientsAsAfresh(rows);
        if (testing::Test::HasFailure()) {
            return;
        }
    }
    EXPECT_GT(grown, 1000U);
}

}  // namespace
}  // namespace qavren::algorithm::compact
