#pragma once

// The platform's dma-buf heap library, loaded when first used, and the CPU cache flush built on
// it. Each function is resolved once; when the library or the function is missing the calls
// answer null, -1 and nothing.

#include <cstdint>

extern "C" {

void* QavrenAdapter_CreateDmabufHeapBufferAllocator();

/// Starts or ends CPU access to the dma-buf `fd` with the library's sync type (3: read and
/// write). 0 on success.
int QavrenAdapter_DmabufHeapCpuSyncStart(void* allocator, uint32_t fd, int syncType);
int QavrenAdapter_DmabufHeapCpuSyncEnd(void* allocator, uint32_t fd, int syncType);

void QavrenAdapter_FreeDmabufHeapBufferAllocator(void* allocator);
}

namespace qavren::adapter {

/// True when the CPU cache of the dma-buf was synchronised with its memory.
bool FlushDmaBuffer(int fd);

}  // namespace qavren::adapter
