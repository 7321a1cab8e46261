#pragma once

#include <cstdint>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/StaticString.h"
#include "qavren/dla/MemoryMap.h"

namespace qavren {

namespace dla {
class CompiledResult;
}

/// Allocates and names the device buffers of memory maps for one device. A buffer is named by
/// a 64-bit id that the manager chooses; kAllocationFailed means that an allocation failed.
/// Used by one thread at a time.
class DeviceMemoryManager {
public:
    static constexpr uint64_t kAllocationFailed = ~uint64_t{0};

    /// A device address or handle: what code refers to a buffer by.
    using DeviceReference = uint64_t;

    explicit DeviceMemoryManager(StaticString name) : mName(name) {}
    DeviceMemoryManager(const DeviceMemoryManager&) = delete;
    DeviceMemoryManager& operator=(const DeviceMemoryManager&) = delete;
    /// Gives back what the manager reserved.
    virtual ~DeviceMemoryManager();

    StaticString GetName() const { return mName; }

    /// The most memory that the devices have together: the machine's physical memory, in which
    /// all of them live on this system.
    static uint64_t GetMaxMemorySize();
    /// What the managers of this process have reserved of it.
    static uint64_t GetReservedMemorySize();

    /// The result is the one the buffer is for, or null.
    virtual uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                              dla::MemoryMap::MemoryType memoryType,
                              const dla::CompiledResult* result) = 0;
    virtual uint64_t Allocate(const dla::MemoryMap::BufferInfo& buffer,
                              const dla::CompiledResult* result) {
        return Allocate(buffer.targetSize, buffer.bufferType, buffer.memoryAffinity, result);
    }

    virtual bool AreAllStaticBuffersReady() = 0;

    /// Lets the buffer use the caller's own memory; the handle may be null. A null pointer drops
    /// an earlier hint: the buffer is the manager's own again, as for memory that would not fit.
    virtual bool HintFrontendBuffer(uint64_t bufferId, const void* userPointer,
                                    const void* userHandle, uint64_t size) = 0;

    /// Where the host reads and writes the buffer's bytes.
    virtual void* GetHostPtr(uint64_t bufferId) const = 0;
    /// The device's name for the buffer's first byte.
    virtual DeviceReference GetDevBufferRef(uint64_t bufferId) const = 0;
    /// The reference that another process or device may use.
    virtual DeviceReference GetShareableDevBufferRef(uint64_t bufferId) {
        return GetDevBufferRef(bufferId);
    }

    /// Makes host writes visible to the device.
    virtual bool SyncBuffer(uint64_t) { return true; }
    /// Makes device writes visible to the host.
    virtual bool InvalidateBuffer(uint64_t) { return true; }
    virtual bool Reallocate(uint64_t, uint64_t) { return false; }

    /// Whether static buffers may be taken over from another manager of this kind by
    /// ReuseBuffer.
    virtual bool SupportStaticDataSharing() const { return false; }
    virtual bool ReuseBuffer(DeviceMemoryManager&, ArrayRef<uint64_t>) { return false; }

protected:
    /// Sizes come from compiled networks, which may come from files: a manager reserves the
    /// memory of a buffer before it attempts the buffer, and one that would take all managers
    /// beyond GetMaxMemorySize() is refused with a logged cause, false.
    bool Reserve(uint64_t size);
    /// Gives back a reservation whose buffer the system did not give.
    void Release(uint64_t size);

private:
    StaticString mName;
    uint64_t mReserved = 0;
};

}  // namespace qavren
