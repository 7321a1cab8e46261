#include "qavren/compiler/CompiledResultBuilder.h"

#include <ostream>
#include <string>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/compiler/CompiledObjectPasses.h"
#include "qavren/compiler/Target.h"
#include "qavren/dla/Sections.h"
#include "qavren/qir/Graph.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/MemoryMapper.h"

namespace qavren::compiler {
namespace {

/// Layers whose result extents depend on the values they read.
bool HasDataDependentShape(const qir::Graph& graph) {
    for (const qir::Layer& layer : graph.GetLayers()) {
        const auto kind = layer.GetKind();
        if (kind == qir::Layer::Kind::GenerateProposalsLayer ||
            kind == qir::Layer::Kind::BoxNmsLimitLayer) {
            return true;
        }
    }
    return false;
}

std::string NameOf(TargetId id) {
    const char* const name = id.GetName();
    return name != nullptr ? name : TargetId::GetName(TargetId::UnknownTarget);
}

std::string DescriptionOf(TargetId id) {
    const char* const description = id.GetDesc();
    return description != nullptr ? description : "";
}

}  // namespace

const Target* CompilationProgress::Promise::TargetOf(const CompiledResultBuilder& builder) {
    return &builder.GetTarget();
}

CompiledResultBuilder::CompiledResultBuilder(const CompilerOptions& options, const Target& target,
                                             Device& device, qir::Graph& graph,
                                             std::ostream& report, const GraphBindings* bindings,
                                             uint8_t deviceGroupId)
    : mOptions(options),
      mTarget(target),
      mDevice(device),
      mGraph(graph),
      mReport(report),
      mBindings(bindings),
      mDeviceGroupId(deviceGroupId) {}

CompilationProgress CompiledResultBuilder::Build() {
    const NamedScopeTimer timer({.name = NameOf(mTarget.id),
                                 .text = DescriptionOf(mTarget.id),
                                 .category = "Compiler Status",
                                 .group = "compiler"});
    CompilationProgress inner = mTarget.GenCompiledResult(mGraph, mDevice, mReport, GetBindings());
    bool recordRewritten = false;
    while (!inner.IsFinished()) {
        CompilationState& state = *inner.GetState();
        const bool recordPublished =
            state.stage == Stage::TensorRecord && state.tensorRecord != nullptr;
        if (rewriteFp16To32 && recordPublished && !recordRewritten) {
            state.tensorRecord->RewriteFp16To32();
            recordRewritten = true;
        }
        co_yield inner;
        inner.Resume();
    }

    auto [result, error] = inner.MoveResult();
    if (error != Error::Success || result == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to emit native code for " << NameOf(mTarget.id);
        co_return Error::TargetCodeGen;
    }

    // The pipeline's kept passes live as long as the coroutine.
    CompiledResultPassBuilder passes(mOptions, mDevice);
    auto [passed, keeper] = passes.Build().Run(*result);
    static_cast<void>(passed);

    if (!MapObjectAndBind(result.get())) {
        co_return Error::OutOfMemory;
    }
    DumpCompiledResultIfSpecified(*result);
    if (rewriteFp16To32) {
        result->GetMemoryMap().RewriteFp16To32();
    }
    if (result->IsDynamicShape()) {
        if (HasDataDependentShape(mGraph)) {
            result->SetHeader(result->GetHeader() | dla::CompiledResult::kDataDependentShape);
        }
        result->AddSection<dla::GraphInfoSection>(mGraph);
    }
    co_return std::move(result);
}

bool CompiledResultBuilder::MapObjectAndBind(dla::CompiledResult* result) {
    DeviceMemoryManager& manager = mDevice.GetDeviceMemoryManager();
    if (!MemoryMapper::Map(*result, manager, nullptr)) {
        QAVREN_LOG(ERROR) << "Can't map buffers";
        return false;
    }
    std::vector<dla::CodeInfo>& codes = result->GetCodeInfoTable();
    for (uint64_t entry = 0; entry < codes.size(); ++entry) {
        codes[entry].mBindings.Bind(result->GetCodeBuffer(manager, entry),
                                    result->GetCodeBufferSize(entry), result->GetMemoryMap(),
                                    manager);
    }
    return true;
}

void CompiledResultBuilder::DumpCompiledResultIfSpecified(const dla::CompiledResult& result) {
    if (!mOptions.showMemorySummary) {
        return;
    }
    const char* const title = TargetId::GetShownName(mTarget.id.GetKind());
    mReport << "============== " << title << " ==============" << '\n';
    mReport << result.GetMemoryMap().BufferSummary(mOptions);
}

}  // namespace qavren::compiler
