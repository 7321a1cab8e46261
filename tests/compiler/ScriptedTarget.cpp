#include "tests/compiler/ScriptedTarget.h"

#include <cstring>
#include <map>
#include <ostream>

#include "qavren/dla/TensorRecord.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/MemoryMapper.h"

namespace qavren::test {
namespace {

using compiler::CompilationProgress;
using compiler::CompilationState;
using compiler::Stage;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

std::map<compiler::TargetId::Kind, TargetScript>& Scripts() {
    static std::map<compiler::TargetId::Kind, TargetScript> scripts;
    return scripts;
}

/// Where each tensor of a step graph lives, and how its buffer is filled.
class StepMemory {
public:
    explicit StepMemory(const qir::Graph& graph) {
        for (const qir::OutputLayer* output : graph.GetOutputs()) {
            if (output->mLink.IsFrontend()) {
                mFrontendOutputs.insert(output->GetOperand(0)->GetId());
            }
        }
    }

    void Add(const qir::Tensor& tensor) {
        BufferType type = BufferType::Temporary;
        if (const auto* input = qir::dyn_cast<qir::Input>(&tensor)) {
            type = input->GetLink().IsFrontend() ? BufferType::Input : BufferType::Temporary;
        } else if (qir::isa<qir::Constant>(&tensor)) {
            type = BufferType::Static;
            mConstants.push_back(qir::cast<qir::Constant>(&tensor));
        } else if (mFrontendOutputs.contains(tensor.GetId())) {
            type = BufferType::Output;
        }
        const qir::Shape& shape = tensor.GetShape();
        AddObject(tensor.GetId(), type, shape.GetPhysicalSize(), shape.GetDimensions(),
                  shape.GetDataType());
    }

    void AddObject(uint64_t id, BufferType type, uint64_t size, const qir::Dimensions& dims,
                   qir::DataType dataType) {
        if (mObjects.contains(id)) {
            return;
        }
        const auto bufferId = static_cast<uint32_t>(mBuffers.size() + 1);
        mBuffers.emplace_back(bufferId, size, type, MemoryType::DRAM, dla::AddressSpaceGroupId{},
                              false, dla::MemoryMap::kNoHandle);
        mObjects.emplace(id, dla::MemoryMap::ObjectInfo(size, dims, dataType, dataType,
                                                        dla::TensorInfoPitch(), bufferId, 0));
    }

    /// Allocates the static and code buffers on the device and writes them; the result's static
    /// data then views the device memory, which lives as long as the network.
    dla::CompiledResult::StaticData Organize(dla::MemoryMap& map, DeviceMemoryManager& manager,
                                             const std::vector<Instruction>& program) const {
        map.Organize(mObjects, mBuffers);
        if (!MemoryMapper::MapStaticAndCode(map, manager, nullptr)) {
            return {};
        }
        dla::CompiledResult::StaticData data;
        const auto write = [&](uint64_t id, const void* bytes, uint64_t size) {
            void* const destination = manager.GetHostPtr(map.QueryBufferInfo(id)->handle);
            std::memcpy(destination, bytes, size);
            data.emplace(id, std::string_view(static_cast<const char*>(destination), size));
        };
        for (const qir::Constant* constant : mConstants) {
            write(constant->GetId(), constant->GetRawData().data(), constant->GetRawData().size());
        }
        write(kProgramObject, program.data(), program.size() * sizeof(Instruction));
        return data;
    }

private:
    std::set<uint64_t> mFrontendOutputs;
    std::vector<const qir::Constant*> mConstants;
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> mObjects;
    std::vector<dla::MemoryMap::BufferInfo> mBuffers;
};

compiler::TensorRecord RecordTensors(const qir::Graph& graph) {
    compiler::TensorRecord record;
    const auto add = [&](const qir::Tensor& tensor) {
        record.Add(compiler::TensorRecord::TensorTrait(tensor), tensor.GetShape().GetPhysicalSize(),
                   tensor.GetShape().GetDataType(), dla::TensorInfoPitch());
    };
    for (const qir::Input* input : graph.GetInputs()) {
        add(*input);
    }
    for (const qir::Layer& layer : graph.GetLayers()) {
        for (const qir::OpResult& result : layer.GetResults()) {
            add(result);
        }
    }
    return record;
}

compiler::AccessRecord RecordAccesses(const qir::Graph& graph) {
    compiler::AccessRecord record;
    const uint32_t sequence = record.AddSequence();
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() == qir::Layer::Kind::OutputLayer) {
            continue;
        }
        compiler::AccessRecord::CommandAccess& command = record.AddCommand(sequence);
        for (const qir::Use& use : layer.GetOperands()) {
            command.reads.push_back(use.GetDefTensor()->GetId());
        }
        for (const qir::OpResult& result : layer.GetResults()) {
            command.writes.push_back(result.GetId());
        }
    }
    return record;
}

}  // namespace

std::vector<bool> ScriptedTarget::GetSupportedLayers(const qir::LayerList& layers) const {
    std::vector<bool> supported;
    for (const qir::Layer& layer : layers) {
        supported.push_back(mScript.supported.contains(layer.GetKind()));
    }
    return supported;
}

std::vector<std::string> ScriptedTarget::GetTargetReport(const qir::LayerList& layers) const {
    std::vector<std::string> reports;
    if (mScript.silentReport) {
        return reports;
    }
    for (const qir::Layer& layer : layers) {
        reports.push_back(mScript.supported.contains(layer.GetKind()) ? "" : Reason());
    }
    return reports;
}

std::vector<std::vector<Stage>>& ScriptedTarget::Trace(compiler::TargetId::Kind kind) {
    static std::map<compiler::TargetId::Kind, std::vector<std::vector<Stage>>> traces;
    return traces[kind];
}

CompilationProgress ScriptedTarget::GenCompiledResult(qir::Graph& graph, Device& device,
                                                      std::ostream& report,
                                                      const compiler::GraphBindings&) const {
    std::vector<Stage>& trace = Trace(id.GetKind()).emplace_back();
    CompilationState& state = co_await CompilationProgress::CurrentState{};
    if (mScript.outcome == TargetScript::Outcome::Fail) {
        report << GetName() << " refuses the step\n";
        co_return compiler::Error::TargetPipeline;
    }

    state.SetIOMap(dla::IOOpndToTensorMap(graph));
    trace.push_back(state.stage);
    if (mScript.pauses) {
        co_yield {};
    }
    state.SetTensorRecord(RecordTensors(graph));
    trace.push_back(state.stage);
    if (mScript.pauses) {
        co_yield {};
    }
    state.SetAccessRecord(RecordAccesses(graph));
    trace.push_back(state.stage);
    if (mScript.pauses) {
        co_yield {};
    }
    if (mScript.outcome == TargetScript::Outcome::NoResult) {
        co_return std::unique_ptr<dla::CompiledResult>();
    }

    StepMemory memory(graph);
    std::vector<Instruction> program;
    dla::BindingTable bindings;
    for (const qir::Layer& layer : graph.GetLayers()) {
        for (const qir::Use& use : layer.GetOperands()) {
            memory.Add(*use.GetDefTensor());
        }
        for (const qir::OpResult& result : layer.GetResults()) {
            memory.Add(result);
        }
        const bool isAdd = layer.GetKind() == qir::Layer::Kind::ElementWiseAddLayer;
        if (!isAdd && layer.GetKind() != qir::Layer::Kind::ReshapeLayer) {
            continue;
        }
        const qir::Tensor& out = layer.GetResults()[0];
        const auto count = static_cast<uint32_t>(out.GetShape().GetDimensions().GetSize());
        const auto base = static_cast<uint32_t>(program.size() * sizeof(Instruction));
        program.push_back({isAdd ? Instruction::kAdd : Instruction::kCopy, count, 0, 0, 0});
        const auto k64 = dla::Binding::LengthType::k64Bit;
        const qir::Tensor& a = *layer.GetOperand(0);
        const qir::Tensor& b = isAdd ? *layer.GetOperand(1) : a;
        bindings.AddBinding(base + 8, a.GetId(), k64, 0);
        bindings.AddBinding(base + 16, b.GetId(), k64, 0);
        bindings.AddBinding(base + 24, out.GetId(), k64, 0);
    }
    for (const qir::Input* input : graph.GetInputs()) {
        memory.Add(*input);
    }
    const uint64_t codeSize = std::max<uint64_t>(program.size(), 1) * sizeof(Instruction);
    memory.AddObject(kProgramObject, BufferType::Code, codeSize,
                     qir::Dimensions({static_cast<uint32_t>(codeSize)}), qir::DataType::UInt8);

    dla::MemoryMap map;
    if (program.empty()) {
        program.push_back({0, 0, 0, 0, 0});
    }
    dla::CompiledResult::StaticData data =
        memory.Organize(map, device.GetDeviceMemoryManager(), program);
    auto result =
        std::make_unique<dla::CompiledResult>(id.GetKind(), std::move(bindings), std::move(map),
                                              dla::IOOpndToTensorMap(graph), kProgramObject);
    result->SetStaticData(std::move(data));
    if (mScript.dynamic) {
        result->SetHeader(result->GetHeader() | dla::CompiledResult::kDynamicShape);
    }
    co_return std::move(result);
}

void ScriptTarget(compiler::TargetId::Kind kind, TargetScript script) {
    Scripts()[kind] = std::move(script);
    const auto factory = [](compiler::TargetId::Kind made,
                            const compiler::CompilerOptions& options) {
        return std::make_unique<ScriptedTarget>(made, options, Scripts()[made]);
    };
    compiler::TargetRegistry::Get().Register(kind, factory, "");
}

}  // namespace qavren::test
