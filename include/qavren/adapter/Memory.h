#pragma once

// The objects behind QavrenMemory handles: memory that lives outside the library. They record
// where it is; an execution maps and binds it. Neither kind takes ownership of what it refers to.

#include <cstdint>
#include <string>
#include <utility>

struct AHardwareBuffer;

namespace qavren::adapter {

class Memory {
public:
    explicit Memory(std::string name) : mName(std::move(name)) {}
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    virtual ~Memory() = default;

    /// QAVREN_INVALID_ARGUMENT: CPU addresses of memory objects exist only inside an
    /// execution's pools.
    virtual int GetPointer(uint8_t** pointer) const;

    /// The key of the object in an execution's pool table.
    const Memory* GetKey() const { return this; }

    /// Kind of the memory: "mmap_fd" or "hardware_buffer_blob".
    const std::string& GetName() const { return mName; }

    /// Memory of a size alone is not supported: QAVREN_INVALID_ARGUMENT.
    static int Create(uint32_t size);

private:
    std::string mName;
};

/// `size` bytes at `offset` of a file descriptor that the caller keeps open while executions use
/// the object; it is neither duplicated nor closed here.
class MemoryFd : public Memory {
public:
    static constexpr char kName[] = "mmap_fd";

    explicit MemoryFd(std::string name) : Memory(std::move(name)) {}

    /// QAVREN_INVALID_ARGUMENT for a size of 0 or a negative descriptor. The offset and the
    /// `mmap` protection bits are checked when the memory is mapped.
    int Set(uint64_t size, int protection, int fd, uint64_t offset);

    uint64_t GetSize() const { return mSize; }
    uint64_t GetOffset() const { return mOffset; }
    int GetProtection() const { return mProtection; }
    int GetFd() const { return mFd; }

private:
    uint64_t mSize = 0;
    uint64_t mOffset = 0;
    int mProtection = 0;
    int mFd = -1;
};

/// A hardware buffer that the caller keeps alive; neither acquired nor released here.
class MemoryAHWB : public Memory {
public:
    static constexpr char kName[] = "hardware_buffer_blob";

    MemoryAHWB(const AHardwareBuffer* buffer, std::string name)
        : Memory(std::move(name)), mBuffer(buffer) {}

    const AHardwareBuffer* GetBuffer() const { return mBuffer; }

private:
    const AHardwareBuffer* mBuffer;
};

}  // namespace qavren::adapter
