#pragma once

// The text forms of the compiled network's records, for logs and debug dumps. They write no
// newline at the end unless they end in a list; each newline flushes the stream.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/IOMap.h"
#include "qavren/dla/MemoryMap.h"

namespace qavren::dla {

/// A byte count as the dumps show it: "1023", "1.5K", "10K", "1.0M", "10M", "1.0G", "10G".
std::string SizeText(uint64_t bytes);

std::ostream& operator<<(std::ostream& out, const Binding& binding);
/// The count, then one line per binding.
std::ostream& operator<<(std::ostream& out, const BindingTable& table);
std::ostream& operator<<(std::ostream& out, const MemoryMap::BufferInfo& buffer);
std::ostream& operator<<(std::ostream& out, const MemoryObject& object);
/// The buffers, then the objects, one line each.
std::ostream& operator<<(std::ostream& out, const MemoryMap& map);
std::ostream& operator<<(std::ostream& out, const IOTensorInfo& record);
/// The records of each input slot, then of each output slot.
std::ostream& operator<<(std::ostream& out, const GraphIOMap& map);
/// The records of each input key, then of each output key, in the map's order.
std::ostream& operator<<(std::ostream& out, const IOOpndToTensorMap& map);

}  // namespace qavren::dla
