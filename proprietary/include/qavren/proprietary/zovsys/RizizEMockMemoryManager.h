#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/proprietary/zovsys/IONImportableDMM.h"

namespace qavren::platforms::zovsys::V1_0 {

class ZOVSysEngine;

/// The memory manager of the micro-processor's results. Its buffers are those of the grouped
/// results, in their devices' managers, and the program buffers of the engine: each id names an
/// owner and the owner's id, and every operation goes to the owner.
class RizizEMockMemoryManager : public IONImportableDMM {
public:
    RizizEMockMemoryManager(const DeviceOptions& options, ZOVSysEngine* engine);

    /// A program buffer of the engine.
    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                      dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override;
    /// The grouped result's buffer that the record was registered with, allocated on its owner
    /// when it was not yet; all ones when that fails or the record is not registered.
    uint64_t Allocate(const dla::MemoryMap::BufferInfo& record,
                      const dla::CompiledResult* result) override;
    /// The grouped results' statics are their own managers' work.
    bool AreAllStaticBuffersReady() override { return true; }
    bool HintFrontendBuffer(uint64_t bufferId, const void* userPointer, const void* userHandle,
                            uint64_t size) override;
    void* GetHostPtr(uint64_t bufferId) const override;
    DeviceReference GetDevBufferRef(uint64_t bufferId) const override;
    bool SyncBuffer(uint64_t bufferId) override;
    bool InvalidateBuffer(uint64_t bufferId) override;
    /// Whether the owner imported the buffer.
    bool IsION(uint64_t bufferId) const override;

    /// Allocating `record` allocates, or takes, the buffer of `ownRecord` in `owner`.
    void RegisterBufferInfo(const dla::MemoryMap::BufferInfo* record, DeviceMemoryManager* owner,
                            dla::MemoryMap::BufferInfo* ownRecord);
    /// Every buffer of the type in id order; stops at the first failure.
    bool SyncBuffers(dla::MemoryMap::BufferType bufferType);
    bool InvalidateBuffers(dla::MemoryMap::BufferType bufferType);

    /// The owner and the owner's id of a buffer.
    std::pair<DeviceMemoryManager*, uint64_t> GetOwner(uint64_t bufferId) const;

private:
    struct HandleInfo {
        DeviceMemoryManager* owner;
        uint64_t id;
        dla::MemoryMap::BufferType bufferType;
    };

    const HandleInfo& Entry(uint64_t bufferId) const;

    std::unordered_map<const dla::MemoryMap::BufferInfo*,
                       std::pair<DeviceMemoryManager*, dla::MemoryMap::BufferInfo*>>
        mRegistrations;
    std::vector<HandleInfo> mEntries;
    ZOVSysEngine* mEngine;
};

}  // namespace qavren::platforms::zovsys::V1_0
