#pragma once

#include <cstdint>
#include <span>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::krix::V1_X {

/// The commands of one step in device memory, seen from the host: command i of the step is
/// GetCommands()[i]. The memory belongs to the device memory manager that gave it out.
class CommandBuffer {
public:
    CommandBuffer(std::span<Command> commands, uint64_t deviceHandle)
        : mCommands(commands), mDeviceHandle(deviceHandle) {}

    std::span<Command> GetCommands() const { return mCommands; }
    uint64_t GetDeviceHandle() const { return mDeviceHandle; }

private:
    std::span<Command> mCommands;
    uint64_t mDeviceHandle;
};

}  // namespace qavren::krix::V1_X
