#pragma once

#include <cstdint>
#include <unordered_map>

#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/memory/LinearAllocator.h"

namespace qavren {

class DeviceOptions;

/// Buffers in host memory, named by their host address, freed all at once with the manager. A
/// buffer may be pointed at the caller's memory instead (HintFrontendBuffer); its own block stays
/// for when the hint is dropped.
class HostDeviceMemoryManager : public DeviceMemoryManager {
public:
    explicit HostDeviceMemoryManager(const DeviceOptions& options);

    using DeviceMemoryManager::Allocate;
    /// At least one byte; never fails.
    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                      dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override;
    bool AreAllStaticBuffersReady() override { return true; }
    /// The buffer uses the caller's memory from now on; a null pointer drops the hint. The
    /// handle is not used.
    bool HintFrontendBuffer(uint64_t bufferId, const void* userPointer, const void* userHandle,
                            uint64_t size) override;
    void* GetHostPtr(uint64_t bufferId) const override;
    DeviceReference GetDevBufferRef(uint64_t bufferId) const override;
    /// A buffer in the caller's memory, or whose block is large enough, stays as it is; else it
    /// gets a new block, without the old contents.
    bool Reallocate(uint64_t bufferId, uint64_t size) override;

    const DeviceOptions& GetOptions() const { return mOptions; }

private:
    struct Block {
        void* own = nullptr;
        uint64_t ownSize = 0;
        /// The caller's memory, or null.
        void* user = nullptr;
    };

    const DeviceOptions& mOptions;
    memory::LinearAllocator mAllocator;
    std::unordered_map<uint64_t, Block> mBlocks;
};

}  // namespace qavren
