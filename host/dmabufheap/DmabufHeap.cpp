// Dma-buf heaps on a host. Host memory is coherent with the CPU, so starting and ending CPU
// access only checks that the allocator and the descriptor are real.

#include <fcntl.h>

#include <cerrno>
#include <new>

#include "qavren/platform/PlatformLibraries.h"

namespace {

struct Allocator {
    int unused = 0;
};

int CheckAccess(void* allocator, unsigned int fd) {
    if (allocator == nullptr) {
        return -EINVAL;
    }
    return ::fcntl(static_cast<int>(fd), F_GETFD) >= 0 ? 0 : -EBADF;
}

}  // namespace

void* CreateDmabufHeapBufferAllocator() {
    return new (std::nothrow) Allocator;
}

void FreeDmabufHeapBufferAllocator(void* allocator) {
    delete static_cast<Allocator*>(allocator);
}

int DmabufHeapCpuSyncStart(void* allocator, unsigned int fd, int /*type*/,
                           int (* /*legacyCallback*/)(int, int, void*), void* /*legacyData*/) {
    return CheckAccess(allocator, fd);
}

int DmabufHeapCpuSyncEnd(void* allocator, unsigned int fd, int /*type*/,
                         int (* /*legacyCallback*/)(int, int, void*), void* /*legacyData*/) {
    return CheckAccess(allocator, fd);
}
