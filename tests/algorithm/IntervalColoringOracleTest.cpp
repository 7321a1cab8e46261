// The interval colouring against the form it was first written in (ReferenceColoring.h): the same
// layouts, kept and dropped intervals and ends, interval for interval, over the shapes that
// buffer mapping meets and over random graphs.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qavren/algorithm/IntervalColoring.h"
#include "tests/algorithm/RandomGraphs.h"
#include "tests/algorithm/ReferenceColoring.h"

namespace qavren::algorithm {
namespace {

using test::DenseGraph;
using test::Edge;
using Coloring = IntervalColoring<DenseGraph>;
using Reference = reference::IntervalColoring<DenseGraph>;

enum class Shape { Chain, Ladder, FanOut, Spans, Random, ChordedLadder };

/// Node i conflicts with i + 1 (a chain), also with i + 2 (the residual ladder), with a hub
/// alive throughout (fan-out), where random spans of a schedule overlap, at random, or as a
/// ladder with random chords.
std::vector<Edge> EdgesOf(Shape shape, uint32_t n, std::mt19937& random) {
    std::vector<Edge> edges;
    switch (shape) {
        case Shape::Chain:
        case Shape::Ladder:
        case Shape::ChordedLadder:
            for (uint32_t node = 0; node + 1 < n; ++node) {
                edges.emplace_back(node, node + 1);
                if (shape != Shape::Chain && node + 2 < n) {
                    edges.emplace_back(node, node + 2);
                }
            }
            if (shape == Shape::ChordedLadder) {
                for (const Edge& chord : test::RandomPairs(random, n, 1.5 / n)) {
                    if (chord.second > chord.first + 2) {
                        edges.push_back(chord);
                    }
                }
            }
            break;
        case Shape::FanOut:
            for (uint32_t node = 1; node < n; ++node) {
                edges.emplace_back(0, node);
                if (node + 1 < n && random() % 2 == 0) {
                    edges.emplace_back(node, node + 1);
                }
            }
            break;
        case Shape::Spans: {
            std::vector<uint32_t> first(n);
            std::vector<uint32_t> last(n);
            for (uint32_t node = 0; node < n; ++node) {
                first[node] = random() % (2 * n);
                last[node] = first[node] + 1 + random() % 6;
            }
            for (uint32_t a = 0; a < n; ++a) {
                for (uint32_t b = a + 1; b < n; ++b) {
                    if (first[a] < last[b] && first[b] < last[a]) {
                        edges.emplace_back(a, b);
                    }
                }
            }
            break;
        }
        case Shape::Random:
            edges = test::RandomPairs(random, n, 0.05 + 0.05 * (random() % 6));
            break;
    }
    return edges;
}

Coloring::WeightFunction WeightsOf(const std::vector<uint64_t>& weights) {
    return [&weights](uint32_t node) { return weights.at(node); };
}

void ExpectSameLayout(const Coloring::Layout& layout, const Reference::Layout& expected,
                      const DenseGraph& graph) {
    EXPECT_EQ(layout.coloring.Intervals(), expected.coloring.Intervals());
    EXPECT_EQ(layout.critical, expected.critical);
    for (const uint32_t node : graph.Nodes()) {
        EXPECT_EQ(layout.digraph.Successors(node), expected.digraph.Successors(node)) << node;
        EXPECT_EQ(layout.digraph.Predecessors(node), expected.digraph.Predecessors(node)) << node;
    }
}

void ExpectSameDropAndFit(const Coloring::DropAndFitResult& result,
                          const Reference::DropAndFitResult& expected) {
    EXPECT_EQ(result.kept.Intervals(), expected.kept.Intervals());
    EXPECT_EQ(result.keptEnd, expected.keptEnd);
    EXPECT_EQ(result.dropped.Intervals(), expected.dropped.Intervals());
    EXPECT_EQ(result.droppedEnd, expected.droppedEnd);
}

TEST(IntervalColoringOracle, MatchesTheReferenceOnSeededGraphs) {
    const Shape kShapes[] = {Shape::Chain, Shape::Ladder, Shape::FanOut,
                             Shape::Spans, Shape::Random, Shape::ChordedLadder};
    std::mt19937 random(2024);
    for (int round = 0; round < 360; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const Shape shape = kShapes[round % 6];
        const uint32_t n = 1 + random() % 36;
        const std::vector<Edge> edges = EdgesOf(shape, n, random);
        const DenseGraph graph = test::MakeDenseGraph(n, edges);
        std::vector<uint64_t> weights(n);
        for (uint64_t& weight : weights) {
            weight = random() % 9 == 0 ? 0 : 256 * (1 + random() % 16);
        }
        const uint64_t base = 128 * (random() % 3);
        const uint32_t exhaustive = (round / 6) % 2;
        const float coverage = static_cast<float>(random() % 3) / 2.0F;
        const uint64_t combinations = random() % 2 == 0 ? 3 : 100;
        const Coloring coloring(graph, WeightsOf(weights), exhaustive, coverage, combinations,
                                base);
        const Reference expected(graph, WeightsOf(weights), exhaustive, coverage, combinations,
                                 base);

        const auto layout = coloring();
        const auto expectedLayout = expected();
        ExpectSameLayout(layout, expectedLayout, graph);

        // Tight capacities drop many nodes, loose ones few or none.
        const uint64_t span = Coloring::RightMost(layout.coloring, layout.critical, base);
        const uint64_t capacity = base + (span - base) * (1 + random() % 4) / 4 + 256;
        std::unordered_set<uint32_t> mustDrop;
        std::unordered_set<uint32_t> mustKeep;
        std::vector<double> values(n);
        for (uint32_t node = 0; node < n; ++node) {
            values[node] = static_cast<double>(random() % 5);
            if (random() % 12 == 0) {
                mustDrop.insert(node);
            } else if (random() % 10 == 0) {
                mustKeep.insert(node);
            }
        }
        // Whole numbers, so that the order of the sum does not matter.
        const Coloring::CostFunction cost = [&](const Coloring::Selection& selection,
                                                uint64_t extent) {
            double total = static_cast<double>(extent % 7);
            for (const auto& [node, kept] : selection) {
                total += kept ? values[node] : 2.0 * values[node];
            }
            return total;
        };
        const Coloring::CostFunction none;
        for (const Coloring::CostFunction* function : {&none, &cost}) {
            ExpectSameDropAndFit(coloring.DropAndFitFast(capacity, *function, mustDrop, mustKeep),
                                 expected.DropAndFitFast(capacity, *function, mustDrop, mustKeep));
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(IntervalColoringOracle, MatchesTheReferenceWhereEachRunGrowsTheOneBefore) {
    // Without costs the greedy search tries the first nodes in node order, each run the one
    // before with one node more, and takes its orientation up where the run before left off.
    // Larger graphs than above, with room for most runs, so that many runs are tried.
    const Shape kShapes[] = {Shape::Ladder, Shape::ChordedLadder, Shape::FanOut, Shape::Spans,
                             Shape::Random};
    std::mt19937 random(2025);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const Shape shape = kShapes[round % 5];
        const uint32_t n = 40 + random() % 40;
        const DenseGraph graph = test::MakeDenseGraph(n, EdgesOf(shape, n, random));
        std::vector<uint64_t> weights(n);
        for (uint64_t& weight : weights) {
            weight = 256 * (1 + random() % 16);
        }
        const uint64_t base = 128 * (random() % 2);
        const Coloring coloring(graph, WeightsOf(weights), 0, 1.0F, 100, base);
        const Reference expected(graph, WeightsOf(weights), 0, 1.0F, 100, base);
        const auto layout = coloring();
        const uint64_t span = Coloring::RightMost(layout.coloring, layout.critical, base);
        const uint64_t capacity = base + (span - base) * (2 + random() % 3) / 4;
        ExpectSameDropAndFit(coloring.DropAndFitFast(capacity, {}, {}, {}),
                             expected.DropAndFitFast(capacity, {}, {}, {}));
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(IntervalColoringOracle, MatchesTheReferenceOnHardCases) {
    // Dense graphs and ladders with chords, some with a loop; single-node costs that tie
    // everywhere, take the nodes in reverse, tie in a few classes or follow node order only at
    // first, so that the runs are and are not the first nodes; capacities at the very end of
    // a fitting layout and one byte below it.
    enum class Costs { None, Reverse, FewClasses, OrderedThenRandom };
    std::mt19937 random(2026);
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The reference is slow on dense graphs, and slowest in the exhaustive search.
        const uint32_t exhaustive = round % 3 == 0 ? 1 : 0;
        const bool dense = round % 2 == 0;
        const uint32_t n = 8 + random() % (exhaustive == 1 ? 12 : dense ? 24 : 48);
        std::vector<Edge> edges = dense ? test::RandomPairs(random, n, 0.3 + 0.1 * (random() % 5))
                                        : EdgesOf(Shape::ChordedLadder, n, random);
        if (round % 5 == 0) {
            const uint32_t looped = random() % n;
            edges.emplace_back(looped, looped);
        }
        const DenseGraph graph = test::MakeDenseGraph(n, edges);
        std::vector<uint64_t> weights(n);
        for (uint64_t& weight : weights) {
            weight = 256 * (1 + random() % 4);
        }
        const uint64_t base = 64 * (random() % 2);
        const auto costs = static_cast<Costs>(round % 4);
        std::vector<double> values(n);
        for (uint32_t node = 0; node < n; ++node) {
            switch (costs) {
                case Costs::None:
                    break;
                case Costs::Reverse:
                    values[node] = static_cast<double>(n - node);
                    break;
                case Costs::FewClasses:
                    values[node] = static_cast<double>(random() % 3);
                    break;
                case Costs::OrderedThenRandom:
                    values[node] = node < n / 2 ? static_cast<double>(node)
                                                : static_cast<double>(n / 2 + random() % n);
                    break;
            }
        }
        const Coloring::CostFunction cost = [&](const Coloring::Selection& selection,
                                                uint64_t extent) {
            double total = static_cast<double>(extent % 5);
            for (const auto& [node, kept] : selection) {
                total += kept ? values[node] : 0.0;
            }
            return total;
        };
        const Coloring coloring(graph, WeightsOf(weights), exhaustive, 0.5F, 100, base);
        const Reference expected(graph, WeightsOf(weights), exhaustive, 0.5F, 100, base);
        ExpectSameLayout(coloring(), expected(), graph);

        const uint64_t loose = base + 256 * (n / 2 + random() % n);
        const auto fitted = expected.DropAndFitFast(loose, cost, {}, {});
        for (const uint64_t capacity : {loose, fitted.keptEnd, fitted.keptEnd - 1}) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity);
            ExpectSameDropAndFit(coloring.DropAndFitFast(capacity, cost, {}, {}),
                                 expected.DropAndFitFast(capacity, cost, {}, {}));
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(IntervalColoringOracle, MatchesTheReferenceOnTheMappedNetworks) {
    // The conflict graphs of chains and residual ladders of 500 layers, with tensors of 16 to
    // 64 KiB in an L1 of 256 KiB, as the buffer mapping benchmark has them; a smaller L1 drops
    // tensors, which the exhaustive search does one round at a time, so it gets a shorter one.
    struct Case {
        Shape shape;
        uint32_t layers;
        uint64_t capacity;
        uint32_t exhaustive;
    };
    const Case kCases[] = {
        {Shape::Chain, 500, 256 * 1024, 0}, {Shape::Ladder, 500, 256 * 1024, 0},
        {Shape::Chain, 500, 96 * 1024, 0},  {Shape::Ladder, 500, 128 * 1024, 0},
        {Shape::Chain, 500, 256 * 1024, 1}, {Shape::Ladder, 500, 256 * 1024, 1},
        {Shape::Ladder, 60, 128 * 1024, 1},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(testing::Message()
                     << "ladder " << (test.shape == Shape::Ladder) << " layers " << test.layers
                     << " capacity " << test.capacity << " exhaustive " << test.exhaustive);
        std::mt19937 random(7);
        const uint32_t n = test.layers - 1;
        const DenseGraph graph = test::MakeDenseGraph(n, EdgesOf(test.shape, n, random));
        std::vector<uint64_t> weights(n);
        for (uint32_t node = 0; node < n; ++node) {
            weights[node] = 16384 * (1 + ((node + 1) * 7) % 4);
        }
        const Coloring coloring(graph, WeightsOf(weights), test.exhaustive, 0.5F, 100, 0);
        const Reference expected(graph, WeightsOf(weights), test.exhaustive, 0.5F, 100, 0);
        ExpectSameDropAndFit(coloring.DropAndFitFast(test.capacity, {}, {}, {}),
                             expected.DropAndFitFast(test.capacity, {}, {}, {}));
    }
}

}  // namespace
}  // namespace qavren::algorithm
