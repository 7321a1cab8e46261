#pragma once

// The first code buffer of a compiled result, seen as an array of a device's fixed-size
// commands, for passes that patch commands in place.

#include <span>
#include <type_traits>

#include "qavren/dla/CompiledResult.h"

namespace qavren::compiler {

/// The commands of code buffer 0: its host address as the manager maps it, and as many whole
/// commands as its size holds. Empty when the result has no mapped code buffer.
template <typename Command>
requires std::is_trivially_copyable_v<Command> std::span<Command> GetInstArray(
    std::conditional_t<std::is_const_v<Command>, const dla::CompiledResult&, dla::CompiledResult&>
        result,
    const DeviceMemoryManager& manager) {
    auto* start = static_cast<Command*>(result.GetCodeBuffer(manager, 0));
    if (start == nullptr) {
        return {};
    }
    return {start, result.GetCodeBufferSize(0) / sizeof(Command)};
}

}  // namespace qavren::compiler
