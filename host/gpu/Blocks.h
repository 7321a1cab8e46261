#pragma once

// Memory for constants. Weights are large and a process compiles and restores networks again and
// again: their blocks come from one pool of the GPU library, which keeps released blocks for the
// next network instead of handing them back to the system, so that their pages are touched for
// the first time only once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

extern "C" {

/// Room for at least `bytes` bytes, page-aligned; null when the system has none.
void* XelQHost_AllocateBlock(uint64_t bytes);
/// Gives back a block that XelQHost_AllocateBlock handed out.
void XelQHost_ReleaseBlock(void* block);
}

namespace host::gpu {

/// Blocks of this size and above come from the pool; smaller ones from the heap.
constexpr size_t kPooledBlockBytes = size_t{64} << 10;

/// The values of one constant, in a block of their exact size. Filled by its maker, then read.
class ConstantBytes {
public:
    ConstantBytes() = default;
    /// Uninitialised room for `size` bytes; throws std::bad_alloc when there is none.
    explicit ConstantBytes(size_t size) : mSize(size) {
        if (size == 0) {
            return;
        }
        mData = static_cast<uint8_t*>(size < kPooledBlockBytes ? ::operator new(size)
                                                               : XelQHost_AllocateBlock(size));
        if (mData == nullptr) {
            throw std::bad_alloc();
        }
    }
    ConstantBytes(const uint8_t* data, size_t size) : ConstantBytes(size) {
        if (size != 0) {
            std::memcpy(mData, data, size);
        }
    }
    ConstantBytes(ConstantBytes&& other) noexcept
        : mData(std::exchange(other.mData, nullptr)), mSize(std::exchange(other.mSize, 0)) {}
    ConstantBytes& operator=(ConstantBytes&& other) noexcept {
        if (this != &other) {
            Free();
            mData = std::exchange(other.mData, nullptr);
            mSize = std::exchange(other.mSize, 0);
        }
        return *this;
    }
    ConstantBytes(const ConstantBytes&) = delete;
    ConstantBytes& operator=(const ConstantBytes&) = delete;
    ~ConstantBytes() { Free(); }

    uint8_t* data() { return mData; }
    const uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }

private:
    void Free() noexcept {
        if (mData == nullptr) {
            return;
        }
        if (mSize < kPooledBlockBytes) {
            ::operator delete(mData);
        } else {
            XelQHost_ReleaseBlock(mData);
        }
    }

    uint8_t* mData = nullptr;
    size_t mSize = 0;
};

}  // namespace host::gpu
