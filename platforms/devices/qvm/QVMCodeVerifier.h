#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/platforms/qvm/QVMNode.h"

namespace qavren::platforms::qvm {

/// Whether the node stays within its objects. When the code is checked, objects of dynamic
/// shape are left to run time; at run time, every shape is to be known and is checked as it is.
std::optional<std::string> CheckSizes(const QVMNode& node, const dla::MemoryMap& map,
                                      bool atRunTime);

/// Why a code buffer cannot be run: a kind above the last, a node past the end, entries that
/// its kind cannot do with, an element type or mode that its kind does not compute, an object
/// the map lacks or an entry without its binding; none for a sound buffer.
std::optional<std::string> VerifyCodeBuffer(const uint8_t* code, uint64_t size,
                                            const dla::MemoryMap& map,
                                            const dla::BindingTable& bindings);

}  // namespace qavren::platforms::qvm
