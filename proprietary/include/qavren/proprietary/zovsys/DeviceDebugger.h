#pragma once

// What the micro-processor's debugger knows of the hardware that runs its subgraphs: how a
// device's step is timed in the timing report, and for the accelerator how one command, or one
// fused pair, is cut out of its stream and how commands are shown.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::platforms {

/// The per-device part of the debugger: its name in the timing report and the output stream of
/// its dumps.
class DeviceDebuggerBase {
public:
    /// Takes the switch PerOpProfile as it is now.
    DeviceDebuggerBase(std::ostream& out, std::string deviceName);
    DeviceDebuggerBase(const DeviceDebuggerBase&) = delete;
    DeviceDebuggerBase& operator=(const DeviceDebuggerBase&) = delete;
    virtual ~DeviceDebuggerBase() = default;

    /// Adds the driver's and the hardware's time of one step, in milliseconds, to the timing
    /// report: "<device>exe#<subgraph>#<command>" in the driver and the IP groups.
    virtual void GenerateProfilingReport(std::string opName, uint32_t subgraph, uint32_t command,
                                         double driverMs, double ipMs) const;

    const std::string& GetDeviceName() const { return mDeviceName; }

protected:
    std::ostream& mOut;
    const std::string mDeviceName;
    const bool mPerOpProfile;
};

}  // namespace qavren::platforms

namespace qavren::platforms::krix_linux::V1_X {

/// The accelerator's commands, 448 bytes each.
class KRIXDebugger final : public DeviceDebuggerBase {
public:
    using Command = krix::V1_X::Command;

    explicit KRIXDebugger(std::ostream& out) : DeviceDebuggerBase(out, "KRIX") {}

    /// Makes command `index` of `commands` raise the software-command interrupt at its end, and
    /// the command after it too when `index` does not end its fusion group: the two run as one
    /// step. Gives the step's byte offset and the index of the command after it.
    static std::pair<uint32_t, uint32_t> PrepareForStepExecution(std::span<uint8_t> commands,
                                                                 uint32_t index);
    static void SetSwcmdFinishIntEn(Command& command);

    /// Decodes every command (a negative index) or the one at `index`, which must exist.
    void DumpCommand(std::span<const uint8_t> commands, int index) const;
};

}  // namespace qavren::platforms::krix_linux::V1_X

namespace qavren::platforms::edma_linux::V2_0 {

/// The DMA engine's descriptors: a step without operations is a data conversion or relayout.
class EDMADebugger final : public DeviceDebuggerBase {
public:
    explicit EDMADebugger(std::ostream& out) : DeviceDebuggerBase(out, "EDMA") {}

    void GenerateProfilingReport(std::string opName, uint32_t subgraph, uint32_t command,
                                 double driverMs, double ipMs) const override;
};

}  // namespace qavren::platforms::edma_linux::V2_0
