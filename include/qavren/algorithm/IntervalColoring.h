#pragma once

// Interval colouring of a conflict graph: every node gets an interval of offsets as long as its
// weight, and two adjacent nodes never overlap. Each edge is oriented (which of the two lies
// lower) without a cycle, transitively where the graph allows it, and every node is placed just
// above the highest end among its lower neighbours. Drop and fit keeps the nodes that fit below
// a capacity and lays out the others apart.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qavren/algorithm/CompactPlacement.h"
#include "qavren/algorithm/Orientation.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::algorithm {

/// The interval of each coloured node, [start, end); a node without one maps to none.
template <typename Node, typename T>
class Coloring {
public:
    using IntervalMap = config::DefaultMapType<Node, Interval<T>>;

    std::optional<Interval<T>> operator()(const Node& node) const {
        const auto found = mIntervals.find(node);
        return found == mIntervals.end() ? std::nullopt : std::optional(found->second);
    }

    bool Has(const Node& node) const { return mIntervals.contains(node); }
    void Set(const Node& node, Interval<T> interval) { mIntervals[node] = interval; }
    const IntervalMap& Intervals() const { return mIntervals; }

private:
    IntervalMap mIntervals;
};

/// A layout: the orientation it follows, the intervals, and the critical nodes, which are the
/// node reaching the highest end and every node with a path to it, that node first.
template <typename Node, typename Weight, typename Digraph, typename NodeList>
struct ColoringLayout {
    Digraph digraph;
    Coloring<Node, Weight> coloring;
    NodeList critical;
};

/// The intervals of a layout and the first node reaching its highest end.
template <typename Node, typename Weight>
struct Placement {
    Coloring<Node, Weight> coloring;
    std::optional<Node> rightmost;
};

/// The kept intervals and their highest end (at least the base offset), and the layout of the
/// other nodes from 0 with its highest end (0 when there is none).
template <typename Node, typename Weight>
struct DropAndFitResult {
    Coloring<Node, Weight> kept;
    Weight keptEnd;
    Coloring<Node, Weight> dropped;
    Weight droppedEnd;
};

/// Colours an undirected conflict graph, which must outlive the colouring, with the weight of
/// each node. No interval starts below `baseOffset`. The graph lists each node once and each
/// edge from both of its ends (a repeated neighbour counts as often as it is listed); a graph
/// that does not is fatal. Each layout asks the weight of every node once, before it starts.
template <typename UG, std::unsigned_integral Weight = uint64_t>
class IntervalColoring {
public:
    using Node = typename UG::NodeType;
    using NodeList = typename UG::NodeList;
    using WeightFunction = NodeWeight<Node, Weight>;
    using ColoringType = Coloring<Node, Weight>;
    using Digraph = typename Orientation<UG>::Digraph;
    using NodeSet = std::unordered_set<Node>;
    /// Every node of a component, true for those kept.
    using Selection = std::unordered_map<Node, bool>;
    /// What keeping a selection costs, given the extent of its layout above the base offset (or
    /// 1 where only the selection matters): smaller is better. An empty function costs 0.0.
    using CostFunction = std::function<double(const Selection& selection, uint64_t extent)>;

    using Layout = ColoringLayout<Node, Weight, Digraph, NodeList>;
    using Placement = algorithm::Placement<Node, Weight>;
    using DropAndFitResult = algorithm::DropAndFitResult<Node, Weight>;

    /// `exhaustive` is 1 for the exhaustive drop and fit; `coverage`, in [0, 1], is the share of
    /// trials it tries in a round once there are `maxCombinations` of them or more.
    IntervalColoring(const UG& graph, WeightFunction weight, uint32_t exhaustive, float coverage,
                     uint64_t maxCombinations, Weight baseOffset)
        : mGraph(&graph),
          mWeight(std::move(weight)),
          mExhaustive(exhaustive),
          mCoverage(coverage),
          mMaxCombinations(maxCombinations),
          mBaseOffset(baseOffset) {}

    /// Lays out every node of the graph.
    Layout operator()() const {
        const compact::CompactGraph graph = compact::CompactGraph::Of(*mGraph);
        std::vector<Weight> weights = WeightsOf(mGraph->Nodes());
        compact::Workspace work;
        const auto layout = compact::LayOut<Weight>(
            graph, [&](uint32_t node) { return weights[node]; }, mBaseOffset, work);

        const auto& nodes = mGraph->Nodes();
        Digraph digraph(nodes);
        typename Digraph::EdgesType edges;
        ColoringType coloring;
        for (uint32_t node = 0; node < graph.Size(); ++node) {
            for (const uint32_t next : layout.digraph.Successors(node)) {
                edges.SetEdge(nodes[node], nodes[next]);
            }
            coloring.Set(nodes[node],
                         {layout.placement.begin[node], layout.placement.end[node], false, true});
        }
        digraph.AssignEdges(std::move(edges));
        NodeList critical;
        for (const uint32_t node :
             compact::CriticalNodes(layout.digraph, layout.placement.rightmost)) {
            critical.push_back(nodes[node]);
        }
        return {std::move(digraph), std::move(coloring), std::move(critical)};
    }

    /// Places the nodes of an acyclic digraph in topological order, each at the highest end of
    /// its predecessors. A weight sum beyond the range of Weight is fatal.
    template <typename D>
    Placement FromDigraph(const D& digraph) const {
        Placement placement;
        Weight highest = 0;
        TopologySort<D>(digraph).Visit(
            [&](const Node& node) {
                Weight start = mBaseOffset;
                for (const Node& predecessor : digraph.Predecessors(node)) {
                    start = std::max(start, placement.coloring(predecessor)->end);
                }
                const std::optional<Weight> end = CheckedAdd(start, mWeight(node));
                QAVREN_CHECK(end.has_value()) << "The layout does not fit in its offset type.";
                placement.coloring.Set(node, {start, *end, false, true});
                if (!placement.rightmost || *end > highest) {
                    placement.rightmost = node;
                    highest = *end;
                }
                return true;
            },
            TopologySort<D>::DepthFirst);
        return placement;
    }

    /// The end of the first critical node, or `fallback` when there is none.
    static Weight RightMost(const ColoringType& coloring, const NodeList& critical,
                            Weight fallback) {
        return critical.empty() ? fallback : coloring(critical.front())->end;
    }

    /// Keeps nodes below `capacity` and lays out the rest from 0. Only nodes with a weight above
    /// 0 that fit above the base offset, and are not in `mustDrop`, can be kept; `mustKeep` is a
    /// wish that the exhaustive search honours while it can, and that is dropped altogether when
    /// two of its nodes conflict. The kept intervals of nodes that share no path of conflicts may
    /// overlap.
    DropAndFitResult DropAndFitFast(Weight capacity, const CostFunction& cost,
                                    const NodeSet& mustDrop, const NodeSet& mustKeep) const {
        const CostFunction costOf =
            cost ? cost : CostFunction([](const Selection&, uint64_t) { return 0.0; });
        return Search(*this, capacity, costOf, mustDrop, mustKeep).Run();
    }

private:
    using CompactGraph = compact::CompactGraph;
    using CompactLayout = compact::Layout<Weight>;

    static bool Fits(Weight start, Weight length, Weight limit) {
        return start <= limit && length <= limit - start;
    }

    std::vector<Weight> WeightsOf(const NodeList& nodes) const {
        std::vector<Weight> weights;
        weights.reserve(nodes.size());
        for (const Node& node : nodes) {
            weights.push_back(mWeight(node));
        }
        return weights;
    }

    /// One drop and fit over the graph numbered compactly: node i is the i-th node of the graph,
    /// and every subgraph is taken in node order, so that it lists its nodes and neighbours as
    /// the subgraph views of the graph would.
    class Search {
    public:
        Search(const IntervalColoring& coloring, Weight capacity, const CostFunction& cost,
               const NodeSet& mustDrop, const NodeSet& mustKeep)
            : mOwner(&coloring),
              mNodes(&coloring.mGraph->Nodes()),
              mGraph(CompactGraph::Of(*coloring.mGraph)),
              mWeights(coloring.WeightsOf(*mNodes)),
              mCapacity(capacity),
              mBase(coloring.mBaseOffset),
              mCost(&cost),
              mCandidate(mGraph.Size(), 0),
              mWished(mGraph.Size(), 0),
              mKept(mGraph.Size(), 0),
              mKeptBegin(mGraph.Size(), 0),
              mKeptEnd(mGraph.Size(), 0) {
            for (uint32_t node = 0; node < mGraph.Size(); ++node) {
                const Node& value = (*mNodes)[node];
                mCandidate[node] = mWeights[node] > 0 && Fits(mBase, mWeights[node], capacity) &&
                                           !mustDrop.contains(value)
                                       ? 1
                                       : 0;
                mWished[node] = mustKeep.contains(value) ? 1 : 0;
            }
        }

        DropAndFitResult Run() {
            std::vector<uint32_t> candidates;
            for (uint32_t node = 0; node < mGraph.Size(); ++node) {
                if (mCandidate[node] == 1) {
                    candidates.push_back(node);
                }
            }
            const CompactGraph candidateGraph = mGraph.Induced(candidates, mWork);
            AdjustIncludeSet(candidateGraph);

            Weight keptEnd = mBase;
            for (const std::vector<uint32_t>& members : Components(candidateGraph)) {
                const CompactGraph component = candidateGraph.Induced(members, mWork);
                Kept best = mOwner->mExhaustive == 1 ? DropAndFitImplExhaustive(component)
                                                     : DropAndFitImplGreedy(component);
                Undrop(component, best);
                keptEnd = std::max(keptEnd, best.end);
                for (const auto& [node, begin, end] : best.intervals) {
                    const uint32_t origin = component.Origin(node);
                    mKept[origin] = 1;
                    mKeptBegin[origin] = begin;
                    mKeptEnd[origin] = end;
                }
            }

            ColoringType kept;
            std::vector<uint32_t> unkept;
            for (uint32_t node = 0; node < mGraph.Size(); ++node) {
                if (mKept[node] == 1) {
                    kept.Set((*mNodes)[node], {mKeptBegin[node], mKeptEnd[node], false, true});
                } else {
                    unkept.push_back(node);
                }
            }
            const CompactGraph rest = mGraph.Induced(unkept, mWork);
            const CompactLayout layout = LayOut(rest, 0);
            ColoringType dropped;
            for (uint32_t node = 0; node < rest.Size(); ++node) {
                dropped.Set(
                    (*mNodes)[rest.Origin(node)],
                    {layout.placement.begin[node], layout.placement.end[node], false, true});
            }
            return {std::move(kept), keptEnd, std::move(dropped), layout.placement.EndOr(0)};
        }

    private:
        /// A selection of a component's nodes and their intervals, by component node number.
        struct Kept {
            std::vector<uint32_t> selection;
            std::vector<std::tuple<uint32_t, Weight, Weight>> intervals;
            Weight end;
        };

        CompactLayout LayOut(const CompactGraph& graph, Weight baseOffset) {
            return compact::LayOut<Weight>(
                graph, [&](uint32_t node) { return mWeights[graph.Origin(node)]; }, baseOffset,
                mWork);
        }

        /// The intervals of a placement of `run`, whose node i is node members[i] of the
        /// component.
        static std::vector<std::tuple<uint32_t, Weight, Weight>> IntervalsOf(
            const compact::Placement<Weight>& placement, const std::vector<uint32_t>& members) {
            std::vector<std::tuple<uint32_t, Weight, Weight>> intervals;
            intervals.reserve(members.size());
            for (uint32_t node = 0; node < members.size(); ++node) {
                if (placement.placed[node] == 1) {
                    intervals.emplace_back(members[node], placement.begin[node],
                                           placement.end[node]);
                }
            }
            return intervals;
        }

        const Node& ValueOf(const CompactGraph& graph, uint32_t node) const {
            return (*mNodes)[graph.Origin(node)];
        }

        /// Conflicting wishes cannot all be kept: then none counts.
        void AdjustIncludeSet(const CompactGraph& candidates) {
            for (uint32_t node = 0; node < candidates.Size(); ++node) {
                if (mWished[candidates.Origin(node)] == 0) {
                    continue;
                }
                for (const uint32_t neighbor : candidates.Neighbors(node)) {
                    if (mWished[candidates.Origin(neighbor)] == 1) {
                        std::fill(mWished.begin(), mWished.end(), 0);
                        return;
                    }
                }
            }
        }

        /// The connected components in the order of their first nodes, each in node order.
        static std::vector<std::vector<uint32_t>> Components(const CompactGraph& graph) {
            std::vector<std::vector<uint32_t>> components;
            std::vector<uint8_t> seen(graph.Size(), 0);
            std::vector<uint32_t> stack;
            for (uint32_t start = 0; start < graph.Size(); ++start) {
                if (seen[start] == 1) {
                    continue;
                }
                std::vector<uint32_t>& members = components.emplace_back();
                seen[start] = 1;
                stack.push_back(start);
                while (!stack.empty()) {
                    const uint32_t node = stack.back();
                    stack.pop_back();
                    members.push_back(node);
                    for (const uint32_t next : graph.Neighbors(node)) {
                        if (seen[next] == 0) {
                            seen[next] = 1;
                            stack.push_back(next);
                        }
                    }
                }
                std::sort(members.begin(), members.end());
            }
            return components;
        }

        std::optional<Weight> TotalWeight(const CompactGraph& component,
                                          const std::vector<uint32_t>& nodes) const {
            std::optional<Weight> total = mBase;
            for (const uint32_t node : nodes) {
                total = total ? CheckedAdd(*total, mWeights[component.Origin(node)]) : std::nullopt;
            }
            return total;
        }

        /// Keeps the longest run of the cheapest nodes, one at a time, whose layout still fits.
        ///
        /// A longer run may end lower than a shorter one, so in general every run up to the
        /// first that does not fit has to be laid out. Transitive layouts allow a shortcut. Every
        /// layout puts the nodes of a clique on one path, so it ends at least at the weight of
        /// the heaviest clique above the base; a transitive one ends there exactly, since its
        /// paths are cliques. A shorter run is an induced subgraph of a longer one, so when the
        /// longer run's layout is transitive the shorter run's is too and ends no higher. Hence
        /// once a run with a transitive layout fits, all shorter runs fit, and the search leaps
        /// ahead: the leap doubles after each such run, and halves when the run it lands on does
        /// not fit or is not transitive, down to one node at a time.
        ///
        /// A run without a transitive orientation is oriented greedily, and adding a node can
        /// turn arcs among the earlier ones (on a residual ladder, a few nodes back). Where the
        /// runs are the first nodes in node order, each run is the one before grown by a node:
        /// its orientation is taken up where the one before first came near that node (see
        /// GreedyOrientation), and only the nodes its changed arcs lead to are placed again.
        /// Otherwise each run is oriented afresh. Testing a run needs only its highest end,
        /// which does not depend on the order its nodes are placed in; only the run kept is
        /// laid out in full.
        Kept DropAndFitImplGreedy(const CompactGraph& component) {
            std::vector<uint32_t> order(component.Size());
            std::vector<double> singleCost(component.Size());
            for (uint32_t node = 0; node < component.Size(); ++node) {
                order[node] = node;
                singleCost[node] = (*mCost)(Selection{{ValueOf(component, node), true}}, 1);
            }
            std::stable_sort(order.begin(), order.end(), [&](uint32_t left, uint32_t right) {
                return singleCost[left] < singleCost[right];
            });

            // Every run up to `known` nodes fits, and `fitting` holds the longest of them in
            // node order. A run is laid out in full only once it is the answer. When all
            // weights together fit, the whole list is the answer at once.
            const std::optional<Weight> total = TotalWeight(component, order);
            const bool allFit = total && *total <= mCapacity;
            size_t known = 0;
            size_t leap = allFit ? order.size() : 1;
            // The runs leapt over are never laid out, so leap only where no run can exceed the
            // range of Weight: laying out one that does is fatal, and must stay so.
            const bool mayLeap = total.has_value();
            std::vector<uint32_t> fitting;
            std::vector<uint32_t> added;
            std::vector<uint32_t> members;
            CompactGraph run;
            // For runs of the first nodes in node order: the highest neighbour of each node.
            std::vector<uint32_t> highest(component.Size(), 0);
            for (uint32_t node = 0; node < component.Size(); ++node) {
                const auto adjacent = component.Adjacent(node);
                highest[node] = adjacent.empty() ? 0 : adjacent.back().first;
            }
            size_t lastFirstNodes = 0;
            compact::KeptEnds<Weight> ends;
            while (known < order.size()) {
                const size_t count = std::min(order.size(), known + leap);
                // One node above all that fit is tried at the end of `fitting` itself.
                const bool appends =
                    count == known + 1 && (fitting.empty() || order[known] > fitting.back());
                if (appends) {
                    fitting.push_back(order[known]);
                } else {
                    added.assign(order.begin() + static_cast<std::ptrdiff_t>(known),
                                 order.begin() + static_cast<std::ptrdiff_t>(count));
                    std::sort(added.begin(), added.end());
                    members.clear();
                    std::merge(fitting.begin(), fitting.end(), added.begin(), added.end(),
                               std::back_inserter(members));
                }
                const std::vector<uint32_t>& tried = appends ? fitting : members;
                const bool firstNodes = tried.back() + 1 == tried.size();
                const compact::Growth growth{
                    {highest.data(), tried.size()},
                    firstNodes && lastFirstNodes != 0 && lastFirstNodes + 1 == tried.size()};
                if (growth.grown) {
                    run.AddNextOf(component);
                } else {
                    component.Induce(tried, mWork, run);
                }
                lastFirstNodes = firstNodes ? tried.size() : 0;
                const auto [fits, transitive] = compact::LayOutFits<Weight>(
                    run, [&](uint32_t node) { return mWeights[run.Origin(node)]; }, mBase,
                    mCapacity, mWork, firstNodes ? &growth : nullptr, firstNodes ? &ends : nullptr);
                if (fits && (count == known + 1 || transitive || allFit)) {
                    if (!appends) {
                        std::swap(fitting, members);
                    }
                    known = count;
                    leap = mayLeap && transitive ? leap * 2 : 1;
                } else if (count == known + 1) {
                    if (appends) {
                        fitting.pop_back();
                    }
                    break;
                } else {
                    leap = std::max<size_t>(leap / 2, 1);
                }
            }
            const CompactLayout layout = LayOut(component.Induced(fitting, mWork), mBase);
            return {{}, IntervalsOf(layout.placement, fitting), layout.placement.EndOr(mBase)};
        }

        /// Every node of the component, true for those selected.
        Selection SelectionOf(const CompactGraph& component,
                              const std::vector<uint32_t>& selection) const {
            Selection map;
            for (uint32_t node = 0; node < component.Size(); ++node) {
                map.emplace(ValueOf(component, node), false);
            }
            for (const uint32_t node : selection) {
                map[ValueOf(component, node)] = true;
            }
            return map;
        }

        /// Starts from every candidate and drops one critical node per round, trying the
        /// heaviest first, until some layout fits; then keeps the cheapest fitting selection.
        Kept DropAndFitImplExhaustive(const CompactGraph& component) {
            std::vector<uint32_t> current(component.Size());
            for (uint32_t node = 0; node < component.Size(); ++node) {
                current[node] = node;
            }
            // The wishes of this component, which a round may give up.
            std::vector<uint8_t> wished(component.Size());
            for (uint32_t node = 0; node < component.Size(); ++node) {
                wished[node] = mWished[component.Origin(node)];
            }
            std::vector<Kept> feasible;
            while (feasible.empty()) {
                if (current.empty()) {
                    feasible.push_back({{}, {}, mBase});
                    break;
                }
                const CompactGraph run = component.Induced(current, mWork);
                const CompactLayout layout = LayOut(run, mBase);
                const Weight end = layout.placement.EndOr(mBase);
                if (end <= mCapacity) {
                    feasible.push_back({current, IntervalsOf(layout.placement, current), end});
                    break;
                }
                std::optional<Kept> next =
                    TryDroppingOne(component, layout, current, wished, feasible);
                if (feasible.empty()) {
                    QAVREN_CHECK(next.has_value());
                    current = std::move(next->selection);
                }
            }

            size_t cheapest = 0;
            double lowest = std::numeric_limits<double>::infinity();
            for (size_t index = 0; index < feasible.size(); ++index) {
                const double value = (*mCost)(SelectionOf(component, feasible[index].selection), 1);
                if (index == 0 || value < lowest) {
                    cheapest = index;
                    lowest = value;
                }
            }
            return std::move(feasible[cheapest]);
        }

        /// One round of the exhaustive search over a layout of `current` that does not fit:
        /// lays the layout out again without each tried critical node. Fitting trials join
        /// `feasible`; the result is the cheapest trial that does not fit, the first one tried
        /// when none is cheaper than the largest cost, so that every round drops a node.
        std::optional<Kept> TryDroppingOne(const CompactGraph& component,
                                           const CompactLayout& layout,
                                           const std::vector<uint32_t>& current,
                                           std::vector<uint8_t>& wished,
                                           std::vector<Kept>& feasible) {
            if (std::all_of(current.begin(), current.end(),
                            [&](uint32_t node) { return wished[node] == 1; })) {
                std::fill(wished.begin(), wished.end(), 0);
            }
            // Node i of the layout is current[i].
            std::vector<uint32_t> trials;
            for (const uint32_t node :
                 compact::CriticalNodes(layout.digraph, layout.placement.rightmost)) {
                if (wished[current[node]] == 0) {
                    trials.push_back(node);
                }
            }
            const auto weightOf = [&](uint32_t node) {
                return mWeights[component.Origin(current[node])];
            };
            std::stable_sort(trials.begin(), trials.end(), [&](uint32_t left, uint32_t right) {
                return weightOf(left) > weightOf(right);
            });
            const size_t tried = mOwner->TrialsToTry(trials.size());

            std::optional<Kept> cheapest;
            double lowest = std::numeric_limits<double>::max();
            std::vector<uint8_t> leftOut(current.size(), 0);
            for (size_t index = 0; index < tried; ++index) {
                const uint32_t dropped = trials[index];
                std::vector<uint32_t> selection;
                selection.reserve(current.size());
                for (uint32_t node = 0; node < current.size(); ++node) {
                    if (node != dropped) {
                        selection.push_back(current[node]);
                    }
                }
                leftOut[dropped] = 1;
                const compact::Placement<Weight> placement =
                    compact::Place<Weight>(layout.digraph, weightOf, mBase, leftOut);
                leftOut[dropped] = 0;
                const Weight end = placement.EndOr(mBase);
                if (end <= mCapacity) {
                    feasible.push_back(
                        {std::move(selection), IntervalsOf(placement, current), end});
                    continue;
                }
                const double value = (*mCost)(SelectionOf(component, selection), end - mBase);
                if (!cheapest || value < lowest) {
                    lowest = value;
                    cheapest = Kept{std::move(selection), IntervalsOf(placement, current), end};
                }
            }
            return cheapest;
        }

        /// Places each candidate left out, in node order, just above its highest placed
        /// neighbour when it still fits there.
        void Undrop(const CompactGraph& component, Kept& best) const {
            std::vector<uint8_t> placed(component.Size(), 0);
            std::vector<Weight> ends(component.Size(), 0);
            for (const auto& [node, begin, end] : best.intervals) {
                placed[node] = 1;
                ends[node] = end;
            }
            for (uint32_t node = 0; node < component.Size(); ++node) {
                if (placed[node] == 1) {
                    continue;
                }
                Weight start = mBase;
                for (const uint32_t neighbor : component.Neighbors(node)) {
                    if (placed[neighbor] == 1) {
                        start = std::max(start, ends[neighbor]);
                    }
                }
                const Weight weight = mWeights[component.Origin(node)];
                if (Fits(start, weight, mCapacity)) {
                    const auto end = static_cast<Weight>(start + weight);
                    best.intervals.emplace_back(node, start, end);
                    placed[node] = 1;
                    ends[node] = end;
                    best.end = std::max(best.end, end);
                }
            }
        }

        const IntervalColoring* mOwner;
        const NodeList* mNodes;
        CompactGraph mGraph;
        std::vector<Weight> mWeights;
        Weight mCapacity;
        Weight mBase;
        const CostFunction* mCost;
        std::vector<uint8_t> mCandidate;
        std::vector<uint8_t> mWished;
        std::vector<uint8_t> mKept;
        std::vector<Weight> mKeptBegin;
        std::vector<Weight> mKeptEnd;
        compact::Workspace mWork;
    };

    /// All of `count` trials while they are fewer than `maxCombinations`, else the `coverage`
    /// share of them, at least one. A coverage outside [0, 1], NaN too, still tries at least one
    /// and at most all.
    size_t TrialsToTry(size_t count) const {
        if (count < mMaxCombinations) {
            return count;
        }
        const double share =
            std::floor(static_cast<double>(mCoverage) * static_cast<double>(count));
        if (!(share >= 1.0)) {
            return std::min<size_t>(count, 1);
        }
        return share >= static_cast<double>(count) ? count : static_cast<size_t>(share);
    }

    const UG* mGraph;
    WeightFunction mWeight;
    uint32_t mExhaustive;
    float mCoverage;
    uint64_t mMaxCombinations;
    Weight mBaseOffset;
};

}  // namespace qavren::algorithm
