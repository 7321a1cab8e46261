#pragma once

namespace qavren {

namespace compiler {
class TensorRecord;
}
namespace dla {
class CompiledResult;
class MemoryMap;
}  // namespace dla

class DeviceMemoryManager;
class Executor;

/// Allocates the buffers of a compiled result's memory map through a memory manager and writes
/// constant data. Inputs and outputs are left for the bindings of each inference. A failed
/// allocation stops with an ERROR; the buffers allocated before it stay with the manager.
class MemoryMapper {
public:
    /// Through the manager of the result's kind; a clone takes static buffers over from its
    /// reference environment when the manager can share them.
    static bool Map(dla::CompiledResult& result, Executor& executor);
    /// The manager that a clone's result takes its static buffers from; null when the result
    /// gets buffers of its own.
    static DeviceMemoryManager* GetStaticSource(const dla::CompiledResult& result,
                                                Executor& executor);
    /// With `source`, static buffers are taken over from it.
    static bool Map(dla::CompiledResult& result, DeviceMemoryManager& manager,
                    DeviceMemoryManager* source);
    static bool MapStaticAndCode(dla::MemoryMap& map, DeviceMemoryManager& manager,
                                 DeviceMemoryManager* source);
    /// Maps static and code buffers, then fills every static tensor of the record.
    static bool FinishStaticData(const compiler::TensorRecord& tensors, dla::MemoryMap& map,
                                 DeviceMemoryManager& manager);
};

}  // namespace qavren
