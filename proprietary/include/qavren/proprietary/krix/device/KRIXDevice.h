#pragma once

// The devices of the KRIX accelerator. On this platform only the micro-processor of the ZOV system
// runs an accelerator's command stream: the KRIX device prepares memory and fits dynamic shapes,
// and the runtime groups its results into programs of the micro-processor's device.

#include <memory>
#include <optional>
#include <string>

#include "qavren/dla/KRIXSections.h"
#include "qavren/dla/SectionList.h"
#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"
#include "qavren/runtime/Device.h"

namespace qavren {
class Executor;
}

namespace qavren::krix {

/// The decoded sections of an accelerator's result; each of its own members may be absent.
class KRIXSectionList : public dla::CompiledResultSectionList {
public:
    const KRIXAttrs* GetAttrs() const { return mAttrs.get(); }
    const MulticoreHint* GetMulticoreHint() const { return mMulticoreHint.get(); }
    const KRIXHint* GetKRIXHint() const { return mKRIXHint.get(); }
    const zovsys::ZOVSysHint* GetZOVSysHint() const { return mZOVSysHint.get(); }

    void SetAttrs(std::unique_ptr<KRIXAttrs> attrs) { mAttrs = std::move(attrs); }
    void SetMulticoreHint(std::unique_ptr<MulticoreHint> hint) { mMulticoreHint = std::move(hint); }
    void SetKRIXHint(std::unique_ptr<KRIXHint> hint) { mKRIXHint = std::move(hint); }
    void SetZOVSysHint(std::unique_ptr<zovsys::ZOVSysHint> hint) { mZOVSysHint = std::move(hint); }

private:
    std::unique_ptr<KRIXAttrs> mAttrs;
    std::unique_ptr<MulticoreHint> mMulticoreHint;
    std::unique_ptr<KRIXHint> mKRIXHint;
    std::unique_ptr<zovsys::ZOVSysHint> mZOVSysHint;
};

}  // namespace qavren::krix

namespace qavren::platforms {

/// What every accelerator device shares: the reading of the accelerator's sections.
class KRIXDeviceBase : public Device {
public:
    /// Why the commands of a loaded result cannot run (krix_device::V1_X::VerifyCommandBuffer);
    /// a compiled result, whose commands its target wrote into device memory, is not checked.
    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const override;
    bool FitDynamicShape(dla::CompiledResult&) override { return false; }
    /// A KRIXSectionList; null when a section of a known kind does not decode.
    std::unique_ptr<dla::CompiledResultSectionList> DeserializeRawSections(
        ArrayRef<dla::RawSection> sections) const override;
};

void InitializeKRIX_1_5Device();
void InitializeKRIX_1_7Device();
void InitializeKRIX_2_0Device();

}  // namespace qavren::platforms

namespace qavren::platforms::krix_linux::V1_X {

/// The device of the accelerator's kinds 201 to 204.
class KRIXDevice : public DeviceBase<KRIXDeviceBase, KRIXMemoryManager> {
public:
    explicit KRIXDevice(const DeviceOptions& options) : DeviceBase(options) {}

    /// Fatal: only the micro-processor runs a command stream.
    bool Execute(dla::CompiledResult& result, const InferenceOptions& options,
                 SubgraphQoSInfo* qos) override;
    void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                         const qir::BasicShape& shape) override;
    void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                           const qir::BasicShape& shape) override;
    /// Fatal, as Execute.
    void PreprocessInputNoConversion(DeviceMemoryManagerBuffer buffer, const void* data,
                                     uint64_t size, const qir::BasicShape& shape) override;
    void PostprocessOutputNoConversion(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                       const qir::BasicShape& shape) override;
    /// Syncs the static data.
    void HintExecutionStart() override;
    StaticString GetName() override;
    /// Fits the shapes for the current inputs, writes the batch into every command and grows
    /// the buffers that the new shapes need.
    bool FitDynamicShape(dla::CompiledResult& result) override;
};

/// Makes the executor's device of the micro-processor first, then a KRIX device.
std::unique_ptr<Device> CreateDevice(Executor& executor);

}  // namespace qavren::platforms::krix_linux::V1_X
