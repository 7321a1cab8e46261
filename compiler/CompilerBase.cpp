#include "qavren/compiler/CompilerBase.h"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/compiler/CompiledNetworkBuilder.h"
#include "qavren/compiler/CompiledObjectPasses.h"
#include "qavren/compiler/TargetMemos.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/pass/ExtractPlanInfoPass.h"
#include "qavren/qir/pass/FloatPrecisionPasses.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/runtime/Environment.h"

namespace qavren::compiler {
namespace {

/// The model operation a layer was made from, if it records one.
std::optional<uint32_t> OperationOf(const qir::Layer& layer) {
    const qir::Location* const location = layer.GetLocation();
    if (location == nullptr) {
        return std::nullopt;
    }
    return location->GetLayerIndex();
}

}  // namespace

CompilerBase::CompilerBase(Environment& environment, const qir::Optimizer& optimizer,
                           Callback callback, PlannerFactory planner,
                           NetworkPipelineFactory networkPasses)
    : mEnvironment(environment),
      mOptimizer(optimizer),
      mCallback(std::move(callback)),
      mPlanner(std::move(planner)),
      mNetworkPasses(std::move(networkPasses)) {}

const CompilerOptions& CompilerBase::GetOptions() const {
    return mOptimizer.GetOptions();
}

std::ostream& CompilerBase::DefaultReporter() {
    static NullStream stream;
    return stream;
}

std::pair<Error, qir::PassResultKeeper> CompilerBase::Optimize(qir::Module& module) const {
    if (!module.Verify()) {
        return {Error::InvalidModule, qir::PassResultKeeper()};
    }
    const NamedScopeTimer timer({.name = "CompilerPass",
                                 .text = "Compiler QIR Passes",
                                 .category = "Compiler Status",
                                 .group = "compiler"});
    auto [succeeded, results] = mOptimizer.Run(module);
    if (!succeeded) {
        return {Error::CommonPipeline, qir::PassResultKeeper()};
    }
    return {Error::Success, std::move(results)};
}

Error CompilerBase::Compile(qir::Module& module, std::ostream& report) {
    auto [error, results] = Optimize(module);
    if (error != Error::Success) {
        return error;
    }
    if (mCallback) {
        mCallback(results);
    }

    const CompilerOptions& options = GetOptions();
    // The planning targets answer the support query of every layer; the steps' targets, made
    // later, ask much of it again of the layers they compile.
    TargetMemos memos;
    const TargetList targets(options, memos);
    const auto* const planInfo = results.Get<qir::pass::ExtractPlanInfoPass>();
    const std::unique_ptr<ExecutionPlannerBase> planner =
        MakePlanner(targets, planInfo != nullptr ? &planInfo->GetHints() : nullptr);
    const ExecutionPlan plan = planner->GetPlan(module);
    if (plan.empty()) {
        return Error::NoExecPlan;
    }
    if (options.showExecPlan) {
        fmt::print(report, "{}\n", plan);
    }

    const auto* const relaxation = results.Get<qir::pass::ConvertFloat32ToFloat16Pass>();
    const bool entryFp16Io = relaxation != nullptr && relaxation->mRelaxedIO;
    return GenCompiledNetwork(plan, entryFp16Io, memos, report);
}

Error CompilerBase::GenCompiledNetwork(const ExecutionPlan& plan, bool entryFp16Io,
                                       std::ostream& report) {
    TargetMemos memos;
    return GenCompiledNetwork(plan, entryFp16Io, memos, report);
}

Error CompilerBase::GenCompiledNetwork(const ExecutionPlan& plan, bool entryFp16Io,
                                       TargetMemos& memos, std::ostream& report) {
    const CompilerOptions& options = GetOptions();
    Executor& executor = mEnvironment.GetExecutor();
    auto [network, error] =
        CompiledNetworkBuilder(options, executor, report, memos).Build(plan, entryFp16Io);
    if (error != Error::Success) {
        return error;
    }

    // A network whose results do not meet in layout, for want of adapters, cannot run.
    CompiledNetworkPipeline passes = mNetworkPasses
                                         ? mNetworkPasses(options, executor)
                                         : CompiledNetworkPassBuilder(options, executor).Build();
    const auto [adapted, kept] = passes.Run(network);
    if (!adapted) {
        return Error::CreateAdapterGraphs;
    }

    if (options.showExecPlan) {
        for (const std::unique_ptr<dla::CompiledGraph>& graph : network.GetGraphs()) {
            graph->DumpTargetOrder(report);
        }
    }
    if (!mEnvironment.SetCompiledNetwork(
            std::make_unique<dla::CompiledNetwork>(std::move(network)))) {
        return Error::Internal;
    }
    return Error::Success;
}

std::vector<bool> CompilerBase::GetSupportTable(const qir::Graph& graph) const {
    const qir::LayerList& layers = graph.GetLayers();
    std::vector<bool> table(layers.size(), false);
    const TargetList targets(GetOptions());
    for (const auto& target : targets) {
        const std::vector<bool> supported = target->GetSupportedLayers(layers);
        for (size_t index = 0; index < table.size() && index < supported.size(); ++index) {
            table[index] = table[index] || supported[index];
        }
    }
    return table;
}

std::pair<Error, std::vector<bool>> CompilerBase::GetSupportTable(qir::Module& module,
                                                                  unsigned operationCount) const {
    const Error error = Optimize(module).first;
    if (error != Error::Success) {
        return {error, std::vector<bool>(operationCount, false)};
    }
    if (module.GetEntryGraph() == nullptr) {
        return {Error::InvalidModule, std::vector<bool>(operationCount, false)};
    }
    const qir::Graph& graph = *module.GetEntryGraph();
    const std::vector<bool> layerTable = GetSupportTable(graph);
    std::vector<bool> table(operationCount, true);
    const std::vector<std::set<uint32_t>> sources = GetSrcIndexMap(graph, operationCount);
    bool allSupported = true;
    for (unsigned operation = 0; operation < operationCount; ++operation) {
        for (const uint32_t layer : sources[operation]) {
            table[operation] = table[operation] && layerTable[layer];
        }
        allSupported = allSupported && table[operation];
    }
    return {allSupported ? Error::Success : Error::NoExecPlan, std::move(table)};
}

std::vector<std::set<uint32_t>> GetSrcIndexMap(const qir::Graph& graph, unsigned operationCount) {
    std::vector<std::set<uint32_t>> sources(operationCount);
    uint32_t position = 0;
    for (const qir::Layer& layer : graph.GetLayers()) {
        const std::optional<uint32_t> operation = OperationOf(layer);
        if (operation.has_value() && *operation < operationCount) {
            sources[*operation].insert(position);
        }
        ++position;
    }
    return sources;
}

std::optional<std::vector<std::string>> CompilerBase::GetLayerReports(
    const qir::Graph& graph) const {
    if (!graph.Verify()) {
        QAVREN_LOG(ERROR) << "Fail to verify the given graph";
        return std::nullopt;
    }
    const std::vector<bool> supported = GetSupportTable(graph);
    std::vector<std::string> reports(supported.size());
    const TargetList targets(GetOptions());
    for (const auto& target : targets) {
        const std::vector<std::string> texts = target->GetTargetReport(graph.GetLayers());
        for (size_t index = 0; index < reports.size(); ++index) {
            // A target may give fewer texts than there are layers: the rest are empty.
            if (!supported[index] && index < texts.size()) {
                reports[index] += texts[index];
            }
        }
    }
    return reports;
}

std::optional<std::vector<std::string>> CompilerBase::GetOperationReports(
    const qir::Graph& graph, unsigned operationCount) const {
    const std::optional<std::vector<std::string>> layerReports = GetLayerReports(graph);
    if (!layerReports.has_value()) {
        return std::nullopt;
    }
    std::vector<std::string> reports(operationCount);
    const std::vector<std::set<uint32_t>> sources = GetSrcIndexMap(graph, operationCount);
    for (unsigned operation = 0; operation < operationCount; ++operation) {
        for (const uint32_t layer : sources[operation]) {
            reports[operation] += (*layerReports)[layer];
        }
    }
    return reports;
}

std::vector<std::string> CompilerBase::GetTargetReport(const qir::Graph& graph) const {
    return GetLayerReports(graph).value_or(std::vector<std::string>());
}

std::vector<std::string> CompilerBase::GetTargetReport(const qir::Graph& graph,
                                                       unsigned operationCount) const {
    return GetOperationReports(graph, operationCount).value_or(std::vector<std::string>());
}

std::pair<Error, std::vector<std::string>> CompilerBase::GetTargetReport(
    const qir::Module& module) const {
    if (module.GetGraphs().empty()) {
        return {Error::InvalidModule, {}};
    }
    std::optional<std::vector<std::string>> reports = GetLayerReports(module.GetGraphs().front());
    if (!reports.has_value()) {
        return {Error::InvalidModule, {}};
    }
    return {Error::Success, std::move(*reports)};
}

std::pair<Error, std::vector<std::string>> CompilerBase::GetTargetReport(
    const qir::Module& module, unsigned operationCount) const {
    if (module.GetGraphs().empty()) {
        return {Error::InvalidModule, {}};
    }
    std::optional<std::vector<std::string>> reports =
        GetOperationReports(module.GetGraphs().front(), operationCount);
    if (!reports.has_value()) {
        return {Error::InvalidModule, {}};
    }
    return {Error::Success, std::move(*reports)};
}

std::unique_ptr<ExecutionPlannerBase> CompilerBase::MakePlanner(const TargetList& targets,
                                                                const ExecutionHints* hints) const {
    if (mPlanner) {
        return mPlanner(GetOptions(), targets, hints);
    }
    return std::make_unique<Partitioner>(GetOptions(), targets, hints);
}

}  // namespace qavren::compiler
