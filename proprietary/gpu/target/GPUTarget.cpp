/*
 * Compiles a graph for the GPU by running it through the ArmNN adapter while XelQ records the
 * submitted work, then packs the recorded image into a compiled result. GenCompiledResult runs the
 * pipeline, derives one sorted list of inputs and outputs, tunes if asked, records, and builds the
 * result. That list's order is the contract between the steps: index i means the same tensor for
 * the adapter, the recorded program and the code buffer's slots. Tuning and recording each take
 * the GPU device's mutex for their whole run, because they switch recording on or off for the
 * library. Small owner classes release the library objects on every early return.
 */
#include "qavren/proprietary/gpu/target/GPUTarget.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "qavren/common/Logging.h"
#include "qavren/compiler/BufferMapper.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/Sections.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/proprietary/gpu/device/GPUDevice.h"
#include "qavren/proprietary/gpu/device/GPULibraries.h"
#include "qavren/proprietary/gpu/target/ArmnnConverter.h"
#include "qavren/proprietary/gpu/target/GPUCodeBuffer.h"
#include "qavren/proprietary/gpu/target/GPULayerVerifier.h"
#include "qavren/proprietary/gpu/target/GPUOptions.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/MemoryMapper.h"

namespace qavren::gpu {
namespace {

using platforms::gpu::GPUDevice;
using platforms::gpu::XelqEntries;
using platforms::gpu::XelqLibManager;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

// A source location that carries this index has no layer index to report, so the debug information
// leaves its layer out.
constexpr uint32_t kNoLayerIndex = 0xFFFFFFFF;

class GPUPassBuilder : public qir::PassBuilder {
public:
    using PassBuilder::PassBuilder;

protected:
    // The override is empty, so this target adds no pass of its own to the pipeline that the base
    // class builds.
    void RegisterPasses() override {}
};

// Dereferences the instance without a check, so a caller must already know that the library is
// loaded. ExecuteArmnnNetwork returns early when it is not, and ExecuteWithClTuner tests for it
// before its one call.
const XelqLibManager& Xelq() {
    return *XelqLibManager::GetInstance();
}

/// Work submitted while it lives is recorded into the program.
class PushedProgram {
public:
    // The entry returns 0 for success. The outcome is kept because the destructor may pop only
    // what was really pushed; an unmatched pop would take another program off the stack.
    explicit PushedProgram(VQProgram_s* program)
        : mPushed(Xelq().Call(&XelqEntries::VQProgramStack_Push, program) == 0) {}
    PushedProgram(const PushedProgram&) = delete;
    PushedProgram& operator=(const PushedProgram&) = delete;
    ~PushedProgram() {
        if (mPushed) {
            Xelq().Call(&XelqEntries::VQProgramStack_Pop);
        }
    }

    bool IsPushed() const { return mPushed; }

private:
    bool mPushed;
};

/// An adapter network, destroyed when it goes; null when it could not be made.
class AdapterNetwork {
public:
    // Keeps a reference to the manager for the destructor's call, so the manager must outlive the
    // network. The string behind tunerFile has to stay alive only for the constructor as far as
    // this class is concerned.
    AdapterNetwork(const ArmnnLibManager& manager, bool tuning, const std::string& tunerFile,
                   int32_t level)
        : mManager(manager),
          mNetwork(
              manager.Call(&ArmnnEntries::armnn_create, tuning, tunerFile.c_str(), level, false)) {}
    AdapterNetwork(const AdapterNetwork&) = delete;
    AdapterNetwork& operator=(const AdapterNetwork&) = delete;
    ~AdapterNetwork() {
        if (mNetwork != nullptr) {
            mManager.Call(&ArmnnEntries::armnn_destroy, mNetwork);
        }
    }

    armnn_network* Get() const { return mNetwork; }

    /// Adds the inputs, every layer of the graph in order and the outputs.
    bool Convert(const qir::Graph& graph, const IOTensors& io) const {
        // The inputs go in before the layers that read them and the outputs after the layers that
        // produce them. The first layer that the converter refuses ends the conversion and leaves
        // the network half built; both callers then give up and the destructor destroys it.
        ArmnnConverter converter(mManager, mNetwork);
        converter.CreateInputLayer(io.first);
        for (const qir::Layer& layer : graph.GetLayers()) {
            if (!converter.ConvertOperation(layer)) {
                return false;
            }
        }
        converter.CreateOutputLayer(io.second);
        return true;
    }

    // The parameter is a pointer to a member of the entry table, and that member is itself a
    // function pointer. This form serves the entries that take just the network and report success
    // as a bool, such as load, enqueue and unload.
    bool Call(bool (*ArmnnEntries::*entry)(armnn_network*)) const {
        return mManager.Call(entry, mNetwork);
    }

private:
    const ArmnnLibManager& mManager;
    armnn_network* mNetwork;
};

// Owns one stream. Copying is deleted because two owners would release the same stream twice.
// Creation can fail, so Get has to be tested for null before use.
class XelqStream {
public:
    XelqStream() : mStream(Xelq().Call(&XelqEntries::VQStream_Create)) {}
    XelqStream(const XelqStream&) = delete;
    XelqStream& operator=(const XelqStream&) = delete;
    ~XelqStream() {
        if (mStream != nullptr) {
            Xelq().Call(&XelqEntries::VQStream_Release, mStream);
        }
    }

    VQStream_s* Get() const { return mStream; }

private:
    VQStream_s* mStream;
};

/// One zero-filled staging buffer per tensor, given to the adapter at positions 0, 1, ...
class StagingBuffers {
public:
    explicit StagingBuffers(const std::vector<const qir::Tensor*>& tensors) {
        // The outer vector grows only here. After construction the data pointers stay put, which
        // matters because the adapter and the recorded program are both handed these raw
        // addresses.
        for (const qir::Tensor* tensor : tensors) {
            mBuffers.emplace_back(tensor->GetShape().GetPhysicalSize(), 0);
        }
    }

    // The position given to the adapter is the index in the sorted tensor list. The entry
    // parameter selects the input or the output setter, so one loop serves both sides.
    void Give(const AdapterNetwork& network, const ArmnnLibManager& manager,
              void (*ArmnnEntries::*entry)(armnn_network*, uint32_t, void*)) {
        for (uint32_t position = 0; position < mBuffers.size(); ++position) {
            manager.Call(entry, network.Get(), position, mBuffers[position].data());
        }
    }

    std::vector<uint8_t>& operator[](size_t index) { return mBuffers[index]; }

private:
    std::vector<std::vector<uint8_t>> mBuffers;
};

/// Whether the host can stage the inputs and outputs for a run: no more than the machine's
/// memory, which holds every device's. Logs the refusal.
bool CanStage(const IOTensors& io) {
    uint64_t total = 0;
    for (const auto* side : {&io.first, &io.second}) {
        for (const qir::Tensor* tensor : *side) {
            // On overflow the builtin stores the wrapped sum, which could look small enough to
            // pass. Setting the total to the maximum prevents that, and it stays there: adding 0
            // changes nothing and adding more overflows again.
            if (__builtin_add_overflow(total, tensor->GetShape().GetPhysicalSize(), &total)) {
                total = UINT64_MAX;
            }
        }
    }
    if (total <= DeviceMemoryManager::GetMaxMemorySize()) {
        return true;
    }
    QAVREN_LOG(ERROR) << "Cannot stage " << total << " bytes of inputs and outputs, more than the "
                      << DeviceMemoryManager::GetMaxMemorySize() << " that devices can hold";
    return false;
}

// Modes 1 and 2 pass through as levels and every other value becomes level 0, so 0, 3 and -5 all
// give 0. GenCompiledResult does not tune at all for -1, so that value does not arrive from there.
int32_t TuningLevel(int8_t mode) {
    return mode == 1 || mode == 2 ? mode : 0;
}

/// The tensors of a result's slots and the bindings that fill them.
class MemoryMapperImpl : public compiler::TensorRecord {
public:
    void Map(uint8_t* head, const IOTensors& io) {
        const auto inputs = static_cast<uint32_t>(io.first.size());
        const auto outputs = static_cast<uint32_t>(io.second.size());
        // The input slot offset takes the number of outputs as well as the index, while the output
        // slot offset needs just the index. Both counts must therefore be final before any slot is
        // written or bound.
        GPUCodeBuffer::WriteSlots(head, inputs, outputs);
        for (uint32_t i = 0; i < inputs; ++i) {
            Add(GPUCodeBuffer::GetInputSlotOffset(outputs, i), *io.first[i]);
        }
        for (uint32_t j = 0; j < outputs; ++j) {
            Add(GPUCodeBuffer::GetOutputSlotOffset(j), *io.second[j]);
        }
    }

    // Public because BuildCompiledResult moves the table into the compiled result once mapping is
    // done.
    dla::BindingTable bindings;

private:
    // Makes one binding and one tensor record per call, which keeps the two in the same order:
    // inputs first, then outputs. The recorded size is the physical size, the same measure that
    // sized the staging buffers during recording.
    void Add(uint32_t slot, const qir::Tensor& tensor) {
        bindings.AddBinding(0, slot, tensor, dla::Binding::LengthType::k64Bit, 0);
        TensorRecord::Add(TensorTrait(tensor), tensor.GetShape().GetPhysicalSize(),
                          qir::DataType::Invalid, dla::TensorInfoPitch());
    }
};

std::unique_ptr<dla::CompiledResult> BuildCompiledResult(const compiler::CompilerOptions& options,
                                                         qir::Graph& graph, Device& device,
                                                         const IOTensors& io,
                                                         const RecordedImage& recorded) {
    DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
    const auto imageSize = static_cast<uint32_t>(recorded.size);
    // The slots come first, so the place of the size word follows from the numbers of inputs and
    // outputs. The buffer size then follows from that offset and the image size, and the same
    // offset must be passed to WriteImage.
    const auto sizeWordOffset =
        static_cast<uint32_t>(GPUCodeBuffer::GetSizeWordOffset(io.first.size(), io.second.size()));
    const uint64_t bufferSize = GPUCodeBuffer::GetBufferSize(sizeWordOffset, imageSize);
    const uint64_t handle =
        manager.Allocate(bufferSize, BufferType::Code, MemoryType::DRAM, nullptr);
    // GPUMemoryManager documents that its allocation never fails, but the call goes through the
    // base class, whose contract has a failure value.
    if (handle == DeviceMemoryManager::kAllocationFailed) {
        QAVREN_LOG(ERROR) << "Fail to allocate command buffer!";
        return nullptr;
    }
    auto* const head = static_cast<uint8_t*>(manager.GetHostPtr(handle));
    GPUCodeBuffer::WriteImage(head, sizeWordOffset, {recorded.image.get(), imageSize});

    MemoryMapperImpl mapper;
    mapper.Map(head, io);
    // The access record stays empty: this mapper is the one without reuse, and no accesses are
    // collected for it here.
    const compiler::AccessRecord accesses;
    std::unique_ptr<dla::MemoryMap> map = compiler::NoReuseBufferMapper(mapper, accesses).Map();
    if (map == nullptr || !MemoryMapper::FinishStaticData(mapper, *map, manager)) {
        return nullptr;
    }
    // The code buffer needs an id that the memory map and the result can share. An auxiliary
    // tensor of bufferSize bytes, made in the graph's context, supplies it; the map ties the id to
    // the allocated handle and the result names its code by it.
    const auto* code = graph.GetContext().CreateTensor<qir::Auxiliary>(
        qir::Shape(qir::DataType::UInt8, {static_cast<uint32_t>(bufferSize)}, 1.0F, 0));
    if (!map->MapCodeObjToHandle(code->GetId(), code->GetShape().GetPhysicalSize(), handle)) {
        return nullptr;
    }
    // The bindings and the map are moved out here, so neither mapper.bindings nor the map may be
    // used below this point.
    auto result = std::make_unique<dla::CompiledResult>(
        compiler::TargetId::GPU, std::move(mapper.bindings), std::move(*map),
        dla::IOOpndToTensorMap(graph), code->GetId());
    if (options.genDebugInfo) {
        dla::DebugInfo debugInfo;
        uint64_t position = 0;
        for (const qir::Layer& layer : graph.GetLayers()) {
            const qir::Location* location = layer.GetLocation();
            if (location != nullptr && location->GetLayerIndex() != kNoLayerIndex) {
                debugInfo.AddSourceInfoAt(position, location->GetLayerIndex(),
                                          layer.GetSourceName());
            }
            // Advances for layers without a source location too, so a position is the layer's
            // index in graph order. With three layers of which the middle one has no location,
            // entries are added at positions 0 and 2.
            ++position;
        }
        result->AddSection<dla::DebugInfoSection>(debugInfo);
    }
    return result;
}

}  // namespace

// Owns a program to record into. It is a different class from the one of the same name in
// platforms::gpu, which holds a loaded program tree. Creation may yield null, which the user must
// test through Get.
XelqProgram::XelqProgram(uint32_t type)
    : mProgram(Xelq().Call(&XelqEntries::VQProgram_Create, type)) {}

XelqProgram::~XelqProgram() {
    if (mProgram != nullptr) {
        Xelq().Call(&XelqEntries::VQProgram_Release, mProgram);
    }
}

XelqBuffer::XelqBuffer(VQStream_s* stream) {
    // Failure and a negative size end in the same state, null data and size 0, so callers need to
    // test just the pointer. The bytes are an array freed with delete[], which does nothing on
    // null.
    if (Xelq().Call(&XelqEntries::VQStream_SaveToBuffer, stream, &data, &size) != 0 || size < 0) {
        delete[] data;
        data = nullptr;
        size = 0;
    }
}

// The requested kind is ignored; the target is created as TargetId::GPU whatever is passed.
std::unique_ptr<compiler::Target> GPUTarget::Create(compiler::TargetId::Kind,
                                                    const compiler::CompilerOptions& options) {
    return std::make_unique<GPUTarget>(compiler::TargetId::GPU, options);
}

std::vector<bool> GPUTarget::GetSupportedLayers(const qir::LayerList& layers) const {
    GPULayerVerifier verifier(options, layers, false);
    return verifier.Run();
}

std::vector<std::string> GPUTarget::GetTargetReport(const qir::LayerList& layers) const {
    GPULayerVerifier verifier(options, layers, true);
    // Run has to come before GetReports, since it does the checking that the reports describe. Its
    // per-layer answers are dropped here; GetSupportedLayers returns those, with the verifier's
    // last argument false.
    verifier.Run();
    return verifier.GetReports();
}

qir::Pipeline GPUTarget::GetQIRPipeline() const {
    GPUPassBuilder builder("GPU QIR Passes", options);
    return builder.Build();
}

IOTensors GPUTarget::GetQirIOTensors(const qir::Graph& graph) {
    IOTensors io;
    // An input that no layer reads is left out and so gets no slot, staging buffer or adapter
    // input. Each input scans the layers until a reader is found.
    const auto read = [&graph](const qir::Tensor* input) {
        return std::ranges::any_of(graph.GetLayers(), [input](const qir::Layer& layer) {
            const std::vector<qir::Tensor*> operands = layer.GetInputTensors();
            return std::ranges::find(operands, input) != operands.end();
        });
    };
    for (const qir::Input* input : graph.GetInputs()) {
        if (read(input)) {
            io.first.push_back(input);
        }
    }
    for (const qir::OutputLayer* output : graph.GetOutputs()) {
        io.second.push_back(output->GetOperand(0));
    }
    const auto byId = [](const qir::Tensor* a, const qir::Tensor* b) {
        return a->GetId() < b->GetId();
    };
    for (std::vector<const qir::Tensor*>* tensors : {&io.first, &io.second}) {
        // Sorting by id puts equal pointers side by side, which unique needs in order to drop
        // repeats. Output layers over tensors 7, 3 and 7 become 3, 7, 7 and then 3, 7. The
        // resulting order fixes the positions used everywhere else.
        std::ranges::sort(*tensors, byId);
        const auto [begin, end] = std::ranges::unique(*tensors);
        tensors->erase(begin, end);
    }
    return io;
}

// A coroutine that receives the graph and the device by reference, so both must live until it has
// finished. It must not be entered with GPUDevice::mMutex held, because both runs lock that
// non-recursive mutex themselves.
compiler::CompilationProgress GPUTarget::GenCompiledResult(qir::Graph& graph, Device& device,
                                                           std::ostream&,
                                                           const compiler::GraphBindings&) const {
    if (!std::get<0>(GetQIRPipeline().Run(graph))) {
        QAVREN_LOG(ERROR) << "Fail to run QIR pipeline of " << GetName();
        co_return compiler::Error::TargetPipeline;
    }
    const IOTensors io = GetQirIOTensors(graph);
    const std::string tunerFile = options.GetAs<std::string>("cltuner-file").value_or("");
    const int8_t mode = GetTuningMode(options);
    // Mode -1, the option's default, skips tuning. Any other value tunes first, 0 included, and a
    // failed tuning run ends the compilation. Both runs get the same tuner file path.
    if (mode != -1 && !ExecuteWithClTuner(graph, io, tunerFile, mode)) {
        QAVREN_LOG(WARNING) << "CLtuner is failed.";
        co_return compiler::Error::TargetCodeGen;
    }
    const RecordedImage recorded = ExecuteArmnnNetwork(graph, io, tunerFile);
    if (!recorded.success) {
        QAVREN_LOG(WARNING) << "Network conversion is failed.";
        co_return compiler::Error::TargetCodeGen;
    }
    std::unique_ptr<dla::CompiledResult> result =
        BuildCompiledResult(options, graph, device, io, recorded);
    if (result == nullptr) {
        co_return compiler::Error::TargetCodeGen;
    }
    co_return std::move(result);
}

bool GPUTarget::ExecuteWithClTuner(const qir::Graph& graph, const IOTensors& io,
                                   const std::string& tunerFile, int8_t mode) const {
    // Declared first and so released last: the network below is destroyed while the mutex is still
    // held.
    const std::lock_guard<std::mutex> lock(GPUDevice::mMutex);
    // Tuning can run without XelQ, so a missing library is no error here. When it is loaded,
    // recording is switched off, as an earlier compilation may have left it on.
    if (XelqLibManager::GetInstance() != nullptr) {
        Xelq().Call(&XelqEntries::VQConfig_EnableRecord, false);
    }
    const ArmnnLibManager* adapter = ArmnnLibManager::GetInstance();
    if (adapter == nullptr) {
        QAVREN_LOG(WARNING) << "CLTuner: ArmnnLibManager cannot get dlopen handle.";
        return false;
    }
    const AdapterNetwork network(*adapter, true, tunerFile, TuningLevel(mode));
    if (network.Get() == nullptr) {
        QAVREN_LOG(WARNING) << "CLTuner: Armnn Create is failed.";
        return false;
    }
    if (!network.Convert(graph, io)) {
        QAVREN_LOG(WARNING) << "CLTuner: Network conversion is failed.";
        return false;
    }
    if (!adapter->Call(&ArmnnEntries::armnn_optimize, network.Get(), options.relaxFp32)) {
        QAVREN_LOG(WARNING) << "CLTuner: Optimize failed";
        return false;
    }
    if (!network.Call(&ArmnnEntries::armnn_load_network)) {
        QAVREN_LOG(WARNING) << "CLTuner: LoadNetwork is failed.";
        return false;
    }
    // Checked before the staging buffers are made, so that a graph with huge tensors is refused
    // with a log line instead of an attempt to allocate them.
    if (!CanStage(io)) {
        return false;
    }
    StagingBuffers inputs(io.first);
    StagingBuffers outputs(io.second);
    inputs.Give(network, *adapter, &ArmnnEntries::armnn_set_input);
    outputs.Give(network, *adapter, &ArmnnEntries::armnn_set_output);
    // The zero-filled inputs are enough because the computed outputs are discarded; this function
    // reports nothing but success.
    if (!network.Call(&ArmnnEntries::armnn_enqueue_workload)) {
        QAVREN_LOG(WARNING) << "CLTuner: EnqueueWorkload failed";
        return false;
    }
    if (!network.Call(&ArmnnEntries::armnn_unload_network)) {
        QAVREN_LOG(WARNING) << "CLTuner: UnloadNetwork failed";
        return false;
    }
    return true;
}

RecordedImage GPUTarget::ExecuteArmnnNetwork(const qir::Graph& graph, const IOTensors& io,
                                             const std::string& tunerFile) const {
    const std::lock_guard<std::mutex> lock(GPUDevice::mMutex);
    if (XelqLibManager::GetInstance() == nullptr) {
        QAVREN_LOG(WARNING) << "XelqLibManager cannot get dlopen handle.";
        return {};
    }
    // Set on each run, under the mutex, because a tuning run switches recording off and leaves it
    // off.
    Xelq().Call(&XelqEntries::VQConfig_EnableRecord, true);
    const ArmnnLibManager* adapter = ArmnnLibManager::GetInstance();
    if (adapter == nullptr) {
        QAVREN_LOG(WARNING) << "ArmnnLibManager cannot get dlopen handle.";
        return {};
    }
    // Destroyed in reverse order: the network before the programs that it recorded into.
    const XelqProgram root(VQ_PROGRAM_ROOT);
    const XelqProgram init(VQ_PROGRAM_INIT);
    const XelqProgram execute(VQ_PROGRAM_EXECUTE);
    const XelqProgram end(VQ_PROGRAM_END);
    if (root.Get() == nullptr || init.Get() == nullptr || execute.Get() == nullptr ||
        end.Get() == nullptr) {
        QAVREN_LOG(WARNING) << "Creating XelQ program is failed.";
        return {};
    }
    const AdapterNetwork network(*adapter, false, tunerFile, 0);
    if (network.Get() == nullptr) {
        QAVREN_LOG(WARNING) << "CLTuner: Armnn Create is failed.";
        return {};
    }
    if (!network.Convert(graph, io)) {
        QAVREN_LOG(WARNING) << "Network conversion is failed.";
        return {};
    }
    if (!adapter->Call(&ArmnnEntries::armnn_optimize, network.Get(), options.relaxFp32)) {
        QAVREN_LOG(WARNING) << "ArmNN Optimize failed";
        return {};
    }

    // Makes the given program a child of the root. The root is what goes into the stream at the
    // end, so a program that is not attached would be missing from the saved image. The calls run
    // in the order INIT, EXECUTE, END.
    const auto attachTo = [&root](const XelqProgram& program) {
        return Xelq().Call(&XelqEntries::VQProgram_AttachProgram, root.Get(), program.Get()) == 0;
    };
    if (!attachTo(init)) {
        QAVREN_LOG(WARNING) << "Attaching XelQ INIT program is failed.";
        return {};
    }
    {
        // The block ends the recording into INIT before anything else is submitted. If the push
        // fails, the short circuit keeps the network from loading, since its work would not be
        // recorded into INIT.
        const PushedProgram pushed(init.Get());
        if (!pushed.IsPushed() || !network.Call(&ArmnnEntries::armnn_load_network)) {
            QAVREN_LOG(WARNING) << "ArmNN LoadNetwork is failed.";
            return {};
        }
    }

    if (!CanStage(io)) {
        return {};
    }
    StagingBuffers inputs(io.first);
    StagingBuffers outputs(io.second);
    inputs.Give(network, *adapter, &ArmnnEntries::armnn_set_input);
    outputs.Give(network, *adapter, &ArmnnEntries::armnn_set_output);
    if (!attachTo(execute)) {
        QAVREN_LOG(WARNING) << "Attaching XelQ EXECUTE program is failed.";
        return {};
    }
    // Attaches the very addresses that the adapter was given above, under the same indexes. This
    // ties each buffer in the recorded work to a numbered input, which the device can later point
    // at real memory. It must precede the enqueue that is recorded into EXECUTE.
    for (uint32_t i = 0; i < io.first.size(); ++i) {
        if (Xelq().Call(&XelqEntries::VQProgram_AttachInputTensor, execute.Get(), i,
                        inputs[i].data(), uint64_t{inputs[i].size()}, nullptr) != 0) {
            QAVREN_LOG(WARNING) << "Attaching XelQ input tensor is failed.";
            return {};
        }
    }
    for (uint32_t j = 0; j < io.second.size(); ++j) {
        if (Xelq().Call(&XelqEntries::VQProgram_AttachOutputTensor, execute.Get(), j,
                        outputs[j].data(), uint64_t{outputs[j].size()}, nullptr) != 0) {
            QAVREN_LOG(WARNING) << "Attaching XelQ output tensor is failed.";
            return {};
        }
    }
    {
        const PushedProgram pushed(execute.Get());
        if (!pushed.IsPushed() || !network.Call(&ArmnnEntries::armnn_enqueue_workload)) {
            QAVREN_LOG(WARNING) << "ArmNN EnqueueWorkload failed";
            return {};
        }
    }
    if (!attachTo(end)) {
        QAVREN_LOG(WARNING) << "Attaching XelQ END program is failed.";
        return {};
    }
    {
        // Unloading is recorded as well, so that the clean-up work becomes the END program that
        // the device runs when it lets the loaded program go.
        const PushedProgram pushed(end.Get());
        if (!pushed.IsPushed() || !network.Call(&ArmnnEntries::armnn_unload_network)) {
            QAVREN_LOG(WARNING) << "ArmNN UnloadNetwork failed";
            return {};
        }
    }

    const XelqStream stream;
    if (stream.Get() == nullptr ||
        Xelq().Call(&XelqEntries::VQStream_Insert, stream.Get(), root.Get()) != 0) {
        QAVREN_LOG(WARNING) << "Creating XelQ stream is failed.";
        return {};
    }
    // The stream is saved only now, when the root holds all three children and has been inserted.
    XelqBuffer buffer(stream.Get());
    if (buffer.data == nullptr) {
        QAVREN_LOG(WARNING) << "Saving XelQ stream is failed.";
        return {};
    }
    // Dumping is a side output: neither call's result stops the compilation. For the directory
    // /tmp/d the files are /tmp/d/xelq_compiler.json and /tmp/d/xelq.bin.
    if (options.count("xelq-dir") > 0) {
        const std::string directory = options.GetAs<std::string>("xelq-dir").value_or("");
        QAVREN_LOG(INFO) << "xelqDumpDir(" << directory << ")";
        Xelq().Call(&XelqEntries::VQProgram_DumpJsonFile, root.Get(),
                    (directory + "/xelq_compiler.json").c_str());
        if (Xelq().Call(&XelqEntries::VQStream_SaveToFile, stream.Get(),
                        (directory + "/xelq.bin").c_str()) != 0) {
            QAVREN_LOG(WARNING) << "Save XelQ bin failed";
        }
    }
    RecordedImage recorded{true, std::unique_ptr<uint8_t[]>(buffer.data), buffer.size};
    // The image now belongs to recorded. The old pointer is cleared so that the bytes keep a
    // single owner.
    buffer.data = nullptr;
    return recorded;
}

bool PrepareData(std::vector<std::vector<uint8_t>>& list, const qir::Tensor& tensor,
                 const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators read raw bytes and skip no white space.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    const qir::BasicShape& shape = tensor.GetShape();
    // The file must match exactly, neither shorter nor longer: an element size of 4 and a
    // dimension size of 12 demand 48 bytes. The product is computed in 64 bits. The list is
    // extended only after this check, so a failure leaves it unchanged.
    if (bytes.size() != uint64_t{shape.GetDataType().GetSize()} * shape.GetDimensions().GetSize()) {
        return false;
    }
    list.push_back(std::move(bytes));
    return true;
}

// Replaces an existing file. Empty input leaves an empty file and counts as success.
bool WriteResult(const std::vector<uint8_t>& bytes, const std::string& path) {
    std::ofstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace qavren::gpu

namespace qavren::compiler {

void InitializeGPUTarget() {
    // Both libraries are needed, the adapter to run the network and XelQ to record it. If either
    // is missing, the target is not registered and the process goes on with a warning.
    if (gpu::ArmnnLibManager::GetInstance() == nullptr ||
        platforms::gpu::XelqLibManager::GetInstance() == nullptr) {
        QAVREN_LOG(WARNING)
            << "Not initialize ArmGPU target because cannot not load libarmnn.so or libxelq.so";
        return;
    }
    TargetRegistry::Get().Register(TargetId::GPU, gpu::GPUTarget::Create, "gpu");
}

}  // namespace qavren::compiler
