#include "qavren/compiler/CompiledNetworkBuilder.h"

#include <set>

#include "qavren/common/Logging.h"
#include "qavren/compiler/CompilationContext.h"
#include "qavren/compiler/GlobalOptimization.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/runtime/Executor.h"

namespace qavren::compiler {
namespace {

/// Byte 2 of a compiled result's header.
constexpr unsigned kDeviceGroupShift = 16;

/// Gives every frontend input of the graph that no result reads a slot marked unused, so that
/// the slots line up with the model's inputs.
void AddUnreadInputs(const qir::Graph& graph, dla::CompiledGraph& compiled) {
    dla::GraphIOMap::MapType& inputs = compiled.GetIOMap().GetInputMap();
    for (const qir::Input* input : graph.GetInputs()) {
        const qir::IOLink link = input->GetLink();
        if (!link.IsFrontend()) {
            continue;
        }
        const uint64_t index = link.GetIndex();
        if (index < inputs.mData.size() && !inputs.mData[index].empty()) {
            continue;
        }
        inputs[index].push_back(
            {index, dla::IOTensorInfo::kNoCompiledResult, dla::IOTensorInfo::kUnused});
    }
}

}  // namespace

std::pair<dla::CompiledGraph, Error> CompiledGraphBuilder::Build(
    std::span<const ExecutionStep> steps, const GraphBindings& bindings, bool isEntryGraph) {
    if (steps.empty()) {
        return {dla::CompiledGraph(), Error::Success};
    }

    std::set<TargetId::Kind> kinds;
    for (const ExecutionStep& step : steps) {
        kinds.insert(step.targetId.GetKind());
    }
    CompilationContext::DeviceMap devices;
    for (const TargetId::Kind kind : kinds) {
        Device* const device = mExecutor.PrepareDevice(kind);
        if (device == nullptr) {
            QAVREN_LOG(ERROR) << "Fail to create device for " << TargetId(kind);
            return {dla::CompiledGraph(), Error::TargetCodeGen};
        }
        devices.emplace(kind, device);
    }

    CompilationContextList contexts;
    CompilationProgressList progresses;
    for (const ExecutionStep& step : steps) {
        CompilationContext& context =
            contexts.emplace_back(step.targetId, *step.graph, mOptions, devices, mReport, &bindings,
                                  step.deviceGroupId, mMemos);
        context.GetBuilder().rewriteFp16To32 = mEntryFp16Io && isEntryGraph;
        progresses.push_back(context.GetBuilder().Build());
    }

    GlobalOptimization globalOptimization(mOptions, *steps.front().graph->GetModule(), mExecutor,
                                          contexts, progresses, mReport);
    if (!globalOptimization.Run()) {
        return {dla::CompiledGraph(), Error::TargetCodeGen};
    }
    for (CompilationProgress& progress : progresses) {
        progress.RunTillFinish();
    }

    dla::CompiledGraph compiled;
    uint32_t index = 0;
    auto context = contexts.begin();
    for (CompilationProgress& progress : progresses) {
        auto [result, error] = progress.MoveResult();
        if (error != Error::Success) {
            return {std::move(compiled), error};
        }
        const uint64_t groupMask = uint64_t{0xFF} << kDeviceGroupShift;
        const uint64_t group = uint64_t{context->GetDeviceGroupId()} << kDeviceGroupShift;
        result->SetHeader((result->GetHeader() & ~groupMask) | group);
        result->GetIOMap().SetCompiledResultIdx(index++);
        compiled.AddCompiledResult(std::move(result));
        ++context;
    }
    return {std::move(compiled), Error::Success};
}

std::pair<dla::CompiledNetwork, Error> CompiledNetworkBuilder::Build(const ExecutionPlan& plan,
                                                                     bool entryFp16Io) {
    auto [graphs, error] = CreateCompiledGraphs(plan, entryFp16Io);
    dla::CompiledNetwork network;
    if (error != Error::Success) {
        return {std::move(network), error};
    }
    dla::CompiledNetwork::Header& header = network.GetHeader();
    header.SetInputSuppressed(mOptions.suppressInput);
    header.SetOutputSuppressed(mOptions.suppressOutput);
    header.SetL1Size(mOptions.l1SizeBytes);
    for (dla::CompiledGraph& graph : graphs) {
        network.AddGraph(std::make_unique<dla::CompiledGraph>(std::move(graph)));
    }
    return {std::move(network), Error::Success};
}

std::pair<std::vector<dla::CompiledGraph>, Error> CompiledNetworkBuilder::CreateCompiledGraphs(
    const ExecutionPlan& plan, bool entryFp16Io) {
    CompiledGraphBuilder builder(mOptions, mExecutor, mReport, entryFp16Io, mMemos);
    std::vector<dla::CompiledGraph> graphs;
    for (uint32_t id = 0; id < plan.bindings.size(); ++id) {
        const qir::Graph* const graph = plan.GetGraph(id);
        auto [compiled, error] =
            builder.Build(plan.GetExecutionSteps(id), plan.bindings, graph->IsEntryGraph());
        if (error != Error::Success) {
            return {std::move(graphs), error};
        }
        AddUnreadInputs(*graph, compiled);
        graphs.push_back(std::move(compiled));
    }
    return {std::move(graphs), Error::Success};
}

}  // namespace qavren::compiler
