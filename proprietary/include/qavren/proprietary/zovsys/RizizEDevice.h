#pragma once

// The device of the ZOV system's micro-processor (kind 20), the one road to the accelerator: it
// submits the program of a grouped result through the driver library, synchronously or behind a
// fence, and reads status, times and QoS back out of the program.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qavren/proprietary/zovsys/NodeBuilder.h"
#include "qavren/proprietary/zovsys/PMUProfiler.h"
#include "qavren/proprietary/zovsys/RizizEMockMemoryManager.h"
#include "qavren/proprietary/zovsys/ZOVSysEngine.h"
#include "qavren/runtime/Device.h"

namespace qavren {
class Executor;
}

namespace qavren::platforms::zovsys {

/// A link from a result of another device into a grouped result, recorded for dynamic shapes.
struct TransitInfo {
    dla::CompiledResult* source;
    dla::CompiledResult* destination;
    uint64_t sourceTensorId;
    uint64_t destinationTensorId;
    DeviceMemoryManager* sourceMemoryManager;
    DeviceMemoryManager* destinationMemoryManager;
    uint64_t sourceHandle;
    uint64_t destinationHandle;
};

}  // namespace qavren::platforms::zovsys

namespace qavren::platforms::zovsys::V1_0 {

class RizizEDevice : public DeviceBase<Device, RizizEMockMemoryManager, ZOVSysEngine*> {
public:
    explicit RizizEDevice(Executor& executor);
    /// Completes a fenced run that is still under way.
    ~RizizEDevice() override;

    /// Why the result cannot run: it was not built by the code generator in this process.
    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const override;
    bool Execute(dla::CompiledResult& result, const InferenceOptions& options,
                 SubgraphQoSInfo* qos) override;
    /// Copies into the buffer unless it is memory that its owner imported.
    void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                         const qir::BasicShape& shape) override;
    void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                           const qir::BasicShape& shape) override;
    void PreprocessInputNoConversion(DeviceMemoryManagerBuffer buffer, const void* data,
                                     uint64_t size, const qir::BasicShape& shape) override {
        PreprocessInput(buffer, data, size, shape);
    }
    void PostprocessOutputNoConversion(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                       const qir::BasicShape& shape) override {
        PostprocessOutput(data, size, buffer, shape);
    }
    /// Runs the transits into the grouped results of the result's links.
    void RunTransits(const dla::CompiledResult& result, const TransitMap& transits,
                     bool first) override;
    StaticString GetName() override;
    bool FitDynamicShape(dla::CompiledResult& result) override;
    bool IsFenceSupported() const override { return true; }
    void MovePostProcessingInfos(std::vector<ProcessingInfo<false>> infos) override;
    /// The kinds of the grouped results, in group order.
    std::optional<std::vector<compiler::TargetId::Kind>> GetSubgraphTypes(
        const dla::CompiledResult& result) override;
    bool ConcretizeShape(dla::CompiledResult& result, uint64_t tensorId,
                         const qir::Dimensions& dims) const override;
    std::optional<qir::Dimensions> GetConcreteShape(const dla::CompiledResult& result,
                                                    uint64_t tensorId) const override;
    void CompletePendingWork() override { CompleteFencedRun(); }

    /// The executor's device of a grouped result's kind.
    Device& GetSubDevice(compiler::TargetId::Kind kind);
    void RecordTransitInfo(const dla::CompiledResult* destination, const TransitInfo& transit);
    ZOVSysEngine& GetEngine() { return mEngine; }
    using DeviceBase::GetOptions;
    krix_linux::V1_X::KRIXPMUProfiler& GetProfiler() { return mProfiler; }

    /// The end of a fenced run: waits for its fence, copies the outputs back and writes the
    /// record's status and time. Later calls return at once. The waiter and the next inference
    /// may call it at the same time: the one that comes second waits for the first.
    void CompleteFencedRun();

private:
    /// The fenced run under way; its address is the fence record's callback context.
    struct FencedRun {
        RizizEDevice* device = nullptr;
        uint64_t codeHandle = 0;
        FenceInfo* record = nullptr;
        const uint8_t* flags = nullptr;
        const uint8_t* time = nullptr;
    };

    friend void __fence_execution_trampoline__(void* context);

    void PostFenceExecution(uint64_t codeHandle);
    void ResetProfilingInfo(const Node::NodeParserWrapper& parser, uint32_t metaCount);
    void SetQoSInfo(const Node::NodeParserWrapper& parser, uint32_t metaCount,
                    const SubgraphQoSInfo* qos);
    void CollectQoSInfo(const Node::NodeParserWrapper& parser, uint32_t metaCount,
                        SubgraphQoSInfo* qos);
    void ShowProfilingReport(const Node::NodeParserWrapper& parser, uint32_t metaCount,
                             const dla::CompiledResult& result);
    RizizEMockMemoryManager& Manager() { return GetMemoryManager(); }

    ZOVSysEngine mEngine;
    krix_linux::V1_X::KRIXPMUProfiler mProfiler;
    std::unordered_map<const dla::CompiledResult*, std::vector<TransitInfo>> mTransits;
    Executor& mExecutor;
    std::vector<ProcessingInfo<false>> mPendingInfos;
    /// Guards the fenced run and its pending copy-backs.
    std::mutex mFencedRunMutex;
    FencedRun mFencedRun;
};

/// Called by the waiter of a fenced run's output fence, with the run as its context.
void __fence_execution_trampoline__(void* context);

/// Puts the transit builder of grouped results in front of the executor's builders, then makes
/// the device.
std::unique_ptr<Device> CreateDevice(Executor& executor);

}  // namespace qavren::platforms::zovsys::V1_0
