#include "qavren/adapter/DmaBuffer.h"

#include "qavren/adapter/RuntimeLibrary.h"
#include "qavren/adapter/Tracer.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"

namespace {

qavren::adapter::RuntimeLibrary gDmabufHeapLibrary("libdmabufheap.so");

// The library's legacy callback, which is never passed.
using SyncLegacyCallback = int (*)(int fd, int type, void* data);
using CpuSync = int (*)(void* allocator, uint32_t fd, int type, SyncLegacyCallback, void* data);

constexpr int kSyncReadWrite = 3;

}  // namespace

extern "C" {

void* QavrenAdapter_CreateDmabufHeapBufferAllocator() {
    using Create = void* (*)();
    static const auto create =
        gDmabufHeapLibrary.Resolve<Create>("CreateDmabufHeapBufferAllocator");
    return create != nullptr ? create() : nullptr;
}

int QavrenAdapter_DmabufHeapCpuSyncStart(void* allocator, uint32_t fd, int syncType) {
    static const auto start = gDmabufHeapLibrary.Resolve<CpuSync>("DmabufHeapCpuSyncStart");
    return start != nullptr ? start(allocator, fd, syncType, nullptr, nullptr) : -1;
}

int QavrenAdapter_DmabufHeapCpuSyncEnd(void* allocator, uint32_t fd, int syncType) {
    static const auto end = gDmabufHeapLibrary.Resolve<CpuSync>("DmabufHeapCpuSyncEnd");
    return end != nullptr ? end(allocator, fd, syncType, nullptr, nullptr) : -1;
}

void QavrenAdapter_FreeDmabufHeapBufferAllocator(void* allocator) {
    using Free = void (*)(void*);
    static const auto release = gDmabufHeapLibrary.Resolve<Free>("FreeDmabufHeapBufferAllocator");
    if (release != nullptr) {
        release(allocator);
    }
}
}

namespace qavren::adapter {

bool FlushDmaBuffer(int fd) {
    const QavrenScopedTrace trace("FlushDmaBuffer");
    if (IsDebugEnabled(kDebugMemory)) {
        QAVREN_LOG(INFO) << "FlushDmaBuffer fd: " << fd;
    }
    void* const allocator = QavrenAdapter_CreateDmabufHeapBufferAllocator();
    if (allocator == nullptr) {
        return false;
    }
    const auto buffer = static_cast<uint32_t>(fd);
    bool flushed = false;
    if (const int started = QavrenAdapter_DmabufHeapCpuSyncStart(allocator, buffer, kSyncReadWrite);
        started != 0) {
        QAVREN_LOG(ERROR) << "DmabufHeapCpuSyncStart failed: " << started;
    } else if (const int ended =
                   QavrenAdapter_DmabufHeapCpuSyncEnd(allocator, buffer, kSyncReadWrite);
               ended != 0) {
        QAVREN_LOG(ERROR) << "DmabufHeapCpuSyncEnd failed: " << ended;
    } else {
        flushed = true;
    }
    QavrenAdapter_FreeDmabufHeapBufferAllocator(allocator);
    return flushed;
}

}  // namespace qavren::adapter
