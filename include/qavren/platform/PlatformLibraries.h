#pragma once

// The entry points of the platform libraries that the library opens at run time: sync fences
// ("libsync.so"), dma-buf heaps ("libdmabufheap.so") and tracing ("libcutils.so").

#include <cstdint>

extern "C" {

/// A new fence that signals once both fences have, and reports an error when either does. The
/// inputs stay open and may be closed at once. -1 with errno set when it cannot be made.
int sync_merge(const char* name, int fd1, int fd2);

/// An allocator of dma-buf heap buffers, or null.
void* CreateDmabufHeapBufferAllocator();
void FreeDmabufHeapBufferAllocator(void* allocator);

/// Begins or ends CPU access to a dma-buf of the allocator's heaps; `type` 3 is read and write.
/// The legacy callback and its data are not used and may be null. 0 on success.
int DmabufHeapCpuSyncStart(void* allocator, unsigned int fd, int type,
                           int (*legacyCallback)(int, int, void*), void* legacyData);
int DmabufHeapCpuSyncEnd(void* allocator, unsigned int fd, int type,
                         int (*legacyCallback)(int, int, void*), void* legacyData);

/// The enabled trace tags, one bit each.
uint64_t atrace_get_enabled_tags();
/// Begins a section on the calling thread; sections nest.
void atrace_begin_body(const char* name);
/// Ends the calling thread's innermost section.
void atrace_end_body();
}
