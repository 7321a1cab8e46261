#pragma once

// The interval colouring as first written: every run of the greedy search and every layout goes
// through the generic graph classes. The tests hold the library's faster form to its results,
// colouring for colouring.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qavren/algorithm/IntervalColoring.h"
#include "qavren/algorithm/Orientation.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::algorithm::reference {

using algorithm::Coloring;
using algorithm::ColoringLayout;

/// Colours an undirected conflict graph, which must outlive the colouring, with the weight of
/// each node. No interval starts below `baseOffset`.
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
    Layout operator()() const { return LayOut().first; }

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
        const View candidates = Subgraph<UG>(*mGraph)(
            [&](const Node& node) { return IsCandidate(node, capacity, mustDrop); });
        NodeSet keep = mustKeep;
        AdjustIncludeSet(candidates, keep);

        const CostFunction costOf =
            cost ? cost : CostFunction([](const Selection&, uint64_t) { return 0.0; });
        ColoringType kept;
        Weight keptEnd = mBaseOffset;
        for (const View& component : ConnectedComponents<View>(candidates)()) {
            const DropAndFitResult part =
                mExhaustive == 1
                    ? DropAndFitImplExhaustive(component, capacity, costOf, mustDrop, keep)
                    : DropAndFitImplGreedy(component, capacity, costOf, mustDrop, keep);
            keptEnd = std::max(keptEnd, part.keptEnd);
            for (const Node& node : component.Nodes()) {
                if (const auto interval = part.kept(node)) {
                    kept.Set(node, *interval);
                }
            }
        }
        auto [dropped, droppedEnd] = ColorUnkept(*mGraph, kept);
        return {std::move(kept), keptEnd, std::move(dropped), droppedEnd};
    }

private:
    template <typename, std::unsigned_integral>
    friend class IntervalColoring;

    using View = SubgraphView<UG>;

    /// Colourings made along the way give up on transitivity beyond this many components.
    static constexpr uint32_t kColoringComponents = 10;
    static constexpr uint64_t kInnerCombinations = 100;

    /// A selection of nodes with their layout.
    struct Kept {
        NodeList selection;
        ColoringType coloring;
        Weight end;
    };

    static bool Fits(Weight start, Weight length, Weight limit) {
        return start <= limit && length <= limit - start;
    }

    bool IsCandidate(const Node& node, Weight capacity, const NodeSet& mustDrop) const {
        const Weight weight = mWeight(node);
        return weight > 0 && Fits(mBaseOffset, weight, capacity) && !mustDrop.contains(node);
    }

    /// The nodes of a component that may be kept, in its order.
    NodeList Candidates(const View& component, Weight capacity, const NodeSet& mustDrop) const {
        NodeList candidates;
        for (const Node& node : component.Nodes()) {
            if (IsCandidate(node, capacity, mustDrop)) {
                candidates.push_back(node);
            }
        }
        return candidates;
    }

    /// Conflicting wishes cannot all be kept: then none counts.
    static void AdjustIncludeSet(const View& candidates, NodeSet& mustKeep) {
        for (const Node& node : mustKeep) {
            for (const Node& neighbor : candidates.Neighbors(node)) {
                if (neighbor != node && mustKeep.contains(neighbor)) {
                    mustKeep.clear();
                    return;
                }
            }
        }
    }

    /// The layout of every node, and whether the orientation it follows is transitive.
    std::pair<Layout, bool> LayOut() const {
        const TROApproximation<UG> approximation(*mGraph, {}, kColoringComponents);
        const Orientation<UG> orientation =
            approximation.empty() ? AcyclicOrientation<UG>(*mGraph)() : approximation[0];
        Digraph digraph = orientation.CreateDigraph();
        Placement placement = FromDigraph(digraph);
        NodeList critical = CriticalNodes(digraph, placement.rightmost);
        return {{std::move(digraph), std::move(placement.coloring), std::move(critical)},
                approximation.IsTransitive()};
    }

    template <typename G>
    IntervalColoring<G, Weight> Inner(const G& graph, Weight baseOffset) const {
        return IntervalColoring<G, Weight>(graph, mWeight, 0, 1.0F, kInnerCombinations, baseOffset);
    }

    template <typename G>
    Layout Color(const G& graph, Weight baseOffset) const {
        return Inner(graph, baseOffset)();
    }

    /// The nodes of `graph` without a kept interval, laid out together from 0, and their end.
    template <typename G>
    std::pair<ColoringType, Weight> ColorUnkept(const G& graph, const ColoringType& kept) const {
        const auto unkept = Subgraph<G>(graph)([&](const Node& node) { return !kept.Has(node); });
        Layout layout = Color(unkept, 0);
        const Weight end = RightMost(layout.coloring, layout.critical, 0);
        return {std::move(layout.coloring), end};
    }

    template <typename Nodes>
    View Select(const View& component, const Nodes& nodes) const {
        const NodeSet members(nodes.begin(), nodes.end());
        return Subgraph<View>(component)([&](const Node& node) { return members.contains(node); });
    }

    static Selection SelectionOf(const View& component, const NodeList& selection) {
        Selection map;
        for (const Node& node : component.Nodes()) {
            map.emplace(node, false);
        }
        for (const Node& node : selection) {
            map[node] = true;
        }
        return map;
    }

    /// Keeps the longest run of the cheapest nodes, one at a time, whose layout still fits.
    ///
    /// A longer run may end lower than a shorter one, so in general every run up to the first
    /// that does not fit has to be laid out. Transitive layouts allow a shortcut. Every layout
    /// puts the nodes of a clique on one path, so it ends at least at the weight of the heaviest
    /// clique above the base; a transitive one ends there exactly, since its paths are cliques.
    /// A shorter run is an induced subgraph of a longer one, so when the longer run's layout is
    /// transitive the shorter run's is too and ends no higher. Hence once a run with a transitive
    /// layout fits, all shorter runs fit, and the search leaps ahead: the leap doubles after each
    /// such run, and halves when the run it lands on does not fit or is not transitive, down to
    /// one node at a time.
    DropAndFitResult DropAndFitImplGreedy(const View& component, Weight capacity,
                                          const CostFunction& cost, const NodeSet& mustDrop,
                                          const NodeSet&) const {
        NodeList order = Candidates(component, capacity, mustDrop);
        std::unordered_map<Node, double> singleCost;
        for (const Node& node : order) {
            singleCost.emplace(node, cost(Selection{{node, true}}, 1));
        }
        std::stable_sort(order.begin(), order.end(), [&](const Node& left, const Node& right) {
            return singleCost.at(left) < singleCost.at(right);
        });

        // Every run up to `known` nodes fits, and `best` holds the longest of them. When all
        // weights together fit, the whole list is the answer at once.
        Kept best{{}, {}, mBaseOffset};
        const bool allFit = AllFit(order, capacity);
        size_t known = 0;
        size_t leap = allFit ? order.size() : 1;
        // The runs leapt over are never laid out, so leap only where no run can exceed the range
        // of Weight: laying out one that does is fatal, and must stay so.
        const bool mayLeap = TotalWeight(order).has_value();
        while (known < order.size()) {
            const size_t count = std::min(order.size(), known + leap);
            const View run = Select(component, order, count);
            auto [layout, transitive] = Inner(run, mBaseOffset).LayOut();
            const Weight end = RightMost(layout.coloring, layout.critical, mBaseOffset);
            if (end <= capacity && (count == known + 1 || transitive || allFit)) {
                best = {NodeList(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count)),
                        std::move(layout.coloring), end};
                known = count;
                leap = mayLeap && transitive ? leap * 2 : 1;
            } else if (count == known + 1) {
                break;
            } else {
                leap = std::max<size_t>(leap / 2, 1);
            }
        }
        return Finish(std::move(best), capacity, component, mustDrop);
    }

    /// The first `count` nodes of a list as a subgraph of the component.
    View Select(const View& component, const NodeList& nodes, size_t count) const {
        const NodeSet members(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(count));
        return Subgraph<View>(component)([&](const Node& node) { return members.contains(node); });
    }

    /// The sum of the weights and the base offset, or none beyond the range of Weight.
    std::optional<Weight> TotalWeight(const NodeList& nodes) const {
        std::optional<Weight> total = mBaseOffset;
        for (const Node& node : nodes) {
            total = total ? CheckedAdd(*total, mWeight(node)) : std::nullopt;
        }
        return total;
    }

    /// Whether the nodes fit above the base offset even when stacked one on another.
    bool AllFit(const NodeList& nodes, Weight capacity) const {
        const std::optional<Weight> total = TotalWeight(nodes);
        return total && *total <= capacity;
    }

    /// Starts from every candidate and drops one critical node per round, trying the heaviest
    /// first, until some layout fits; then keeps the cheapest fitting selection.
    DropAndFitResult DropAndFitImplExhaustive(const View& component, Weight capacity,
                                              const CostFunction& cost, const NodeSet& mustDrop,
                                              NodeSet mustKeep) const {
        NodeList current = Candidates(component, capacity, mustDrop);
        typename UG::template List<Kept> feasible;
        while (feasible.empty()) {
            if (current.empty()) {
                feasible.push_back({{}, {}, mBaseOffset});
                break;
            }
            const Layout layout = Color(Select(component, current), mBaseOffset);
            const Weight end = RightMost(layout.coloring, layout.critical, mBaseOffset);
            if (end <= capacity) {
                feasible.push_back({current, layout.coloring, end});
                break;
            }
            std::optional<Kept> next =
                TryDroppingOne(component, layout, current, capacity, cost, mustKeep, feasible);
            if (feasible.empty()) {
                QAVREN_CHECK(next.has_value());
                current = std::move(next->selection);
            }
        }

        size_t cheapest = 0;
        double lowest = std::numeric_limits<double>::infinity();
        for (size_t index = 0; index < feasible.size(); ++index) {
            const double value = cost(SelectionOf(component, feasible[index].selection), 1);
            if (index == 0 || value < lowest) {
                cheapest = index;
                lowest = value;
            }
        }
        return Finish(std::move(feasible[cheapest]), capacity, component, mustDrop);
    }

    /// One round of the exhaustive search over a layout that does not fit: lays the layout out
    /// again without each tried critical node. Fitting trials join `feasible`; the result is the
    /// cheapest trial that does not fit, the first one tried when none is cheaper than the
    /// largest cost, so that every round drops a node.
    std::optional<Kept> TryDroppingOne(const View& component, const Layout& layout,
                                       const NodeList& current, Weight capacity,
                                       const CostFunction& cost, NodeSet& mustKeep,
                                       typename UG::template List<Kept>& feasible) const {
        if (std::all_of(current.begin(), current.end(),
                        [&](const Node& node) { return mustKeep.contains(node); })) {
            mustKeep.clear();
        }
        typename UG::template List<NodeList> trials;
        for (NodeList trial : Combination<Node, UG::template List>(layout.critical, 1)) {
            if (std::none_of(trial.begin(), trial.end(),
                             [&](const Node& node) { return mustKeep.contains(node); })) {
                trials.push_back(std::move(trial));
            }
        }
        const auto totalWeight = [&](const NodeList& nodes) {
            Weight total = 0;
            for (const Node& node : nodes) {
                total += mWeight(node);
            }
            return total;
        };
        std::stable_sort(trials.begin(), trials.end(),
                         [&](const NodeList& left, const NodeList& right) {
                             return totalWeight(left) > totalWeight(right);
                         });
        const size_t tried = TrialsToTry(trials.size());

        std::optional<Kept> cheapest;
        double lowest = std::numeric_limits<double>::max();
        for (size_t index = 0; index < tried; ++index) {
            const NodeSet dropped(trials[index].begin(), trials[index].end());
            NodeList selection;
            for (const Node& node : current) {
                if (!dropped.contains(node)) {
                    selection.push_back(node);
                }
            }
            const auto rest = Subgraph<Digraph>(layout.digraph)(
                [&](const Node& node) { return !dropped.contains(node); });
            Placement placement = FromDigraph(rest);
            const Weight end =
                placement.rightmost ? placement.coloring(*placement.rightmost)->end : mBaseOffset;
            if (end <= capacity) {
                feasible.push_back({std::move(selection), std::move(placement.coloring), end});
                continue;
            }
            const double value = cost(SelectionOf(component, selection), end - mBaseOffset);
            if (!cheapest || value < lowest) {
                lowest = value;
                cheapest = Kept{std::move(selection), std::move(placement.coloring), end};
            }
        }
        return cheapest;
    }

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

    /// Undrop, then the layout of what the component still leaves out.
    DropAndFitResult Finish(Kept best, Weight capacity, const View& component,
                            const NodeSet& mustDrop) const {
        Undrop(best, capacity, component, mustDrop);
        auto [dropped, droppedEnd] = ColorUnkept(component, best.coloring);
        return {std::move(best.coloring), best.end, std::move(dropped), droppedEnd};
    }

    /// Places each candidate left out, in node order, just above its highest placed neighbour
    /// when it still fits there.
    void Undrop(Kept& best, Weight capacity, const View& component, const NodeSet& mustDrop) const {
        for (const Node& node : component.Nodes()) {
            if (!IsCandidate(node, capacity, mustDrop) || best.coloring.Has(node)) {
                continue;
            }
            Weight start = mBaseOffset;
            for (const Node& neighbor : component.Neighbors(node)) {
                if (const auto interval = best.coloring(neighbor)) {
                    start = std::max(start, interval->end);
                }
            }
            const Weight weight = mWeight(node);
            if (Fits(start, weight, capacity)) {
                best.coloring.Set(node, {start, static_cast<Weight>(start + weight), false, true});
                best.end = std::max(best.end, static_cast<Weight>(start + weight));
            }
        }
    }

    /// The rightmost node and every node with a path to it, depth-first over reversed edges.
    static NodeList CriticalNodes(const Digraph& digraph, const std::optional<Node>& rightmost) {
        if (!rightmost) {
            return {};
        }
        Digraph reversed(digraph.Nodes());
        typename Digraph::EdgesType edges;
        for (const Node& node : digraph.Nodes()) {
            for (const Node& predecessor : digraph.Predecessors(node)) {
                edges.SetEdge(node, predecessor);
            }
        }
        reversed.AssignEdges(std::move(edges));
        NodeList critical;
        DFS<Digraph>(reversed).Visit(*rightmost,
                                     [&](const Node& node, const Node*) {
                                         critical.push_back(node);
                                         return true;
                                     },
                                     {}, {});
        return critical;
    }

    const UG* mGraph;
    WeightFunction mWeight;
    uint32_t mExhaustive;
    float mCoverage;
    uint64_t mMaxCombinations;
    Weight mBaseOffset;
};

}  // namespace qavren::algorithm::reference
