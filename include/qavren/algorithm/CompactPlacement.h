#pragma once

// Intervals placed along the orientations of compact graphs: whole layouts, and the ends alone
// where only whether a layout fits matters, placed again only where a grown graph's arcs
// changed. A layout costs a few passes over the edges.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qavren/algorithm/CompactGraph.h"
#include "qavren/algorithm/CompactOrientation.h"
#include "qavren/algorithm/GreedyOrientation.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::algorithm::compact {

/// An orientation as a directed graph: successor and predecessor rows, each ascending, as
/// Orientation::CreateDigraph lists them.
struct Digraph {
    Digraph(const CompactGraph& graph, const Arcs& arcs) {
        std::vector<uint32_t> inDegree(graph.Size(), 0);
        successorOffsets.reserve(graph.Size() + 1);
        successorOffsets.push_back(0);
        successors.reserve(graph.EdgeCount());
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            for (const auto& [other, edge] : graph.Adjacent(node)) {
                if (arcs.IsForward(node, other, edge)) {
                    successors.push_back(other);
                    ++inDegree[other];
                }
            }
            successorOffsets.push_back(static_cast<uint32_t>(successors.size()));
        }
        predecessorOffsets.assign(graph.Size() + 1, 0);
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            predecessorOffsets[node + 1] = predecessorOffsets[node] + inDegree[node];
        }
        predecessors.resize(successors.size());
        std::vector<uint32_t> filled(predecessorOffsets.begin(), predecessorOffsets.end() - 1);
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            for (const uint32_t next : Successors(node)) {
                predecessors[filled[next]++] = node;
            }
        }
    }

    uint32_t Size() const { return static_cast<uint32_t>(successorOffsets.size() - 1); }

    std::span<const uint32_t> Successors(uint32_t node) const {
        return {successors.data() + successorOffsets[node],
                successors.data() + successorOffsets[node + 1]};
    }

    std::span<const uint32_t> Predecessors(uint32_t node) const {
        return {predecessors.data() + predecessorOffsets[node],
                predecessors.data() + predecessorOffsets[node + 1]};
    }

    std::vector<uint32_t> successorOffsets;
    std::vector<uint32_t> successors;
    std::vector<uint32_t> predecessorOffsets;
    std::vector<uint32_t> predecessors;
};

/// Intervals placed along a digraph, one per node that is not left out.
template <std::unsigned_integral Weight>
struct Placement {
    std::vector<Weight> begin;
    std::vector<Weight> end;
    std::vector<uint8_t> placed;
    /// The first node reaching the highest end, kNone when nothing is placed.
    uint32_t rightmost = kNone;

    Weight EndOr(Weight fallback) const { return rightmost == kNone ? fallback : end[rightmost]; }
};

/// FromDigraph over the digraph less the nodes with `leftOut` set (none when it is empty): the
/// same topological order, depth-first, and the same rightmost node. `weight` maps a node of
/// the digraph to its weight.
template <std::unsigned_integral Weight, typename WeightOf>
Placement<Weight> Place(const Digraph& digraph, const WeightOf& weight, Weight baseOffset,
                        const std::vector<uint8_t>& leftOut) {
    const auto isIn = [&](uint32_t node) { return leftOut.empty() || leftOut[node] == 0; };
    Placement<Weight> placement;
    placement.begin.assign(digraph.Size(), 0);
    placement.end.assign(digraph.Size(), 0);
    placement.placed.assign(digraph.Size(), 0);
    std::vector<uint32_t> waiting(digraph.Size(), 0);
    std::vector<uint32_t> ready;
    for (uint32_t node = 0; node < digraph.Size(); ++node) {
        if (!isIn(node)) {
            continue;
        }
        for (const uint32_t predecessor : digraph.Predecessors(node)) {
            waiting[node] += isIn(predecessor) ? 1 : 0;
        }
        if (waiting[node] == 0) {
            ready.push_back(node);
        }
    }
    Weight highest = 0;
    while (!ready.empty()) {
        const uint32_t node = ready.back();
        ready.pop_back();
        Weight start = baseOffset;
        for (const uint32_t predecessor : digraph.Predecessors(node)) {
            if (isIn(predecessor)) {
                start = std::max(start, placement.end[predecessor]);
            }
        }
        const std::optional<Weight> end = CheckedAdd(start, weight(node));
        QAVREN_CHECK(end.has_value()) << "The layout does not fit in its offset type.";
        placement.begin[node] = start;
        placement.end[node] = *end;
        placement.placed[node] = 1;
        if (placement.rightmost == kNone || *end > highest) {
            placement.rightmost = node;
            highest = *end;
        }
        for (const uint32_t successor : digraph.Successors(node)) {
            if (isIn(successor) && --waiting[successor] == 0) {
                ready.push_back(successor);
            }
        }
    }
    return placement;
}

/// The rightmost node and every node with a path to it, depth-first over reversed arcs, in
/// the order they are entered.
inline std::vector<uint32_t> CriticalNodes(const Digraph& digraph, uint32_t rightmost) {
    std::vector<uint32_t> critical;
    if (rightmost == kNone) {
        return critical;
    }
    std::vector<uint8_t> visited(digraph.Size(), 0);
    // Each frame: a node and how many of its predecessors have been handed out.
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    const auto enter = [&](uint32_t node) {
        visited[node] = 1;
        critical.push_back(node);
        stack.emplace_back(node, 0);
    };
    enter(rightmost);
    while (!stack.empty()) {
        auto& [node, index] = stack.back();
        const auto predecessors = digraph.Predecessors(node);
        if (index == predecessors.size()) {
            stack.pop_back();
            continue;
        }
        const uint32_t next = predecessors[index++];
        if (visited[next] == 0) {
            enter(next);
        }
    }
    return critical;
}

/// A whole layout of a compact graph, oriented as IntervalColoring orients it.
template <std::unsigned_integral Weight>
struct Layout {
    Digraph digraph;
    Placement<Weight> placement;
    /// Whether the orientation is transitive.
    bool transitive;
};

template <std::unsigned_integral Weight, typename WeightOf>
Layout<Weight> LayOut(const CompactGraph& graph, const WeightOf& weight, Weight baseOffset,
                      Workspace& work) {
    bool transitive = false;
    std::optional<Arcs> arcs = Approximate(graph, transitive, work);
    Digraph digraph(graph, arcs ? *arcs : OrientAcyclically(graph));
    Placement<Weight> placement = Place<Weight>(digraph, weight, baseOffset, {});
    return {std::move(digraph), std::move(placement), transitive};
}

/// Places the nodes of `work.ready` and those they free, each at the highest end of its
/// predecessors, kept in `ends` until it is placed; the number placed.
template <std::unsigned_integral Weight, typename WeightOf>
size_t PlaceReady(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                  Workspace& work, std::vector<Weight>& ends) {
    std::vector<uint32_t>& waiting = work.waiting;
    std::vector<uint32_t>& ready = work.ready;
    size_t placed = 0;
    while (!ready.empty()) {
        const uint32_t node = ready.back();
        ready.pop_back();
        const std::optional<Weight> end = CheckedAdd(ends[node], weight(node));
        QAVREN_CHECK(end.has_value()) << "The layout does not fit in its offset type.";
        ends[node] = *end;
        ++placed;
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            if (arcs.IsForward(node, other, edge) && waiting[other] != kNone) {
                ends[other] = std::max(ends[other], *end);
                if (--waiting[other] == 0) {
                    ready.push_back(other);
                }
            }
        }
    }
    return placed;
}

/// The end of each node's interval in Place's placement of an orientation, into `ends`. Each
/// interval starts at the highest end among its node's predecessors, whatever the order the
/// nodes are visited in, so the ends need no digraph; only which node reaches the highest end
/// first does. False when a cycle holds nodes back: Place places none of them, and their ends
/// are left at the highest end of their placed predecessors, or `baseOffset`, which raises no
/// highest end.
template <std::unsigned_integral Weight, typename WeightOf>
bool PlaceEnds(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
               Weight baseOffset, Workspace& work, std::vector<Weight>& ends) {
    std::vector<uint32_t>& waiting = work.waiting;
    waiting.assign(graph.Size(), 0);
    ends.assign(graph.Size(), baseOffset);
    std::vector<uint32_t>& ready = work.ready;
    ready.clear();
    for (uint32_t node = 0; node < graph.Size(); ++node) {
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            waiting[node] += arcs.IsForward(other, node, edge) ? 1 : 0;
        }
        if (waiting[node] == 0) {
            ready.push_back(node);
        }
    }
    const bool placed = PlaceReady(graph, arcs, weight, work, ends) == graph.Size();
    std::fill(waiting.begin(), waiting.end(), kNone);
    return placed;
}

/// The ends of `ends`, those of the graph before with one node added, after the arcs at the
/// `moved` nodes, and at no others, changed: only the moved nodes and the nodes they lead to
/// are placed again, in topological order, above the ends of their predecessors. `over`, the
/// number of ends above `limit`, follows. False when a cycle holds nodes back.
template <std::unsigned_integral Weight, typename WeightOf>
bool PlaceEndsAgain(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                    Weight baseOffset, std::span<const uint32_t> moved, Workspace& work,
                    std::vector<Weight>& ends, Weight limit, uint32_t& over) {
    over += baseOffset > limit ? graph.Size() - static_cast<uint32_t>(ends.size()) : 0;
    ends.resize(graph.Size(), baseOffset);
    // waiting: kNone for the nodes that stay, else how many predecessors to place first; kNone
    // for every node between uses.
    std::vector<uint32_t>& waiting = work.waiting;
    waiting.resize(std::max<size_t>(waiting.size(), graph.Size()), kNone);
    std::vector<uint32_t>& ready = work.ready;
    ready.clear();
    std::vector<uint32_t>& affected = work.affected;
    affected.clear();
    for (const uint32_t node : moved) {
        if (waiting[node] == kNone) {
            waiting[node] = 0;
            affected.push_back(node);
        }
    }
    for (size_t index = 0; index < affected.size(); ++index) {
        for (const auto& [other, edge] : graph.Adjacent(affected[index])) {
            if (arcs.IsForward(affected[index], other, edge) && waiting[other] == kNone) {
                waiting[other] = 0;
                affected.push_back(other);
            }
        }
    }
    for (const uint32_t node : affected) {
        over -= ends[node] > limit ? 1 : 0;
        ends[node] = baseOffset;
        for (const auto& [other, edge] : graph.Adjacent(node)) {
            if (arcs.IsForward(other, node, edge)) {
                if (waiting[other] == kNone) {
                    ends[node] = std::max(ends[node], ends[other]);
                } else {
                    ++waiting[node];
                }
            }
        }
    }
    for (const uint32_t node : affected) {
        if (waiting[node] == 0) {
            ready.push_back(node);
        }
    }
    const bool placed = PlaceReady(graph, arcs, weight, work, ends) == affected.size();
    for (const uint32_t node : affected) {
        waiting[node] = kNone;
        over += ends[node] > limit ? 1 : 0;
    }
    return placed;
}

/// The highest end of an orientation's placement by Place, or `baseOffset` when nothing is
/// placed.
template <std::unsigned_integral Weight, typename WeightOf>
Weight HighestEnd(const CompactGraph& graph, const Arcs& arcs, const WeightOf& weight,
                  Weight baseOffset, Workspace& work) {
    std::vector<Weight> ends;
    PlaceEnds(graph, arcs, weight, baseOffset, work, ends);
    return std::accumulate(ends.begin(), ends.end(), baseOffset,
                           [](Weight left, Weight right) { return std::max(left, right); });
}

/// The ends of a greedy layout, kept so that the layout of the graph grown by one node places
/// again only the nodes that its changed arcs lead to.
template <std::unsigned_integral Weight>
struct KeptEnds {
    std::vector<Weight> ends;
    /// The nodes of the graph the ends are of; 0 when none are kept.
    uint32_t size = 0;
    /// How many of the ends lie above the limit they were kept for.
    uint32_t over = 0;
};

/// Whether LayOut's layout ends at `limit` or below, and whether its orientation is
/// transitive. With `growth`, a greedy orientation is taken up from the graph before where the
/// growth allows, and `kept`, kept for the same limit, holds the ends of the graph before to
/// place again from, and is left holding these.
template <std::unsigned_integral Weight, typename WeightOf>
std::pair<bool, bool> LayOutFits(const CompactGraph& graph, const WeightOf& weight,
                                 Weight baseOffset, Weight limit, Workspace& work,
                                 const Growth* growth = nullptr, KeptEnds<Weight>* kept = nullptr) {
    bool transitive = false;
    const std::optional<Arcs> arcs = Approximate(graph, transitive, work, growth);
    const bool greedy = arcs && !transitive && !work.greedy.LeftOpen();
    if (kept == nullptr || !greedy) {
        if (kept != nullptr) {
            kept->size = 0;
        }
        const Weight end =
            arcs ? HighestEnd<Weight>(graph, *arcs, weight, baseOffset, work)
                 : HighestEnd<Weight>(graph, OrientAcyclically(graph), weight, baseOffset, work);
        return {end <= limit, transitive};
    }
    // E*'s own arcs: those of the run before but at the nodes it moved.
    const bool again = work.greedy.Grown() && kept->size + 1 == graph.Size() &&
                       PlaceEndsAgain(graph, *arcs, weight, baseOffset, work.greedy.Moved(), work,
                                      kept->ends, limit, kept->over);
    if (!again) {
        const bool placed = PlaceEnds(graph, *arcs, weight, baseOffset, work, kept->ends);
        kept->over = static_cast<uint32_t>(std::count_if(kept->ends.begin(), kept->ends.end(),
                                                         [&](Weight end) { return end > limit; }));
        if (!placed) {
            kept->size = 0;
            return {kept->over == 0, false};
        }
    }
    kept->size = graph.Size();
    return {kept->over == 0, false};
}

}  // namespace qavren::algorithm::compact
