#include "qavren/compiler/plan/Partitioner.h"

#include <algorithm>
#include <ostream>
#include <unordered_set>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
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
    SubgraphInfo rebuilt = info->Copy();
    for (const qir::Layer* layer : refreshed) {
        rebuilt.Erase(layer);
    }
    edit(rebuilt);
    for (const qir::Layer* layer : refreshed) {
        rebuilt.Insert(layer);
    }
    *info = std::move(rebuilt);
}

/// The layers of the information that read the tensor, in position order, each once.
std::vector<const qir::Layer*> ReadersIn(const SubgraphInfo& info, const qir::Tensor& tensor) {
    std::vector<const qir::Layer*> readers;
    for (const qir::Use& use : tensor.GetUses()) {
        if (info.Contains(use.GetUser()) &&
            std::ranges::find(readers, use.GetUser()) == readers.end()) {
            readers.push_back(use.GetUser());
        }
    }
    return readers;
}

/// Points the information's reads of each tensor at its replacement, copying the tensor's
/// metadata onto it.
void Rewire(SubgraphInfo* info,
            const std::vector<std::pair<const qir::Tensor*, qir::Tensor*>>& replacements) {
    if (replacements.empty()) {
        return;
    }
    std::vector<const qir::Layer*> readers;
    for (const auto& [old, replacement] : replacements) {
        for (const qir::Layer* reader : ReadersIn(*info, *old)) {
            if (std::ranges::find(readers, reader) == readers.end()) {
                readers.push_back(reader);
            }
        }
    }
    Rebuild(info, readers, [&](SubgraphInfo& rebuilt) {
        for (const auto& [old, replacement] : replacements) {
            auto* const tensor = const_cast<qir::Tensor*>(old);
            tensor->ReplaceUsesWithIf(replacement, [&](const qir::Use& use) {
                return rebuilt.Contains(use.GetUser()) ||
                       std::ranges::find(readers, use.GetUser()) != readers.end();
            });
            tensor->PropagateMetadata<true>(*replacement);
        }
    });
}

const char* KindName(TargetId id) {
    if (id.GetKind() == TargetId::KRIX_2_1) {
        return "KRIX_1_7e";
    }
    const char* const name = id.GetName();
    return name != nullptr ? name : "UnknownTarget";
}

}  // namespace

ExecutionPlan ExecutionPlannerBase::GetPlan(qir::Module& module) const {
    const NamedScopeTimer timer(TimerAttr{.name = "ExecutionPlanner",
                                          .text = "Find Execution Plan",
                                          .category = "Compiler Status",
                                          .group = "compiler"});
    return GetPlanImpl(module);
}

ExecutionPlan Partitioner::GetPlanImpl(qir::Module& module) const {
    ExecutionPlan plan(module);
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
            const auto step = std::ranges::find_if(steps, [&](const ExecutionStep& s) {
                return layer->GetParent() == &s.graph->GetLayers();
            });
            QAVREN_CHECK(step != steps.end()) << "A control-flow layer lies in no step";
            std::vector<TargetId> allowed{step->targetId};
            if (step->targetId.GetKind() == TargetId::QVM) {
                allowed = targets.GetTargetIds();
            }
            for (const qir::Graph* successor : layer->GetGraphs()) {
                local.try_emplace(successor, allowed);
            }
        }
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

std::vector<ExecutionStep> Partitioner::GetExecutionPlanFor(
    qir::Graph& graph, TargetRestrictions* restrictions) const {
    const auto entry = restrictions->find(&graph);
    if (entry == restrictions->end()) {
        restrictions->emplace(&graph, targets.GetTargetIds());
        return GetPlanImpl(graph);
    }
    const TargetList restricted(entry->second, options);
    std::vector<ExecutionStep> steps = GetPlanImpl(graph, restricted);
    for (ExecutionStep& step : steps) {
        const Target& own = targets.GetTarget(step.targetId);
        step.target = own.GetName() != nullptr ? own.GetName() : "";
        step.targetId = own.id;
    }
    return steps;
}

std::vector<ExecutionStep> Partitioner::GetPlanImpl(qir::Graph& graph,
                                                    const TargetList& list) const {
    SubgraphInfoBuilder builder(TargetInfo::GetTargetInfoVec(list), hints);
    SubgraphInfoBuilder::Result built = builder.Build(graph);
    if (built.empty()) {
        return {};
    }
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
        if (group.has_value() && *group >= 1 && *group <= 255) {
            step.deviceGroupId = static_cast<uint8_t>(*group);
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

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
    for (size_t index = infos.size(); index-- > 0;) {
        for (const qir::Layer* layer : infos[index]->GetLayers()) {
            owner[layer] = index;
        }
    }
    qir::LayerList& layers = graph->GetLayers();
    for (auto position = layers.begin(); position != layers.end();) {
        qir::Layer& layer = *position++;
        const auto entry = owner.find(&layer);
        if (entry != owner.end()) {
            qir::LayerList& target = graphs[entry->second]->GetLayers();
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
    for (size_t index = 0; index < infos.size(); ++index) {
        std::vector<std::pair<const qir::Tensor*, qir::Tensor*>> copies;
        std::unordered_set<const qir::Tensor*> seen;
        for (const qir::Layer* layer : infos[index]->GetLayers()) {
            for (const qir::Use& use : layer->GetOperands()) {
                const auto* const constant = qir::dyn_cast<qir::Constant>(use.GetDefTensor());
                if (constant != nullptr && seen.insert(constant).second) {
                    copies.emplace_back(constant, constant->GetConstant(graph->GetContext()));
                }
            }
        }
        Rewire(infos[index], copies);
    }

    if (infos.size() >= 2) {
        ConnectSubgraph(graphs, infos);
    }
    return graphs;
}

void Partitioner::ReplaceAllFrontendInput(const qir::Graph& graph,
                                          const std::vector<qir::Graph*>& graphs,
                                          const std::vector<SubgraphInfo*>& infos) {
    const std::vector<qir::Input*> inputs = graph.GetInputs();
    for (size_t index = 0; index < infos.size(); ++index) {
        std::vector<std::pair<const qir::Tensor*, qir::Tensor*>> copies;
        for (const qir::Input* input : inputs) {
            if (ReadersIn(*infos[index], *input).empty()) {
                continue;
            }
            const qir::IOLink link = input->GetLink();
            copies.emplace_back(input, graphs[index]->CreateInput(
                                           input->GetShape(), link.GetIndex(), link.IsFrontend()));
        }
        Rewire(infos[index], copies);
    }
}

void Partitioner::ConnectSubgraph(const std::vector<qir::Graph*>& graphs,
                                  const std::vector<SubgraphInfo*>& infos) {
    // Every boundary is found before any is rewired: rewiring moves uses between tensors, which
    // changes what the tests for leaving a subgraph see.
    std::vector<std::pair<std::vector<const qir::Tensor*>, std::vector<const qir::Tensor*>>> io;
    for (const SubgraphInfo* info : infos) {
        io.push_back(info->GetVirtualIO());
    }
    for (size_t index = 0; index < infos.size(); ++index) {
        const auto& [virtualInputs, virtualOutputs] = io[index];
        std::vector<const qir::Layer*> producers;
        for (const qir::Tensor* tensor : virtualOutputs) {
            const qir::Layer* const producer = qir::cast<qir::OpResult>(tensor)->GetOwner();
            if (std::ranges::find(producers, producer) == producers.end()) {
                producers.push_back(producer);
            }
        }
        Rebuild(infos[index], producers, [&](SubgraphInfo& rebuilt) {
            qir::LayerBuilder builder(*graphs[index]);
            for (const qir::Tensor* tensor : virtualOutputs) {
                auto* const result = const_cast<qir::Tensor*>(tensor);
                rebuilt.Insert(builder.SetOutput(result, tensor->GetId(), false));
            }
        });
        std::vector<std::pair<const qir::Tensor*, qir::Tensor*>> links;
        for (const qir::Tensor* tensor : virtualInputs) {
            links.emplace_back(
                tensor, graphs[index]->CreateInput(tensor->GetShape(), tensor->GetId(), false));
        }
        Rewire(infos[index], links);
    }
}

bool VerifyExecutionPlan(const ExecutionPlan& plan, const TargetList& targets) {
    for (const auto& [graphId, steps] : plan.steps) {
        if (!steps.empty() && steps.front().id != 0) {
            return false;
        }
        uint32_t last = 0;
        for (const ExecutionStep& step : steps) {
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

std::ostream& operator<<(std::ostream& out, const ExecutionStep& step) {
    out << "ExecutionStep\n";
    fmt::print(out, " ├ StepId: {}\n", step.id);
    fmt::print(out, " ├ Target: {}\n", KindName(step.targetId));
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
            fmt::print(out, "Graph[{}] Step[{}]\n", graphId, index);
            out << steps[index] << "\n";
        }
        fmt::print(out, "===End of Graph[{}]===\n", graphId);
    }
    return out;
}

}  // namespace qavren::compiler
