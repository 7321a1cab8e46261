#pragma once

// The orientations that interval colouring gives a compact graph: transitive where it can, else
// greedy with the open part oriented as a forest, else acyclic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qavren/algorithm/CompactGraph.h"
#include "qavren/algorithm/GreedyOrientation.h"

namespace qavren::algorithm::compact {

/// What laying out one graph after another reuses, so that it allocates little.
struct Workspace : Numbering {
    GreedyOrientation greedy;
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    std::vector<uint32_t> classes;
    std::vector<uint32_t> classed;
    std::vector<uint32_t> waiting;
    std::vector<uint32_t> ready;
    std::vector<uint32_t> affected;
};

/// The transitive orientation of TransitiveOrientation, by implication classes in the same
/// order; none when the graph has a loop or no transitive orientation.
inline std::optional<Arcs> OrientTransitively(const CompactGraph& graph, Workspace& work) {
    if (graph.HasLoop()) {
        return std::nullopt;
    }
    Arcs arcs(graph);
    // The classes are 0 between uses: only those set are set back, however the search ends.
    std::vector<uint32_t>& classes = work.classes;
    classes.resize(std::max<size_t>(classes.size(), graph.EdgeCount()), 0);
    std::vector<uint32_t>& classed = work.classed;
    classed.clear();
    const auto finish = [&](std::optional<Arcs> result) {
        for (const uint32_t edge : classed) {
            classes[edge] = 0;
        }
        return result;
    };
    std::vector<std::pair<uint32_t, uint32_t>>& pending = work.pending;
    pending.clear();
    uint32_t current = 0;

    const auto isEarlier = [&](uint32_t edge) {
        return classes[edge] != 0 && classes[edge] < current;
    };
    const auto isApart = [&](uint32_t r, uint32_t x) {
        const uint32_t edge = graph.Edge(r, x);
        return edge == kNone || isEarlier(edge);
    };
    const auto record = [&](uint32_t a, uint32_t b, uint32_t edge) {
        classes[edge] = current;
        classed.push_back(edge);
        arcs.SetForward(a, b, edge);
        pending.emplace_back(a, b);
    };
    const auto force = [&](uint32_t a, uint32_t b, uint32_t edge) {
        record(a, b, edge);
        while (!pending.empty()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            const auto fromNeighbors = graph.Neighbors(from);
            const auto fromEdges = graph.EdgesOf(from);
            for (size_t index = 0; index < fromNeighbors.size(); ++index) {
                const uint32_t r = fromNeighbors[index];
                const uint32_t e = fromEdges[index];
                const Direction direction = arcs.Get(from, r, e);
                if (direction != Direction::kForward && !isEarlier(e) && isApart(r, to)) {
                    if (direction != Direction::kUnoriented) {
                        return false;
                    }
                    record(from, r, e);
                }
            }
            const auto toNeighbors = graph.Neighbors(to);
            const auto toEdges = graph.EdgesOf(to);
            for (size_t index = 0; index < toNeighbors.size(); ++index) {
                const uint32_t r = toNeighbors[index];
                const uint32_t e = toEdges[index];
                const Direction direction = arcs.Get(r, to, e);
                if (direction != Direction::kForward && !isEarlier(e) && isApart(r, from)) {
                    if (direction != Direction::kUnoriented) {
                        return false;
                    }
                    record(r, to, e);
                }
            }
        }
        return true;
    };

    for (uint32_t u = 0; u < graph.Size(); ++u) {
        const auto neighbors = graph.Neighbors(u);
        const auto edges = graph.EdgesOf(u);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (classes[edges[index]] != 0) {
                continue;
            }
            ++current;
            if (!force(u, neighbors[index], edges[index])) {
                return finish(std::nullopt);
            }
        }
    }
    return finish(std::move(arcs));
}

/// Whether the graph is a forest: as many edges as nodes less components.
inline bool HasNoCycle(const CompactGraph& graph) {
    std::vector<uint8_t> seen(graph.Size(), 0);
    std::vector<uint32_t> stack;
    uint32_t components = 0;
    for (uint32_t start = 0; start < graph.Size(); ++start) {
        if (seen[start] != 0) {
            continue;
        }
        ++components;
        seen[start] = 1;
        stack.push_back(start);
        while (!stack.empty()) {
            const uint32_t node = stack.back();
            stack.pop_back();
            for (const uint32_t next : graph.Neighbors(node)) {
                if (seen[next] == 0) {
                    seen[next] = 1;
                    stack.push_back(next);
                }
            }
        }
    }
    return !graph.HasLoop() && graph.EdgeCount() + components == graph.Size();
}

/// Element 0 of TROApproximation without a comparator: the exact orientation when there is
/// one, else E* where it decided and a transitive orientation of the forest it left open; none
/// when the graph has a loop or the open part has a cycle. `transitive` tells which.
inline std::optional<Arcs> Approximate(const CompactGraph& graph, bool& transitive, Workspace& work,
                                       const Growth* growth = nullptr) {
    transitive = false;
    if (graph.HasLoop()) {
        return std::nullopt;
    }
    if (auto exact = OrientTransitively(graph, work)) {
        transitive = true;
        return exact;
    }
    if (growth == nullptr || !growth->grown || !work.greedy.Grow(graph, *growth)) {
        work.greedy.Orient(graph, growth);
    }
    const Arcs& estar = work.greedy.Result();

    // The undecided nodes, with an edge E* left open, in node order. Every edge left open has
    // two undecided ends, so without those E* is the whole answer.
    if (!work.greedy.LeftOpen()) {
        return estar;
    }
    const std::span<const uint32_t> openEdges = work.greedy.Open();
    std::vector<uint8_t> undecided(graph.Size(), 0);
    std::vector<uint32_t> open;
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        if (openEdges[node] != 0) {
            undecided[node] = 1;
            open.push_back(node);
        }
    }
    const CompactGraph forest = graph.Induced(open, work);
    if (!HasNoCycle(forest)) {
        return std::nullopt;
    }
    const std::optional<Arcs> trees = OrientTransitively(forest, work);
    if (!trees) {
        return std::nullopt;
    }

    // The tails of the forest's arcs lie below their other decided neighbours.
    Arcs arcs(graph);
    std::vector<uint8_t> source(graph.Size(), 0);
    for (uint32_t node = 0; node < forest.Size(); ++node) {
        const auto neighbors = forest.Neighbors(node);
        const auto edges = forest.EdgesOf(node);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (trees->IsForward(node, neighbors[index], edges[index])) {
                const uint32_t from = open[node];
                const uint32_t to = open[neighbors[index]];
                arcs.SetForward(from, to, graph.Edge(from, to));
                source[from] = 1;
            }
        }
    }
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        const auto neighbors = graph.Neighbors(node);
        const auto edges = graph.EdgesOf(node);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            const uint32_t other = neighbors[index];
            if (undecided[node] == 0 && undecided[other] == 0 &&
                estar.IsForward(node, other, edges[index])) {
                arcs.SetForward(node, other, edges[index]);
            } else if (undecided[node] == 1 && undecided[other] == 0) {
                if (source[node] == 1) {
                    arcs.SetForward(node, other, edges[index]);
                } else {
                    arcs.SetForward(other, node, edges[index]);
                }
            }
        }
    }
    return arcs;
}

/// The orientation of AcyclicOrientation: every edge from the node that a breadth-first visit
/// over all nodes, in node order, discovers first.
inline Arcs OrientAcyclically(const CompactGraph& graph) {
    std::vector<uint32_t> position(graph.Size(), kNone);
    std::vector<uint32_t> queue;
    queue.reserve(graph.Size());
    uint32_t discovered = 0;
    for (uint32_t start = 0; start < graph.Size(); ++start) {
        if (position[start] != kNone) {
            continue;
        }
        position[start] = discovered++;
        queue.push_back(start);
        for (size_t front = queue.size() - 1; front < queue.size(); ++front) {
            for (const uint32_t next : graph.Neighbors(queue[front])) {
                if (position[next] == kNone) {
                    position[next] = discovered++;
                    queue.push_back(next);
                }
            }
        }
    }
    Arcs arcs(graph);
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        const auto neighbors = graph.Neighbors(node);
        const auto edges = graph.EdgesOf(node);
        for (size_t index = 0; index < neighbors.size(); ++index) {
            if (position[node] < position[neighbors[index]]) {
                arcs.SetForward(node, neighbors[index], edges[index]);
            }
        }
    }
    return arcs;
}

}  // namespace qavren::algorithm::compact
