#include "qavren/platform/HardwareBuffer.h"

#include <cstring>

#include <gmock/gmock.h>

namespace {

constexpr uint64_t kCpu = kAHardwareBufferUsageCpuReadOften | kAHardwareBufferUsageCpuWriteOften;

TEST(HardwareBuffer, LocksNestAndShowTheSameBytes) {
    const AHardwareBuffer_Desc desc = {.width = 4096,
                                       .height = 1,
                                       .layers = 1,
                                       .format = kAHardwareBufferFormatBlob,
                                       .usage = kCpu};
    AHardwareBuffer* buffer = nullptr;
    ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(AHardwareBuffer_lock(buffer, kCpu, -1, nullptr, &first), 0);
    ASSERT_EQ(AHardwareBuffer_lock(buffer, kCpu, -1, nullptr, &second), 0);
    EXPECT_EQ(first, second);
    std::memset(first, 0x5A, 4096);
    int32_t fence = 0;
    EXPECT_EQ(AHardwareBuffer_unlock(buffer, &fence), 0);
    EXPECT_EQ(fence, -1);
    EXPECT_EQ(AHardwareBuffer_unlock(buffer, nullptr), 0);
    EXPECT_LT(AHardwareBuffer_unlock(buffer, nullptr), 0);

    void* again = nullptr;
    ASSERT_EQ(AHardwareBuffer_lock(buffer, kCpu, -1, nullptr, &again), 0);
    EXPECT_EQ(static_cast<const uint8_t*>(again)[4095], 0x5A);
    EXPECT_EQ(AHardwareBuffer_unlock(buffer, nullptr), 0);
    AHardwareBuffer_release(buffer);
}

TEST(HardwareBuffer, DescribesWhatWasAllocated) {
    struct Case {
        AHardwareBuffer_Desc asked;
        uint32_t stride;  ///< 0: refused.
    };
    const Case kCases[] = {
        {{.width = 10, .height = 1, .layers = 1, .format = kAHardwareBufferFormatBlob}, 10},
        {{.width = 10, .height = 4, .layers = 1, .format = kAHardwareBufferFormatRgba8888}, 10},
        {{.width = 10,
          .height = 4,
          .layers = 1,
          .format = kAHardwareBufferFormatRgba8888,
          .stride = 16},
         16},
        {{.width = 10, .height = 4, .layers = 1, .format = 4}, 10},
        {{.width = 10, .height = 2, .layers = 1, .format = kAHardwareBufferFormatBlob}, 0},
        {{.width = 10, .height = 4, .layers = 1, .format = 1, .stride = 8}, 0},
        {{.width = 10, .height = 4, .layers = 1, .format = 0x7777}, 0},
        {{.width = 0, .height = 1, .layers = 1, .format = kAHardwareBufferFormatBlob}, 0},
        // Sizes whose byte count wraps 64 bits, or exceeds a file's.
        {{.width = 0xFFFFFFFF,
          .height = 0xFFFFFFFF,
          .layers = 0xFFFFFFFF,
          .format = kAHardwareBufferFormatRgba8888},
         0},
        {{.width = 0x80000000,
          .height = 0x80000000,
          .layers = 2,
          .format = kAHardwareBufferFormatRgba8888},
         0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.asked.format);
        AHardwareBuffer* buffer = nullptr;
        const int result = AHardwareBuffer_allocate(&c.asked, &buffer);
        if (c.stride == 0) {
            EXPECT_LT(result, 0);
            continue;
        }
        ASSERT_EQ(result, 0);
        AHardwareBuffer_Desc described{};
        AHardwareBuffer_describe(buffer, &described);
        EXPECT_EQ(described.width, c.asked.width);
        EXPECT_EQ(described.height, c.asked.height);
        EXPECT_EQ(described.format, c.asked.format);
        EXPECT_EQ(described.stride, c.stride);
        AHardwareBuffer_acquire(buffer);
        AHardwareBuffer_release(buffer);
        AHardwareBuffer_describe(buffer, &described);  // Still alive: one reference is left.
        AHardwareBuffer_release(buffer);
    }
}

TEST(HardwareBuffer, RefusesAccessOtherThanTheCpus) {
    const AHardwareBuffer_Desc desc = {
        .width = 8, .height = 1, .layers = 1, .format = kAHardwareBufferFormatBlob};
    AHardwareBuffer* buffer = nullptr;
    ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
    void* address = nullptr;
    EXPECT_LT(AHardwareBuffer_lock(buffer, 0x100, -1, nullptr, &address), 0);
    EXPECT_LT(AHardwareBuffer_lock(buffer, 0, -1, nullptr, &address), 0);
    EXPECT_LT(AHardwareBuffer_unlock(buffer, nullptr), 0);
    AHardwareBuffer_release(buffer);
}

}  // namespace
