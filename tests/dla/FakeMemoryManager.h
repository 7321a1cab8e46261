/*
 * Stands in for device memory with host vectors, so that tests can run without a device. Allocate
 * creates a block and returns its handle, which the lookups turn into a host pointer or a made-up
 * device address. Blocks live until the manager is destroyed.
 */
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "qavren/dla/DeviceMemoryManager.h"

namespace qavren::test {

/// Host blocks under handles 1, 2, ...; the device address of a block is kDeviceBase plus
/// its handle times kDeviceStride, unrelated to the host address.
class FakeMemoryManager : public DeviceMemoryManager {
public:
    static constexpr uint64_t kDeviceBase = 0x4000'0000;
    static constexpr uint64_t kDeviceStride = 0x10'0000;

    FakeMemoryManager() : DeviceMemoryManager("FakeMemoryManager") {}

    using DeviceMemoryManager::Allocate;

    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType, dla::MemoryMap::MemoryType,
                      const dla::CompiledResult*) override {
        // No block is ever erased, so size plus one is always a fresh handle, and 0 is not given
        // out.
        const uint64_t handle = mBlocks.size() + 1;
        mBlocks[handle].resize(size);
        return handle;
    }

    bool AreAllStaticBuffersReady() override { return true; }
    bool HintFrontendBuffer(uint64_t, const void*, const void*, uint64_t) override { return false; }

    void* GetHostPtr(uint64_t handle) const override {
        const auto found = mBlocks.find(handle);
        return found == mBlocks.end() ? nullptr : const_cast<uint8_t*>(found->second.data());
    }

    // Computed without a lookup: handle 2 gives 0x4020'0000, whether or not the block exists.
    DeviceReference GetDevBufferRef(uint64_t handle) const override {
        return kDeviceBase + handle * kDeviceStride;
    }

private:
    std::map<uint64_t, std::vector<uint8_t>> mBlocks;
};

}  // namespace qavren::test
