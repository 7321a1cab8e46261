#pragma once

// The micro-processor's side of a program: it reads the header and the metas that the library
// wrote, runs the metas in the order of their dependencies and writes back status and times.

#include <cstdint>
#include <optional>

#include "host/zovsys/model/Model.h"

namespace host::zovsys {

class Buffer;

/// The program's layout, read and checked against the buffer that holds it.
struct ProgramHeader {
    static constexpr uint64_t kMagic = 0x3d2070ece309c231;

    /// None when the buffer is too small for the header or the magic is not there.
    static std::optional<ProgramHeader> Read(const uint8_t* bytes, uint64_t size);

    uint32_t metaCount = 0;
    uint64_t fenceOffset = 0;
    uint64_t timeOffset = 0;
};

/// What runs a KRIX meta's command streams: the functional model, or a stand-in of it in tests.
using Accelerator = bool (*)(DeviceMemory& memory, std::span<const CommandStream> streams,
                             const Schedule& schedule, std::string& error);

/// Runs the program and writes its status bits, the metas' times and the program's time. A
/// failure is logged with its reason; the status then says 1 for a time-out, else 2.
bool RunProgram(Buffer& code, const Schedule& schedule, Accelerator accelerator = ExecuteCommands);

}  // namespace host::zovsys
