/*
 * Answers pointer access and creation on the base with a refusal, and lets the descriptor kind
 * record its range once that has been checked.
 */
#include "qavren/adapter/Memory.h"

#include "qavren/Qavren.h"
#include "qavren/common/Logging.h"

namespace qavren::adapter {

int Memory::GetPointer(uint8_t** /*pointer*/) const {
    return QAVREN_INVALID_ARGUMENT;
}

int Memory::Create(uint32_t /*size*/) {
    return QAVREN_INVALID_ARGUMENT;
}

int MemoryFd::Set(uint64_t size, int protection, int fd, uint64_t offset) {
    // Descriptor 0 passes; a refusal leaves the fields unchanged.
    if (size == 0 || fd < 0) {
        QAVREN_LOG(ERROR) << "Invalid size or fd";
        return QAVREN_INVALID_ARGUMENT;
    }
    mSize = size;
    mProtection = protection;
    mFd = fd;
    mOffset = offset;
    return QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
