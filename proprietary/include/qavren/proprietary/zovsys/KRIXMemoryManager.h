#pragma once

// The memory manager of the accelerator's devices: buffers of the driver library, the static data
// of each result packed into one block, and the frontend's or another device's memory in place of
// a buffer.

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qavren/proprietary/zovsys/IONImportableDMM.h"
#include "qavren/proprietary/zovsys/ZOVSysAllocator.h"

namespace qavren::platforms::zovsys {

/// The 32-byte record of HintFrontendBuffer that names memory of another owner, little-endian.
struct FrontendBufferHandle {
    /// "qavren" and two zero bytes: a range of a dma-buf.
    static constexpr uint64_t kDmaBufMagic = 0x00006e6572766171;
    static constexpr uint32_t kDmaBufKind = 2;
    /// A buffer of another device, named by its device address.
    static constexpr uint64_t kDeviceBufferMagic = 0xED3AED3A;
    static constexpr uint64_t kBytes = 32;

    uint64_t magic = 0;
    uint32_t kind = 0;
    uint32_t reserved = 0;
    uint64_t size = 0;
    /// The dma-buf form: the descriptor and the offset of the range; else the device address.
    uint64_t location = 0;

    static FrontendBufferHandle DmaBuf(int fd, uint32_t offset, uint64_t size);
    static FrontendBufferHandle DeviceBuffer(uint64_t deviceAddress, uint64_t size);

    /// Reads a record of kBytes bytes.
    static FrontendBufferHandle Read(const void* bytes);

    int GetFd() const { return static_cast<int32_t>(static_cast<uint32_t>(location)); }
    uint32_t GetOffset() const { return static_cast<uint32_t>(location >> 32); }
};
static_assert(sizeof(FrontendBufferHandle) == FrontendBufferHandle::kBytes);

}  // namespace qavren::platforms::zovsys

namespace qavren::platforms::krix_linux::V1_X {

class KRIXMemoryManager : public zovsys::IONImportableDMM {
public:
    /// Takes the on-chip block of the driver library for the L1 buffers.
    explicit KRIXMemoryManager(const DeviceOptions& options);
    ~KRIXMemoryManager() override;

    using DeviceMemoryManager::Allocate;
    /// Statics are queued for one block; suppressed inputs and outputs are slots whose memory the
    /// frontend supplies, or that get a buffer of this size once they are used without it.
    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                      dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override;
    /// Packs the queued statics into one DRAM block.
    bool AreAllStaticBuffersReady() override;
    /// A handle of 32 bytes names a dma-buf range or another device's buffer; without one a code
    /// buffer takes the pointer as its memory and any other buffer is its own again.
    bool HintFrontendBuffer(uint64_t bufferId, const void* userPointer, const void* userHandle,
                            uint64_t size) override;
    void* GetHostPtr(uint64_t bufferId) const override;
    DeviceReference GetDevBufferRef(uint64_t bufferId) const override;
    bool SyncBuffer(uint64_t bufferId) override;
    bool InvalidateBuffer(uint64_t bufferId) override;
    bool Reallocate(uint64_t bufferId, uint64_t size) override;
    bool SupportStaticDataSharing() const override { return true; }
    /// Maps the queued statics into the static block of `other`, which holds the same network,
    /// registered in the same order.
    bool ReuseBuffer(DeviceMemoryManager& other, ArrayRef<uint64_t> ids) override;
    bool IsION(uint64_t bufferId) const override { return mOverrides.contains(bufferId); }

    /// Syncs every static block.
    bool SyncStaticBuffers();
    /// The host address of a device address inside a recorded buffer.
    uint8_t* GetHostPtrFromDevRef(uint64_t deviceReference) const;
    int GetIONFd(uint64_t bufferId) const { return mAllocator.GetIONFd(bufferId); }
    /// The on-chip block of the driver library, whose L1 buffers this manager hands out; null
    /// without one.
    const IZovsysMem* GetOnChipBlock() const { return mAllocator.GetOnChipBlock(); }

private:
    struct AllocRec {
        uint64_t id;
        uint64_t size;
        dla::MemoryMap::BufferType bufferType;
        dla::MemoryMap::MemoryType memoryType;
    };

    /// Offsets of the queued statics in one block, and the block's size; empties the queue.
    std::vector<uint64_t> LayOutStatics(uint64_t& blockSize);
    void DropOverride(uint64_t bufferId);
    /// Gives a suppressed slot that is used without frontend memory a buffer of its own.
    void BackDeferredSlot(uint64_t bufferId) const;
    bool IsCode(uint64_t bufferId) const;

    mutable zovsys::V1_0::ZOVSYSAllocator mAllocator;
    std::unordered_map<uint64_t, dla::MemoryMap::BufferType> mBufferTypes;
    std::vector<AllocRec> mPendingStatics;
    std::vector<uint64_t> mStaticBlockIds;
    mutable std::map<uint64_t, uint8_t*> mHostByDevRef;
    /// Suppressed slots without memory, to the size they asked for.
    mutable std::unordered_map<uint64_t, uint64_t> mDeferredSizes;
    std::unordered_map<uint64_t, std::unique_ptr<zovsys::V1_0::BufferOverrideEntry>> mOverrides;
};

}  // namespace qavren::platforms::krix_linux::V1_X
