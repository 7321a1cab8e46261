/*
 * Turns a module into an execution plan by cutting each graph into one new graph per subgraph
 * information and recording a step for each. The layers are moved out of the original graph first;
 * then frontend inputs, constants and tensors that cross a boundary are replaced, in this order,
 * by inputs and copies that belong to the new graphs. InformationReads finds the reads to move,
 * and Rebuild keeps the informations in step with the edited layers. The target chosen for a
 * control-flow layer restricts the graphs it calls, which takes effect only for graphs planned
 * later. A finished plan can be verified against the targets and printed.
 */
#include "qavren/compiler/plan/Partitioner.h"

#include <algorithm>
#include <ostream>
#include <unordered_set>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
#include "qavren/common/SmallVector.h"
#include "qavren/common/Timer.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/compiler/plan/GraphQueries.h"
#include "qavren/compiler/plan/Partition.h"
#include "qavren/compiler/plan/SubgraphInfo.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/ControlFlowLayers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::compiler {
namespace {

/// Rebuilds an information around layers whose records change: they are taken out, the graph is
/// edited, and they are recorded again.
template <typename Edit>
void Rebuild(SubgraphInfo* info, const std::vector<const qir::Layer*>& refreshed, Edit&& edit) {
    // The edit works on a copy, which replaces the information only when the layers are back in.
    SubgraphInfo rebuilt = info->Copy();
    // The layers leave while their operands and uses are still the ones they were recorded with;
    // after the edit the old state could no longer be read off them.
    for (const qir::Layer* layer : refreshed) {
        rebuilt.Erase(layer);
    }
    // The edit may insert further layers into the copy, as ConnectSubgraph does with its output
    // layers.
    edit(rebuilt);
    for (const qir::Layer* layer : refreshed) {
        rebuilt.Insert(layer);
    }
    *info = std::move(rebuilt);
}

/// The reads of tensors by the layers of each information, for moving them onto replacements.
/// A tensor of many uses is walked once, when it is first asked about, however many informations
/// read it; each information then finds its own reads in use-list order, as walking the list
/// would find them. Moving the reads of one information leaves the order of the others' reads
/// alone, and the only reads that cutting adds to a tensor that informations still read are
/// those of the internal outputs of the information that produces it, which never moves them.
class InformationReads {
public:
    // Keeps a reference to the vector, which must outlive this object. Informations may share a
    // graph index, so each index is listed once and hears of a moved read once.
    explicit InformationReads(const std::vector<SubgraphInfo*>& infos) : mInfos(infos) {
        for (const SubgraphInfo* info : infos) {
            const GraphIndex* const graphIndex = info->GetIndex();
            if (graphIndex != nullptr &&
                std::ranges::find(mIndexes, graphIndex) == mIndexes.end()) {
                mIndexes.push_back(graphIndex);
            }
        }
    }

    /// The reads of the tensor by layers of information `index`, in use-list order.
    std::vector<qir::Use*> Of(const qir::Tensor& tensor, size_t index) {
        std::vector<qir::Use*> own;
        // A tensor of few uses is cheaper to walk than to look up.
        size_t walked = 0;
        // Stops at the ninth use, which leaves `walked` at 9 and marks the list as too long. With
        // exactly eight uses the walk is complete and its result is returned.
        for (qir::Use& use : const_cast<qir::Tensor&>(tensor).GetUses()) {
            if (++walked > kWalkedUses) {
                break;
            }
            if (mInfos[index]->Contains(use.GetUser())) {
                own.push_back(&use);
            }
        }
        if (walked <= kWalkedUses) {
            return own;
        }
        // The walk was cut short, so what it found may be incomplete and is dropped.
        own.clear();
        const std::vector<Read>& reads = ReadsOf(tensor);
        // A binary search, which relies on ReadsOf having sorted the reads by information.
        const auto [first, last] = std::ranges::equal_range(reads, index, {}, &Read::info);
        for (const Read& read : std::ranges::subrange(first, last)) {
            // Earlier informations that hold the layer too may have moved the read.
            if (read.use->GetDefTensor() == &tensor) {
                own.push_back(read.use);
            }
        }
        return own;
    }

    /// Points the read at `to` and tells the graph indexes of the informations.
    void Move(qir::Use* use, qir::Tensor* to) const {
        // Taken before the use is changed, because the graph indexes need the tensor that the read
        // came from.
        const qir::Tensor* const from = use->GetDefTensor();
        use->SetDefTensor(to);
        for (const GraphIndex* const graphIndex : mIndexes) {
            graphIndex->MovedRead(*use, *from);
        }
    }

private:
    // Longest use list that is walked directly on each question.
    static constexpr size_t kWalkedUses = 8;

    // One use of a tensor, paired with the position in mInfos of an information that holds the
    // reading layer.
    struct Read {
        size_t info;
        qir::Use* use;
    };

    /// The tensor's reads by layers of informations, by information and then in use-list order.
    const std::vector<Read>& ReadsOf(const qir::Tensor& tensor) {
        // Filled once for all tensors. A layer can lie in several informations, so each layer has
        // a list of holders, in rising order.
        if (mHolders.empty()) {
            for (uint32_t index = 0; index < mInfos.size(); ++index) {
                for (const qir::Layer* layer : mInfos[index]->GetLayers()) {
                    mHolders[layer].push_back(index);
                }
            }
        }
        const auto [entry, added] = mReads.try_emplace(&tensor);
        std::vector<Read>& reads = entry->second;
        // Only the first question about a tensor walks its uses. The entry is a snapshot from then
        // on, which is why Of compares each read with its current tensor.
        if (added) {
            for (qir::Use& use : const_cast<qir::Tensor&>(tensor).GetUses()) {
                // Uses by layers that no information holds are left out.
                const auto holders = mHolders.find(use.GetUser());
                if (holders != mHolders.end()) {
                    for (const uint32_t holder : holders->second) {
                        reads.push_back({holder, &use});
                    }
                }
            }
            // Stability keeps the use-list order among the reads of one information.
            std::ranges::stable_sort(reads, {}, &Read::info);
        }
        return reads;
    }

    // Positions in this vector are the information numbers used throughout the class.
    const std::vector<SubgraphInfo*>& mInfos;
    // Distinct graph indexes that have to hear of each moved read.
    std::vector<const GraphIndex*> mIndexes;
    /// The informations that hold each layer, made when a tensor of many uses is first asked
    /// about.
    std::unordered_map<const qir::Layer*, SmallVector<uint32_t, 1>> mHolders;
    // The reads of each tensor of many uses that has been asked about, kept for later
    // informations.
    std::unordered_map<const qir::Tensor*, std::vector<Read>> mReads;
};

/// Points the reads of each tensor by information `index` at its replacement, copying the
/// tensor's metadata onto it.
void Rewire(const std::vector<SubgraphInfo*>& infos, size_t index, InformationReads& reads,
            const std::vector<std::pair<const qir::Tensor*, qir::Tensor*>>& replacements) {
    // Avoids copying the information when nothing changes.
    if (replacements.empty()) {
        return;
    }
    // The reads are gathered before any is moved, because Rebuild has to know all affected layers
    // before the edit starts. Entry n belongs to replacement n.
    std::vector<std::vector<qir::Use*>> moved;
    std::vector<const qir::Layer*> readers;
    std::unordered_set<const qir::Layer*> seen;
    for (const auto& [old, replacement] : replacements) {
        moved.push_back(reads.Of(*old, index));
        for (const qir::Use* use : moved.back()) {
            // A layer that reads several of the tensors, or one of them twice, is taken out and
            // recorded again only once.
            if (seen.insert(use->GetUser()).second) {
                readers.push_back(use->GetUser());
            }
        }
    }
    Rebuild(infos[index], readers, [&](SubgraphInfo&) {
        for (size_t pair = 0; pair < replacements.size(); ++pair) {
            const auto& [old, replacement] = replacements[pair];
            for (qir::Use* use : moved[pair]) {
                reads.Move(use, replacement);
            }
            // Done for each pair, even when no read was found to move.
            const_cast<qir::Tensor*>(old)->PropagateMetadata<true>(*replacement);
        }
    });
}

}  // namespace

ExecutionPlan ExecutionPlannerBase::GetPlan(qir::Module& module) const {
    const NamedScopeTimer timer(TimerAttr{.name = "ExecutionPlanner",
                                          .text = "Find Execution Plan",
                                          .category = "Compiler Status",
                                          .group = "compiler"});
    return GetPlanImpl(module);
}

// Plans the graphs one after another and passes target restrictions from calling graphs to called
// ones. One graph without steps makes the whole result an empty plan.
ExecutionPlan Partitioner::GetPlanImpl(qir::Module& module) const {
    ExecutionPlan plan(module);
    // Collected up front, because planning creates new graphs in the same module, and these must
    // not be planned in turn.
    std::vector<qir::Graph*> graphs;
    for (qir::Graph& graph : module.GetGraphs()) {
        graphs.push_back(&graph);
    }
    TargetRestrictions restrictions;
    for (qir::Graph* graph : graphs) {
        const uint32_t graphId = plan.GetGraphId(*graph);
        // Cutting moves every layer out of the graph: find its control-flow layers first.
        const auto controlFlow = ExecutionPlan::GetControlFlowLayers(*graph);
        std::vector<ExecutionStep> steps = GetExecutionPlanFor(*graph, &restrictions);
        if (steps.empty()) {
            return ExecutionPlan(module);
        }
        TargetRestrictions local;
        for (const qir::ControlFlowBase* layer : controlFlow) {
            // After the cut, a layer's parent is the layer list of the new graph it was moved to,
            // which identifies its step.
            const auto step = std::ranges::find_if(steps, [&](const ExecutionStep& s) {
                return layer->GetParent() == &s.graph->GetLayers();
            });
            QAVREN_CHECK(step != steps.end()) << "A control-flow layer lies in no step";
            // A called graph may use only the target of the step that calls it, except that a step
            // on the QVM kind leaves all targets open.
            std::vector<TargetId> allowed{step->targetId};
            if (step->targetId.GetKind() == TargetId::QVM) {
                allowed = targets.GetTargetIds();
            }
            for (const qir::Graph* successor : layer->GetGraphs()) {
                // If several control-flow layers of this graph call the same successor, the first
                // one decides.
                local.try_emplace(successor, allowed);
            }
        }
        // The steps are moved away only now, since the search above still reads them.
        for (ExecutionStep& step : steps) {
            plan.Insert(graphId, std::move(step));
        }
        // Graphs planned already keep the kinds they were planned with.
        for (auto& [successor, allowed] : local) {
            restrictions.try_emplace(successor, std::move(allowed));
        }
    }
    return plan;
}

std::vector<ExecutionStep> Partitioner::GetPlanImpl(qir::Graph& graph) const {
    return GetPlanImpl(graph, targets);
}

// Plans a graph with the targets recorded for it, or with all of them when there is no record.
std::vector<ExecutionStep> Partitioner::GetExecutionPlanFor(
    qir::Graph& graph, TargetRestrictions* restrictions) const {
    const auto entry = restrictions->find(&graph);
    if (entry == restrictions->end()) {
        // Recording the full set marks the graph as planned, so that a caller handled later cannot
        // restrict it afterwards.
        restrictions->emplace(&graph, targets.GetTargetIds());
        return GetPlanImpl(graph);
    }
    const TargetList restricted(entry->second, options);
    std::vector<ExecutionStep> steps = GetPlanImpl(graph, restricted);
    // The steps were made against the restricted list. Name and id are looked up again in the full
    // list, which the rest of the plan refers to; a missing name becomes an empty string.
    for (ExecutionStep& step : steps) {
        const Target& own = targets.GetTarget(step.targetId);
        step.target = own.GetName() != nullptr ? own.GetName() : "";
        step.targetId = own.id;
    }
    return steps;
}

// `built`, `infos` and `graphs` run parallel: position n is the same subgraph in each. An empty
// result means that some layer found no target.
std::vector<ExecutionStep> Partitioner::GetPlanImpl(qir::Graph& graph,
                                                    const TargetList& list) const {
    SubgraphInfoBuilder builder(TargetInfo::GetTargetInfoVec(list), hints);
    SubgraphInfoBuilder::Result built = builder.Build(graph);
    if (built.empty()) {
        return {};
    }
    // The pointers refer into `built`, which must not grow or be sorted while they are in use.
    std::vector<SubgraphInfo*> infos;
    for (auto& [info, order] : built) {
        infos.push_back(&info);
    }
    const std::vector<qir::Graph*> graphs = PartitionGraph(graph.GetModule(), &graph, infos);
    const qir::Identifier deviceGroup = qir::Identifier::Get(graph.GetContext(), "deviceGroupId");
    std::vector<ExecutionStep> steps;
    for (size_t index = 0; index < built.size(); ++index) {
        const TargetInfo target = built[index].first.Target();
        ExecutionStep step(built[index].second, graphs[index], target.Name(), target->id);
        const std::optional<int64_t> group =
            qir::GetAttributeIfConsistent<int64_t, qir::AttrInt64>(*graphs[index], deviceGroup);
        // Zero and values above 255 leave the step's default in place. The upper limit is the
        // largest value of uint8_t, so the cast loses nothing, whereas 256 would turn into 0.
        if (group.has_value() && *group >= 1 && *group <= 255) {
            step.deviceGroupId = static_cast<uint8_t>(*group);
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// Returns one new graph per information, at the same position, and edits the informations in place
// to match. Layers that no information holds stay in the original graph.
std::vector<qir::Graph*> Partitioner::PartitionGraph(qir::Module* module, qir::Graph* graph,
                                                     const std::vector<SubgraphInfo*>& infos) {
    std::vector<qir::Graph*> graphs;
    for (size_t index = 0; index < infos.size(); ++index) {
        qir::Graph* const created = module->CreateGraph();
        graph->PropagateMetadata<true>(*created);
        graphs.push_back(created);
    }
    // A layer goes to the first information that holds it, in the graph's order.
    std::unordered_map<const qir::Layer*, size_t> owner;
    // Counts down so that the lowest index is written last and wins: a layer held by informations
    // 0 and 2 is first given to 2, then to 0. The decrement inside the condition ends the loop at
    // zero without wrapping.
    for (size_t index = infos.size(); index-- > 0;) {
        for (const qir::Layer* layer : infos[index]->GetLayers()) {
            owner[layer] = index;
        }
    }
    qir::LayerList& layers = graph->GetLayers();
    for (auto position = layers.begin(); position != layers.end();) {
        // The iterator moves on before the splice, because afterwards the layer's node belongs to
        // the other list and would lead the walk there.
        qir::Layer& layer = *position++;
        const auto entry = owner.find(&layer);
        if (entry != owner.end()) {
            qir::LayerList& target = graphs[entry->second]->GetLayers();
            // Appending in the order of the walk keeps the relative order of the layers in each
            // new graph.
            target.splice(target.end(), layers, qir::LayerList::iterator(&layer));
        }
    }
    // The output layers stay what they were and become the outputs of their new graphs, so that
    // no output list is left naming a destroyed layer.
    for (qir::Graph* created : graphs) {
        created->CollectOutputs();
    }

    ReplaceAllFrontendInput(*graph, graphs, infos);

    // Every graph reads its own copy of each constant, over the same bytes.
    InformationReads reads(infos);
    for (size_t index = 0; index < infos.size(); ++index) {
        std::vector<std::pair<const qir::Tensor*, qir::Tensor*>> copies;
        std::unordered_set<const qir::Tensor*> seen;
        // The copies are collected before Rewire runs, since Rewire replaces the information whose
        // layers are being walked.
        for (const qir::Layer* layer : infos[index]->GetLayers()) {
            for (const qir::Use& use : layer->GetOperands()) {
                const auto* const constant = qir::dyn_cast<qir::Constant>(use.GetDefTensor());
                // One copy per information, however many of its layers read the constant.
                if (constant != nullptr && seen.insert(constant).second) {
                    copies.emplace_back(constant, constant->GetConstant(graph->GetContext()));
                }
            }
        }
        Rewire(infos, index, reads, copies);
    }

    // With a single information no tensor crosses from one subgraph to another.
    if (infos.size() >= 2) {
        ConnectSubgraph(graphs, infos);
    }
    return graphs;
}

// Gives each information its own input in its new graph for each original input that it reads.
void Partitioner::ReplaceAllFrontendInput(const qir::Graph& graph,
                                          const std::vector<qir::Graph*>& graphs,
                                          const std::vector<SubgraphInfo*>& infos) {
    const std::vector<qir::Input*> inputs = graph.GetInputs();
    InformationReads reads(infos);
    for (size_t index = 0; index < infos.size(); ++index) {
        std::vector<std::pair<const qir::Tensor*, qir::Tensor*>> copies;
        for (const qir::Input* input : inputs) {
            // A graph gets no input that its layers do not read.
            if (reads.Of(*input, index).empty()) {
                continue;
            }
            // Index and frontend flag are carried over, so inputs made in several graphs from one
            // original input all refer to the same position.
            const qir::IOLink link = input->GetLink();
            copies.emplace_back(input, graphs[index]->CreateInput(
                                           input->GetShape(), link.GetIndex(), link.IsFrontend()));
        }
        Rewire(infos, index, reads, copies);
    }
}

// Replaces each tensor that crosses a boundary by an internal output in the producing graph and an
// internal input in each reading graph. Both carry the tensor's id: a tensor with id 42 becomes
// output 42 on one side and input 42 on the other, which is how the two ends can be matched.
void Partitioner::ConnectSubgraph(const std::vector<qir::Graph*>& graphs,
                                  const std::vector<SubgraphInfo*>& infos) {
    // Every boundary is found before any is rewired: rewiring moves uses between tensors, which
    // changes what the tests for leaving a subgraph see.
    std::vector<std::pair<std::vector<const qir::Tensor*>, std::vector<const qir::Tensor*>>> io;
    for (const SubgraphInfo* info : infos) {
        io.push_back(info->GetVirtualIO());
    }
    // Made anew here, because kept reads are a snapshot and the earlier replacements have moved
    // uses since.
    InformationReads reads(infos);
    for (size_t index = 0; index < infos.size(); ++index) {
        const auto& [virtualInputs, virtualOutputs] = io[index];
        // These layers are recorded again because the new output layers add uses to their results.
        // A layer with several leaving results is listed once.
        std::vector<const qir::Layer*> producers;
        std::unordered_set<const qir::Layer*> seen;
        for (const qir::Tensor* tensor : virtualOutputs) {
            const qir::Layer* const producer = qir::cast<qir::OpResult>(tensor)->GetOwner();
            if (seen.insert(producer).second) {
                producers.push_back(producer);
            }
        }
        Rebuild(infos[index], producers, [&](SubgraphInfo& rebuilt) {
            qir::LayerBuilder builder(*graphs[index]);
            for (const qir::Tensor* tensor : virtualOutputs) {
                auto* const result = const_cast<qir::Tensor*>(tensor);
                // SetOutput works on the graph; inserting the returned layer makes the information
                // hold it too.
                rebuilt.Insert(builder.SetOutput(result, tensor->GetId(), false));
            }
        });
        std::vector<std::pair<const qir::Tensor*, qir::Tensor*>> links;
        // Only the reads of this information move. The new output layers belong to the producing
        // information, so they go on reading the original tensor.
        for (const qir::Tensor* tensor : virtualInputs) {
            links.emplace_back(
                tensor, graphs[index]->CreateInput(tensor->GetShape(), tensor->GetId(), false));
        }
        Rewire(infos, index, reads, links);
    }
}

// The first pass checks the form of the steps for all graphs, and the second asks the targets
// about the layers. The second uses target and graph pointers without testing them, so it has to
// come after the first.
bool VerifyExecutionPlan(const ExecutionPlan& plan, const TargetList& targets) {
    for (const auto& [graphId, steps] : plan.steps) {
        // The ids of a graph start at 0.
        if (!steps.empty() && steps.front().id != 0) {
            return false;
        }
        uint32_t last = 0;
        for (const ExecutionStep& step : steps) {
            // Ids may repeat but not fall: 0, 1, 1, 2 passes and 0, 2, 1 does not. Equal ids
            // belong to subgraphs of the same schedule order.
            if (step.id < last || targets.GetTarget(step.target.c_str()) == nullptr ||
                !targets.HasTarget(step.targetId) || step.graph == nullptr) {
                return false;
            }
            last = step.id;
        }
    }
    for (const auto& [graphId, steps] : plan.steps) {
        for (const ExecutionStep& step : steps) {
            const Target* const target = targets.GetTarget(step.target.c_str());
            const std::vector<bool> supported = target->GetSupportedLayers(step.graph->GetLayers());
            // An answer with a different number of flags than layers counts as unsupported. A
            // graph without layers passes with an empty answer.
            const bool all = supported.size() == step.graph->GetLayers().size() &&
                             std::ranges::all_of(supported, [](bool ok) { return ok; });
            if (!all) {
                QAVREN_LOG(ERROR) << step.target << " reports unsupported op on execution step#"
                                  << step.id << " after execution plan has been decided!";
                return false;
            }
        }
    }
    return true;
}

// The step's graph must not be null, as its layers are listed. Output layers are shown by the name
// of the tensor they read and whether it leaves the plan or only the subgraph.
std::ostream& operator<<(std::ostream& out, const ExecutionStep& step) {
    out << "ExecutionStep\n";
    fmt::print(out, " ├ StepId: {}\n", step.id);
    fmt::print(out, " ├ Target: {}\n", TargetId::GetShownName(step.targetId.GetKind()));
    out << " └ Subgraph:\n";
    for (const qir::Layer& layer : *step.graph) {
        if (const auto* const output = qir::dyn_cast<qir::OutputLayer>(&layer)) {
            fmt::print(out, "   └ Output: {} ({})\n", output->GetOperand(0)->GetName(),
                       output->mLink.IsFrontend() ? "external" : "internal");
        } else {
            fmt::print(out, "   ├ {}\n", qir::Printing::PrettyLayer(layer, true));
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ExecutionPlan& plan) {
    for (uint32_t graphId = 0; graphId < plan.bindings.size(); ++graphId) {
        const auto steps = plan.GetExecutionSteps(graphId);
        fmt::print(out, "===Graph[{}] has {} Execution Step(s)===\n", graphId, steps.size());
        for (size_t index = 0; index < steps.size(); ++index) {
            // Prints the position in the list, which differs from the step's id when several steps
            // share one.
            fmt::print(out, "Graph[{}] Step[{}]\n", graphId, index);
            out << steps[index] << "\n";
        }
        fmt::print(out, "===End of Graph[{}]===\n", graphId);
    }
    return out;
}

}  // namespace qavren::compiler
