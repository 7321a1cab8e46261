#pragma once

// The planner: chooses a target for every layer of every graph of a module, cuts each graph into
// one step graph per partition, wires the steps to each other through internal inputs and
// outputs keyed by tensor id, and records the steps as the execution plan.

#include <iosfwd>
#include <unordered_map>
#include <vector>

#include <fmt/ostream.h>

#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/ExecutionHints.h"

namespace qavren::qir {
class Graph;
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

class SubgraphInfo;
class TargetList;

/// The planner front that the compile driver asks for a plan.
class ExecutionPlannerBase {
public:
    virtual ~ExecutionPlannerBase() = default;

    /// GetPlanImpl, timed as "Find Execution Plan".
    ExecutionPlan GetPlan(qir::Module& module) const;

    virtual ExecutionPlan GetPlanImpl(qir::Module& module) const = 0;
    virtual std::vector<ExecutionStep> GetPlanImpl(qir::Graph& graph) const = 0;
};

/// The kinds that may run the layers of a graph, for the graphs of control-flow layers.
using TargetRestrictions = std::unordered_map<const qir::Graph*, std::vector<TargetId>>;

/// The options, the target list and the hints outlive the partitioner.
class Partitioner : public ExecutionPlannerBase {
public:
    Partitioner(const CompilerOptions& options, const TargetList& targets,
                const ExecutionHints* hints)
        : options(options), targets(targets), hints(hints) {}

    /// Every graph the module has when planning starts; an empty plan when one of them cannot be
    /// planned.
    ExecutionPlan GetPlanImpl(qir::Module& module) const override;
    /// With the partitioner's own targets.
    std::vector<ExecutionStep> GetPlanImpl(qir::Graph& graph) const override;
    /// Empty when some layer has no target; else the graph is cut into the steps' graphs.
    std::vector<ExecutionStep> GetPlanImpl(qir::Graph& graph, const TargetList& list) const;
    /// With the kinds that `restrictions` records for the graph; a graph without a record gets
    /// every kind of the partitioner's list, and is recorded with them.
    std::vector<ExecutionStep> GetExecutionPlanFor(qir::Graph& graph,
                                                   TargetRestrictions* restrictions) const;

    /// Moves the layers of each information into a new graph of the module, in the order of the
    /// informations, gives each its own inputs and constants, and links the new graphs through
    /// internal outputs and inputs keyed by tensor id. Each information is rebuilt to describe its
    /// new graph. The graph is left without layers.
    static std::vector<qir::Graph*> PartitionGraph(qir::Module* module, qir::Graph* graph,
                                                   const std::vector<SubgraphInfo*>& infos);
    /// Gives every new graph its own copy of each frontend input of `graph` that it reads.
    static void ReplaceAllFrontendInput(const qir::Graph& graph,
                                        const std::vector<qir::Graph*>& graphs,
                                        const std::vector<SubgraphInfo*>& infos);
    /// Links the new graphs through internal outputs and inputs.
    static void ConnectSubgraph(const std::vector<qir::Graph*>& graphs,
                                const std::vector<SubgraphInfo*>& infos);

private:
    const CompilerOptions& options;
    const TargetList& targets;
    const ExecutionHints* hints;
};

/// Every step's ids in order from 0, targets of the list that can run every layer of their step.
bool VerifyExecutionPlan(const ExecutionPlan& plan, const TargetList& targets);

/// The plan's text: every graph with its steps, graphs by id.
std::ostream& operator<<(std::ostream& out, const ExecutionPlan& plan);
/// One step: its id, its target and its layers.
std::ostream& operator<<(std::ostream& out, const ExecutionStep& step);

}  // namespace qavren::compiler

template <>
struct fmt::formatter<qavren::compiler::ExecutionPlan> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<qavren::compiler::ExecutionStep> : fmt::ostream_formatter {};
