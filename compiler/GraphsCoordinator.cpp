#include "qavren/compiler/GraphsCoordinator.h"

#include <algorithm>
#include <sstream>
#include <tuple>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/compiler/GraphBindings.h"
#include "qavren/compiler/Target.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Sections.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/Executor.h"
#include "qavren/runtime/MemoryMapper.h"

namespace qavren::compiler {
namespace {

/// The results of a compiled graph, read from their memory maps. Links follow the places of
/// their objects in the result's buffers.
class ResultsView final : public PartsView {
public:
    explicit ResultsView(const dla::CompiledGraph& graph) : mGraph(graph) {}

    size_t size() const override { return mGraph.GetCompiledResults().size(); }

    dla::IOOpndToTensorMap& GetIOMap(size_t part) override {
        return mGraph.GetCompiledResults()[part]->GetIOMap();
    }

    std::optional<TensorLayout> GetLayout(size_t part,
                                          const dla::IOTensorInfo& info) const override {
        const dla::MemoryMap& map = mGraph.GetCompiledResults()[part]->GetMemoryMap();
        const dla::MemoryObject* const object = map.QueryObject(info.mId);
        if (object == nullptr) {
            return std::nullopt;
        }
        const qir::BasicShape shape = object->GetGraphShape();
        const std::optional<qir::Dimensions> dims =
            qir::Dimensions::TryNormalizeTo4D(shape.GetDimensions());
        if (!dims) {
            QAVREN_LOG(ERROR) << "Tensor " << info.mId << " has an unknown extent in a rank of "
                              << shape.GetDimensions().GetRank() << ", which has no 4-D layout";
            return std::nullopt;
        }
        const qir::Pitch natural = AdapterGraphBuilder::GetPitchByShape(shape);
        const qir::Pitch pitch = object->GetTensorPitch();
        return TensorLayout{
            .dims = *dims,
            .dataType = object->objDataType,
            .rawDataType = object->objRawDataType,
            .pitch = pitch.IsValid() ? pitch : natural,
            .natural = natural,
        };
    }

    std::vector<uint64_t> GetKeys(size_t part, bool inputs) override {
        const dla::CompiledResult& result = *mGraph.GetCompiledResults()[part];
        const dla::IOOpndToTensorMap& map = result.GetIOMap();
        const dla::IOOpndToTensorMap::MapType& side =
            inputs ? map.GetInputMap() : map.GetOutputMap();
        std::vector<uint64_t> keys;
        // The buffer and offset of a link's first object; links without one last.
        std::vector<std::tuple<bool, uint64_t, uint64_t, uint64_t>> links;
        for (const auto& [key, infos] : side) {
            if (dla::IsFrontendKey(key)) {
                keys.push_back(key);
                continue;
            }
            const dla::MemoryObject* const object =
                infos.empty() ? nullptr : result.GetMemoryMap().QueryObject(infos.front().mId);
            if (object == nullptr) {
                links.emplace_back(true, 0, 0, key);
            } else {
                links.emplace_back(false, object->bufferIdx, object->offsetInBuffer, key);
            }
        }
        std::sort(keys.begin(), keys.end());
        std::sort(links.begin(), links.end());
        for (const auto& link : links) {
            keys.push_back(std::get<3>(link));
        }
        return keys;
    }

private:
    const dla::CompiledGraph& mGraph;
};

std::string NameOf(TargetId id) {
    const char* const name = id.GetName();
    return name != nullptr ? name : TargetId::GetName(TargetId::UnknownTarget);
}

std::string DescriptionOf(TargetId id) {
    const char* const description = id.GetDesc();
    return description != nullptr ? description : "";
}

}  // namespace

AdapterGraphBuilder::AdapterGraphBuilder(qir::Module& module, const CompilerOptions& options,
                                         dla::CompiledGraph& graph)
    : mModule(module), mOptions(options), mGraph(graph) {}

std::optional<ConversionGraphMap> AdapterGraphBuilder::Build() {
    ResultsView view(mGraph);
    return ConversionGraphBuilder(view, mModule)
        .Build(!mOptions.suppressInput, !mOptions.suppressOutput);
}

bool AdapterGraphBuilder::RequireNone() {
    ResultsView view(mGraph);
    return ConversionGraphBuilder(view, mModule)
        .RequireNone(!mOptions.suppressInput, !mOptions.suppressOutput);
}

void AdapterGraphBuilder::AddCompiledResultsToGraph(CompiledResults results) {
    const size_t count = mGraph.GetCompiledResults().size();
    uint64_t position = 0;
    for (const ConversionGraphBuilder::Slot& slot :
         ConversionGraphBuilder::Schedule(count, ConversionGraphBuilder::EdgesOf(results))) {
        if (const Edge* edge = std::get_if<Edge>(&slot)) {
            mGraph.InsertCompiledResult(position, std::move(results.at(*edge)));
        }
        ++position;
    }
}

qir::Pitch AdapterGraphBuilder::GetPitchByShape(const qir::BasicShape& shape) {
    return qir::Pitch::FromDimensions(qir::Dimensions::NormalizeTo4D(shape.GetDimensions()));
}

qir::Graph* AdapterGraphBuilder::CreateGraph() {
    return mModule.CreateGraph();
}

bool GraphsCoordinator::AddAdapters(qir::Module& module, const CompilerOptions& options,
                                    dla::CompiledGraph& compiledGraph) {
    const TargetId kind = GetCoordinatorKind(options);
    // Without graph bridging nothing converts what the results exchange: they must agree.
    if (kind == TargetId::UnknownTarget) {
        return AdapterGraphBuilder(module, options, compiledGraph).RequireNone();
    }
    const std::unique_ptr<Target> target = TargetFactory(options).Create(kind);
    if (target == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to create target: " << NameOf(kind);
        return false;
    }
    const NamedScopeTimer timer({.name = NameOf(kind),
                                 .text = DescriptionOf(kind),
                                 .category = "Compiler Status",
                                 .group = "compiler"});
    Device* const device = mExecutor.PrepareDevice(kind.GetKind());
    if (device == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to create device for " << NameOf(kind);
        return false;
    }

    AdapterGraphBuilder builder(module, options, compiledGraph);
    const std::optional<ConversionGraphMap> graphs = builder.Build();
    if (!graphs) {
        return false;
    }
    const GraphBindings noBindings;
    AdapterGraphBuilder::CompiledResults results;
    for (const auto& [edge, graph] : *graphs) {
        std::ostringstream report;
        CompilationProgress progress =
            target->GenCompiledResult(*graph, *device, report, noBindings);
        progress.RunTillFinish();
        auto [result, error] = progress.MoveResult();
        if (error != Error::Success || result == nullptr) {
            QAVREN_LOG(ERROR) << "Fail to emit native code with GraphsCoordinator target("
                              << NameOf(kind) << ")";
            QAVREN_LOG(ERROR) << "Fail Reason: " << report.str() << '\n';
            return false;
        }
        if (!MemoryMapper::Map(*result, device->GetDeviceMemoryManager(), nullptr)) {
            QAVREN_LOG(ERROR) << "Fail to map buffers for GraphsCoordinator target.("
                              << NameOf(kind) << ")";
            return false;
        }
        if (result->IsDynamicShape()) {
            result->AddSection<dla::GraphInfoSection>(*graph);
        }
        results.emplace(edge, std::move(result));
    }
    builder.AddCompiledResultsToGraph(std::move(results));

    dla::GraphIOMap& ioMap = compiledGraph.GetIOMap();
    ioMap.ClearExceptUseless();
    uint32_t index = 0;
    for (const std::unique_ptr<dla::CompiledResult>& result : compiledGraph.GetCompiledResults()) {
        result->GetIOMap().SetCompiledResultIdx(index++);
        dla::MemoryMap& map = result->GetMemoryMap();
        for (const dla::MemoryObject& object : map.GetObjects()) {
            dla::MemoryObject& held = *map.QueryObject(object.objId);
            held.objDataType = held.objRawDataType;
        }
        ioMap.CollectFrontendIOTensors(result->GetIOMap());
    }
    return true;
}

namespace pass {

bool GraphCoordinatingPass::Run(dla::CompiledNetwork& network) {
    const qir::Context context;
    const std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    // The first graph is the module's entry graph; the adapters come after it.
    module->CreateGraph();
    GraphsCoordinator coordinator(mExecutor);
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network.GetGraphs()) {
        if (!coordinator.AddAdapters(*module, mOptions, *graph)) {
            return false;
        }
    }
    return true;
}

}  // namespace pass
}  // namespace qavren::compiler
