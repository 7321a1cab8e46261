#include "qavren/adapter/DeviceManager.h"

#include <algorithm>
#include <map>
#include <utility>

#include "qavren/adapter/TargetManager.h"

namespace qavren::adapter {

const std::vector<Device>& DeviceManager::Get() {
    static const std::vector<Device> devices = FindAvailableTargets();
    return devices;
}

std::vector<Device> DeviceManager::FindAvailableTargets() {
    // The virtual machine has no device name: callers cannot choose it.
    const std::pair<const char*, const char*> candidates[] = {
        {"tvx-krix", "KRIX_2_1"},
        {"tvx-gpu", "GPU"},
        {"", "QVM"},
    };
    std::map<std::string, std::string> descriptions;
    std::vector<std::string> names;
    for (const auto& [name, description] : candidates) {
        if (*name == '\0') {
            continue;
        }
        if (descriptions.insert_or_assign(name, description).second) {
            names.emplace_back(name);
        }
    }
    // The most recently added name comes first.
    std::vector<Device> devices;
    devices.reserve(names.size());
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        devices.push_back({*name, descriptions[*name]});
    }
    return devices;
}

std::string DeviceManager::GetDeviceName(compiler::TargetId::Kind kind) {
    const auto row = std::ranges::find(kDeviceTargetTable, kind, &DeviceTargetRow::kind);
    return row != kDeviceTargetTable.end() ? row->deviceName : "";
}

}  // namespace qavren::adapter
