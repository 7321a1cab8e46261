/*
 * Allocates driver memory and runs, syncs or invalidates it by handle. A handle is an index into
 * mMemories, which owns the memory until the destructor frees it. Allocate adds an entry only when
 * an engine exists, so the calls that take a valid handle can use mEngine without testing it.
 */
#include "qavren/proprietary/zovsys/ZOVSysEngine.h"

#include <limits>

#include "qavren/common/Logging.h"

namespace qavren::platforms::zovsys::V1_0 {

ZOVSysEngine::ZOVSysEngine()
    : DeviceMemoryManager(util::GetTypeName<ZOVSysEngine>()),
      mEngine(CreateDriverEngine("rizize_zovsys")) {}

ZOVSysEngine::~ZOVSysEngine() {
    for (IZovsysMem* memory : mMemories) {
        mEngine->free(memory);
    }
}

uint64_t ZOVSysEngine::Allocate(uint64_t size, dla::MemoryMap::BufferType,
                                dla::MemoryMap::MemoryType, const dla::CompiledResult*) {
    IZovsysMem* memory = nullptr;
    // Reserve comes last, so nothing is reserved for a request that fails the engine or size test.
    // If the driver then refuses, the reservation is given back below.
    if (mEngine != nullptr && size <= std::numeric_limits<uint32_t>::max() && Reserve(size)) {
        memory = mEngine->allocate(static_cast<uint32_t>(size), 1024);
        if (memory == nullptr) {
            Release(size);
        }
    }
    if (memory == nullptr) {
        QAVREN_LOG(ERROR) << "ZOVSys failed to allocate buffer!";
        return kAllocationFailed;
    }
    mMemories.push_back(memory);
    return mMemories.size() - 1;
}

IZovsysMem* ZOVSysEngine::MemoryOf(uint64_t handle) const {
    QAVREN_CHECK_LT(handle, mMemories.size());
    return mMemories[handle];
}

void* ZOVSysEngine::GetHostPtr(uint64_t handle) const {
    return MemoryOf(handle)->hostAddress;
}

DeviceMemoryManager::DeviceReference ZOVSysEngine::GetDevBufferRef(uint64_t handle) const {
    // The device address is narrowed to 32 bits before it becomes a DeviceReference.
    return static_cast<uint32_t>(MemoryOf(handle)->deviceAddress);
}

bool ZOVSysEngine::SyncBuffer(uint64_t handle) {
    return mEngine->sync(MemoryOf(handle));
}

bool ZOVSysEngine::InvalidateBuffer(uint64_t handle) {
    return mEngine->invalidate(MemoryOf(handle));
}

bool ZOVSysEngine::Execute(uint64_t handle) {
    return mEngine->execute(MemoryOf(handle));
}

bool ZOVSysEngine::ExecuteAsync(uint64_t handle) {
    return mEngine->executeAsync(MemoryOf(handle));
}

// Without an engine the count is 0 for any device type.
uint32_t ZOVSysEngine::GetCoreCount(uint32_t deviceType) const {
    return mEngine != nullptr ? mEngine->coreCount(deviceType) : 0;
}

}  // namespace qavren::platforms::zovsys::V1_0
