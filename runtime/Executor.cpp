/*
 * Prepares a compiled network for its devices and runs it. Preparation validates the network,
 * creates devices, maps and fills memory, builds transits and then lets the runtime passes rewrite
 * the graphs. Binding an input or output opens an activation frame, which collects what to copy;
 * Inference binds the code, runs the results in sequence or through one worker thread per target
 * kind, copies outputs back and pops the frame. Bindings therefore serve a single inference. The
 * inference thread and the workers share the devices, each guarded by its worker's mutex.
 */
#include "qavren/runtime/Executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/Validate.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/MemoryMapper.h"
#include "qavren/runtime/NullDevice.h"

namespace qavren {
namespace {

using BufferType = dla::MemoryMap::BufferType;

const TimerAttr kMapTimer{.name = "LoadCompiledNetwork_MapDMM", .text = "Map Device Memory"};
const TimerAttr kFillTimer{.name = "LoadCompiledNetwork_FillData", .text = "Fill Constant Data"};
const TimerAttr kSectionTimer{.name = "LoadCompiledNetwork_DeserializeSections",
                              .text = "Deserialize DLA Sections"};
const TimerAttr kTargetTimer{.name = "LoadCompiledNetwork_ProcessTargetData",
                             .text = "Process target-specific data"};
const TimerAttr kInputTimer{.name = "SetInferenceInput", .text = "SetInferenceInput"};
const TimerAttr kOutputTimer{.name = "SetInferenceOutput", .text = "SetInferenceOutput"};
const TimerAttr kInferenceTimer{.name = "Inference",
                                .text = "Inference",
                                .category = "env",
                                .group = "Runtime Status (LEVEL 1)"};
const TimerAttr kTransitTimer{
    .name = "transit", .text = "Transit Execute", .group = "Transit Status (LEVEL 2)"};

/// The bytes a user buffer must hold for a tensor of a static shape in a buffer of that size.
uint64_t RequiredSize(const qir::BasicShape& shape, uint64_t bufferSize) {
    // Raw data has no shape to compute a size from, so the whole buffer is needed. For other types
    // the shape decides: 1000 bytes are enough for a shape of that size even when its buffer has
    // 1024.
    return shape.GetDataType().GetKind() == qir::DataType::Raw ? bufferSize
                                                               : shape.GetPhysicalSize();
}

/// What binding a frontend input or output needs of one of its records: the result that holds
/// it, that result's device and memory manager, the memory object and its buffer, allocated.
struct FrontendBuffer {
    // These references point into the network and the executor, so a FrontendBuffer is for use
    // within one binding call and is not stored.
    dla::CompiledResult& result;
    Device& device;
    DeviceMemoryManager& manager;
    const dla::MemoryObject& object;
    qir::BasicShape shape;
    dla::MemoryMap::BufferInfo& buffer;

    bool IsDynamic() const { return shape.GetDimensions().IsDynamic(); }

    // A dynamic tensor is marked with kDynamicSize instead of a number, so that GetValidSize looks
    // up the runtime shape at the time of the copy. The buffer size known at binding time would
    // not follow that shape.
    DeviceMemoryManagerBuffer ForDevice(uint64_t id) const {
        return {&manager,
                &result,
                buffer.handle,
                id,
                object.GetTensorPitch(),
                IsDynamic() ? DeviceMemoryManagerBuffer::kDynamicSize : buffer.targetSize};
    }
};

/// Null, after an ERROR naming `side`, when the buffer cannot be allocated.
std::optional<FrontendBuffer> PrepareFrontendBuffer(Executor& executor,
                                                    const dla::CompiledGraph& graph,
                                                    const dla::IOTensorInfo& record,
                                                    const char* side) {
    dla::CompiledResult& result = *graph.GetCompiledResults()[record.mCompiledResultIdx];
    Device& device = executor.GetDevice(result.GetTargetKind());
    DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
    const dla::MemoryObject* object = result.GetMemoryMap().QueryObject(record.mId);
    QAVREN_CHECK(object != nullptr);
    // Held by reference so that DmmAlloc writes the handle into the memory map itself. The next
    // binding of the same object then finds it allocated and skips this step.
    dla::MemoryMap::BufferInfo& buffer = *result.GetMemoryMap().QueryBufferInfo(record.mId);
    if (!buffer.allocated && !Executor::DmmAlloc(buffer, manager, result)) {
        QAVREN_LOG(ERROR) << side << " handle allocation failed.";
        return std::nullopt;
    }
    return FrontendBuffer{result, device, manager, *object, object->GetGraphShape(), buffer};
}

const char* KindName(compiler::TargetId::Kind kind) {
    const char* name = compiler::TargetId::GetName(kind);
    // Streaming a null character pointer is undefined, and this name goes straight into log
    // messages.
    return name != nullptr ? name : "UnknownTarget";
}

/// Locks the device's mutex while its worker may run.
std::unique_lock<std::mutex> LockDevice(DeviceWorker* worker) {
    // Without a worker the result is a lock that holds no mutex, so callers can treat both cases
    // alike.
    return worker != nullptr ? std::unique_lock(worker->GetMutex())
                             : std::unique_lock<std::mutex>();
}

}  // namespace

// Makes a new or reused frame ready for an entry graph. The lists are emptied but the vectors
// themselves are kept, and the bound flags get one false per slot: a graph with two inputs starts
// as false, false.
void ActivationFrame::Reset(dla::CompiledGraph& entry) {
    graph = &entry;
    inputs.clear();
    outputs.clear();
    updates.clear();
    options = {};
    const dla::GraphIOMap& ioMap = entry.GetIOMap();
    boundInputs.assign(ioMap.GetInputMap().mData.size(), false);
    boundOutputs.assign(ioMap.GetOutputMap().mData.size(), false);
}

DeviceWorker::DeviceWorker(Device& device) : mDevice(device) {
    // Started in the constructor's body, when the members that ThreadFunc uses, such as the queue
    // and the mutex, are already constructed.
    mThread = std::thread([this] { ThreadFunc(); });
}

void DeviceWorker::ThreadFunc() {
    for (;;) {
        const Job job = mQueue.Dequeue();
        // StopAllWorkerThreads sends a default job to end the loop, so the default id of a Job
        // must be kStop.
        if (job.id == kStop) {
            return;
        }
        dla::CompiledResult& result = *job.graph->GetCompiledResults()[job.id];
        bool succeeded;
        {
            // Held for the device run only and released before FinishAWork. The inference thread
            // may react to the finished work at once and need this mutex for its next prologue.
            const std::lock_guard lock(mMutex);
            succeeded = mDevice.Execute(result, *job.options, job.qos);
        }
        job.workList->FinishAWork(job.id, succeeded);
    }
}

Executor::Executor(Environment& environment, const DeviceOptions& options)
    : mEnvironment(environment), mQoSInfo(std::make_unique<QoSInfo>()), mOptions(options) {
    mTransitManager.PushTransitBuilder<SlowPathTransitBuilder>();
    mTransitMaps.max_load_factor(1.0f);
    mDevices.max_load_factor(1.0f);
    mWorkers.max_load_factor(1.0f);
}

Executor::~Executor() {
    // Workers stop first, because a running one could still start work on a device. Only then can
    // the devices be asked to complete what is pending, and the timer summary comes last so that
    // it covers that work too.
    StopAllWorkerThreads();
    CompletePendingWork();
    NamedScopeTimerManager::GetInstance().Summary(static_cast<int32_t>(mInferenceCount));
}

// Returns the present device of the kind or creates one, and null when that fails. Devices stay
// for later networks, so loading a second network for the same target does not initialize the
// device again.
Device* Executor::PrepareDevice(Kind kind) {
    if (Device* device = FindDevice(kind)) {
        return device;
    }
    AddDevice(kind, platforms::DeviceFactory(*this).Create(kind));
    // Looked up again because AddDevice ignores a null device and keeps one that is already there.
    Device* device = FindDevice(kind);
    if (device == nullptr) {
        QAVREN_LOG(WARNING) << "Cannot create device for " << KindName(kind);
    }
    return device;
}

void Executor::AddDevice(Kind kind, std::unique_ptr<Device> device) {
    if (device != nullptr) {
        mDevices.try_emplace(kind, std::move(device));
    }
}

Device* Executor::FindDevice(Kind kind) const {
    const auto found = mDevices.find(kind);
    return found == mDevices.end() ? nullptr : found->second.get();
}

// For kinds that PrepareExecution has already given a device; a missing one is a failed check.
// FindDevice is for callers to whom a missing device is a normal answer.
Device& Executor::GetDevice(Kind kind) {
    Device* device = FindDevice(kind);
    QAVREN_CHECK(device != nullptr) << "no device for " << KindName(kind);
    return *device;
}

const Device& Executor::GetDevice(Kind kind) const {
    return const_cast<Executor*>(this)->GetDevice(kind);
}

DeviceMemoryManager& Executor::GetDeviceMemoryManager(Kind kind) {
    return GetDevice(kind).GetDeviceMemoryManager();
}

const DeviceMemoryManager& Executor::GetDeviceMemoryManager(Kind kind) const {
    return GetDevice(kind).GetDeviceMemoryManager();
}

const TransitMap* Executor::GetTransitMap(const dla::CompiledGraph& graph) const {
    // The key is the graph's address, so a lookup makes sense only for a graph of the present
    // network.
    const auto found = mTransitMaps.find(&graph);
    return found == mTransitMaps.end() ? nullptr : &found->second;
}

std::unique_ptr<dla::CompiledNetwork> Executor::PrepareExecution(
    std::unique_ptr<dla::CompiledNetwork> network) {
    // The values of a loaded network index buffers and copy bytes: they must hold together.
    if (network == nullptr || !dla::Validate(*network)) {
        return nullptr;
    }
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            const Kind kind = result->GetTargetKind();
            Device* device = PrepareDevice(kind);
            // A NullDevice exists as an object but cannot run anything, so it is refused like a
            // missing device.
            if (device == nullptr || dynamic_cast<platforms::null::NullDevice*>(device)) {
                QAVREN_LOG(WARNING) << "Found an unsupported target: " << KindName(kind);
                return nullptr;
            }
            if (std::optional<std::string> reason = device->IsCompiledResultIncompatible(*result)) {
                QAVREN_LOG(WARNING)
                    << fmt::format("{} device cannot execute its CompiledResult due to {}",
                                   KindName(kind), *reason);
                return nullptr;
            }
            // Every result of every graph passes this step before the first transit is built, so
            // the transit builders find devices and mapped memory on both sides of an edge.
            if (!PreprocessCompiledResult(*device, *result)) {
                QAVREN_LOG(WARNING) << "Fail to preprocess DLA: " << KindName(kind);
                return nullptr;
            }
        }
    }

    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        TransitMap transits = mTransitManager.BuildTransitMap(*this, *graph);
        // A consumer without a transit would run on bytes that nobody wrote.
        const auto [producers, consumers] = graph->GetInterSubgraphEdges();
        for (const auto& [key, keyConsumers] : consumers) {
            for (const dla::IOTensorInfo* consumer : keyConsumers) {
                const auto& result = *graph->GetCompiledResults()[consumer->mCompiledResultIdx];
                // An unused consumer reads nothing and needs no transit.
                if (!consumer->IsUnused() && !transits.HasTransit(result, consumer->mId)) {
                    QAVREN_LOG(WARNING) << "No transit can move tensor " << consumer->mId;
                    return nullptr;
                }
            }
        }
        // Assigns over an old entry, because a graph of a new network may lie at the address of
        // one that is gone.
        mTransitMaps.insert_or_assign(graph.get(), std::move(transits));
    }
    for (auto& [kind, device] : mDevices) {
        // Reaches every device the executor holds, including those that only an earlier network
        // used.
        device->HintExecutionStart();
    }
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        RuntimeCompiledGraphPipeline builder(*this);
        // A graph that a pass left half rewritten cannot run.
        if (!builder.Build().Run(*graph).first) {
            return nullptr;
        }
    }
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        // Built after the passes, since they may change the results of a graph, and the work list
        // of a parallel run is made from this workflow.
        graph->BuildWorkflow();
    }
    if (mOptions.IsParallel() && !mEnvironment.IsInterpreterMode()) {
        // Started now so that the first inference does not have to. RunCompiledResultParallel
        // starts them again after a failed run has stopped them.
        StartAllWorkerThreads(*network);
    }
    return network;
}

// Takes one result from raw data to a state its device can run. The order matters: constants need
// mapped buffers, and the device's own step comes last so that it can use the memory, the
// constants and the decoded sections.
bool Executor::PreprocessCompiledResult(Device& device, dla::CompiledResult& result) {
    {
        const NamedScopeTimer timer(kMapTimer);
        if (!MemoryMapper::Map(result, *this)) {
            QAVREN_LOG(ERROR) << "Fail to allocate buffer on device";
            return false;
        }
    }
    {
        const NamedScopeTimer timer(kFillTimer);
        DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
        dla::MemoryMap& map = result.GetMemoryMap();
        // Static buffers taken over from the reference environment hold its data as its device
        // prepared it, and it may be running: they are not written again.
        const bool staticsShared = MemoryMapper::GetStaticSource(result, *this) != nullptr;
        for (const auto& [id, bytes] : result.GetStaticData()) {
            const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(id);
            // Only static buffers are shared with the reference environment. Data in a buffer of
            // another type is this environment's own and still has to be written.
            if (staticsShared && buffer->bufferType == BufferType::Static) {
                continue;
            }
            void* destination = manager.GetHostPtr(buffer->handle);
            // A saved network's data may be the device memory itself.
            if (destination != bytes.data()) {
                std::memcpy(destination, bytes.data(), bytes.size());
            }
        }
        // The buffers have just been given their memory, so no code may count as bound until the
        // next call of Bind.
        for (dla::CodeInfo& code : result.GetCodeInfoTable()) {
            code.mBindings.MarkAllPending();
        }
        // Inputs and outputs may lie in other memory at every inference.
        for (dla::MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
            if (buffer.bufferType == BufferType::Input || buffer.bufferType == BufferType::Output) {
                buffer.alwaysRebind = true;
            }
        }
    }
    {
        const NamedScopeTimer timer(kSectionTimer);
        std::unique_ptr<dla::CompiledResultSectionList> sections =
            device.DeserializeRawSections(result.GetRawSections());
        if (sections == nullptr) {
            QAVREN_LOG(ERROR) << "Fail to deserialize DLA sections";
            return false;
        }
        result.SetSectionList(std::move(sections));
    }
    const NamedScopeTimer timer(kTargetTimer);
    if (!device.PreprocessCompiledResult(result)) {
        QAVREN_LOG(WARNING) << "Fail to process target-specific data";
        return false;
    }
    return true;
}

// On failure the buffer is left as it was, still marked as not allocated, so a later binding may
// try again. On success the handle is written before the mark that tells others to use it.
bool Executor::DmmAlloc(dla::MemoryMap::BufferInfo& buffer, DeviceMemoryManager& memoryManager,
                        dla::CompiledResult& result) {
    const uint64_t id = memoryManager.Allocate(buffer, &result);
    if (id == DeviceMemoryManager::kAllocationFailed) {
        return false;
    }
    buffer.handle = id;
    buffer.allocated = true;
    return true;
}

dla::CompiledNetwork* Executor::GetCompiledNetwork() const {
    return mEnvironment.GetCompiledNetwork();
}

void Executor::AddSharedDeviceMemoryManager(Kind kind,
                                            std::unique_ptr<DeviceMemoryManager> manager) {
    mEnvironment.AddSharedDeviceMemoryManager(kind, std::move(manager));
}

DeviceMemoryManager& Executor::GetSharedDeviceMemoryManager(Kind kind) {
    return mEnvironment.GetSharedDeviceMemoryManager(kind);
}

bool Executor::IsSharedDMMPrepared(Kind kind) const {
    return mEnvironment.IsSharedDMMPrepared(kind);
}

bool Executor::PushEntryFrameIfNotExist() {
    // The first call that binds something opens the entry frame. Further bindings and Inference
    // itself then use that frame until Pop removes it.
    if (!mFrames.empty()) {
        return true;
    }
    dla::CompiledNetwork* network = GetCompiledNetwork();
    if (network == nullptr || network->GetGraphs().empty()) {
        QAVREN_LOG(ERROR) << "There is no compiled network to run";
        return false;
    }
    // The frame of the last inference is reused, which spares new vectors for its lists on each
    // run.
    if (mSpareEntryFrame) {
        mFrames.push_back(std::move(*mSpareEntryFrame));
        mSpareEntryFrame.reset();
    } else {
        mFrames.emplace_back(network->GetEntryGraph());
    }
    // Needed for the spare frame above all: its graph pointer and flags are from the last run and
    // may belong to a network that has been replaced since.
    mFrames.back().Reset(network->GetEntryGraph());
    return true;
}

void Executor::Push(dla::CompiledGraph& graph) {
    // A nested graph runs under the options of the frame that calls it. They are copied first,
    // because after emplace_back the last frame is the new one.
    const InferenceOptions options = mFrames.empty() ? InferenceOptions{} : mFrames.back().options;
    mFrames.emplace_back(graph).options = options;
}

void Executor::Pop() {
    QAVREN_CHECK(!mFrames.empty());
    // The last remaining frame is the entry frame, and it is saved for the next inference. With
    // two frames on the stack the upper one is nested and is simply dropped.
    if (mFrames.size() == 1) {
        mSpareEntryFrame.emplace(std::move(mFrames.back()));
    }
    mFrames.pop_back();
}

bool Executor::SetInferenceInput(uint64_t index, const void* data, uint64_t size,
                                 const void* handle, uint64_t handleSize) {
    return PushEntryFrameIfNotExist() &&
           SetInferenceInputImpl(index, data, size, handle, handleSize, false);
}

bool Executor::SetInferenceOutput(uint64_t index, void* data, uint64_t size, const void* handle,
                                  uint64_t handleSize) {
    return PushEntryFrameIfNotExist() &&
           SetInferenceOutputImpl(index, data, size, handle, handleSize);
}

bool Executor::SetInferenceInputShape(uint64_t index, const qir::Dimensions& dims) {
    return PushEntryFrameIfNotExist() && SetInferenceInputShapeImpl(index, dims);
}

bool Executor::SetInferenceInputShapeImpl(uint64_t index, const qir::Dimensions& dims) {
    ActivationFrame& frame = mFrames.back();
    const auto& slots = frame.graph->GetIOMap().GetInputMap().mData;
    // An index outside the slots is a caller's mistake and fails the check, whereas a shape the
    // device refuses returns false.
    QAVREN_CHECK_LT(index, slots.size());
    for (const dla::IOTensorInfo& record : slots[index]) {
        if (record.IsUnused()) {
            continue;
        }
        dla::CompiledResult& result = *frame.graph->GetCompiledResults()[record.mCompiledResultIdx];
        // One input may feed several results, and each has its own memory object to be given the
        // shape. When one refuses, those handled before it keep the new shape.
        if (!GetDevice(result.GetTargetKind()).ConcretizeShape(result, record.mId, dims)) {
            return false;
        }
    }
    return true;
}

// Binds the caller's memory to an input and queues the copy. With convertNow the value is meant
// for the next run: it goes to the updates, which InferenceImpl writes once the present run has
// succeeded.
bool Executor::SetInferenceInputImpl(uint64_t index, const void* data, uint64_t size,
                                     const void* handle, uint64_t handleSize, bool convertNow) {
    const NamedScopeTimer timer(kInputTimer);
    // Work left over from an earlier run may still use the buffers that are about to be bound to
    // other memory.
    CompletePendingWork();
    ActivationFrame& frame = mFrames.back();
    const auto& slots = frame.graph->GetIOMap().GetInputMap().mData;
    QAVREN_CHECK_LT(index, slots.size());
    const TransitMap* transits = GetTransitMap(*frame.graph);
    // An input read by two results has two records, and each gets its own buffer and its own
    // queued copy.
    for (const dla::IOTensorInfo& record : slots[index]) {
        if (record.IsUnused()) {
            continue;
        }
        std::optional<FrontendBuffer> bound =
            PrepareFrontendBuffer(*this, *frame.graph, record, "Input");
        if (!bound) {
            return false;
        }
        const qir::BasicShape& shape = bound->shape;
        DeviceMemoryManager& manager = bound->manager;
        dla::MemoryMap::BufferInfo& buffer = bound->buffer;

        const bool dynamic = bound->IsDynamic();
        // For a shape of 1000 bytes in a buffer of 1024, 999 bytes are refused here while 1000
        // pass.
        if (!dynamic && size < RequiredSize(shape, buffer.targetSize)) {
            QAVREN_LOG(ERROR) << "Input #" << index << " has " << size << " bytes, "
                              << RequiredSize(shape, buffer.targetSize) << " are needed";
            return false;
        }
        // A dynamic input is copied in once its shape is known, and checked then. The device
        // may read all of its buffer: the caller's memory serves as the buffer only when it
        // holds that much, else the input is copied into the manager's own. A value for the
        // next run replaces the input in the memory it is bound to, so it must not move the
        // binding: the caller's buffer then holds the new value.
        const bool inTransit = transits != nullptr && transits->IsInTransit(record.mId);
        if (!inTransit && !convertNow) {
            // In the same example 1000 bytes are less than the 1024 of the buffer, so the hint is
            // null and the data is copied. With 1024 the caller's memory can serve as the buffer
            // itself.
            const void* hinted = dynamic || size < buffer.targetSize ? nullptr : data;
            if (!manager.HintFrontendBuffer(buffer.handle, hinted, handle,
                                            handle ? handleSize : buffer.targetSize)) {
                QAVREN_LOG(ERROR) << "HintFrontendBuffer() failed on input #" << index
                                  << ", buffer addr = " << fmt::format("{}", data)
                                  << " on DMM = " << manager.GetName();
                return false;
            }
        }

        std::vector<ProcessingInfo<true>>& list = convertNow ? frame.updates : frame.inputs;
        // Only the pointer is stored. The caller's memory must stay valid and hold the value until
        // the prologue of the result, or the update after the run, has read it.
        list.push_back({shape, data, size, bound->ForDevice(record.mId), &bound->device});
    }
    // The flags may be fewer than the slots. Growing adds false entries, so slots that are skipped
    // still count as unbound: index 2 on an empty list gives false, false, true.
    if (frame.boundInputs.size() <= index) {
        frame.boundInputs.resize(index + 1);
    }
    frame.boundInputs[index] = true;
    return true;
}

// Binds the caller's memory to an output and queues the copy back. A size that is too small is no
// error at this point; it is reported through the status by StaticOutputsFit or CopyOutputsBack.
bool Executor::SetInferenceOutputImpl(uint64_t index, void* data, uint64_t size, const void* handle,
                                      uint64_t handleSize) {
    const NamedScopeTimer timer(kOutputTimer);
    // As for inputs, unfinished work could still write to a buffer whose binding changes below.
    CompletePendingWork();
    ActivationFrame& frame = mFrames.back();
    const auto& slots = frame.graph->GetIOMap().GetOutputMap().mData;
    QAVREN_CHECK_LT(index, slots.size());
    const TransitMap* transits = GetTransitMap(*frame.graph);
    for (const dla::IOTensorInfo& record : slots[index]) {
        if (record.IsUnused()) {
            continue;
        }
        std::optional<FrontendBuffer> bound =
            PrepareFrontendBuffer(*this, *frame.graph, record, "Output");
        if (!bound) {
            return false;
        }
        DeviceMemoryManager& manager = bound->manager;
        dla::MemoryMap::BufferInfo& buffer = bound->buffer;

        // An output that may not fit runs in the manager's own memory and is checked afterwards;
        // so does one whose memory is shorter than its buffer, all of which the device may write.
        const bool fits = !bound->IsDynamic() &&
                          size >= RequiredSize(bound->shape, buffer.targetSize) &&
                          size >= buffer.targetSize;
        // An object that takes part in a transit keeps its buffer, since the transit has to find
        // the bytes there and not in the caller's memory.
        const bool inTransit = transits != nullptr && transits->IsInTransit(record.mId);
        // A 1000-byte shape in a buffer of 1024 with 1000 bytes from the caller is large enough
        // but does not fit in this sense: the hint is null and CopyOutputsBack moves the 1000
        // bytes after the run.
        if (!inTransit && !manager.HintFrontendBuffer(buffer.handle, fits ? data : nullptr, handle,
                                                      handle ? handleSize : buffer.targetSize)) {
            QAVREN_LOG(ERROR) << "HintFrontendBuffer() failed on output #" << index
                              << ", buffer addr = " << fmt::format("{}", data)
                              << " on DMM = " << manager.GetName();
            return false;
        }

        // The pointer is kept until the outputs are copied back, so the caller's memory must stay
        // valid through the inference.
        frame.outputs.push_back(
            {bound->shape, data, size, bound->ForDevice(record.mId), &bound->device});
    }
    if (frame.boundOutputs.size() <= index) {
        frame.boundOutputs.resize(index + 1);
    }
    frame.boundOutputs[index] = true;
    return true;
}

// Works on the entry graph and needs no frame, so it can be called between inferences. An index
// out of range or a slot without records gives no shape instead of a failed check.
std::optional<qir::Dimensions> Executor::GetInferenceOutputShape(uint64_t index) const {
    const dla::CompiledNetwork* network = GetCompiledNetwork();
    if (network == nullptr || network->GetGraphs().empty()) {
        return std::nullopt;
    }
    const dla::CompiledGraph& graph = network->GetEntryGraph();
    const auto& slots = graph.GetIOMap().GetOutputMap().mData;
    if (index >= slots.size() || slots[index].empty()) {
        return std::nullopt;
    }
    // The records of a slot stand for the same tensor, so the first one is enough to ask.
    const dla::IOTensorInfo& record = slots[index].front();
    if (record.mCompiledResultIdx >= graph.GetCompiledResults().size()) {
        return std::nullopt;
    }
    const dla::CompiledResult& result = *graph.GetCompiledResults()[record.mCompiledResultIdx];
    return GetDevice(result.GetTargetKind()).GetConcreteShape(result, record.mId);
}

// Answers for the graph of the current frame, which may be a nested one. There must be a frame,
// because back() on an empty stack is undefined.
std::optional<qir::Dimensions> Executor::GetInferenceOutputShapeImpl(uint64_t index) const {
    const dla::CompiledGraph& graph = *mFrames.back().graph;
    const auto& slots = graph.GetIOMap().GetOutputMap().mData;
    if (index >= slots.size() || slots[index].empty()) {
        return std::nullopt;
    }
    const dla::IOTensorInfo& record = slots[index].front();
    const dla::CompiledResult& result = *graph.GetCompiledResults()[record.mCompiledResultIdx];
    return GetDevice(result.GetTargetKind()).GetConcreteShape(result, record.mId);
}

void Executor::BindGraph(dla::CompiledGraph& graph) {
    for (const std::unique_ptr<dla::CompiledResult>& result : graph.GetCompiledResults()) {
        GetDevice(result->GetTargetKind()).Bind(*result);
    }
}

bool Executor::Inference(InferenceOptions options) {
    // Clears the deadline of the run before. A timeout of 0 means no limit; 50 sets the deadline
    // 50 milliseconds from now, and binding the code counts towards it.
    mDeadline.reset();
    if (options.timeout != 0) {
        mDeadline = Clock::now() + std::chrono::milliseconds(options.timeout);
    }
    if (options.status != nullptr) {
        // Written atomically because another thread may read the status while the inference runs.
        // Relaxed order is enough for the bare value, so a reader must not conclude from it that
        // other data is ready.
        std::atomic_ref<int32_t>(*options.status).store(0, std::memory_order_relaxed);
    }
    if (!PushEntryFrameIfNotExist()) {
        return false;
    }
    // Set after the frame is in place, since opening one resets its options.
    mFrames.back().options = options;

    NamedScopeTimerManager& timers = NamedScopeTimerManager::GetInstance();
    timers.SetInferIndex(static_cast<int32_t>(mInferenceCount++));
    bool succeeded;
    {
        const NamedScopeTimer timer(kInferenceTimer);
        succeeded = InferenceImpl();
    }
    // Done after a failed run as well, so inputs and outputs have to be bound again before each
    // inference.
    Pop();
    // The index -1 separates time measured between inferences from that of the run just counted.
    timers.SetInferIndex(-1);
    return succeeded;
}

// Running with an unbound slot would read stale inputs or lose an output. Slots that the graph
// does not use are passed over, and an index beyond the flags counts as unbound.
bool Executor::AllSlotsBound() const {
    const ActivationFrame& frame = mFrames.back();
    const dla::GraphIOMap& ioMap = frame.graph->GetIOMap();
    const auto check = [](const dla::GraphIOMap::MapType& slots, const std::vector<bool>& bound,
                          const char* side) {
        for (uint64_t index = 0; index < slots.mData.size(); ++index) {
            if (!slots.IsUnused(index) && (index >= bound.size() || !bound[index])) {
                QAVREN_LOG(ERROR) << side << " #" << index << " is not bound";
                return false;
            }
        }
        return true;
    };
    return check(ioMap.GetInputMap(), frame.boundInputs, "Input") &&
           check(ioMap.GetOutputMap(), frame.boundOutputs, "Output");
}

bool Executor::StaticOutputsFit() const {
    for (const ProcessingInfo<false>& output : mFrames.back().outputs) {
        // A dynamic output has no size before the run, so only static ones can be judged here.
        if (output.buffer.size != DeviceMemoryManagerBuffer::kDynamicSize &&
            output.size < RequiredSize(output.shape, output.buffer.size)) {
            mFrames.back().options.SetStatus(InferenceOptions::kOutputTooSmall);
            return false;
        }
    }
    return true;
}

void Executor::ClearFrameBindings() {
    mFrames.back().inputs.clear();
    mFrames.back().outputs.clear();
}

bool Executor::InferenceImpl() {
    ActivationFrame& frame = mFrames.back();
    if (!AllSlotsBound()) {
        return false;
    }
    const bool fenced = frame.options.fence != nullptr;
    // A fenced run does not go through CopyOutputsBack and its size check, so short outputs must
    // be found before the device starts.
    if (fenced && !StaticOutputsFit()) {
        return false;
    }
    // Bound at each inference, after the Set calls, because those may have moved inputs and
    // outputs to other memory.
    BindGraph(*frame.graph);
    mQoSInfo->Configure();

    // A single result has nothing to run beside it: the work list would only cost.
    const bool parallel = mOptions.IsParallel() && !mEnvironment.IsInterpreterMode() &&
                          GetCompiledNetwork()->GetGraphs().size() <= 1 && !fenced &&
                          frame.graph->GetCompiledResults().size() > 1;
    // Several graphs also exclude the parallel path: running one may push a frame for another,
    // while the prologue and the work list rely on the last frame staying the same.
    const bool ran = parallel ? RunCompiledResultParallel() : RunCompiledResultSequential();
    // Taken out before the result is checked, so the updates of a failed run are dropped and
    // cannot reach a later one.
    std::vector<ProcessingInfo<true>> updates = std::move(frame.updates);
    frame.updates.clear();
    if (!ran) {
        return false;
    }
    // Written once the run has finished with the old values, because the update goes into the same
    // buffers that the inputs were read from.
    for (const ProcessingInfo<true>& update : updates) {
        if (mOptions.IsInputSuppressed()) {
            update.device->PreprocessInputNoConversion(update.buffer, update.data, update.size,
                                                       update.shape);
        } else {
            update.device->PreprocessInput(update.buffer, update.data, update.size, update.shape);
        }
    }
    if (fenced) {
        frame.inputs.clear();
        if (!frame.outputs.empty()) {
            // InferenceFenced admits only a network with a single result, so its device is the one
            // that holds the outputs. It takes over the list and does the copying.
            const dla::CompiledResult& first = *frame.graph->GetCompiledResults().front();
            GetDevice(first.GetTargetKind()).MovePostProcessingInfos(std::move(frame.outputs));
        }
        frame.outputs.clear();
        return true;
    }
    if (!CopyOutputsBack()) {
        return false;
    }
    // The data of this run is delivered; emptied here, the lists hold no pointers to the caller's
    // memory any longer.
    ClearFrameBindings();
    return true;
}

// Checks and copies one output at a time. When one is too small, those before it have already been
// delivered and those after it are not.
bool Executor::CopyOutputsBack() {
    ActivationFrame& frame = mFrames.back();
    for (const ProcessingInfo<false>& output : frame.outputs) {
        uint64_t required = 0;
        if (output.buffer.size != DeviceMemoryManagerBuffer::kDynamicSize) {
            required = RequiredSize(output.shape, output.buffer.size);
        } else {
            const std::optional<qir::Dimensions> dims =
                output.device->GetConcreteShape(*output.buffer.result, output.buffer.objectId);
            // The size follows from the shape the run produced: a 4-byte type with dimensions 2 by
            // 3 needs 24 bytes. Without a concrete shape the required size is 0.
            required = dims ? output.shape.GetDataType().GetSize() * dims->GetSize() : 0;
        }
        if (output.size < required) {
            frame.options.SetStatus(InferenceOptions::kOutputTooSmall);
            return false;
        }
        if (mOptions.IsOutputSuppressed()) {
            output.device->PostprocessOutputNoConversion(output.data, output.size, output.buffer,
                                                         output.shape);
        } else {
            output.device->PostprocessOutput(output.data, output.size, output.buffer, output.shape);
        }
    }
    return true;
}

// Runs the results in the order of the list, so a result must stand behind those whose tensors its
// transits read.
bool Executor::RunCompiledResultSequential() {
    ActivationFrame& frame = mFrames.back();
    const auto& results = frame.graph->GetCompiledResults();
    for (uint64_t index = 0; index < results.size(); ++index) {
        // Tested between results. One that is already running is not stopped from here, but gets
        // the time left through its QoS record.
        if (DeadlinePassed()) {
            QAVREN_LOG(ERROR) << "Inference timeout";
            frame.options.SetStatus(InferenceOptions::kTimeout);
            frame.outputs.clear();
            return false;
        }
        dla::CompiledResult& result = *results[index];
        Device& device = GetDevice(result.GetTargetKind());
        std::unique_ptr<SubgraphQoSInfo> nested;
        SubgraphQoSInfo* qos = nullptr;
        // The stored records are numbered by the results of the entry graph. In a nested frame the
        // same index would pick the record of an unrelated result.
        if (mFrames.size() == 1) {
            qos = mQoSInfo->GetSubgraphQoSInfo(static_cast<uint32_t>(index));
        }
        if (qos == nullptr) {
            // Owned by this turn of the loop, so the record lives until Execute has returned.
            nested = std::make_unique<SubgraphQoSInfo>(mQoSInfo.get(), result.GetTargetKind());
            qos = nested.get();
        }
        if (mDeadline) {
            // Saturated: a wrapped value would have the device give up long before the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*mDeadline - Clock::now());
            // With 70000 milliseconds left the device gets 65535; a plain cast would wrap to 4464.
            // A deadline that passes just before this line gives 0 instead of a wrapped negative
            // number.
            qos->SetAbortTime(static_cast<uint16_t>(
                std::clamp<int64_t>(left.count(), 0, std::numeric_limits<uint16_t>::max())));
        }
        if (!RunCompiledResultPrologue(index)) {
            QAVREN_LOG(ERROR) << "RunCompiledResultPrologue() failed at frame = "
                              << mFrames.size() - 1 << ", CompiledResult index = " << index;
            return false;
        }
        if (!device.Execute(result, frame.options, qos)) {
            QAVREN_LOG(ERROR) << device.GetName()
                              << "::Execute() failed at frame = " << mFrames.size() - 1
                              << ", CompiledResult index = " << index;
            return false;
        }
    }
    return true;
}

// Brings everything a result reads into place just before it runs. Dynamic results are fitted
// first, since the size of their input copies depends on the runtime shape, and the transits that
// run for every result come last.
bool Executor::RunCompiledResultPrologue(uint64_t index) {
    const NamedScopeTimer timer(kTransitTimer);
    NamedScopeTimerManager::GetInstance().IncreaseSubgraphIndex();
    ActivationFrame& frame = mFrames.back();
    dla::CompiledResult& result = *frame.graph->GetCompiledResults()[index];
    Device& device = GetDevice(result.GetTargetKind());
    // PrepareExecution stored a map for each graph of the network, so the lookup finds one.
    const TransitMap& transits = *GetTransitMap(*frame.graph);

    if (result.IsDynamicShape()) {
        // Runs ahead of the fit, so that what the device needs from earlier results to settle the
        // shape has arrived.
        device.RunTransits(result, transits, false);
        if (!device.FitDynamicShape(result)) {
            frame.outputs.clear();
            QAVREN_LOG(ERROR) << "Failed to fit for dynamic shape";
            return false;
        }
    }
    for (const ProcessingInfo<true>& input : frame.inputs) {
        // Inputs of other results wait for their own prologue, because the shape and size of their
        // buffers may not be settled yet.
        if (input.buffer.result != &result) {
            continue;
        }
        // The check that binding put off for dynamic inputs. Static ones were measured when they
        // were set.
        if (input.buffer.size == DeviceMemoryManagerBuffer::kDynamicSize &&
            input.size < input.buffer.GetValidSize()) {
            QAVREN_LOG(ERROR) << "An input has " << input.size << " bytes, "
                              << input.buffer.GetValidSize() << " are needed";
            return false;
        }
        if (mOptions.IsInputSuppressed()) {
            input.device->PreprocessInputNoConversion(input.buffer, input.data, input.size,
                                                      input.shape);
        } else {
            input.device->PreprocessInput(input.buffer, input.data, input.size, input.shape);
        }
    }
    device.RunTransits(result, transits, true);
    return true;
}

// Runs a result on the calling thread. RunCompiledResultParallel holds the device's mutex around
// this call, since the worker of the same kind may be busy with another result.
bool Executor::RunWorkHere(uint64_t index, SubgraphQoSInfo* qos) {
    ActivationFrame& frame = mFrames.back();
    dla::CompiledResult& result = *frame.graph->GetCompiledResults()[index];
    return GetDevice(result.GetTargetKind()).Execute(result, frame.options, qos);
}

// Takes results from the work list as their producers finish. The inference thread runs each
// prologue and the dominators itself, and leaves the rest to the worker of the target kind.
bool Executor::RunCompiledResultParallel() {
    ActivationFrame& frame = mFrames.back();
    dla::WorkList workList(*frame.graph->GetWorkflow());
    // A failed run stops the workers, so the next one has to start them again.
    if (mWorkers.empty()) {
        StartAllWorkerThreads(*GetCompiledNetwork());
    }
    const auto fail = [&] {
        frame.outputs.clear();
        // Joining the workers is what allows an early return: their jobs point to the work list,
        // which is local to this function, and to the options of the frame.
        StopAllWorkerThreads();
        return false;
    };
    for (;;) {
        const dla::Work work = workList.GetAReadyWork();
        // Tested before the sign, so that the end of the graph is not mistaken for a failure
        // should kSink be negative.
        if (work.mId == dla::Workflow::kSink) {
            return true;
        }
        if (work.mId < 0) {
            return fail();
        }
        const auto index = static_cast<uint64_t>(work.mId);
        const dla::CompiledResult& result = *frame.graph->GetCompiledResults()[index];
        DeviceWorker* worker = mWorkers.at(result.GetTargetKind()).get();
        bool prepared;
        {
            // The prologue writes to device memory and may fit shapes, while the worker of this
            // kind may be executing another result on the same device.
            const std::unique_lock lock = LockDevice(worker);
            prepared = RunCompiledResultPrologue(index);
        }
        // Unlocked before the workers stop: one may wait for the lock, and the lock dies with them.
        if (!prepared) {
            QAVREN_LOG(ERROR) << "RunCompiledResultPrologue() failed. CompiledResult ID = "
                              << work.mId;
            return fail();
        }
        if (DeadlinePassed()) {
            QAVREN_LOG(ERROR) << "Inference timeout.";
            frame.options.SetStatus(InferenceOptions::kTimeout);
            return fail();
        }
        SubgraphQoSInfo* qos = mQoSInfo->GetSubgraphQoSInfo(static_cast<uint32_t>(index));
        if (!work.mDominator) {
            // Returns without waiting, so the loop can prepare further results while this one
            // runs. The pointers in the job stay valid because the function ends only at the sink
            // or after the workers are joined.
            worker->AcceptJob({&workList, qos, work.mId, &frame.options, frame.graph});
            continue;
        }
        bool succeeded;
        {
            const std::unique_lock lock = LockDevice(worker);
            succeeded = RunWorkHere(index, qos);
        }
        // Reported by the thread that also takes the ready work, unlike the FinishAWork calls made
        // by the workers.
        workList.FinishAWorkWithoutSync(work.mId, succeeded);
    }
}

void Executor::StartAllWorkerThreads(const dla::CompiledNetwork& network) {
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network.GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            const Kind kind = result->GetTargetKind();
            // One worker serves a kind: three results on two kinds start two threads. Kinds that
            // already have a worker are skipped, so a repeated call adds only what is absent.
            if (!mWorkers.contains(kind)) {
                mWorkers.emplace(kind, std::make_unique<DeviceWorker>(GetDevice(kind)));
            }
        }
    }
}

void Executor::StopAllWorkerThreads() {
    for (auto& [kind, worker] : mWorkers) {
        // All workers are told to stop before the first is joined, so they wind down side by side
        // instead of one after the other.
        worker->AcceptJob({});
    }
    for (auto& [kind, worker] : mWorkers) {
        worker->Join();
    }
    // Must follow the joins, because destroying a thread that is still joinable ends the process.
    mWorkers.clear();
}

// Asks each device to finish what it started. Binding calls this before memory changes hands, and
// the destructor before the devices go.
void Executor::CompletePendingWork() {
    for (auto& [kind, device] : mDevices) {
        device->CompletePendingWork();
    }
}

// Replaces the settings for every target at once. The values are stored here and take effect with
// the next inference, which calls Configure before its first result.
bool Executor::SetQoSInfo(uint8_t boost, QoS::JobPriorityLevel priority, QoS::Preference preference,
                          uint16_t deadline, uint16_t abortTime, uint32_t delayedPowerOffTime,
                          QoSInfo::BoostRange range, QoS::PowerPolicy policy,
                          QoS::ApplicationType appType) {
    mQoSInfo->SetBoostValue(boost);
    mQoSInfo->priority = priority;
    mQoSInfo->preference = preference;
    mQoSInfo->deadline = deadline;
    mQoSInfo->abortTime = abortTime;
    mQoSInfo->delayedPowerOffTime = delayedPowerOffTime;
    mQoSInfo->SetBoostValueRange(range);
    mQoSInfo->powerPolicy = policy;
    mQoSInfo->appType = appType;
    return true;
}

bool Executor::SetQoSInfo(Kind kind, uint8_t boost, QoS::JobPriorityLevel priority,
                          QoS::Preference preference, uint16_t deadline, uint16_t abortTime,
                          uint32_t delayedPowerOffTime, QoSInfo::BoostRange range,
                          QoS::PowerPolicy policy, QoS::ApplicationType appType) {
    // Only the boost value and its range belong to the given kind. The other settings are shared,
    // so this call also replaces them for the remaining targets.
    mQoSInfo->SetBoostValue(kind, boost);
    mQoSInfo->priority = priority;
    mQoSInfo->preference = preference;
    mQoSInfo->deadline = deadline;
    mQoSInfo->abortTime = abortTime;
    mQoSInfo->delayedPowerOffTime = delayedPowerOffTime;
    mQoSInfo->SetBoostValueRange(kind, range);
    mQoSInfo->powerPolicy = policy;
    mQoSInfo->appType = appType;
    return true;
}

std::vector<Executor::Kind> Executor::GetQoSDevices() const {
    return mQoSInfo ? mQoSInfo->GetQoSDevices() : std::vector<Kind>{};
}

bool Executor::CollectQoSResult() {
    if (mQoSInfo == nullptr) {
        return false;
    }
    mQoSInfo->CollectResult();
    return true;
}

// Clears the measured time and bandwidth and leaves the settings made through SetQoSInfo
// untouched.
void Executor::ResetQoSInfoRecord() {
    mQoSInfo->execTime = 0;
    mQoSInfo->SetBandwidth(0);
}

bool Executor::SetProfiledQoSInfo(const std::vector<std::vector<QoSInfoBase>>& profiled) {
    return mQoSInfo->SetProfiledQoSInfo(profiled);
}

bool Executor::GetProfiledQoSData(ProfiledQoSData** data) {
    return data != nullptr && mQoSInfo != nullptr && mQoSInfo->GetProfiledQoSData(data);
}

RuntimeCompiledGraphPipeline::RuntimeCompiledGraphPipeline(Executor& executor)
    : PassBuilderBase("Runtime CompiledGraph Pass", executor.GetDeviceOptions(), false),
      mExecutor(executor) {}

void RuntimeCompiledGraphPipeline::RegisterPasses() {
    // PrepareExecution runs these passes on each graph after its transits are built and before its
    // workflow is, and gives up the network when one of them fails.
    RegisterProprietaryRuntimePasses(*this);
}

}  // namespace qavren
