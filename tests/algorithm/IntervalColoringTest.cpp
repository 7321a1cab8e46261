/*
 * Checks interval colouring, which gives every graph node a range as long as its weight so that
 * neighbours never overlap, and the drop and fit search built on it, which splits the nodes into a
 * kept layout between a base and a capacity and a dropped layout that starts again at 0.
 * ExpectValid tests the rules of a layout and returns its highest end, which the tests compare
 * with the ends the library reports. PlainGreedy computes the greedy answer a slower way, so that
 * the library's result can be compared interval by interval. Small hand-worked tables cover the
 * limits, and random rounds with fixed seeds cover the rest.
 */
#include "qavren/algorithm/IntervalColoring.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tests/algorithm/RandomGraphs.h"

namespace qavren::algorithm {
namespace {

using test::DenseGraph;
using test::Edge;
using ::testing::ElementsAre;
using ::testing::Optional;
using Coloring64 = Coloring<uint32_t, uint64_t>;
using Coloring = IntervalColoring<DenseGraph>;

// The flags include the start and exclude the end, so the length is end - begin and one interval
// may begin exactly where another ends.
Interval<uint64_t> At(uint64_t begin, uint64_t end) {
    return {begin, end, false, true};
}

/// The weights of nodes 0, 1, ... as a weight function.
Coloring::WeightFunction Weights(std::vector<uint64_t> weights) {
    // The lambda holds its own copy of the vector, so the function stays usable after the argument
    // is gone; at() throws for a node without a weight.
    return [weights](uint32_t node) { return weights.at(node); };
}

/// Checks that no two adjacent coloured nodes overlap and that every interval has its node's
/// weight and starts at `base` or above; gives the highest end, or `base`.
uint64_t ExpectValid(const Coloring64& coloring, const std::vector<Edge>& edges,
                     const std::vector<uint64_t>& weights, uint64_t base) {
    uint64_t highest = base;
    for (const auto& [node, interval] : coloring.Intervals()) {
        EXPECT_GE(interval.begin, base) << node;
        // The subtraction is unsigned, so an end below its begin wraps to a huge value and fails
        // here as well.
        EXPECT_EQ(interval.end - interval.begin, weights.at(node)) << node;
        highest = std::max(highest, interval.end);
    }
    for (const auto& [a, b] : edges) {
        const auto first = coloring(a);
        const auto second = coloring(b);
        // An edge with an uncoloured end is skipped, which lets callers check a kept or dropped
        // part against the edges of the whole graph.
        if (first && second) {
            // Touching intervals pass. An empty interval strictly inside a neighbour's does not:
            // [10, 10) against [0, 40) meets neither condition.
            EXPECT_TRUE(first->end <= second->begin || second->end <= first->begin)
                << a << " and " << b << " overlap";
        }
    }
    return highest;
}

std::vector<uint64_t> RandomWeights(std::mt19937& random, uint32_t n) {
    std::vector<uint64_t> weights(n);
    for (uint64_t& weight : weights) {
        // Weights are multiples of 256 from 0 to 1792. Zero is wanted among them, because drop and
        // fit treats weightless nodes specially.
        weight = 256 * (random() % 8);
    }
    return weights;
}

/// The greedy drop and fit that lays out every run of the cheapest candidates afresh, up to the
/// first that does not fit: the plain form of the search, which the library must match exactly.
struct PlainGreedy {
    using View = SubgraphView<DenseGraph>;

    // Components share no edges, so each one is laid out from the base on its own and the results
    // are merged. Within a component the longest fitting run of cheapest nodes comes first, then
    // single nodes are put into the gaps. Whatever is still not kept gets a separate layout.
    // `costs` needs an entry for every candidate, since at() throws otherwise.
    Coloring::DropAndFitResult operator()(uint64_t capacity,
                                          const std::unordered_map<uint32_t, double>& costs,
                                          const std::unordered_set<uint32_t>& mustDrop) const {
        const auto isCandidate = [&](uint32_t node) {
            // The base is compared first because capacity - base would wrap for a base of 200 and
            // a capacity of 100, and then every weight would seem to fit. Nodes of weight 0 are
            // never candidates, so they end up among the dropped.
            return weights[node] > 0 && base <= capacity && weights[node] <= capacity - base &&
                   !mustDrop.contains(node);
        };
        const View candidates = Subgraph<DenseGraph>(graph)(isCandidate);
        Coloring64 kept;
        uint64_t keptEnd = base;
        for (const View& component : ConnectedComponents<View>(candidates)()) {
            std::vector<uint32_t> order(component.Nodes().begin(), component.Nodes().end());
            // The sort must be stable: nodes of equal cost keep the component's node order, and
            // another order among ties would give other runs and so another result.
            std::stable_sort(order.begin(), order.end(), [&](uint32_t left, uint32_t right) {
                return costs.at(left) < costs.at(right);
            });
            uint64_t total = base;
            for (const uint32_t node : order) {
                total += weights[node];
            }
            Coloring64 best;
            uint64_t bestEnd = base;
            // If all the weights stacked end to end stay within the capacity, the whole component
            // is tried at once; otherwise runs grow from one node. With base 0, capacity 100 and
            // weights 60, 60 and 30 the total is 150, so counting starts at 1. The max keeps an
            // empty component from starting at 0 and laying out an empty run.
            for (size_t count = total <= capacity ? std::max<size_t>(order.size(), 1) : 1;
                 count <= order.size(); ++count) {
                const std::unordered_set<uint32_t> run(order.begin(), order.begin() + count);
                const View view =
                    Subgraph<View>(component)([&](uint32_t node) { return run.contains(node); });
                const auto layout =
                    IntervalColoring<View>(view, Weights(weights), 0, 1.0F, 100, base)();
                const uint64_t end = Coloring::RightMost(layout.coloring, layout.critical, base);
                // The search ends at the first run that is too long, even if a longer one might
                // fit again, and `best` still holds the run before it.
                if (end > capacity) {
                    break;
                }
                best = layout.coloring;
                bestEnd = end;
            }
            // Fill the gaps, in node order, above the highest placed neighbour.
            for (const uint32_t node : component.Nodes()) {
                if (best.Has(node)) {
                    continue;
                }
                uint64_t start = base;
                // Nodes placed earlier in this same loop count as neighbours too, so two adjacent
                // fillers cannot overlap. Unplaced neighbours do not raise the start.
                for (const uint32_t neighbor : component.Neighbors(node)) {
                    if (const auto interval = best(neighbor)) {
                        start = std::max(start, interval->end);
                    }
                }
                if (start <= capacity && weights[node] <= capacity - start) {
                    best.Set(node, At(start, start + weights[node]));
                    bestEnd = std::max(bestEnd, start + weights[node]);
                }
            }
            // Components overlap freely in range, so the end is the maximum over them and not
            // their sum.
            keptEnd = std::max(keptEnd, bestEnd);
            for (const auto& [node, interval] : best.Intervals()) {
                kept.Set(node, interval);
            }
        }
        // Besides candidates that found no room, this takes in the nodes that never were
        // candidates: weightless, too heavy or in mustDrop.
        const auto unkept =
            Subgraph<DenseGraph>(graph)([&](uint32_t node) { return !kept.Has(node); });
        // Dropped nodes are laid out from 0, not from `base`, and no capacity limits them.
        auto dropped = IntervalColoring<View>(unkept, Weights(weights), 0, 1.0F, 100, 0)();
        const uint64_t droppedEnd = Coloring::RightMost(dropped.coloring, dropped.critical, 0);
        return {std::move(kept), keptEnd, std::move(dropped.coloring), droppedEnd};
    }

    // Both references must outlive the object, which is why it is built and called within one
    // expression.
    const DenseGraph& graph;
    const std::vector<uint64_t>& weights;
    uint64_t base;
};

TEST(IntervalColoring, LaysOutEveryNodeWithoutOverlapsAboveTheBase) {
    std::mt19937 random(41);
    for (int round = 0; round < 60; ++round) {
        const uint32_t n = 1 + random() % 25;
        const auto edges = test::RandomPairs(random, n, 0.1 + 0.1 * (round % 6));
        const auto weights = RandomWeights(random, n);
        const auto graph = test::MakeDenseGraph(n, edges);
        const uint64_t base = 64 * (round % 3);

        // After the weights come the exhaustive switch, the coverage, the limit on combinations
        // and the base.
        const auto layout = Coloring(graph, Weights(weights), 0, 1.0F, 100, base)();
        // The count comes first because ExpectValid passes over nodes without an interval and
        // would not notice a missing one.
        ASSERT_EQ(layout.coloring.Intervals().size(), n);
        const uint64_t highest = ExpectValid(layout.coloring, edges, weights, base);
        // RightMost looks at the critical nodes only, so this also shows that they include one
        // that reaches the highest end. The last argument matters only for an empty layout, and n
        // is at least 1.
        EXPECT_EQ(Coloring::RightMost(layout.coloring, layout.critical, 0), highest);

        // Every critical node leads to the first one along the layout's orientation.
        const auto reach = test::Closure(n, [&] {
            std::vector<Edge> arcs;
            for (const uint32_t node : layout.digraph.Nodes()) {
                for (const uint32_t successor : layout.digraph.Successors(node)) {
                    arcs.emplace_back(node, successor);
                }
            }
            return arcs;
        }());
        for (const uint32_t node : layout.critical) {
            // The first node is let through by the equality, since a closure of arcs need not
            // relate a node to itself.
            EXPECT_TRUE(node == layout.critical.front() || reach[node][layout.critical.front()]);
        }
    }
}

TEST(IntervalColoring, AGraphWithoutTransitiveOrientationStillColoursValidly) {
    // In a transitive orientation of this ring each node has either both arcs in or both arcs out,
    // as an arc in and an arc out would demand a chord. The two kinds would have to alternate,
    // which five nodes do not allow. The test therefore asks for a valid layout, not for a
    // particular end.
    const std::vector<Edge> cycle = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}};
    const std::vector<uint64_t> weights = {10, 20, 30, 40, 50};
    const auto graph = test::MakeDenseGraph(5, cycle);
    const auto layout = Coloring(graph, Weights(weights), 0, 1.0F, 100, 0)();
    EXPECT_EQ(layout.coloring.Intervals().size(), 5U);
    ExpectValid(layout.coloring, cycle, weights, 0);
}

TEST(IntervalColoring, EmptyGraphsHaveEmptyLayouts) {
    const auto graph = test::MakeDenseGraph(0, {});
    const auto layout = Coloring(graph, Weights({}), 0, 1.0F, 100, 0)();
    EXPECT_TRUE(layout.critical.empty());
    // With no critical node the result is the fallback passed in.
    EXPECT_EQ(Coloring::RightMost(layout.coloring, layout.critical, 7), 7U);

    // Arguments are the capacity, the cost function, the nodes to drop and the nodes to keep. With
    // nothing kept, keptEnd stays at the base of 16, while droppedEnd stays at 0 because that
    // layout ignores the base.
    const auto result =
        Coloring(graph, Weights({}), 1, 1.0F, 100, 16).DropAndFitFast(64, {}, {}, {});
    EXPECT_EQ(result.keptEnd, 16U);
    EXPECT_EQ(result.droppedEnd, 0U);
}

TEST(DropAndFit, KeepsAFittingCliqueWhole) {
    const auto graph = test::MakeDenseGraph(3, {{0, 1}, {0, 2}, {1, 2}});
    for (const uint32_t exhaustive : {0U, 1U}) {
        const auto result = Coloring(graph, Weights({256, 512, 256}), exhaustive, 1.0F, 100, 0)
                                .DropAndFitFast(2048, {}, {}, {});
        // All three nodes are adjacent to each other, so they must stack: 256 + 512 + 256 = 1024,
        // well within 2048.
        EXPECT_EQ(result.keptEnd, 1024U);
        EXPECT_EQ(result.kept.Intervals().size(), 3U);
        EXPECT_EQ(result.droppedEnd, 0U);
    }
}

TEST(DropAndFit, NodesThatCannotFitAreDropped) {
    const std::vector<Edge> edges = {{0, 1}, {1, 2}};
    const std::vector<uint64_t> weights = {100, 40, 0};
    const auto graph = test::MakeDenseGraph(3, edges);
    struct Case {
        uint64_t base;
        uint64_t capacity;
        std::vector<uint32_t> mustDrop;
        // Indexed by the exhaustive flag, then by node.
        std::vector<bool> kept[2];  // greedy, exhaustive
    };
    // Node 2 weighs 0 and is dropped in every row. In the first row node 0 would end at 110, while
    // node 1 ends at 50. In the second, nodes 0 and 1 are adjacent and need 140 together, so just
    // one can stay. In the third, node 0 ends at exactly 100, which still fits.
    const Case kCases[] = {
        // base capacity mustDrop kept
        {10, 100, {}, {{false, true, false}, {false, true, false}}},
        // Greedy keeps the first node that fits; the search drops the heaviest trial first.
        {0, 100, {}, {{true, false, false}, {false, true, false}}},
        {0, 100, {1}, {{true, false, false}, {true, false, false}}},
        // A base above the capacity leaves no room at all.
        {200, 100, {}, {{false, false, false}, {false, false, false}}},
    };
    for (const Case& c : kCases) {
        for (const uint32_t exhaustive : {0U, 1U}) {
            const auto result =
                Coloring(graph, Weights(weights), exhaustive, 1.0F, 100, c.base)
                    .DropAndFitFast(c.capacity, {}, {c.mustDrop.begin(), c.mustDrop.end()}, {});
            for (uint32_t node = 0; node < 3; ++node) {
                EXPECT_EQ(result.kept.Has(node), c.kept[exhaustive][node])
                    << c.base << " " << exhaustive << " " << node;
                // Every node must be in exactly one of the two layouts.
                EXPECT_NE(result.kept.Has(node), result.dropped.Has(node));
            }
            // ExpectValid returns the base for an empty layout, so the last row expects a keptEnd
            // of 200 although the capacity is 100.
            EXPECT_EQ(result.keptEnd, ExpectValid(result.kept, edges, weights, c.base));
            EXPECT_EQ(result.droppedEnd, ExpectValid(result.dropped, edges, weights, 0));
        }
    }
}

TEST(DropAndFit, GreedyKeepsTheLongestFittingRunThenFillsGaps) {
    // 0 and 1 conflict, so the run stops after 0; 2 then fits below 1's place.
    const auto graph = test::MakeDenseGraph(3, {{0, 1}, {1, 2}});
    const auto result =
        Coloring(graph, Weights({60, 60, 30}), 0, 1.0F, 100, 0).DropAndFitFast(100, {}, {}, {});
    EXPECT_THAT(result.kept(0), Optional(At(0, 60)));
    // Nodes 0 and 2 are not adjacent and may both start at 0, so keptEnd is 60 and not 90.
    EXPECT_THAT(result.kept(2), Optional(At(0, 30)));
    EXPECT_FALSE(result.kept.Has(1));
    EXPECT_EQ(result.keptEnd, 60U);
    EXPECT_THAT(result.dropped(1), Optional(At(0, 60)));
    EXPECT_EQ(result.droppedEnd, 60U);
}

TEST(DropAndFit, ExhaustiveSearchKeepsTheCheapestFittingSelection) {
    // A triangle of 30, 50 and 40 needs 120; dropping any one node fits in 100.
    const auto graph = test::MakeDenseGraph(3, {{0, 1}, {0, 2}, {1, 2}});
    const std::vector<uint64_t> weights = {30, 50, 40};
    // A selection maps each node to whether it is kept; the cost is the total weight of those that
    // are not.
    const Coloring::CostFunction droppedWeight = [&](const Coloring::Selection& selection,
                                                     uint64_t) {
        double dropped = 0;
        for (const auto& [node, kept] : selection) {
            dropped += kept ? 0 : static_cast<double>(weights.at(node));
        }
        return dropped;
    };
    struct Case {
        uint32_t exhaustive;
        float coverage;
        uint64_t maxCombinations;
        std::vector<uint32_t> mustKeep;
        std::vector<uint32_t> kept;
    };
    // Greedy takes 0 and 1, ending at 80, and 2 would bring it to 120. The full search drops node
    // 0, the cheapest at 30. Dropping one of three nodes gives three trials, which passes a
    // maxCombinations of 2, so coverage 0 leaves just the drop of node 1, at 50. With node 0 to be
    // kept, dropping 2 costs 40 and beats dropping 1.
    const Case kCases[] = {
        // exhaustive coverage combinations mustKeep kept
        {0, 1.0F, 100, {}, {0, 1}},
        {1, 1.0F, 100, {}, {1, 2}},
        // From maxCombinations trials on, coverage 0 tries the heaviest drop only.
        {1, 0.0F, 2, {}, {0, 2}},
        // A share beyond [0, 1] still tries one trial at least and every trial at most.
        {1, std::numeric_limits<float>::quiet_NaN(), 2, {}, {0, 2}},
        {1, 2.0F, 2, {}, {1, 2}},
        {1, 1.0F, 100, {0}, {0, 1}},
        // Two wishes that conflict count for nothing.
        {1, 1.0F, 100, {0, 1}, {1, 2}},
    };
    for (const Case& c : kCases) {
        const auto result =
            Coloring(graph, Weights(weights), c.exhaustive, c.coverage, c.maxCombinations, 0)
                .DropAndFitFast(100, droppedWeight, {}, {c.mustKeep.begin(), c.mustKeep.end()});
        std::vector<uint32_t> kept;
        for (uint32_t node = 0; node < 3; ++node) {
            if (result.kept.Has(node)) {
                kept.push_back(node);
            }
        }
        EXPECT_EQ(kept, c.kept) << c.exhaustive << " " << c.maxCombinations;
    }
}

TEST(DropAndFit, ExhaustiveSearchEndsWhateverTheCostSays) {
    // Four nodes of 40 in one clique: dropping one still needs 120, so the first round finds
    // nothing that fits, and no trial costs less than the largest double.
    const auto graph = test::MakeDenseGraph(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}});
    for (const double value :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const auto result =
            Coloring(graph, Weights({40, 40, 40, 40}), 1, 1.0F, 100, 0)
                .DropAndFitFast(100, [&](const auto&, uint64_t) { return value; }, {}, {});
        // Dropping two nodes leaves 40 + 40 = 80. Only the number kept is checked, because a
        // constant cost favours no pair.
        EXPECT_EQ(result.kept.Intervals().size(), 2U);
        EXPECT_EQ(result.keptEnd, 80U);
    }
}

TEST(DropAndFit, GreedyMatchesTheRunByRunSearch) {
    // Chains and ladders, which are transitive and where the search leaps, with random chords
    // that break transitivity partway, and random graphs; costs with ties reorder the runs.
    std::mt19937 random(47);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t n = 1 + random() % 28;
        std::vector<Edge> edges;
        switch (round % 4) {
            case 0:
                edges = test::RandomPairs(random, n, 0.05 + 0.05 * (round % 7));
                break;
            case 3:
                // For n = 1 the quotient is 2, so it is capped to remain a probability. The case
                // then falls through to add the chain under the chords.
                edges = test::RandomPairs(random, n, std::min(1.0, 2.0 / n));
                [[fallthrough]];
            default:
                for (uint32_t node = 0; node + 1 < n; ++node) {
                    edges.emplace_back(node, node + 1);
                    if (round % 4 == 2 && node + 2 < n) {
                        edges.emplace_back(node, node + 2);
                    }
                }
        }
        const auto graph = test::MakeDenseGraph(n, edges);
        const auto weights = RandomWeights(random, n);
        const uint64_t base = 64 * (random() % 3);
        // The room above the base is a multiple of 256 like the weights, so exact fits come up
        // often; it can also be 0, and then nothing is kept.
        const uint64_t capacity = base + 256 * (random() % 24);
        std::unordered_map<uint32_t, double> costs;
        std::unordered_set<uint32_t> mustDrop;
        for (uint32_t node = 0; node < n; ++node) {
            // Every third round makes all costs equal, which leaves the order entirely to the tie
            // rule.
            costs.emplace(node, round % 3 == 0 ? 0.0 : static_cast<double>(random() % 4));
            if (random() % 16 == 0) {
                mustDrop.insert(node);
            }
        }
        // Only the first node of the selection is priced. This matches PlainGreedy's cost per node
        // as long as the greedy search asks about one node at a time.
        const Coloring::CostFunction cost = [&](const Coloring::Selection& selection, uint64_t) {
            return costs.at(selection.begin()->first);
        };

        const auto expected = PlainGreedy{graph, weights, base}(capacity, costs, mustDrop);
        const auto result = Coloring(graph, Weights(weights), 0, 1.0F, 100, base)
                                .DropAndFitFast(capacity, cost, mustDrop, {});
        // Whole intervals are compared, so the same choice of nodes at other positions fails too.
        ASSERT_EQ(result.kept.Intervals(), expected.kept.Intervals()) << "round " << round;
        ASSERT_EQ(result.keptEnd, expected.keptEnd) << "round " << round;
        ASSERT_EQ(result.dropped.Intervals(), expected.dropped.Intervals()) << "round " << round;
        ASSERT_EQ(result.droppedEnd, expected.droppedEnd) << "round " << round;
    }
}

TEST(DropAndFit, KeepsWithinTheCapacityAndDropsTheRestApart) {
    std::mt19937 random(43);
    for (int round = 0; round < 40; ++round) {
        const uint32_t n = 1 + random() % 16;
        const auto edges = test::RandomPairs(random, n, 0.1 + 0.1 * (round % 5));
        const auto weights = RandomWeights(random, n);
        const auto graph = test::MakeDenseGraph(n, edges);
        const uint64_t base = 128 * (round % 2);
        const uint64_t capacity = base + 256 * (1 + random() % 8);
        // The braces make a set holding this one node; parentheses would take the number as a
        // bucket count and leave the set empty.
        const std::unordered_set<uint32_t> mustDrop{static_cast<uint32_t>(random() % n)};

        for (const uint32_t exhaustive : {0U, 1U}) {
            const auto result = Coloring(graph, Weights(weights), exhaustive, 0.5F, 3, base)
                                    .DropAndFitFast(capacity, {}, mustDrop, {});
            EXPECT_EQ(result.keptEnd, ExpectValid(result.kept, edges, weights, base));
            // This bound holds even when nothing is kept, because the capacity here is always at
            // least 256 above the base.
            EXPECT_LE(result.keptEnd, capacity);
            EXPECT_EQ(result.droppedEnd, ExpectValid(result.dropped, edges, weights, 0));
            for (uint32_t node = 0; node < n; ++node) {
                EXPECT_NE(result.kept.Has(node), result.dropped.Has(node));
                if (weights[node] == 0 || mustDrop.contains(node)) {
                    EXPECT_FALSE(result.kept.Has(node));
                }
            }
        }
    }
}

}  // namespace
}  // namespace qavren::algorithm
