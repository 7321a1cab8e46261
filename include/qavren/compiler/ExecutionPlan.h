#pragma once

// The execution plan of a module: for every graph, the steps it is cut into, each a graph of its
// own run by one target, and the graphs that each control-flow layer runs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qavren/common/SmallVector.h"
#include "qavren/compiler/GraphBindings.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class ControlFlowBase;
class Graph;
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

/// One step of a graph: its own graph, compiled by one target. Moved, not copied.
struct ExecutionStep {
    ExecutionStep(uint32_t id, qir::Graph* graph, const char* target, TargetId targetId)
        : id(id), graph(graph), target(target != nullptr ? target : ""), targetId(targetId) {}
    ExecutionStep(ExecutionStep&&) = default;
    ExecutionStep& operator=(ExecutionStep&&) = default;

    /// The step's place in its graph's schedule; steps that do not depend on each other may
    /// share it.
    uint32_t id;
    /// Owned by the module.
    qir::Graph* graph;
    /// The name of the target's kind.
    std::string target;
    TargetId targetId;
    /// 0 unless the step's graph names a device group.
    uint8_t deviceGroupId = 0;
};

/// Empty when no graph has a step. Movable.
class ExecutionPlan {
public:
    using Steps = std::vector<ExecutionStep>;

    /// Binds every graph of the module and records the graphs of its control-flow layers; no
    /// steps.
    explicit ExecutionPlan(const qir::Module& module);
    ExecutionPlan(ExecutionPlan&&) = default;
    ExecutionPlan& operator=(ExecutionPlan&&) = default;

    /// The graph must be bound.
    uint32_t GetGraphId(const qir::Graph& graph) const;
    /// Null when no graph has the id.
    qir::Graph* GetGraph(uint32_t id) const;

    /// Appends a step to the graph's steps.
    void Insert(uint32_t graphId, ExecutionStep&& step);
    /// Empty for a graph without steps.
    std::span<ExecutionStep> GetExecutionSteps(uint32_t graphId);
    std::span<const ExecutionStep> GetExecutionSteps(uint32_t graphId) const;

    /// The ids of the two graphs the layer runs, in the layer's order. The layer must be one of
    /// the module's.
    const std::array<uint32_t, 2>& GetSuccessorGraphIds(const qir::ControlFlowBase& layer) const;

    /// The If and While layers of the graph, in layer order, and of every graph of a module, in
    /// module order.
    static SmallVector<const qir::ControlFlowBase*, 4> GetControlFlowLayers(
        const qir::Graph& graph);
    static SmallVector<const qir::ControlFlowBase*, 4> GetControlFlowLayers(
        const qir::Module& module);
    static std::unordered_map<const qir::ControlFlowBase*, std::array<uint32_t, 2>>
    GetSuccessorGraphIds(const qir::Module& module, const GraphBindings& bindings);

    bool empty() const { return steps.empty(); }

    GraphBindings bindings;
    std::unordered_map<uint32_t, Steps> steps;
    std::unordered_map<const qir::ControlFlowBase*, std::array<uint32_t, 2>> successors;

private:
    /// Every bound graph by its id.
    std::vector<qir::Graph*> mGraphs;
};

}  // namespace qavren::compiler
