#pragma once

// The functional model of the KRIX accelerator: it executes commands from their 448 bytes on the
// bytes of the device address space, as the hardware would. It is written from the register map
// and the meaning of each field, and shares nothing with the library but the register table.

#include <cstdint>
#include <span>
#include <string>

namespace host::zovsys {

/// The device address space as the model sees it. Thread rules are the owner's: the model calls
/// it from the thread that runs the commands.
class DeviceMemory {
public:
    virtual ~DeviceMemory() = default;

    /// The host bytes of [address, address + size), or null unless the whole range lies inside
    /// one buffer (DRAM, an import or the on-chip block). Address 0 is never mapped.
    virtual uint8_t* Translate(uint32_t address, uint64_t size) = 0;

    /// Told, once a command has finished with a range that starts at `address`, how many bytes
    /// it read from and wrote to the range, so that an owner can tally the traffic per kind of
    /// memory. Does nothing by default.
    virtual void Moved(uint32_t /*address*/, uint64_t /*read*/, uint64_t /*written*/) {}
};

/// The commands of one core: `count` commands at consecutive 448-byte steps from `address`.
struct CommandStream {
    uint32_t address = 0;
    uint32_t count = 0;
};

/// How two cores' commands are interleaved on the one thread that runs them: after how many units
/// of one core the other takes a turn, and which starts. Any schedule gives the same bytes unless
/// the streams race; tests vary it to show that.
struct Schedule {
    uint32_t unitsPerTurn = 1;
    uint32_t firstCore = 0;
};

/// Runs one stream (a single core) or two (cores 0 and 1, synchronised by the done and wait bits
/// of their commands). A unit is one command, or the two of a fused pair. Returns false with a
/// message that names the command's `SwcmdId` and the field at fault ("command 7, ConvFunc: names
/// no convolution mode") when a command cannot be computed: an unknown code, an inconsistent
/// field, an access outside every buffer, or two cores that both wait. Memory may be partly
/// written then.
bool ExecuteCommands(DeviceMemory& memory, std::span<const CommandStream> streams,
                     const Schedule& schedule, std::string& error);

}  // namespace host::zovsys
