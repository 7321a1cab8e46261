#pragma once

// The run-time device of QVM results: it walks a result's node program on the host and runs the
// subgraphs of control-flow nodes through its executor, on the calling thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qavren/memory/LinearAllocator.h"
#include "qavren/platforms/qvm/QVMNode.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"

namespace qavren {
class Executor;
}  // namespace qavren

namespace qavren::dla {
class CompiledGraph;
class GraphIOMap;
}  // namespace qavren::dla

namespace qavren::platforms {

/// Registers the QVM device factory for kind 1; called once at load.
void InitializeQVMDevice();

}  // namespace qavren::platforms

namespace qavren::platforms::qvm {

/// Measures the time a loop has run, in whole `Unit`s of the wall clock. A budget of 0 never
/// runs out.
template <typename Unit>
class TimeoutChecker {
public:
    explicit TimeoutChecker(uint32_t budget) : mBudget(budget) {}

    void Start() {
        if (mBudget == 0) {
            return;
        }
        mStarted = true;
        mLast = Now();
    }

    /// Adds the time since the last reading; true once the total exceeds the budget.
    bool IsTimeout() {
        if (!mStarted) {
            return false;
        }
        const int64_t now = Now();
        mElapsed += now - mLast;
        mLast = now;
        return mElapsed > int64_t{mBudget};
    }

private:
    static int64_t Now() {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        return micros / std::chrono::duration_cast<std::chrono::microseconds>(Unit(1)).count();
    }

    bool mStarted = false;
    uint32_t mBudget;
    int64_t mLast = 0;
    int64_t mElapsed = 0;
};

/// Host addresses and byte sizes of the values a While node passes to its graphs.
using BufferSet = std::vector<std::pair<uint8_t*, uint64_t>>;

/// The buffers of a loop: the first pairs carry the body's loop values, the rest pass node inputs
/// through. With `initialise`, the node outputs carry the first values, which the node inputs
/// are copied into; else the arena provides them. The arena outlives the set.
BufferSet PrepareBuffers(memory::LinearAllocator& arena, const dla::CompiledGraph& body,
                         const QVMNode& node, const dla::MemoryMap& map, bool initialise);

/// What QVM keeps of a result between inferences: the InitOnce nodes that have run, by offset.
/// It lives with the result's decoded sections, so every preparation starts afresh.
class QVMSectionList : public dla::CompiledResultSectionList {
public:
    QVMSectionList() = default;
    explicit QVMSectionList(dla::CompiledResultSectionList&& sections)
        : CompiledResultSectionList(std::move(sections)) {}

    /// Marks the node as run; true when it had not run before.
    bool MarkRun(uint64_t nodeOffset);

private:
    std::vector<uint64_t> mRun;
};

class QVMDevice : public DeviceBase<Device, HostDeviceMemoryManager> {
public:
    explicit QVMDevice(Executor& executor);

    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const override;
    std::unique_ptr<dla::CompiledResultSectionList> DeserializeRawSections(
        ArrayRef<dla::RawSection> sections) const override;
    bool Execute(dla::CompiledResult& result, const InferenceOptions& options,
                 SubgraphQoSInfo* qos) override;
    /// Copies no more than the tensor holds now.
    void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                         const qir::BasicShape& shape) override;
    void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                           const qir::BasicShape& shape) override;
    StaticString GetName() override;
    /// Resolves the runtime shapes and sizes every Input, Output and Temporary object from its
    /// own runtime shape, growing buffers that are too small, then patches the code again.
    bool FitDynamicShape(dla::CompiledResult& result) override;

    /// The handlers of the node kinds, one for each; false ends the inference.
    bool ExecuteNop(const NopNode& node, dla::CompiledResult& result,
                    const InferenceOptions& options);
    bool ExecuteRequant(const RequantNode& node, const dla::CompiledResult& result,
                        const InferenceOptions& options);
    bool ExecuteIf(const ControlFlowNode& node, const dla::CompiledResult& result,
                   const InferenceOptions& options);
    bool ExecuteWhile(const ControlFlowNode& node, const dla::CompiledResult& result,
                      const InferenceOptions& options);
    bool ExecuteUpdateInput(const UpdateInputNode& node, const dla::CompiledResult& result,
                            const InferenceOptions& options);
    bool ExecuteInitOnce(const InitOnceNode& node, dla::CompiledResult& result,
                         const InferenceOptions& options);
    bool ExecuteConcat(const ConcatNode& node, const dla::CompiledResult& result,
                       const InferenceOptions& options);
    bool ExecuteCast(const CastNode& node, const dla::CompiledResult& result,
                     const InferenceOptions& options);
    bool ExecuteCastRelayout(const CastRelayoutNode& node, const dla::CompiledResult& result,
                             const InferenceOptions& options);
    bool ExecuteIdentity(const IdentityNode& node, const dla::CompiledResult& result,
                         const InferenceOptions& options);

    /// Runs the graph of that id in a frame of its own once `setter` has bound its IO.
    template <typename Setter>
    bool RunGraphImpl(uint32_t graphId, Setter setter);
    bool RunIfSubGraph(uint32_t graphId, const QVMNode& node, const dla::MemoryMap& map);
    bool RunWhileSubGraph(uint32_t graphId, const BufferSet& inputs, const BufferSet& outputs);
    /// Inputs (outputs) 0, 1, 2 ... of the current frame; stops at the first failure.
    bool SetInferenceInputs(const BufferSet& pairs);
    bool SetInferenceOutputs(const BufferSet& pairs);

private:
    dla::CompiledGraph* FindGraph(uint32_t graphId) const;

    Executor* mExecutor;
};

}  // namespace qavren::platforms::qvm
