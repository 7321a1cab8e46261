#include "qavren/dla/DeviceMemoryManager.h"

#include <unistd.h>

#include "qavren/common/Logging.h"

namespace qavren {

uint64_t DeviceMemoryManager::GetMaxBufferSize() {
    static const uint64_t kMaxBufferSize = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) {
            return UINT64_MAX;
        }
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }();
    return kMaxBufferSize;
}

bool DeviceMemoryManager::IsWithinMaxBufferSize(uint64_t size) {
    if (size <= GetMaxBufferSize()) {
        return true;
    }
    QAVREN_LOG(ERROR) << "Cannot allocate a buffer of " << size << " bytes, more than the "
                      << GetMaxBufferSize() << " that any device holds";
    return false;
}

}  // namespace qavren
