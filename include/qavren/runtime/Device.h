#pragma once

// The run-time device interface: one device per target kind serves every compiled result of that
// kind in an environment, through the memory manager it owns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/StaticString.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/SectionList.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"
#include "qavren/target/TargetId.h"

namespace qavren {

class DeviceOptions;
class SubgraphQoSInfo;
class TransitMap;

/// What a fenced inference exchanges with its device. The caller fills the input fence; the
/// device fills the rest and signals the output fence when the inference ends.
struct FenceInfo {
    int inputFd = -1;
    int outputFd = -1;
    /// Called by the waiter with the context; returns when the inference has ended.
    void (*callback)(void* context) = nullptr;
    void* callbackContext = nullptr;
    int32_t status = 0;
    /// Nanoseconds the inference took.
    uint64_t time = 0;
    /// Where the device's program waits for the input fence and signals the output fence.
    void* programWait = nullptr;
    void* programSignal = nullptr;
};

/// One inference's settings, passed by value.
struct InferenceOptions {
    static constexpr int32_t kTimeout = 1 << 0;
    static constexpr int32_t kOutputTooSmall = 1 << 3;

    /// Sets bits of the status word, if there is one; safe from any thread.
    void SetStatus(int32_t bits) const {
        if (status != nullptr) {
            std::atomic_ref<int32_t>(*status).fetch_or(bits, std::memory_order_relaxed);
        }
    }

    /// Milliseconds for the whole inference; 0 for none.
    uint32_t timeout = 0;
    /// Milliseconds for one loop of a control-flow subgraph.
    uint32_t loopTimeout = 0;
    /// The caller's status word, or null; cleared when the inference starts.
    int32_t* status = nullptr;
    /// Non-null for a fenced inference.
    FenceInfo* fence = nullptr;
};

/// One device buffer as the conversions see it.
struct DeviceMemoryManagerBuffer {
    /// The size of a buffer whose tensor's shape is known only after fitting.
    static constexpr uint64_t kDynamicSize = 0xFFFFFFFF;

    DeviceMemoryManager* memoryManager = nullptr;
    dla::CompiledResult* result = nullptr;
    uint64_t bufferId = DeviceMemoryManager::kAllocationFailed;
    /// The tensor's object id in the result's memory map.
    uint64_t objectId = 0;
    qir::Pitch pitch;
    /// The buffer's target size, or kDynamicSize.
    uint64_t size = 0;

    /// The bytes the buffer holds for the tensor now: its size, or for a dynamic one the
    /// physical size of the object's runtime shape.
    uint64_t GetValidSize() const;
};

class Device;

/// A deferred input conversion (true) or an output copy-back (false).
template <bool kIsInput>
struct ProcessingInfo {
    using UserPointer = std::conditional_t<kIsInput, const void*, void*>;

    qir::BasicShape shape;
    UserPointer data = nullptr;
    uint64_t size = 0;
    DeviceMemoryManagerBuffer buffer;
    Device* device = nullptr;
};

/// Prepares, binds, converts for and runs the compiled results of one target kind. Used by one
/// thread at a time, but for Execute, which in parallel inference runs on the device's worker.
class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    virtual bool Initialize() { return true; }
    virtual const DeviceMemoryManager& GetDeviceMemoryManager() const = 0;
    virtual DeviceMemoryManager& GetDeviceMemoryManager() = 0;
    virtual bool PreprocessCompiledResult(dla::CompiledResult&) { return true; }
    /// Patches the addresses of bound objects into every code object of the result.
    virtual void Bind(dla::CompiledResult& result);
    /// Why the device cannot run the result; none when it can.
    virtual std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const = 0;
    virtual bool Execute(dla::CompiledResult& result, const InferenceOptions& options,
                         SubgraphQoSInfo* qos) = 0;
    /// User layout to device layout.
    virtual void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                                 const qir::BasicShape& shape) = 0;
    /// Device layout to user layout.
    virtual void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                   const qir::BasicShape& shape) = 0;
    /// Copies as many bytes as both the user's memory and the buffer hold.
    virtual void PreprocessInputNoConversion(DeviceMemoryManagerBuffer buffer, const void* data,
                                             uint64_t size, const qir::BasicShape& shape);
    virtual void PostprocessOutputNoConversion(void* data, uint64_t size,
                                               DeviceMemoryManagerBuffer buffer,
                                               const qir::BasicShape& shape);
    /// Runs the transits of the result's inter-subgraph inputs: their data-moving actions when
    /// `first`, else their shape-propagating ones.
    virtual void RunTransits(const dla::CompiledResult& result, const TransitMap& transits,
                             bool first);
    virtual void HintExecutionStart() {}
    /// Completes the work that the device still runs, such as a fenced inference, while the
    /// devices that it reaches still exist.
    virtual void CompletePendingWork() {}
    virtual StaticString GetName() = 0;
    /// Concretises the shapes of a dynamic-shape result for its current inputs; false when they
    /// cannot be fitted.
    virtual bool FitDynamicShape(dla::CompiledResult&) { return false; }
    virtual bool IsFenceSupported() const { return false; }
    /// Takes the output copy-backs of a fenced inference, to run when the fence signals.
    virtual void MovePostProcessingInfos(std::vector<ProcessingInfo<false>> infos);
    /// The kinds of the results that this result groups; none for an ordinary result.
    virtual std::optional<std::vector<compiler::TargetId::Kind>> GetSubgraphTypes(
        const dla::CompiledResult&) {
        return std::nullopt;
    }
    virtual bool ConcretizeShape(dla::CompiledResult& result, uint64_t tensorId,
                                 const qir::Dimensions& dims) const {
        return result.ConcretizeShape(tensorId, dims);
    }
    virtual std::optional<qir::Dimensions> GetConcreteShape(const dla::CompiledResult& result,
                                                            uint64_t tensorId) const {
        return result.GetConcreteShape(tensorId);
    }
    /// The debug and graph sections, a later one of a kind in place of an earlier; sections of
    /// other kinds are left to the device. Null when one of the two kinds does not decode.
    virtual std::unique_ptr<dla::CompiledResultSectionList> DeserializeRawSections(
        ArrayRef<dla::RawSection> sections) const;
    virtual void GeneratePerformanceReport(const dla::CompiledResult& result,
                                           const std::string& path);

protected:
    /// Decodes a debug or graph section into the list, a later one of a kind in place of an
    /// earlier; skips sections of other kinds. False when the section does not decode.
    static bool DeserializeCommonSection(dla::CompiledResultSectionList& list,
                                         const dla::RawSection& section);
};

/// A device over its own memory manager, made from the device options and `ManagerArguments`.
template <typename Interface, typename MemoryManager, typename... ManagerArguments>
class DeviceBase : public Interface {
public:
    explicit DeviceBase(const DeviceOptions& options, ManagerArguments... arguments)
        : mOptions(options),
          mMemoryManager(std::make_unique<MemoryManager>(options, std::move(arguments)...)),
          mDeviceMemoryManager(mMemoryManager.get()) {}

    const DeviceMemoryManager& GetDeviceMemoryManager() const override {
        return *mDeviceMemoryManager;
    }
    DeviceMemoryManager& GetDeviceMemoryManager() override { return *mDeviceMemoryManager; }

protected:
    const DeviceOptions& GetOptions() const { return mOptions; }
    MemoryManager& GetMemoryManager() { return *mMemoryManager; }

private:
    const DeviceOptions& mOptions;
    std::unique_ptr<MemoryManager> mMemoryManager;
    DeviceMemoryManager* mDeviceMemoryManager;
};

}  // namespace qavren
