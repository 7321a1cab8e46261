/*
 * Records the execution hint of each layer, its target and group, in a table when that hint is
 * complete. If the options hold a nonempty usiPath, a verifier first examines the whole module:
 * each layer needs a complete hint, and each connected group of equal hints must be convex in the
 * dataflow. When either check fails, Run logs a warning and adds no hints, yet still returns true.
 * Verifier and recording both get their hints from a PlanAttrFactory over the same module context.
 */
#include "qavren/qir/pass/ExtractPlanInfoPass.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qavren/algorithm/Analysis.h"
#include "qavren/algorithm/EdgeSets.h"
#include "qavren/algorithm/Graph.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/pass/PlanAttr.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass {
namespace {

/// Checks that the hints of a module are complete and that layers grouped together can run as
/// one piece.
class ExecutionHintVerifier {
public:
    explicit ExecutionHintVerifier(const Module& module)
        : mModule(module), mFactory(module.GetContext()) {}

    bool IsComplete() const {
        for (const Graph& graph : mModule.GetGraphs()) {
            for (const Layer& layer : graph) {
                if (!mFactory.CreatePlanAttr(layer).IsComplete()) {
                    return false;
                }
            }
        }
        return true;
    }

    bool HasNonConvexHintGroup() const {
        for (const Graph& graph : mModule.GetGraphs()) {
            if (HasNonConvexHintGroup(graph)) {
                return true;
            }
        }
        return false;
    }

private:
    /// Layers are named by their list position.
    using Node = uint32_t;
    using Dataflow = algorithm::Graph<Node, algorithm::AdjacencyListEdges<Node>>;
    using Group = algorithm::SubgraphView<Dataflow>;

    bool HasNonConvexHintGroup(const Graph& graph) const {
        std::vector<const Layer*> layers;
        std::unordered_map<const Layer*, Node> positions;
        for (const Layer& layer : graph) {
            // The position equals the index in `layers` and later in `hints`, so one Node serves
            // all three, and the size must be read before the push.
            positions.emplace(&layer, static_cast<Node>(layers.size()));
            layers.push_back(&layer);
        }
        std::vector<PlanAttr> hints;
        for (const Layer* const layer : layers) {
            hints.push_back(mFactory.CreatePlanAttr(*layer));
        }
        const Dataflow dataflow = BuildDataflow(layers, positions);

        // The groups are the connected components of the edges between layers of equal hints.
        std::vector<bool> reached(layers.size(), false);
        // Each unreached layer starts a flood over edges in both directions, so a group is found
        // whole from whichever member comes first. In a chain 0 -> 1 -> 2 with hints A, B, A,
        // layers 0 and 2 are not joined, because the only path between them runs through B; that
        // gives three groups of one.
        for (Node start = 0; start < layers.size(); ++start) {
            if (reached[start]) {
                continue;
            }
            std::vector<Node> members;
            std::vector<Node> pending{start};
            reached[start] = true;
            while (!pending.empty()) {
                const Node node = pending.back();
                pending.pop_back();
                members.push_back(node);
                for (const auto* neighbours :
                     {&dataflow.Successors(node), &dataflow.Predecessors(node)}) {
                    for (const Node neighbour : *neighbours) {
                        // Marking on push rather than on pop keeps a layer with several neighbours
                        // in the group from being queued twice.
                        if (!reached[neighbour] && hints[neighbour] == hints[node]) {
                            reached[neighbour] = true;
                            pending.push_back(neighbour);
                        }
                    }
                }
            }
            // A single layer is trivially convex, so only groups of two or more pay for the check.
            if (members.size() >= 2 && !IsConvexGroup(dataflow, std::move(members))) {
                return true;
            }
        }
        return false;
    }

    /// An edge a -> b for each layer b that uses a result of a; successors in list order.
    static Dataflow BuildDataflow(const std::vector<const Layer*>& layers,
                                  const std::unordered_map<const Layer*, Node>& positions) {
        algorithm::AdjacencyListEdges<Node> edges;
        for (Node source = 0; source < layers.size(); ++source) {
            std::vector<Node> users;
            for (const OpResult& result : layers[source]->GetResults()) {
                for (const Use& use : result.GetUses()) {
                    const auto user = positions.find(use.GetUser());
                    // A user outside the graph's own layer list has no position and gets no edge.
                    if (user != positions.end()) {
                        users.push_back(user->second);
                    }
                }
            }
            std::sort(users.begin(), users.end());
            // A layer that reads two results of the source, or one result twice, appears
            // repeatedly; after sorting, unique leaves one edge for it.
            users.erase(std::unique(users.begin(), users.end()), users.end());
            for (const Node user : users) {
                edges.SetEdge(source, user);
            }
        }
        std::vector<Node> nodes(layers.size());
        for (Node node = 0; node < nodes.size(); ++node) {
            nodes[node] = node;
        }
        Dataflow dataflow(std::move(nodes));
        dataflow.AssignEdges(std::move(edges));
        return dataflow;
    }

    // A group is convex when no path leaves it and comes back. With edges a -> b, b -> c and a ->
    // c, the group {a, c} fails: b needs a and c needs b, so a and c cannot run as one piece.
    static bool IsConvexGroup(const Dataflow& dataflow, std::vector<Node> members) {
        std::sort(members.begin(), members.end());
        // The map is filled before the members are moved into the group, which leaves the vector
        // unusable.
        Dataflow::Map<Node, bool> isMember;
        for (const Node member : members) {
            isMember.emplace(member, true);
        }
        Group group(std::move(members));
        group.AssignEdges(algorithm::SubgraphEdges<Dataflow>(dataflow, std::move(isMember)));
        return algorithm::IsConvex<Group>(group)();
    }

    const Module& mModule;
    PlanAttrFactory mFactory;
};

}  // namespace

bool ExtractPlanInfoPass::NeedVerify() const {
    return !mOptions->usiPath.empty();
}

bool ExtractPlanInfoPass::Run(Module& module) {
    if (NeedVerify()) {
        const ExecutionHintVerifier verifier(module);
        // Completeness is tested first, so groups are compared only by full hints. One bad layer
        // discards the hints of the whole module.
        if (!verifier.IsComplete() || verifier.HasNonConvexHintGroup()) {
            QAVREN_LOG(WARNING) << "The execution hint is not complete, correct it if necessary.";
            return true;
        }
    }
    const PlanAttrFactory factory(module.GetContext());
    for (const Graph& graph : module.GetGraphs()) {
        for (const Layer& layer : graph) {
            const PlanAttr hint = factory.CreatePlanAttr(layer);
            // Without verification incomplete hints can get this far; such a layer is left out
            // while the others are still recorded.
            if (hint.IsComplete()) {
                // The table keeps a group in one byte.
                mHints.Add(&layer, hint.targetId, static_cast<uint8_t>(hint.groupId));
            }
        }
    }
    return true;
}

}  // namespace qavren::qir::pass
