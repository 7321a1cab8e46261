/*
 * Keeps the execution steps of a module's graphs under numeric graph ids and tells which graphs a
 * control-flow layer refers to. The ids come from bindings, and the constructor resolves the
 * successors of the control-flow layers once, so later queries are plain lookups. The plan holds
 * pointers to the module's graphs and layers, so the module must outlive it.
 */
#include "qavren/compiler/ExecutionPlan.h"

#include "qavren/common/Logging.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/ControlFlowLayers.h"

namespace qavren::compiler {

// The member bindings must be declared before successors, because members are initialized in
// declaration order and the second is computed from the first.
ExecutionPlan::ExecutionPlan(const qir::Module& module)
    : bindings(module), successors(GetSuccessorGraphIds(module, bindings)) {
    for (const qir::Graph& graph : module.GetGraphs()) {
        // GetGraph indexes this list by id, which relies on bindings numbering the graphs from
        // zero in the module's order.
        mGraphs.push_back(const_cast<qir::Graph*>(&graph));
    }
}

uint32_t ExecutionPlan::GetGraphId(const qir::Graph& graph) const {
    const std::optional<uint32_t> id = bindings.Get(&graph);
    QAVREN_CHECK(id.has_value()) << "The graph is not one of the plan's module";
    return *id;
}

qir::Graph* ExecutionPlan::GetGraph(uint32_t id) const {
    return id < mGraphs.size() ? mGraphs[id] : nullptr;
}

void ExecutionPlan::Insert(uint32_t graphId, ExecutionStep&& step) {
    steps[graphId].push_back(std::move(step));
}

std::span<ExecutionStep> ExecutionPlan::GetExecutionSteps(uint32_t graphId) {
    // Using find means that asking about a graph without steps adds no entry and gives an empty
    // span. A later Insert for the same graph can move the steps, so do not hold the span across
    // one.
    const auto entry = steps.find(graphId);
    return entry != steps.end() ? std::span<ExecutionStep>(entry->second)
                                : std::span<ExecutionStep>();
}

std::span<const ExecutionStep> ExecutionPlan::GetExecutionSteps(uint32_t graphId) const {
    const auto entry = steps.find(graphId);
    return entry != steps.end() ? std::span<const ExecutionStep>(entry->second)
                                : std::span<const ExecutionStep>();
}

const std::array<uint32_t, 2>& ExecutionPlan::GetSuccessorGraphIds(
    const qir::ControlFlowBase& layer) const {
    const auto entry = successors.find(&layer);
    QAVREN_CHECK(entry != successors.end()) << "The control-flow layer is not of the plan's module";
    return entry->second;
}

SmallVector<const qir::ControlFlowBase*, 4> ExecutionPlan::GetControlFlowLayers(
    const qir::Graph& graph) {
    SmallVector<const qir::ControlFlowBase*, 4> layers;
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (const auto* controlFlow = qir::dyn_cast<qir::ControlFlowBase>(&layer)) {
            layers.push_back(controlFlow);
        }
    }
    return layers;
}

SmallVector<const qir::ControlFlowBase*, 4> ExecutionPlan::GetControlFlowLayers(
    const qir::Module& module) {
    SmallVector<const qir::ControlFlowBase*, 4> layers;
    for (const qir::Graph& graph : module.GetGraphs()) {
        for (const qir::ControlFlowBase* layer : GetControlFlowLayers(graph)) {
            layers.push_back(layer);
        }
    }
    return layers;
}

std::unordered_map<const qir::ControlFlowBase*, std::array<uint32_t, 2>>
ExecutionPlan::GetSuccessorGraphIds(const qir::Module& module, const GraphBindings& bindings) {
    std::unordered_map<const qir::ControlFlowBase*, std::array<uint32_t, 2>> successors;
    for (const qir::ControlFlowBase* layer : GetControlFlowLayers(module)) {
        std::array<uint32_t, 2> ids{};
        for (size_t index = 0; index < ids.size(); ++index) {
            // ids[0] is the id of GetGraph(0) and ids[1] that of GetGraph(1); both graphs must be
            // in bindings.
            const std::optional<uint32_t> id = bindings.Get(layer->GetGraph(index));
            QAVREN_CHECK(id.has_value()) << "A control-flow layer runs a graph of another module";
            ids[index] = *id;
        }
        successors.emplace(layer, ids);
    }
    return successors;
}

}  // namespace qavren::compiler
