#pragma once

// The device memory of the stand-in: one 32-bit device address space for the whole process, in
// which every engine's buffers, imports and on-chip blocks lie.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "host/zovsys/model/Model.h"
#include "qavren/platform/Zovsys.h"

namespace host::zovsys {

/// A buffer and the pages behind it. DRAM buffers are anonymous pages until their descriptor is
/// asked for; then the bytes move into a memfd that is mapped at the same host address.
class Buffer final : public IZovsysMem {
public:
    enum class Kind : uint8_t { kDram, kOnChip, kImport };

    /// Null when the pages or the device addresses are exhausted. The on-chip block hides its
    /// host address from the library.
    static Buffer* Allocate(uint32_t size, uint32_t alignment, Kind kind);
    /// Maps `length` bytes of the descriptor, which stays the caller's; null when it cannot.
    static Buffer* Import(int fd, uint32_t length);
    static void Destroy(Buffer* buffer);

    int getDmaBufFd() override;

    uint8_t* Bytes() const { return mBytes; }
    Kind GetKind() const { return mKind; }

private:
    Buffer(uint8_t* bytes, uint64_t mapped, Kind kind)
        : mBytes(bytes), mMapped(mapped), mKind(kind) {}
    ~Buffer() override;

    uint8_t* mBytes;
    uint64_t mMapped;
    int mFd = -1;
    Kind mKind;
};

/// The device addresses of the process. Address 0 is never given out, freed ranges are given out
/// again. Thread-safe.
class AddressSpace final : public DeviceMemory {
public:
    static AddressSpace& Get();

    /// The lowest free address of that alignment for `size` bytes, or 0 when there is none.
    uint32_t Reserve(uint64_t size, uint32_t alignment, Buffer* buffer);
    void Unreserve(uint32_t address);

    uint8_t* Translate(uint32_t address, uint64_t size) override;
    /// The kind of the buffer that holds `address`, if one does.
    std::optional<Buffer::Kind> KindAt(uint32_t address);

private:
    AddressSpace();

    struct Range {
        uint64_t size;
        Buffer* buffer;
    };

    /// The reserved range that holds `address`, else the end. Called under the lock.
    std::map<uint32_t, Range>::const_iterator Holding(uint32_t address) const;

    std::mutex mMutex;
    /// Start to end of every free range, coalesced.
    std::map<uint64_t, uint64_t> mFree;
    std::map<uint32_t, Range> mReserved;
};

}  // namespace host::zovsys
