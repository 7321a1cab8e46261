// What packing tensors into on-chip memory costs as the conflict graph grows, with room for all of
// them and with room for about half, what the greedy search costs on the conflict graphs of long
// chains and residual ladders, beside the form the colouring was first written in, and what
// ordering a long chain of commands costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qavren/algorithm/IntervalColoring.h"
#include "tests/algorithm/ReferenceColoring.h"

namespace {

using qavren::algorithm::DenseIntegerNodeUndirectedEdges;
using qavren::algorithm::IntervalColoring;
using qavren::algorithm::Poset;
using qavren::algorithm::UndirectedGraph;

using ConflictGraph = UndirectedGraph<uint32_t, DenseIntegerNodeUndirectedEdges<uint32_t>>;
using Coloring = IntervalColoring<ConflictGraph>;

/// Tensors alive over random spans of a schedule, conflicting where their spans overlap, with
/// sizes of 256 bytes to 16 KiB. The same seed gives the same graph on every run.
struct ConflictCase {
    explicit ConflictCase(uint32_t count) : graph(Nodes(count)) {
        std::mt19937 random(count);
        const uint32_t steps = count * 2;
        std::vector<uint32_t> first(count);
        std::vector<uint32_t> last(count);
        for (uint32_t node = 0; node < count; ++node) {
            first[node] = random() % steps;
            last[node] = first[node] + 1 + random() % 12;
            weights.push_back(256 * (1 + random() % 64));
        }
        DenseIntegerNodeUndirectedEdges<uint32_t> edges;
        for (uint32_t a = 0; a < count; ++a) {
            for (uint32_t b = a + 1; b < count; ++b) {
                if (first[a] < last[b] && first[b] < last[a]) {
                    edges.SetEdge(a, b);
                    edges.SetEdge(b, a);
                }
            }
        }
        graph.AssignEdges(std::move(edges));
    }

    static std::vector<uint32_t> Nodes(uint32_t count) {
        std::vector<uint32_t> nodes(count);
        for (uint32_t node = 0; node < count; ++node) {
            nodes[node] = node;
        }
        return nodes;
    }

    Coloring::WeightFunction Weight() const {
        return [this](uint32_t node) { return weights[node]; };
    }

    ConflictGraph graph;
    std::vector<uint64_t> weights;
};

/// Arguments: nodes, 1 for a capacity of half the unconstrained span (else room for all), 1 for
/// the exhaustive search (else greedy).
void DropAndFit(benchmark::State& state) {
    const ConflictCase conflicts(static_cast<uint32_t>(state.range(0)));
    const Coloring coloring(conflicts.graph, conflicts.Weight(),
                            static_cast<uint32_t>(state.range(2)), 1.0F, 100, 0);
    const auto layout = coloring();
    const uint64_t span = Coloring::RightMost(layout.coloring, layout.critical, 0);
    const uint64_t capacity = state.range(1) == 1 ? span / 2 : span;

    size_t kept = 0;
    for (auto _ : state) {
        const auto result = coloring.DropAndFitFast(capacity, {}, {}, {});
        kept = result.kept.Intervals().size();
        benchmark::DoNotOptimize(result.keptEnd);
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["span"] = static_cast<double>(span);
}

/// Arguments: layers, 1 for a residual ladder (each tensor alive with the next two; else with the
/// next one), 1 for the colouring as first written. Tensors of 16 to 64 KiB, an L1 of 256 KiB.
void LayerChain(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0) - 1);
    ConflictGraph graph(ConflictCase::Nodes(count));
    DenseIntegerNodeUndirectedEdges<uint32_t> edges;
    std::vector<uint64_t> weights;
    const uint32_t reach = state.range(1) == 1 ? 2 : 1;
    for (uint32_t node = 0; node < count; ++node) {
        for (uint32_t other = node >= reach ? node - reach : 0; other <= node + reach; ++other) {
            if (other != node && other < count) {
                edges.SetEdge(node, other);
            }
        }
        weights.push_back(16384 * (1 + ((node + 1) * 7) % 4));
    }
    graph.AssignEdges(std::move(edges));
    const auto weight = [&](uint32_t node) { return weights[node]; };
    const auto keptEnd = [&](const auto& coloring) {
        return coloring.DropAndFitFast(256 * 1024, {}, {}, {}).keptEnd;
    };

    uint64_t end = 0;
    for (auto _ : state) {
        end = state.range(2) == 1
                  ? keptEnd(qavren::algorithm::reference::IntervalColoring<ConflictGraph>(
                        graph, weight, 0, 1.0F, 100, 0))
                  : keptEnd(Coloring(graph, weight, 0, 1.0F, 100, 0));
        benchmark::DoNotOptimize(end);
    }
    state.counters["end"] = static_cast<double>(end);
}

void PosetChain(benchmark::State& state) {
    for (auto _ : state) {
        Poset poset;
        for (int64_t key = 0; key + 1 < state.range(0); ++key) {
            poset.Order(static_cast<uint64_t>(key), static_cast<uint64_t>(key + 1));
        }
        benchmark::DoNotOptimize(poset.IsReachable(0, static_cast<uint64_t>(state.range(0) - 1)));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(DropAndFit)
    ->ArgNames({"nodes", "tight", "exhaustive"})
    ->ArgsProduct({{50, 200}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
// The first form takes about a minute for 4,000 layers of the ladder.
BENCHMARK(LayerChain)
    ->ArgNames({"layers", "ladder", "reference"})
    ->ArgsProduct({{500}, {0, 1}, {0, 1}})
    ->Args({4000, 0, 0})
    ->Args({4000, 1, 0})
    ->Args({4000, 0, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PosetChain)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
