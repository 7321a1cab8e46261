#pragma once

#include <cstdint>
#include <vector>

#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/zovsys/DriverEngine.h"

namespace qavren::platforms::zovsys::V1_0 {

/// The micro-processor's engine of the driver library and the program buffers that it made,
/// named by their index. Frees them all before it deletes the engine.
class ZOVSysEngine : public DeviceMemoryManager {
public:
    ZOVSysEngine();
    ~ZOVSysEngine() override;

    using DeviceMemoryManager::Allocate;
    /// Aligned to 1024; all ones after an ERROR when the engine has no memory.
    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                      dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override;
    bool AreAllStaticBuffersReady() override { return true; }
    /// Program buffers are the engine's own.
    bool HintFrontendBuffer(uint64_t, const void*, const void*, uint64_t) override { return false; }
    void* GetHostPtr(uint64_t handle) const override;
    DeviceReference GetDevBufferRef(uint64_t handle) const override;
    bool SyncBuffer(uint64_t handle) override;
    bool InvalidateBuffer(uint64_t handle) override;

    /// Runs the program and returns when it has ended.
    bool Execute(uint64_t handle);
    /// Starts the program; its fence word then names the descriptor that signals its end.
    bool ExecuteAsync(uint64_t handle);
    /// 0 without an engine.
    uint32_t GetCoreCount(uint32_t deviceType) const;

private:
    IZovsysMem* MemoryOf(uint64_t handle) const;

    DriverEngine mEngine;
    std::vector<IZovsysMem*> mMemories;
};

}  // namespace qavren::platforms::zovsys::V1_0
