#pragma once

// The checks of an accelerator result's command buffer before it is bound and run: the commands
// it holds must be ones the accelerator accepts, and every device address that its bindings
// write must reach only the objects that the bindings name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qavren/common/ArrayRef.h"
#include "qavren/dla/BindingTable.h"
#include "qavren/dla/MemoryMap.h"

namespace qavren::platforms::krix_device::V1_X {

/// The bytes of a result's constants, by object id, as a loaded result holds them.
using ConstantBytes = std::unordered_map<uint64_t, std::string_view>;

/// Why the commands cannot run as they stand, naming the command and the field ("command 8,
/// ConvStrideW: is 5, must be one of 1, 2, 3, 4, 8"); none for a sound buffer. In turn:
/// - the buffer is whole commands, each keeping the rules of the command verifier, numbered
///   from 1 and fused in pairs;
/// - each binding writes a whole address register of a command, once, at an offset inside its
///   object, and an address register that no binding writes holds 0;
/// - the input and output activations that a command reaches from its bound addresses through
///   its extents and pitches lie inside their objects;
/// - a compressed filter's fill is none of the words its constant stores.
std::optional<std::string> VerifyCommandBuffer(ArrayRef<uint8_t> code,
                                               const dla::BindingTable& bindings,
                                               const dla::MemoryMap& map,
                                               const ConstantBytes& constants);

}  // namespace qavren::platforms::krix_device::V1_X
