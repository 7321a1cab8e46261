#include "qavren/proprietary/zovsys/DeviceDebugger.h"

#include <fmt/format.h>

#include <ostream>

#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/proprietary/krix/command/CommandDecoder.h"

namespace qavren::platforms {

DeviceDebuggerBase::DeviceDebuggerBase(std::ostream& out, std::string deviceName)
    : mOut(out),
      mDeviceName(std::move(deviceName)),
      mPerOpProfile(DynamicOptions().PerOpProfile()) {}

void DeviceDebuggerBase::GenerateProfilingReport(std::string opName, uint32_t subgraph,
                                                 uint32_t command, double driverMs,
                                                 double ipMs) const {
    const std::string name = fmt::format("{}exe#{}#{}", mDeviceName, subgraph, command);
    const std::string description =
        fmt::format("{} - subgraph#{} {}", mDeviceName, subgraph, opName);
    const TimeRecordInserter driver(
        {name, description, "ZOVSysDriver", "ZOVSys Driver Execution Time (LEVEL 3)"}, driverMs,
        -1);
    const TimeRecordInserter ip({name, description, "ZOVSysIp", "ZOVSys IP Time (LEVEL 4)"}, ipMs,
                                -1);
}

}  // namespace qavren::platforms

namespace qavren::platforms::krix_linux::V1_X {

using krix::V1_X::kCommandBytes;
using krix::V1_X::RegFieldId;

void KRIXDebugger::SetSwcmdFinishIntEn(Command& command) {
    command.Set(RegFieldId::SwcmdFinishIntEn, 1);
}

std::pair<uint32_t, uint32_t> KRIXDebugger::PrepareForStepExecution(std::span<uint8_t> commands,
                                                                    uint32_t index) {
    const uint64_t count = commands.size() / kCommandBytes;
    QAVREN_CHECK_LT(index, count);
    const auto at = [&](uint64_t position) -> Command& {
        return *reinterpret_cast<Command*>(commands.data() + position * kCommandBytes);
    };
    Command& first = at(index);
    SetSwcmdFinishIntEn(first);
    uint32_t next = index + 1;
    if (first.Get(RegFieldId::LayerEnd) == 0 && next < count) {
        SetSwcmdFinishIntEn(at(next));
        ++next;
    }
    const uint32_t offset = (index * static_cast<uint32_t>(kCommandBytes)) & ~uint32_t{0x3F};
    return {offset, next};
}

void KRIXDebugger::DumpCommand(std::span<const uint8_t> commands, int index) const {
    const uint64_t count = commands.size() / kCommandBytes;
    krix::V1_X::CommandDecoder decoder(mOut);
    const auto dump = [&](uint64_t position) {
        decoder.Decode(
            *reinterpret_cast<const Command*>(commands.data() + position * kCommandBytes));
    };
    if (index >= 0) {
        QAVREN_CHECK_LT(static_cast<uint64_t>(index), count);
        dump(static_cast<uint64_t>(index));
        return;
    }
    for (uint64_t position = 0; position < count; ++position) {
        mOut << fmt::format("Command #{}:\n", position);
        dump(position);
    }
}

}  // namespace qavren::platforms::krix_linux::V1_X

namespace qavren::platforms::edma_linux::V2_0 {

void EDMADebugger::GenerateProfilingReport(std::string opName, uint32_t subgraph, uint32_t command,
                                           double driverMs, double ipMs) const {
    if (opName.empty() && mPerOpProfile) {
        opName = "location#N/A: Data Conversion/Relayout Opt";
    }
    DeviceDebuggerBase::GenerateProfilingReport(std::move(opName), subgraph, command, driverMs,
                                                ipMs);
}

}  // namespace qavren::platforms::edma_linux::V2_0
