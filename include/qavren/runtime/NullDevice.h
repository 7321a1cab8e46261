#pragma once

#include "qavren/runtime/Device.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"

namespace qavren::platforms::null {

/// Accepts every result and runs it by doing nothing. Preparation refuses it as a device of a
/// network, so that no inference reports outputs that were never computed.
class NullDevice : public DeviceBase<Device, HostDeviceMemoryManager> {
public:
    using DeviceBase::DeviceBase;

    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult&) const override {
        return std::nullopt;
    }
    bool Execute(dla::CompiledResult&, const InferenceOptions&, SubgraphQoSInfo*) override {
        return true;
    }
    void PreprocessInput(DeviceMemoryManagerBuffer, const void*, uint64_t,
                         const qir::BasicShape&) override {}
    void PostprocessOutput(void*, uint64_t, DeviceMemoryManagerBuffer,
                           const qir::BasicShape&) override {}
    StaticString GetName() override { return util::GetTypeName<NullDevice>(); }
};

}  // namespace qavren::platforms::null
