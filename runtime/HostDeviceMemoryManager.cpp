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
    if (!IsWithinMaxBufferSize(size)) {
        return kAllocationFailed;
    }
    void* const block = mAllocator.tryAllocImpl(ownSize);
    if (block == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes";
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
    if (!IsWithinMaxBufferSize(size)) {
        return false;
    }
    void* const own = mAllocator.tryAllocImpl(std::max<uint64_t>(size, 1));
    if (own == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes";
        return false;
    }
    block.own = own;
    block.ownSize = std::max<uint64_t>(size, 1);
    return true;
}

}  // namespace qavren
