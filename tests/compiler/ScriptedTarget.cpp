/*
 * Scripts are kept per target kind in a process-wide table, and the registered factory copies the
 * current one into each target it makes. A target answers layer queries from that copy, and
 * compiles a step graph in a coroutine that publishes an IO map, a tensor record and an access
 * record in that order. The coroutine then gives tensors their buffers, emits one instruction per
 * addition or reshape, and has the memory organized and written before it builds the result.
 * HeldLayouts supplies the pitches and element types to both the tensor record and the memory map,
 * so the two agree. Trace and Layers keep what each compile did for tests to inspect, and outlive
 * the targets.
 */
#include "tests/compiler/ScriptedTarget.h"

#include <cstring>
#include <map>
#include <ostream>

#include <gtest/gtest.h>

#include "qavren/compiler/GraphBridgingTarget.h"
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

// Kept outside the targets because the registry gets a plain factory function, which can only find
// its script by kind.
std::map<compiler::TargetId::Kind, TargetScript>& Scripts() {
    static std::map<compiler::TargetId::Kind, TargetScript> scripts;
    return scripts;
}

/// The strides of a pitch: a pixel of channels, a row of pixels, a plane of rows.
dla::TensorInfoPitch StridesOf(const qir::Pitch& pitch) {
    // A pitch of width 8, height 4 and channel 16 gives a row of 128 and a plane of 512. No
    // element size enters the product.
    const uint32_t row = pitch.width * pitch.channel;
    return dla::TensorInfoPitch(row, pitch.height * row, pitch.channel);
}

/// How a scripted target holds the tensors of a step graph: pitches and element types that
/// differ from the graph's.
class HeldLayouts {
public:
    // Later writes win for the same tensor id: inputs first, then outputs, then relayouts. A
    // relayout's own pitches therefore override a scripted link or output pitch.
    HeldLayouts(const qir::Graph& graph, const TargetScript& script) {
        for (const qir::Input* input : graph.GetInputs()) {
            // The script's link pitch touches only inputs that come from another step. A frontend
            // input keeps the default pitch and can only have its element type changed, below.
            if (!input->GetLink().IsFrontend() && script.linkPitch) {
                mPitches[input->GetId()] = StridesOf(*script.linkPitch);
            }
            if (input->GetLink().IsFrontend() && script.inputsHeldIn != qir::DataType::Invalid) {
                mTypes[input->GetId()] = script.inputsHeldIn;
            }
        }
        for (const qir::OutputLayer* output : graph.GetOutputs()) {
            // The entry is keyed by the tensor that the output layer reads, since that is the id
            // the records and the memory map look up.
            const uint64_t id = output->GetOperand(0)->GetId();
            const bool frontend = output->mLink.IsFrontend();
            const std::optional<qir::Pitch>& pitch =
                frontend ? script.outputPitch : script.linkPitch;
            if (pitch) {
                mPitches[id] = StridesOf(*pitch);
            }
            if (frontend && script.outputsHeldIn != qir::DataType::Invalid) {
                mTypes[id] = script.outputsHeldIn;
            }
        }
        for (const qir::Layer& layer : graph.GetLayers()) {
            if (const auto* relayout = qir::dyn_cast<qir::RelayoutLayer>(&layer)) {
                mPitches[relayout->GetOperand(0)->GetId()] = StridesOf(relayout->mInputPitch);
                mPitches[relayout->GetResult(0)->GetId()] = StridesOf(relayout->mOutputPitch);
            }
        }
    }

    // A tensor without an entry gets a default-constructed pitch, which stands for the natural
    // layout.
    dla::TensorInfoPitch PitchOf(uint64_t id) const {
        const auto pitch = mPitches.find(id);
        return pitch != mPitches.end() ? pitch->second : dla::TensorInfoPitch();
    }

    qir::DataType TypeOf(const qir::Tensor& tensor) const {
        const auto type = mTypes.find(tensor.GetId());
        return type != mTypes.end() ? type->second : tensor.GetShape().GetDataType();
    }

private:
    std::map<uint64_t, dla::TensorInfoPitch> mPitches;
    std::map<uint64_t, qir::DataType> mTypes;
};

/// Where each tensor of a step graph lives, and how its buffer is filled.
class StepMemory {
public:
    // Keeps a reference to the layouts and a pointer to the hints, so both must outlive this
    // object. The hints may be null, in which case everything goes to DRAM.
    StepMemory(const qir::Graph& graph, const HeldLayouts& layouts,
               const compiler::MemoryHintTable* hints, uint64_t l1Size)
        : mLayouts(layouts), mHints(hints), mL1Size(l1Size) {
        // Collected up front because Add sees a bare tensor and could not otherwise tell that a
        // layer's result is a model output.
        for (const qir::OutputLayer* output : graph.GetOutputs()) {
            if (output->mLink.IsFrontend()) {
                mFrontendOutputs.insert(output->GetOperand(0)->GetId());
            }
        }
    }

    // Classifies by what the tensor is before looking at who reads it: a model input that is also
    // a model output stays an Input buffer. Inputs linked to other steps count as Temporary.
    void Add(const qir::Tensor& tensor) {
        BufferType type = BufferType::Temporary;
        if (const auto* input = qir::dyn_cast<qir::Input>(&tensor)) {
            type = input->GetLink().IsFrontend() ? BufferType::Input : BufferType::Temporary;
        } else if (qir::isa<qir::Constant>(&tensor)) {
            type = BufferType::Static;
            // A constant read by two layers is listed twice. Organize then copies the same bytes
            // again and keeps the first view.
            mConstants.push_back(qir::cast<qir::Constant>(&tensor));
        } else if (mFrontendOutputs.contains(tensor.GetId())) {
            type = BufferType::Output;
        }
        const qir::Shape& shape = tensor.GetShape();
        const uint64_t id = tensor.GetId();
        // A hint takes precedence over the buffer type worked out above, as the shared L1 buffer
        // has a type of its own.
        if (const compiler::MemoryHint* hint = PinnedToL1(id)) {
            AddL1Object(id, *hint, shape, mLayouts.TypeOf(tensor), mLayouts.PitchOf(id));
            return;
        }
        AddObject(id, type, shape.GetPhysicalSize(), shape.GetDimensions(), shape.GetDataType(),
                  mLayouts.TypeOf(tensor), mLayouts.PitchOf(id));
    }

    void AddObject(uint64_t id, BufferType type, uint64_t size, const qir::Dimensions& dims,
                   qir::DataType dataType, qir::DataType rawDataType,
                   const dla::TensorInfoPitch& pitch) {
        // The same tensor arrives as one layer's result and another's operand. Checking before a
        // buffer is made keeps a repeat from leaving a buffer that no object uses.
        if (mObjects.contains(id)) {
            return;
        }
        // Ids are the buffer's position plus one: with three buffers present the next gets 4. Zero
        // is never given out, so mL1Buffer can use it for "none yet".
        const auto bufferId = static_cast<uint32_t>(mBuffers.size() + 1);
        mBuffers.emplace_back(bufferId, size, type, MemoryType::DRAM, dla::AddressSpaceGroupId{},
                              false, dla::MemoryMap::kNoHandle);
        mObjects.emplace(
            id, dla::MemoryMap::ObjectInfo(size, dims, dataType, rawDataType, pitch, bufferId, 0));
    }

    /// Allocates the static and code buffers on the device and writes them; the result's static
    /// data then views the device memory, which lives as long as the network.
    dla::CompiledResult::StaticData Organize(dla::MemoryMap& map, DeviceMemoryManager& manager,
                                             const std::vector<Instruction>& program) const {
        // The order is fixed: the map must know its objects and buffers before mapping, and the
        // handles that write looks up are there only after mapping.
        map.Organize(mObjects, mBuffers);
        if (!MemoryMapper::MapStaticAndCode(map, manager, nullptr)) {
            // Failed mapping yields an empty table, without even the program's entry.
            return {};
        }
        dla::CompiledResult::StaticData data;
        const auto write = [&](uint64_t id, const void* bytes, uint64_t size) {
            void* const destination = manager.GetHostPtr(map.QueryBufferInfo(id)->handle);
            std::memcpy(destination, bytes, size);
            // The view points at the device copy and not at the source bytes, because the program
            // is a local of the compile and is gone once that ends.
            data.emplace(id, std::string_view(static_cast<const char*>(destination), size));
        };
        for (const qir::Constant* constant : mConstants) {
            write(constant->GetId(), constant->GetRawData().data(), constant->GetRawData().size());
        }
        write(kProgramObject, program.data(), program.size() * sizeof(Instruction));
        return data;
    }

private:
    // Returns a hint only if it names L1 and has both an offset and a size, which AddL1Object
    // dereferences unchecked. Any other hint leaves the tensor in DRAM.
    const compiler::MemoryHint* PinnedToL1(uint64_t id) const {
        if (mHints == nullptr) {
            return nullptr;
        }
        const auto hint = mHints->find(id);
        if (hint == mHints->end() || hint->second.memType != MemoryType::L1 ||
            !hint->second.offset || !hint->second.size) {
            return nullptr;
        }
        return &hint->second;
    }

    void AddL1Object(uint64_t id, const compiler::MemoryHint& hint, const qir::Shape& shape,
                     qir::DataType rawDataType, const dla::TensorInfoPitch& pitch) {
        if (mObjects.contains(id)) {
            return;
        }
        // The L1 buffer is made with the first pinned tensor and shared by the rest, so a step
        // without pins has none. It draws from the same id sequence: after two DRAM buffers it
        // becomes 3 and the next DRAM buffer 4. Its address group comes from that first hint.
        if (mL1Buffer == 0) {
            mL1Buffer = static_cast<uint32_t>(mBuffers.size() + 1);
            mBuffers.emplace_back(mL1Buffer, mL1Size, BufferType::Temporary, MemoryType::L1,
                                  hint.addrGroup.value_or(dla::AddressSpaceGroupId{}), true,
                                  dla::MemoryMap::kNoHandle);
        }
        // Size and offset come from the hint, not from the shape, so that the object lies where
        // the planner put it.
        mObjects.emplace(
            id, dla::MemoryMap::ObjectInfo(*hint.size, shape.GetDimensions(), shape.GetDataType(),
                                           rawDataType, pitch, mL1Buffer, *hint.offset));
    }

    const HeldLayouts& mLayouts;
    const compiler::MemoryHintTable* mHints;
    uint64_t mL1Size;
    uint32_t mL1Buffer = 0;
    std::set<uint64_t> mFrontendOutputs;
    std::vector<const qir::Constant*> mConstants;
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> mObjects;
    std::vector<dla::MemoryMap::BufferInfo> mBuffers;
};

// Covers the graph inputs and every layer result, with the element type and pitch the target holds
// them in rather than the graph's.
compiler::TensorRecord RecordTensors(const qir::Graph& graph, const HeldLayouts& layouts) {
    compiler::TensorRecord record;
    const auto add = [&](const qir::Tensor& tensor) {
        record.Add(compiler::TensorRecord::TensorTrait(tensor), tensor.GetShape().GetPhysicalSize(),
                   layouts.TypeOf(tensor), layouts.PitchOf(tensor.GetId()));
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

// Puts all commands in one sequence, in the graph's layer order. An addition, a reshape and an
// output layer give two commands, as the output layer is skipped.
compiler::AccessRecord RecordAccesses(const qir::Graph& graph) {
    compiler::AccessRecord record;
    const uint32_t sequence = record.AddSequence();
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() == qir::Layer::Kind::OutputLayer) {
            continue;
        }
        compiler::AccessRecord::CommandAccess& command = record.AddCommand(sequence);
        // Reads follow the operand list, so a tensor added to itself appears twice.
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

// Gives one answer per layer, in list order, so that a caller can match them by index.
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
        // Supported layers get an empty string to keep the entries aligned with the layers. The
        // silent case above returns no entries at all.
        reports.push_back(mScript.supported.contains(layer.GetKind()) ? "" : Reason());
    }
    return reports;
}

// A deque, because Compile holds a reference to its entry across pauses, and appending to a deque
// leaves references to its elements valid. Nothing here clears the entries, so they pile up over
// the process.
std::deque<std::vector<Stage>>& ScriptedTarget::Trace(compiler::TargetId::Kind kind) {
    static std::map<compiler::TargetId::Kind, std::deque<std::vector<Stage>>> traces;
    return traces[kind];
}

// A plain vector is enough here: GenCompiledResult fills its entry before it returns and keeps no
// reference to it.
std::vector<std::vector<qir::Layer::Kind>>& ScriptedTarget::Layers(compiler::TargetId::Kind kind) {
    static std::map<compiler::TargetId::Kind, std::vector<std::vector<qir::Layer::Kind>>> layers;
    return layers[kind];
}

// Not a coroutine itself, so the layer kinds are recorded during the call, however the returned
// progress is driven later.
CompilationProgress ScriptedTarget::GenCompiledResult(
    qir::Graph& graph, Device& device, std::ostream& report,
    const compiler::GraphBindings& bindings) const {
    // Leaves before anything is recorded, so such a compile adds no entry to Layers or Trace.
    if (mScript.outcome == TargetScript::Outcome::EmptyProgress) {
        return CompilationProgress();
    }
    std::vector<qir::Layer::Kind>& kinds = Layers(id.GetKind()).emplace_back();
    for (const qir::Layer& layer : graph.GetLayers()) {
        kinds.push_back(layer.GetKind());
    }
    return Compile(graph, device, report, bindings);
}

// The graph, device and report are references held in the coroutine's frame, and the script is
// read through this. All of them must live until the progress has finished.
CompilationProgress ScriptedTarget::Compile(qir::Graph& graph, Device& device, std::ostream& report,
                                            const compiler::GraphBindings&) const {
    std::vector<Stage>& trace = Trace(id.GetKind()).emplace_back();
    const HeldLayouts layouts(graph, mScript);
    CompilationState& state = co_await CompilationProgress::CurrentState{};
    // Fails before the first record, so the compile's Trace entry exists but stays empty.
    if (mScript.outcome == TargetScript::Outcome::Fail) {
        report << GetName() << " refuses the step\n";
        co_return compiler::Error::TargetPipeline;
    }

    state.SetIOMap(dla::IOOpndToTensorMap(graph));
    // Read after the setter, so the trace shows the stage as it stands once the record is
    // published. A compile that gets past all three records leaves three entries.
    trace.push_back(state.stage);
    // While paused, the driver can work on the published state before this compile goes on.
    if (mScript.pauses) {
        co_yield {};
    }
    state.SetTensorRecord(RecordTensors(graph, layouts));
    trace.push_back(state.stage);
    if (mScript.pauses) {
        co_yield {};
    }
    state.SetAccessRecord(RecordAccesses(graph));
    trace.push_back(state.stage);
    if (mScript.pauses) {
        co_yield {};
    }
    // Comes after all records, so passes over the steps see a normal compile up to the missing
    // result.
    if (mScript.outcome == TargetScript::Outcome::NoResult) {
        co_return std::unique_ptr<dla::CompiledResult>();
    }

    // The hints are read only now, after the last pause, so that hints planned from the published
    // records are taken into account.
    StepMemory memory(graph, layouts, state.memoryHints.get(), options.l1SizeBytes);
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
        // Other layers still had their tensors placed above, but add no instruction.
        if (!isAdd && layer.GetKind() != qir::Layer::Kind::ReshapeLayer) {
            continue;
        }
        const qir::Tensor& out = layer.GetResults()[0];
        const auto count = static_cast<uint32_t>(out.GetShape().GetDimensions().GetSize());
        // Byte offset of the instruction about to be appended, so it must be taken before the
        // push. If an instruction takes 32 bytes, the second has base 32 and its bindings at 40,
        // 48 and 56.
        const auto base = static_cast<uint32_t>(program.size() * sizeof(Instruction));
        // The three zeros are address slots, which the bindings below tie to the tensors by id.
        program.push_back({isAdd ? Instruction::kAdd : Instruction::kCopy, count, 0, 0, 0});
        const auto k64 = dla::Binding::LengthType::k64Bit;
        const qir::Tensor& a = *layer.GetOperand(0);
        // A copy has a single source. Binding it twice leaves no address slot without a binding.
        const qir::Tensor& b = isAdd ? *layer.GetOperand(1) : a;
        bindings.AddBinding(base + 8, a.GetId(), k64, 0);
        bindings.AddBinding(base + 16, b.GetId(), k64, 0);
        bindings.AddBinding(base + 24, out.GetId(), k64, 0);
    }
    // Picks up inputs that no layer reads. Those already placed are skipped by their id.
    for (const qir::Input* input : graph.GetInputs()) {
        memory.Add(*input);
    }
    // An empty program still gets room for one instruction, matching the zeroed one pushed below.
    // The code buffer's size thus equals the bytes that Organize copies into it.
    const uint64_t codeSize = std::max<uint64_t>(program.size(), 1) * sizeof(Instruction);
    memory.AddObject(kProgramObject, BufferType::Code, codeSize,
                     qir::Dimensions({static_cast<uint32_t>(codeSize)}), qir::DataType::UInt8,
                     qir::DataType::UInt8, dla::TensorInfoPitch());

    dla::MemoryMap map;
    if (program.empty()) {
        program.push_back({0, 0, 0, 0, 0});
    }
    // Must run before the map is moved into the result. The returned views point into device
    // memory, so moving the map does not disturb them.
    dla::CompiledResult::StaticData data =
        memory.Organize(map, device.GetDeviceMemoryManager(), program);
    // The IO map as the passes over all steps left it.
    auto result = std::make_unique<dla::CompiledResult>(
        id.GetKind(), std::move(bindings), std::move(map), std::move(*state.ioMap), kProgramObject);
    result->SetStaticData(std::move(data));
    if (mScript.dynamic) {
        // Combined with the existing header so that its other flags survive.
        result->SetHeader(result->GetHeader() | dla::CompiledResult::kDynamicShape);
    }
    co_return std::move(result);
}

namespace {

// Looks the script up when a target is made, and the target keeps a copy. Scripting the kind again
// affects only targets made afterwards.
std::unique_ptr<compiler::Target> MakeScriptedTarget(compiler::TargetId::Kind made,
                                                     const compiler::CompilerOptions& options) {
    return std::make_unique<ScriptedTarget>(made, options, Scripts()[made]);
}

}  // namespace

void ScriptTarget(compiler::TargetId::Kind kind, TargetScript script) {
    // Stored before registering, so the factory finds the script from the moment the registry can
    // call it.
    Scripts()[kind] = std::move(script);
    compiler::TargetRegistry::Get().Register(kind, MakeScriptedTarget, "");
}

void ScriptInPlaceOfLibraryTarget(compiler::TargetId::Kind kind, TargetScript script) {
    Scripts()[kind] = std::move(script);
    compiler::TargetRegistry::Get().Replace(kind, MakeScriptedTarget);
}

// With the default script the set of supported kinds is empty, so the target refuses every layer.
void ScriptBridgingTarget(compiler::CompilerOptions& options, TargetScript script) {
    TestDevice::Register();
    ScriptTarget(kBridgingTarget, std::move(script));
    // The static's initializer runs once per process, so repeated calls change the script without
    // ranking the kind again.
    static const bool kRanked = [] {
        // Above the library's bridging targets, whose priorities are small.
        compiler::GraphBridgingTarget::GetInstance().Register(kBridgingTarget, 1000);
        return true;
    }();
    static_cast<void>(kRanked);
    // A failed expectation marks the test as failed but does not stop it.
    EXPECT_TRUE(options.AddTarget(kBridgingTarget));
}

}  // namespace qavren::test
