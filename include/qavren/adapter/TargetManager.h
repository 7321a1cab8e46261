#pragma once

// Which compiler targets a compilation may use: a debug override text, the devices that the
// caller chose, or the default set.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qavren/adapter/DeviceManager.h"
#include "qavren/target/TargetId.h"

namespace qavren::adapter {

using TargetSet = std::set<compiler::TargetId::Kind>;

/// The device names and the target kinds each stands for, in table order.
struct DeviceTargetRow {
    const char* deviceName;
    compiler::TargetId::Kind kind;
};

extern const std::vector<DeviceTargetRow> kDeviceTargetTable;

class TargetManager {
public:
    /// `devices` is absent when the caller chose none; the text is never supplied.
    explicit TargetManager(std::optional<std::vector<Device>> devices = std::nullopt,
                           std::optional<std::string> text = std::nullopt);

    /// Adds to `out` the targets of the override text (the switch or `input`), else those of the
    /// chosen devices with QVM, else KRIX, GPU and QVM. Never clears `out`.
    void GetDesiredTargets(TargetSet& out, const std::string& input) const;

    /// Sets `out` to the override text: `input` when given, else the switch; leaves it alone when
    /// neither holds one.
    static void GetDebugDeiredTargetStr(const std::string& input, std::string& out);

    /// Without a device choice, true; else whether some chosen device stands for a target of
    /// `targets`.
    bool ValidateDesiredTargets(const TargetSet& targets) const;

    const std::optional<std::vector<Device>>& GetDevices() const { return mDevices; }

private:
    std::optional<std::vector<Device>> mDevices;
};

}  // namespace qavren::adapter
