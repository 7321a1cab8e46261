#include "qavren/runtime/HostDeviceMemoryManager.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/common/StaticString.h"

namespace qavren {

HostDeviceMemoryManager::HostDeviceMemoryManager(const DeviceOptions& options)
    : DeviceMemoryManager(util::GetTypeName<HostDeviceMemoryManager>()), mOptions(options) {
    mBlocks.max_load_factor(1.0f);
}

uint64_t HostDeviceMemoryManager::Allocate(uint64_t size, dla::MemoryMap::BufferType,
                                           dla::MemoryMap::MemoryType, const dla::CompiledResult*) {
    const uint64_t ownSize = std::max<uint64_t>(size, 1);
    // Sizes come from compiled networks, which may come from files: failing is the answer, not
    // the end of the process.
    if (!Reserve(ownSize)) {
        return kAllocationFailed;
    }
    void* const block = mAllocator.tryAllocImpl(ownSize);
    if (block == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes";
        Release(ownSize);
        return kAllocationFailed;
    }
    const auto id = reinterpret_cast<uint64_t>(block);
    mBlocks[id] = {block, ownSize, nullptr};
    return id;
}

bool HostDeviceMemoryManager::HintFrontendBuffer(uint64_t bufferId, const void* userPointer,
                                                 const void*, uint64_t) {
    mBlocks[bufferId].user = const_cast<void*>(userPointer);
    return true;
}

void* HostDeviceMemoryManager::GetHostPtr(uint64_t bufferId) const {
    const auto found = mBlocks.find(bufferId);
    if (found == mBlocks.end()) {
        return nullptr;
    }
    return found->second.user != nullptr ? found->second.user : found->second.own;
}

DeviceMemoryManager::DeviceReference HostDeviceMemoryManager::GetDevBufferRef(
    uint64_t bufferId) const {
    return reinterpret_cast<uint64_t>(GetHostPtr(bufferId));
}

bool HostDeviceMemoryManager::Reallocate(uint64_t bufferId, uint64_t size) {
    Block& block = mBlocks[bufferId];
    if (block.user != nullptr || (block.own != nullptr && block.ownSize >= size)) {
        return true;
    }
    const uint64_t ownSize = std::max<uint64_t>(size, 1);
    if (!Reserve(ownSize)) {
        return false;
    }
    void* const own = mAllocator.tryAllocImpl(ownSize);
    if (own == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes";
        Release(ownSize);
        return false;
    }
    block.own = own;
    block.ownSize = ownSize;
    return true;
}

}  // namespace qavren
