#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace qavren::dla {
class CompiledResult;
}

namespace qavren::krix::V1_X {

namespace ci {
class CommandInfoList;
}

/// The commands of one step in device memory, seen from the host: command i of the step is
/// GetCommands()[i]. The memory belongs to the device memory manager that gave it out, and is not
/// released with the buffer: the compiled result refers to it by handle.
class CommandBuffer {
public:
    CommandBuffer(std::span<Command> commands, uint64_t deviceHandle)
        : mCommands(commands), mDeviceHandle(deviceHandle) {}

    /// Code memory for one command per command info, which are numbered in list order and given
    /// zeroed commands (SetupCommandInfos). Null, after an ERROR, when the memory manager refuses.
    static std::unique_ptr<CommandBuffer> Allocate(DeviceMemoryManager& memoryManager,
                                                   ci::CommandInfoList& list);

    std::span<Command> GetCommands() const { return mCommands; }
    uint64_t GetDeviceHandle() const { return mDeviceHandle; }

    /// Whether every command passes the command verifier, on a copy stamped with the device's
    /// revision, and the buffer's cross-command checks, up to the first that fails. A debugging
    /// aid: neither compiling nor running calls it.
    bool Verify() const;

    /// Command::DumpPretty of every command, of the buffer or of code buffer 0 of a compiled
    /// result (as many whole commands as it holds), to the stream or to standard output.
    void Dump(std::ostream& stream) const;
    static void DumpResult(const dla::CompiledResult& result,
                           const DeviceMemoryManager& memoryManager);

private:
    std::span<Command> mCommands;
    uint64_t mDeviceHandle;
};

/// Numbers the list's command infos 0, 1, ... and gives the i-th the i-th of `commands`, all zero
/// but its SwcmdId, i + 1. `commands` holds at least one command per command info.
void SetupCommandInfos(ci::CommandInfoList& list, Command* commands);

}  // namespace qavren::krix::V1_X
