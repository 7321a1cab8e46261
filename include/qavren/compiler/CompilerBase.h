#pragma once

// The compile driver: verifies and optimises a module, plans it, compiles every step on its
// target, assembles the compiled network and installs it in the environment. It also answers
// which model operations the targets can run and, for the others, why not.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qavren/compiler/CompiledObjectPasses.h"
#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/compiler/plan/Partitioner.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/Error.h"

namespace qavren {
class Environment;
class Executor;
}  // namespace qavren

namespace qavren::qir {
class Graph;
class Module;
class Optimizer;
}  // namespace qavren::qir

namespace qavren::compiler {

class ExecutionHints;
class TargetList;
class TargetMemos;

/// Keeps no state between calls but its references, which outlive it. Runs on the caller's
/// thread and starts none.
class CompilerBase {
public:
    /// Receives the results of the common pipeline after a successful optimisation.
    using Callback = std::function<void(const qir::PassResultKeeper& results)>;
    /// Makes the planner of one compile over the options, the compile's target list and the
    /// execution hints of the module (null when the pipeline kept none).
    using PlannerFactory = std::function<std::unique_ptr<ExecutionPlannerBase>(
        const CompilerOptions& options, const TargetList& targets, const ExecutionHints* hints)>;
    /// Makes the pipeline that runs over the assembled network of one compile.
    using NetworkPipelineFactory =
        std::function<CompiledNetworkPipeline(const CompilerOptions& options, Executor& executor)>;

    /// The optimizer carries the options. Without a planner factory, the partitioner plans;
    /// without a network pipeline factory, the compiler's network passes run.
    CompilerBase(Environment& environment, const qir::Optimizer& optimizer, Callback callback = {},
                 PlannerFactory planner = {}, NetworkPipelineFactory networkPasses = {});

    /// The report receives the plan and each compiled graph's target order with
    /// "show-exec-plan", and whatever the targets and "show-memory-summary" write. Nothing is
    /// installed unless the result is Success.
    Error Compile(qir::Module& module, std::ostream& report);

    /// Verifies the module and runs the common pipeline over it, in place.
    std::pair<Error, qir::PassResultKeeper> Optimize(qir::Module& module) const;

    /// Compiles the plan's steps, runs the passes over the network and installs it. A network
    /// that a pass refuses is not installed: CreateAdapterGraphs. The steps' targets share the
    /// compile's `memos`, or without them only one another's.
    Error GenCompiledNetwork(const ExecutionPlan& plan, bool entryFp16Io, TargetMemos& memos,
                             std::ostream& report);
    Error GenCompiledNetwork(const ExecutionPlan& plan, bool entryFp16Io, std::ostream& report);

    /// One flag per layer, in list order: some target of the options runs it.
    std::vector<bool> GetSupportTable(const qir::Graph& graph) const;
    /// Optimises the module in place, then one flag per model operation: every layer made from
    /// it is supported. An operation that no layer came from counts as supported.
    std::pair<Error, std::vector<bool>> GetSupportTable(qir::Module& module,
                                                        unsigned operationCount) const;

    /// One text per layer: why no target runs it, empty for a layer some target runs. Empty,
    /// with an ERROR, for a graph that does not verify.
    std::vector<std::string> GetTargetReport(const qir::Graph& graph) const;
    /// One text per model operation: the texts of its layers in layer order.
    std::vector<std::string> GetTargetReport(const qir::Graph& graph,
                                             unsigned operationCount) const;
    /// For the entry graph; InvalidModule, and no texts, when it does not verify.
    std::pair<Error, std::vector<std::string>> GetTargetReport(const qir::Module& module) const;
    std::pair<Error, std::vector<std::string>> GetTargetReport(const qir::Module& module,
                                                               unsigned operationCount) const;

    /// A process-wide stream that discards everything.
    static std::ostream& DefaultReporter();

    const CompilerOptions& GetOptions() const;

private:
    /// None when the graph does not verify.
    std::optional<std::vector<std::string>> GetLayerReports(const qir::Graph& graph) const;
    std::optional<std::vector<std::string>> GetOperationReports(const qir::Graph& graph,
                                                                unsigned operationCount) const;
    std::unique_ptr<ExecutionPlannerBase> MakePlanner(const TargetList& targets,
                                                      const ExecutionHints* hints) const;

    Environment& mEnvironment;
    const qir::Optimizer& mOptimizer;
    Callback mCallback;
    PlannerFactory mPlanner;
    NetworkPipelineFactory mNetworkPasses;
};

/// For each model operation below `operationCount`, the positions in the graph's layer list of
/// the layers made from it. Layers without an operation index are counted but not listed.
std::vector<std::set<uint32_t>> GetSrcIndexMap(const qir::Graph& graph, unsigned operationCount);

}  // namespace qavren::compiler
