#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "qavren/target/TargetId.h"

namespace qavren {
class Device;
class Executor;
}  // namespace qavren

namespace qavren::platforms {

/// The process-wide map from target kind to the factory of its device. Filled while the library
/// loads and only read afterwards, without a lock.
class DeviceRegistry {
public:
    /// Makes the device of an executor, or null.
    using Factory = std::function<std::unique_ptr<Device>(Executor&)>;

    static DeviceRegistry& Get();

    /// The first factory of a kind stays; false when the kind had one.
    bool Register(compiler::TargetId::Kind kind, Factory factory);
    /// Puts `factory` in place of the kind's factory, registered or not: for tests that stand a
    /// device of their own in for one of the library's, while no executor makes one.
    void Replace(compiler::TargetId::Kind kind, Factory factory);
    /// Null when the kind has no factory or the factory makes none.
    std::unique_ptr<Device> Lookup(compiler::TargetId::Kind kind, Executor& executor) const;

private:
    DeviceRegistry();

    std::unordered_map<compiler::TargetId::Kind, Factory> mFactories;
};

/// Makes initialised devices for one executor.
class DeviceFactory {
public:
    explicit DeviceFactory(Executor& executor) : mExecutor(executor) {}

    /// Null when the kind has no device or its Initialize fails.
    std::unique_ptr<Device> Create(compiler::TargetId::Kind kind) const;

private:
    Executor& mExecutor;
};

/// Registers the devices of every kind that has one.
void InitializeAllDevices();

/// Defined with the QVM device.
void InitializeQVMDevice();

/// Registers the GPU device, or the null device for its kind when the GPU network library does
/// not load. Defined with the device.
void InitializeGPUDevice();

/// Registers the micro-processor's device of the ZOV system and the accelerator's device of its
/// newest kind. Defined with the devices.
void InitializeZOVSYS_1_0Device();
void InitializeKRIX_2_1Device();

}  // namespace qavren::platforms
