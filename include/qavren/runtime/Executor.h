#pragma once

// The runtime engine of one environment: its devices, the transits of its graphs, the frames of
// the graph levels being run and, in parallel inference, one worker thread per device kind.
// One inference at a time; the executor's own state is not locked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qavren/common/BlockingQueue.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/PassFramework.h"
#include "qavren/dla/Workflow.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/QoS.h"
#include "qavren/runtime/Transit.h"

namespace qavren {

class DeviceOptions;
class Environment;

/// One level of graph execution: the graph, the bindings made for it and its options.
struct ActivationFrame {
    explicit ActivationFrame(dla::CompiledGraph& graph) : graph(&graph) {}

    /// Makes the frame one of `graph` with no bindings, updates or options, every slot unbound;
    /// the storage stays.
    void Reset(dla::CompiledGraph& graph);

    dla::CompiledGraph* graph;
    /// In binding order; each names the result that reads it in its buffer.
    std::vector<ProcessingInfo<true>> inputs;
    std::vector<ProcessingInfo<false>> outputs;
    /// Values that replace inputs for the next run: written into the inputs' bound memory once
    /// every result of the frame has run, so that no reader of this run sees them.
    std::vector<ProcessingInfo<true>> updates;
    InferenceOptions options;
    /// The frontend slots bound in this frame.
    std::vector<bool> boundInputs;
    std::vector<bool> boundOutputs;
};

/// The thread that runs one device's Execute calls in parallel inference.
class DeviceWorker {
public:
    /// The id of the job that stops the thread.
    static constexpr int16_t kStop = 32766;

    struct Job {
        dla::WorkList* workList = nullptr;
        SubgraphQoSInfo* qos = nullptr;
        int16_t id = kStop;
        const InferenceOptions* options = nullptr;
        const dla::CompiledGraph* graph = nullptr;
    };

    /// Starts the thread.
    explicit DeviceWorker(Device& device);
    /// The thread must have been joined.
    ~DeviceWorker() = default;

    void AcceptJob(const Job& job) { mQueue.Enqueue(job); }
    /// Waits for the thread to end after a stop job.
    void Join() { mThread.join(); }

    /// Held around everything that touches the device while its worker runs: the prologues of
    /// its results on the calling thread, and Execute on the worker.
    std::mutex& GetMutex() { return mMutex; }

private:
    void ThreadFunc();

    std::thread mThread;
    BlockingQueue<Job> mQueue;
    Device& mDevice;
    std::mutex mMutex;
};

class Executor {
public:
    using Kind = compiler::TargetId::Kind;

    Executor(Environment& environment, const DeviceOptions& options);
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    /// Stops the workers and writes the timing report.
    ~Executor();

    // Devices.
    /// The kind's device, made on first use; null, with a WARNING, when there is none.
    Device* PrepareDevice(Kind kind);
    /// A null device is ignored; a kind keeps its first device.
    void AddDevice(Kind kind, std::unique_ptr<Device> device);
    /// The kind must have been prepared.
    Device& GetDevice(Kind kind);
    const Device& GetDevice(Kind kind) const;
    DeviceMemoryManager& GetDeviceMemoryManager(Kind kind);
    const DeviceMemoryManager& GetDeviceMemoryManager(Kind kind) const;
    /// Null when the kind has not been prepared.
    Device* FindDevice(Kind kind) const;
    bool IsDevicePrepared(Kind kind) const { return FindDevice(kind) != nullptr; }

    // Preparation.
    /// Devices, buffers, static data, sections, transits, runtime passes, workflows and, in
    /// parallel mode, workers; null when the network cannot run here.
    std::unique_ptr<dla::CompiledNetwork> PrepareExecution(
        std::unique_ptr<dla::CompiledNetwork> network);
    bool PreprocessCompiledResult(Device& device, dla::CompiledResult& result);
    /// Null for a graph that was not prepared.
    const TransitMap* GetTransitMap(const dla::CompiledGraph& graph) const;
    /// Devices put the builders of their own transits in front.
    TransitManager& GetTransitManager() { return mTransitManager; }

    // Binding.
    bool SetInferenceInput(uint64_t index, const void* data, uint64_t size, const void* handle,
                           uint64_t handleSize);
    bool SetInferenceOutput(uint64_t index, void* data, uint64_t size, const void* handle,
                            uint64_t handleSize);
    bool SetInferenceInputShape(uint64_t index, const qir::Dimensions& dims);
    /// In the current frame. With `convertNow` the data is the input's value for the next run: it
    /// is checked now and written into the memory that the input is bound to, which keeps its
    /// binding, once the frame's results have run. Else it is bound and converted before the
    /// results that read it run.
    bool SetInferenceInputImpl(uint64_t index, const void* data, uint64_t size, const void* handle,
                               uint64_t handleSize, bool convertNow);
    bool SetInferenceOutputImpl(uint64_t index, void* data, uint64_t size, const void* handle,
                                uint64_t handleSize);
    bool SetInferenceInputShapeImpl(uint64_t index, const qir::Dimensions& dims);
    /// Of the entry graph, after an inference; none when there is no such output.
    std::optional<qir::Dimensions> GetInferenceOutputShape(uint64_t index) const;
    std::optional<qir::Dimensions> GetInferenceOutputShapeImpl(uint64_t index) const;

    // Frames.
    /// A frame for a subgraph, with the current frame's options.
    void Push(dla::CompiledGraph& graph);
    /// Removes the current frame.
    void Pop();
    /// False when there is no network to run.
    bool PushEntryFrameIfNotExist();
    size_t GetFrameCount() const { return mFrames.size(); }
    ActivationFrame& GetCurrentFrame() { return mFrames.back(); }

    // Inference.
    bool Inference(InferenceOptions options);
    /// Runs the current frame's graph and copies its outputs back.
    bool InferenceImpl();
    void BindGraph(dla::CompiledGraph& graph);
    bool RunCompiledResultSequential();
    bool RunCompiledResultParallel();
    bool RunCompiledResultPrologue(uint64_t index);
    void StartAllWorkerThreads(const dla::CompiledNetwork& network);
    void StopAllWorkerThreads();
    /// Lets every device finish what it still runs, such as a fenced inference whose buffers and
    /// copy-backs the next binding would take over.
    void CompletePendingWork();
    bool HasWorkers() const { return !mWorkers.empty(); }

    /// Allocates the buffer unless the manager fails, and records its id.
    static bool DmmAlloc(dla::MemoryMap::BufferInfo& buffer, DeviceMemoryManager& memoryManager,
                         dla::CompiledResult& result);

    // Environment.
    Environment& GetEnvironment() { return mEnvironment; }
    const DeviceOptions& GetDeviceOptions() const { return mOptions; }
    /// The environment's network, or null.
    dla::CompiledNetwork* GetCompiledNetwork() const;
    void AddSharedDeviceMemoryManager(Kind kind, std::unique_ptr<DeviceMemoryManager> manager);
    DeviceMemoryManager& GetSharedDeviceMemoryManager(Kind kind);
    bool IsSharedDMMPrepared(Kind kind) const;

    // Quality of service.
    QoSInfo* GetQoSInfo() { return mQoSInfo.get(); }
    bool SetQoSInfo(uint8_t boost, QoS::JobPriorityLevel priority, QoS::Preference preference,
                    uint16_t deadline, uint16_t abortTime, uint32_t delayedPowerOffTime,
                    QoSInfo::BoostRange range, QoS::PowerPolicy policy,
                    QoS::ApplicationType appType);
    /// The same for one kind, whose device entry alone takes the boost value and range.
    bool SetQoSInfo(Kind kind, uint8_t boost, QoS::JobPriorityLevel priority,
                    QoS::Preference preference, uint16_t deadline, uint16_t abortTime,
                    uint32_t delayedPowerOffTime, QoSInfo::BoostRange range,
                    QoS::PowerPolicy policy, QoS::ApplicationType appType);
    std::vector<Kind> GetQoSDevices() const;
    bool CollectQoSResult();
    void ResetQoSInfoRecord();
    bool SetProfiledQoSInfo(const std::vector<std::vector<QoSInfoBase>>& profiled);
    bool GetProfiledQoSData(ProfiledQoSData** data);

private:
    using Clock = std::chrono::steady_clock;

    bool DeadlinePassed() const { return mDeadline && Clock::now() >= *mDeadline; }
    /// Whether every used frontend slot of the current frame is bound; else an ERROR.
    bool AllSlotsBound() const;
    /// Whether every static output copy-back fits its user memory; else status bit 3.
    bool StaticOutputsFit() const;
    bool CopyOutputsBack();
    /// The execute step of a work, on the calling thread.
    bool RunWorkHere(uint64_t index, SubgraphQoSInfo* qos);
    void ClearFrameBindings();

    Environment& mEnvironment;
    std::deque<ActivationFrame> mFrames;
    /// The storage of the last entry frame, which the next one takes over: an inference then
    /// allocates nothing for its bindings.
    std::optional<ActivationFrame> mSpareEntryFrame;
    TransitManager mTransitManager;
    std::unordered_map<const dla::CompiledGraph*, TransitMap> mTransitMaps;
    std::unordered_map<Kind, std::unique_ptr<Device>> mDevices;
    std::unordered_map<Kind, std::unique_ptr<DeviceWorker>> mWorkers;
    std::unique_ptr<QoSInfo> mQoSInfo;
    uint32_t mInferenceCount = 0;
    const DeviceOptions& mOptions;
    std::optional<Clock::time_point> mDeadline;
};

/// The passes that run over every compiled graph at preparation.
class RuntimeCompiledGraphPipeline
    : public compiler::PassBuilderBase<dla::CompiledGraph, DeviceOptions> {
public:
    explicit RuntimeCompiledGraphPipeline(Executor& executor);

    Executor& GetExecutor() { return mExecutor; }

protected:
    void RegisterPasses() override;

private:
    Executor& mExecutor;
};

/// Adds the runtime passes of the devices that have any; defined by the hardware side.
void RegisterProprietaryRuntimePasses(RuntimeCompiledGraphPipeline& pipeline);

}  // namespace qavren
