#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "qavren/algorithm/Graph.h"

namespace qavren::algorithm::test {

using Edge = std::pair<uint32_t, uint32_t>;
using DenseGraph = UndirectedGraph<uint32_t, DenseIntegerNodeUndirectedEdges<uint32_t>>;

/// Nodes 0 .. n - 1, each pair joined with the given probability, no loops.
inline std::vector<Edge> RandomPairs(std::mt19937& random, uint32_t n, double probability) {
    std::bernoulli_distribution join(probability);
    std::vector<Edge> edges;
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = a + 1; b < n; ++b) {
            if (join(random)) {
                edges.emplace_back(a, b);
            }
        }
    }
    return edges;
}

/// An undirected graph over 0 .. n - 1 with dense edges set both ways, as conflict graphs are.
inline DenseGraph MakeDenseGraph(uint32_t n, const std::vector<Edge>& edges) {
    std::vector<uint32_t> nodes(n);
    for (uint32_t node = 0; node < n; ++node) {
        nodes[node] = node;
    }
    DenseGraph graph(nodes);
    DenseIntegerNodeUndirectedEdges<uint32_t> dense;
    for (const auto& [a, b] : edges) {
        dense.SetEdge(a, b);
        if (a != b) {
            dense.SetEdge(b, a);
        }
    }
    graph.AssignEdges(std::move(dense));
    return graph;
}

/// reach[a][b]: a path of one or more edges leads from a to b.
inline std::vector<std::vector<bool>> Closure(uint32_t n, const std::vector<Edge>& arcs) {
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (const auto& [a, b] : arcs) {
        reach[a][b] = true;
    }
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = 0; b < n; ++b) {
                reach[a][b] = reach[a][b] || (reach[a][k] && reach[k][b]);
            }
        }
    }
    return reach;
}

}  // namespace qavren::algorithm::test
