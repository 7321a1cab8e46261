#pragma once

#include <string>
#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren::adapter {

/// A device that callers may choose. QavrenDevice handles point at these records.
struct Device {
    std::string name;
    std::string description;
};

/// The process-wide list of devices, built on first use and never changed.
class DeviceManager {
public:
    /// The list: 0 "tvx-gpu" ("GPU"), 1 "tvx-krix" ("KRIX_2_1"). Thread-safe.
    static const std::vector<Device>& Get();

    /// Builds the list from the targets that have a device name.
    static std::vector<Device> FindAvailableTargets();

    /// The device name of a compiler target kind, from kDeviceTargetTable; empty for a kind that
    /// has none.
    static std::string GetDeviceName(compiler::TargetId::Kind kind);
};

}  // namespace qavren::adapter
