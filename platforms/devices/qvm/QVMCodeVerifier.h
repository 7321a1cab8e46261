#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/MemoryMap.h"

namespace qavren::platforms::qvm {

/// Why a code buffer cannot be run: a kind above the last, a node past the end, entries that
/// its kind cannot do with, an object the map lacks or an entry without its binding; none for
/// a sound buffer.
std::optional<std::string> VerifyCodeBuffer(const uint8_t* code, uint64_t size,
                                            const dla::MemoryMap& map,
                                            const dla::BindingTable& bindings);

}  // namespace qavren::platforms::qvm
