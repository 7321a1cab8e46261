#pragma once

// The accelerator's buffers from one engine of the driver library: a numbered table of DRAM
// buffers, pieces of the on-chip memory and sub-buffers of a larger DRAM block, and the overrides
// that take a buffer's place when the frontend or another device supplies its memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qavren/proprietary/zovsys/DriverEngine.h"

namespace qavren::platforms::zovsys {

/// Hands out offsets in a block of `capacity` bytes, never taking them back. A request of the
/// whole block is granted at offset 0 to every such request while nothing smaller is in the
/// block, and then no smaller request is granted.
class SimpleLinearAllocator {
public:
    explicit SimpleLinearAllocator(uint64_t capacity) : mCapacity(capacity) {}

    std::optional<uint64_t> Allocate(uint64_t size, uint64_t alignment);

    uint64_t GetUsed() const { return mUsed; }

private:
    uint64_t mCapacity;
    uint64_t mUsed = 0;
    bool mWholeGranted = false;
};

}  // namespace qavren::platforms::zovsys

namespace qavren::platforms::zovsys::V1_0 {

/// One buffer of the table.
class ZOVSysBufBase {
public:
    virtual ~ZOVSysBufBase() = default;

    virtual bool SyncBuf() = 0;
    virtual bool InvalidateBuf() = 0;
    virtual uint8_t* GetHostAddr() const = 0;
    virtual uint32_t GetDevRef() const = 0;
    virtual uint32_t GetSize() const = 0;
    virtual int GetIONFd() const = 0;
    /// Keeps the buffer when it is large enough; else a new one, whose bytes are not copied.
    virtual bool Reallocate(uint64_t size) = 0;
};

/// A buffer of its own, freed with it.
class ZOVSysDramBuf final : public ZOVSysBufBase {
public:
    /// Null after an ERROR when the engine has no memory.
    static std::unique_ptr<ZOVSysDramBuf> Create(uint32_t size, uint32_t alignment,
                                                 IZovsysEngine* engine, bool cacheable);

    ZOVSysDramBuf(IZovsysEngine* engine, IZovsysMem* memory, uint32_t alignment)
        : mEngine(engine), mMemory(memory), mAlignment(alignment) {}
    ~ZOVSysDramBuf() override;

    bool SyncBuf() override;
    bool InvalidateBuf() override;
    uint8_t* GetHostAddr() const override;
    uint32_t GetDevRef() const override { return static_cast<uint32_t>(mMemory->deviceAddress); }
    uint32_t GetSize() const override { return mMemory->size; }
    int GetIONFd() const override { return mMemory->getDmaBufFd(); }
    bool Reallocate(uint64_t size) override;

private:
    IZovsysEngine* mEngine;
    IZovsysMem* mMemory;
    uint32_t mAlignment;
};

/// A piece of a DRAM block that another slot owns.
class ZOVSysSubBuf final : public ZOVSysBufBase {
public:
    ZOVSysSubBuf(uint8_t* hostAddress, uint32_t deviceAddress)
        : mHostAddress(hostAddress), mDeviceAddress(deviceAddress) {}

    bool SyncBuf() override { return true; }
    bool InvalidateBuf() override { return true; }
    uint8_t* GetHostAddr() const override { return mHostAddress; }
    uint32_t GetDevRef() const override { return mDeviceAddress; }
    uint32_t GetSize() const override;
    int GetIONFd() const override;
    bool Reallocate(uint64_t size) override;

private:
    uint8_t* mHostAddress;
    uint32_t mDeviceAddress;
};

/// A piece of the on-chip memory, which the host does not see.
class ZOVSysGsmBuf final : public ZOVSysBufBase {
public:
    explicit ZOVSysGsmBuf(uint32_t deviceAddress) : mDeviceAddress(deviceAddress) {}

    bool SyncBuf() override { return true; }
    bool InvalidateBuf() override { return true; }
    uint8_t* GetHostAddr() const override { return nullptr; }
    uint32_t GetDevRef() const override { return mDeviceAddress; }
    uint32_t GetSize() const override;
    int GetIONFd() const override;
    bool Reallocate(uint64_t size) override;

private:
    uint32_t mDeviceAddress;
};

/// The buffers of one memory manager, named by their index in the table. Not thread-safe.
class ZOVSYSAllocator {
public:
    static constexpr uint64_t kInvalidId = ~uint64_t{0};

    enum class Management : uint8_t { kUnknown, kEmptySlot, kBuffer };

    /// With `withOnChip`, takes the engine's on-chip block for the on-chip requests.
    explicit ZOVSYSAllocator(bool withOnChip);
    ZOVSYSAllocator(const ZOVSYSAllocator&) = delete;
    ZOVSYSAllocator& operator=(const ZOVSYSAllocator&) = delete;
    ~ZOVSYSAllocator();

    /// A new empty slot.
    uint64_t Register();
    /// A buffer of at least one byte: on-chip when asked and there is room, else DRAM. kInvalidId
    /// after an ERROR when there is no memory.
    uint64_t Alloc(uint64_t size, uint64_t alignment, bool onChip, bool cacheable);
    /// Puts a sub-buffer at the offset of the block into the slot.
    void AllocSubBuf(uint64_t id, uint8_t* hostBase, uint32_t deviceBase, uint64_t offset);
    /// Puts a new DRAM buffer into an empty slot; false after an ERROR when there is no memory.
    bool AllocInto(uint64_t id, uint64_t size, uint64_t alignment, bool cacheable);
    /// Empties the slot; an ERROR for an unknown or empty one.
    void FreeBuf(uint64_t id);

    /// True for an empty slot; false after an ERROR for an unknown id.
    bool SyncBuffer(uint64_t id);
    bool InvalidateBuffer(uint64_t id);
    bool SyncBuffer(IZovsysMem* memory);
    bool InvalidateBuffer(IZovsysMem* memory);

    /// Null for an empty or unknown slot.
    uint8_t* GetHostAddr(uint64_t id) const;
    /// The slot must hold a buffer.
    uint32_t GetDevRef(uint64_t id) const;
    int GetIONFd(uint64_t id) const;
    bool Reallocate(uint64_t id, uint64_t size);
    Management IsManagedByZOVSYSAllocator(uint64_t id) const;
    bool HoldsBuffer(uint64_t id) const {
        return IsManagedByZOVSYSAllocator(id) == Management::kBuffer;
    }

    /// The engine's on-chip block, or null without one.
    const IZovsysMem* GetOnChipBlock() const { return mOnChip; }

    /// The engine's import of a dma-buf, or null.
    IZovsysMem* Import(int fd, uint32_t length);
    void Unimport(IZovsysMem* memory);

private:
    std::optional<uint32_t> TryAllocGsm(uint64_t size, uint64_t alignment);
    ZOVSysBufBase& BufferAt(uint64_t id) const;

    IZovsysMem* mOnChip = nullptr;
    std::unique_ptr<SimpleLinearAllocator> mOnChipAllocator;
    std::vector<std::unique_ptr<ZOVSysBufBase>> mBuffers;
    DriverEngine mEngine;
};

/// Memory that takes the place of a slot's buffer for addresses and cache maintenance.
class BufferOverrideEntry {
public:
    virtual ~BufferOverrideEntry() = default;

    virtual uint32_t GetMVA() const = 0;
    virtual uint8_t* GetHostPtr() const = 0;
    virtual bool Sync() { return true; }
    virtual bool Invalidate() { return true; }
};

/// A range of an imported dma-buf, un-imported with the entry.
class IONBufferOverride final : public BufferOverrideEntry {
public:
    /// Imports offset + size bytes; IsImported() says whether that worked.
    IONBufferOverride(ZOVSYSAllocator& allocator, int fd, uint32_t offset, uint32_t size);
    ~IONBufferOverride() override;

    bool IsImported() const { return mMemory != nullptr; }

    uint32_t GetMVA() const override {
        return static_cast<uint32_t>(mMemory->deviceAddress) + mOffset;
    }
    uint8_t* GetHostPtr() const override { return mMemory->hostAddress + mOffset; }
    bool Sync() override { return mAllocator.SyncBuffer(mMemory); }
    bool Invalidate() override { return mAllocator.InvalidateBuffer(mMemory); }

private:
    ZOVSYSAllocator& mAllocator;
    IZovsysMem* mMemory;
    uint32_t mOffset;
};

/// A buffer of another device, named by its device address.
class EDMATransitOverride final : public BufferOverrideEntry {
public:
    explicit EDMATransitOverride(uint64_t deviceAddress) : mDeviceAddress(deviceAddress) {}

    uint32_t GetMVA() const override { return static_cast<uint32_t>(mDeviceAddress); }
    uint8_t* GetHostPtr() const override;

private:
    uint64_t mDeviceAddress;
};

/// A code buffer that lives in the frontend's memory, such as inside a program.
class CodeBufferOverride final : public BufferOverrideEntry {
public:
    explicit CodeBufferOverride(uint8_t* hostPointer) : mHostPointer(hostPointer) {}

    uint32_t GetMVA() const override;
    uint8_t* GetHostPtr() const override { return mHostPointer; }

private:
    uint8_t* mHostPointer;
};

}  // namespace qavren::platforms::zovsys::V1_0
