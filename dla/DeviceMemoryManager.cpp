#include "qavren/dla/DeviceMemoryManager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "qavren/common/Logging.h"

namespace qavren {
namespace {

/// What all managers of the process have reserved.
std::atomic<uint64_t> gReserved{0};

}  // namespace

DeviceMemoryManager::~DeviceMemoryManager() {
    gReserved.fetch_sub(mReserved);
}

uint64_t DeviceMemoryManager::GetMaxMemorySize() {
    static const uint64_t kMaxMemorySize = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) {
            return UINT64_MAX;
        }
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }();
    return kMaxMemorySize;
}

uint64_t DeviceMemoryManager::GetReservedMemorySize() {
    return gReserved.load();
}

bool DeviceMemoryManager::Reserve(uint64_t size) {
    const uint64_t max = GetMaxMemorySize();
    uint64_t reserved = gReserved.load();
    do {
        if (size > max - std::min(reserved, max)) {
            QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes: with the "
                              << reserved << " that devices hold, more than the " << max
                              << " that they can";
            return false;
        }
    } while (!gReserved.compare_exchange_weak(reserved, reserved + size));
    mReserved += size;
    return true;
}

void DeviceMemoryManager::Release(uint64_t size) {
    gReserved.fetch_sub(size);
    mReserved -= size;
}

}  // namespace qavren
