/*
 * Maps target kinds to factories and creates initialized devices from them. Initialize fills the
 * registry, so it must run before a device is created; DeviceFactory then looks up the kind and
 * hands the executor to its factory.
 */
#include "qavren/runtime/DeviceRegistry.h"

#include "qavren/runtime/Device.h"
#include "qavren/runtime/Initialize.h"

namespace qavren::platforms {

DeviceRegistry::DeviceRegistry() {
    mFactories.max_load_factor(1.0f);
}

DeviceRegistry& DeviceRegistry::Get() {
    // Constructed on first use, so registration does not depend on the order of static
    // initialization.
    static DeviceRegistry registry;
    return registry;
}

// The first factory for a kind wins and a second returns false; Replace overwrites instead.
bool DeviceRegistry::Register(compiler::TargetId::Kind kind, Factory factory) {
    return mFactories.try_emplace(kind, std::move(factory)).second;
}

void DeviceRegistry::Replace(compiler::TargetId::Kind kind, Factory factory) {
    mFactories.insert_or_assign(kind, std::move(factory));
}

std::unique_ptr<Device> DeviceRegistry::Lookup(compiler::TargetId::Kind kind,
                                               Executor& executor) const {
    const auto found = mFactories.find(kind);
    return found == mFactories.end() ? nullptr : found->second(executor);
}

std::unique_ptr<Device> DeviceFactory::Create(compiler::TargetId::Kind kind) const {
    std::unique_ptr<Device> device = DeviceRegistry::Get().Lookup(kind, mExecutor);
    // A device that fails to initialize is destroyed here, and the caller sees the same null as
    // for an unknown kind.
    if (device == nullptr || !device->Initialize()) {
        return nullptr;
    }
    return device;
}

// Each device that the tree holds registers its kind here.
void InitializeAllDevices() {
    InitializeQVMDevice();
    InitializeGPUDevice();
    InitializeZOVSYS_1_0Device();
    InitializeKRIX_2_1Device();
}

}  // namespace qavren::platforms

namespace qavren::runtime {

void Initialize() {
    platforms::InitializeAllDevices();
}

}  // namespace qavren::runtime
