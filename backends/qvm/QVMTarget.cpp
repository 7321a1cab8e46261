/*
 * Compiles a graph into one command buffer in device memory and packs it, with its binding table
 * and memory map, into a result for the QVM target. The target is reached through a factory
 * registered by an explicit call, while its bridging role is registered during static
 * initialisation. Generation runs in a fixed order: the pipeline rewrites the graph, the buffer is
 * sized and allocated, commands are written into it, and then tensors are mapped. A failing step
 * returns a default-constructed progress.
 */
#include "qavren/backends/qvm/QVMTarget.h"

#include <cstring>

#include "qavren/backends/qvm/CodeGenerator.h"
#include "qavren/backends/qvm/QVMLayerVerifier.h"
#include "qavren/common/Logging.h"
#include "qavren/compiler/BufferMapper.h"
#include "qavren/compiler/GraphBridgingTarget.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/MemoryMapper.h"

namespace qavren::compiler {

void InitializeQVMTarget() {
    TargetRegistry::Get().Register(TargetId::QVM, qvm::QVMTarget::Create, "");
}

// Returns true just so that a namespace-scope constant can be initialised by the call, which runs
// the registration before any explicit setup.
bool RegisterBridgingTarget(TargetId::Kind kind, int priority) {
    GraphBridgingTarget::GetInstance().Register(kind, priority);
    return true;
}

}  // namespace qavren::compiler

namespace qavren::qvm {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

/// QVM bridges the steps of other targets unless a target of higher priority is compiled for.
const bool kBridgingRegistered = compiler::RegisterBridgingTarget(compiler::TargetId::QVM, 0);

}  // namespace

std::unique_ptr<compiler::Target> QVMTarget::Create(compiler::TargetId::Kind,
                                                    const compiler::CompilerOptions& options) {
    return std::make_unique<QVMTarget>(options);
}

std::vector<bool> QVMTarget::GetSupportedLayers(const qir::LayerList& layers) const {
    QVMLayerVerifier verifier(options, layers);
    return verifier.Run();
}

std::vector<std::string> QVMTarget::GetTargetReport(const qir::LayerList&) const {
    return {};
}

qir::Pipeline QVMTarget::GetQIRPipeline() const {
    QVMPassBuilder builder(options);
    return builder.Build();
}

compiler::CompilationProgress QVMTarget::GenCompiledResult(
    qir::Graph& graph, Device& device, std::ostream&,
    const compiler::GraphBindings& bindings) const {
    if (!std::get<0>(GetQIRPipeline().Run(graph))) {
        QAVREN_LOG(ERROR) << "Fail to run QIR pipeline of " << id.GetName();
        return {};
    }
    DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
    uint64_t nodeCount = 0;
    for (const qir::Layer& layer : graph.GetLayers()) {
        // Output layers take no node: three layers, one of them an OutputLayer, count as 2.
        nodeCount += layer.GetKind() == qir::Layer::Kind::OutputLayer ? 0 : 1;
    }
    // Sized after the pipeline has run, so that the layers counted are those that Map is given.
    const uint32_t size = ComputeCodeSize(graph.GetLayers());
    const uint64_t handle = manager.Allocate(size, BufferType::Code, MemoryType::DRAM, nullptr);
    if (handle == DeviceMemoryManager::kAllocationFailed) {
        QAVREN_LOG(ERROR) << "Fail to allocate command buffer!";
        return {};
    }
    auto* const code = static_cast<uint8_t*>(manager.GetHostPtr(handle));
    // Fields that a kind leaves unwritten read as zero.
    std::memset(code, 0, size);

    CodeGenerator generator;
    // Must precede the uses of the tensor record and binding table below, which are read from this
    // generator.
    generator.Map(graph, {code, nodeCount}, bindings);
    const compiler::AccessRecord accesses;
    std::unique_ptr<dla::MemoryMap> map =
        compiler::NoReuseBufferMapper(generator.GetTensorRecord(), accesses).Map();
    // The null test comes first because the second operand dereferences the map.
    if (map == nullptr ||
        !MemoryMapper::FinishStaticData(generator.GetTensorRecord(), *map, manager)) {
        return {};
    }
    // A one-dimensional UInt8 tensor of `size` elements gives the command buffer a tensor id,
    // under which the map and the result refer to it.
    const qir::Tensor* codeTensor = graph.GetContext().CreateTensor<qir::Auxiliary>(
        qir::Shape(qir::DataType::UInt8, qir::Dimensions({size}), 1.0f, 0));
    // Has to happen before the map is moved into the result.
    map->MapCodeObjToHandle(codeTensor->GetId(), codeTensor->GetShape().GetPhysicalSize(), handle);
    return compiler::CompilationProgress(std::make_unique<dla::CompiledResult>(
        compiler::TargetId::QVM, std::move(generator.GetBindingTable()), std::move(*map),
        dla::IOOpndToTensorMap(graph), codeTensor->GetId()));
}

}  // namespace qavren::qvm
