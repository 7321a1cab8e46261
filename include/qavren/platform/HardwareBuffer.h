#pragma once

// The part of the platform's hardware-buffer interface that the library and its callers use.

#include <cstdint>

extern "C" {

/// A buffer of the graphics allocator. Opaque; reference-counted.
struct AHardwareBuffer;

/// The shape of a buffer. For kAHardwareBufferFormatBlob, `width` is the size in bytes and
/// `height` and `layers` are 1. `stride` is in pixels; when allocating, 0 asks for `width`.
struct AHardwareBuffer_Desc {
    uint32_t width;
    uint32_t height;
    uint32_t layers;
    uint32_t format;
    uint64_t usage;
    uint32_t stride;
    uint32_t reserved0;
    uint64_t reserved1;
};

/// A rectangle of a buffer, edges exclusive at the right and bottom.
struct ARect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

enum : uint32_t {
    kAHardwareBufferFormatRgba8888 = 1,
    kAHardwareBufferFormatBlob = 0x21,
};

/// CPU access, as `usage` bits: rarely and often, for reading and for writing.
enum : uint64_t {
    kAHardwareBufferUsageCpuReadRarely = 2,
    kAHardwareBufferUsageCpuReadOften = 3,
    kAHardwareBufferUsageCpuWriteRarely = 2 << 4,
    kAHardwareBufferUsageCpuWriteOften = 3 << 4,
};

/// 0 and a buffer with one reference, or a negative errno value.
int AHardwareBuffer_allocate(const AHardwareBuffer_Desc* desc, AHardwareBuffer** buffer);
void AHardwareBuffer_acquire(AHardwareBuffer* buffer);
/// Drops one reference; the last one frees the buffer.
void AHardwareBuffer_release(AHardwareBuffer* buffer);
void AHardwareBuffer_describe(const AHardwareBuffer* buffer, AHardwareBuffer_Desc* desc);

/// Makes the buffer's bytes reachable by the CPU, after the fence `fence` (-1 for none, else
/// closed here) has signalled. Locks nest: every lock answers the same address and needs its own
/// unlock. `rect` may be null for the whole buffer.
int AHardwareBuffer_lock(AHardwareBuffer* buffer, uint64_t usage, int32_t fence, const ARect* rect,
                         void** address);

/// Ends one lock. Writes -1 to `fence`, when given: the CPU is done at once.
int AHardwareBuffer_unlock(AHardwareBuffer* buffer, int32_t* fence);
}
