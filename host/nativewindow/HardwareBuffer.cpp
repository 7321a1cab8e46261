// Hardware buffers on a host: shared memory of a memfd, mapped once for the buffer's life.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>

#include "qavren/platform/HardwareBuffer.h"

struct AHardwareBuffer {
    AHardwareBuffer_Desc desc;
    size_t bytes;
    int fd;
    void* address;
    std::atomic<uint32_t> references{1};
    std::mutex mutex;
    uint32_t locks = 0;
};

namespace {

constexpr uint64_t kCpuUsage =
    kAHardwareBufferUsageCpuReadOften | kAHardwareBufferUsageCpuWriteOften;

/// Bytes per pixel of the formats that a host buffer may have; 0 for the others.
uint32_t BytesPerPixel(uint32_t format) {
    switch (format) {
        case kAHardwareBufferFormatBlob:
            return 1;
        case kAHardwareBufferFormatRgba8888:
            return 4;
        case 2:
            return 4;  // RGBX, 8 bits each
        case 3:
            return 3;  // RGB, 8 bits each
        case 4:
            return 2;  // RGB 5-6-5
        case 0x16:
            return 8;  // RGBA, 16-bit floats
        case 0x2b:
            return 4;  // RGBA 10-10-10-2
        case 0x38:
            return 1;  // R, 8 bits
        default:
            return 0;
    }
}

bool IsValid(const AHardwareBuffer_Desc& desc) {
    if (desc.width == 0 || desc.height == 0 || desc.layers == 0 ||
        BytesPerPixel(desc.format) == 0) {
        return false;
    }
    if (desc.format == kAHardwareBufferFormatBlob) {
        return desc.height == 1 && desc.layers == 1 &&
               (desc.stride == 0 || desc.stride == desc.width);
    }
    return desc.stride == 0 || desc.stride >= desc.width;
}

/// The bytes of the buffer that `desc` describes; false when they do not fit in an off_t.
bool ByteSize(const AHardwareBuffer_Desc& desc, size_t& bytes) {
    uint64_t product = desc.stride;
    for (const uint64_t factor :
         {uint64_t{desc.height}, uint64_t{desc.layers}, uint64_t{BytesPerPixel(desc.format)}}) {
        if (__builtin_mul_overflow(product, factor, &product)) {
            return false;
        }
    }
    if (product > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    bytes = static_cast<size_t>(product);
    return true;
}

}  // namespace

int AHardwareBuffer_allocate(const AHardwareBuffer_Desc* desc, AHardwareBuffer** buffer) {
    if (desc == nullptr || buffer == nullptr || !IsValid(*desc)) {
        return -EINVAL;
    }
    AHardwareBuffer_Desc shape = *desc;
    shape.stride = shape.stride != 0 ? shape.stride : shape.width;
    size_t bytes = 0;
    if (!ByteSize(shape, bytes)) {
        return -ENOMEM;
    }

    const int fd = ::memfd_create("hardware-buffer", MFD_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    void* address = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (address == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    auto* created = new (std::nothrow)
        AHardwareBuffer{.desc = shape, .bytes = bytes, .fd = fd, .address = address};
    if (created == nullptr) {
        ::munmap(address, bytes);
        ::close(fd);
        return -ENOMEM;
    }
    *buffer = created;
    return 0;
}

void AHardwareBuffer_acquire(AHardwareBuffer* buffer) {
    buffer->references.fetch_add(1, std::memory_order_relaxed);
}

void AHardwareBuffer_release(AHardwareBuffer* buffer) {
    if (buffer == nullptr || buffer->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    ::munmap(buffer->address, buffer->bytes);
    ::close(buffer->fd);
    delete buffer;
}

void AHardwareBuffer_describe(const AHardwareBuffer* buffer, AHardwareBuffer_Desc* desc) {
    if (buffer != nullptr && desc != nullptr) {
        *desc = buffer->desc;
    }
}

int AHardwareBuffer_lock(AHardwareBuffer* buffer, uint64_t usage, int32_t fence,
                         const ARect* /*rect*/, void** address) {
    if (fence >= 0) {
        // The caller hands the fence over: the buffer is the CPU's once it has signalled.
        pollfd entry{.fd = fence, .events = POLLIN, .revents = 0};
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fence);
    }
    if (buffer == nullptr || address == nullptr || (usage & ~kCpuUsage) != 0 || usage == 0) {
        return -EINVAL;
    }
    const std::lock_guard lock(buffer->mutex);
    ++buffer->locks;
    *address = buffer->address;
    return 0;
}

int AHardwareBuffer_unlock(AHardwareBuffer* buffer, int32_t* fence) {
    if (fence != nullptr) {
        *fence = -1;
    }
    if (buffer == nullptr) {
        return -EINVAL;
    }
    const std::lock_guard lock(buffer->mutex);
    if (buffer->locks == 0) {
        return -EINVAL;
    }
    --buffer->locks;
    return 0;
}
