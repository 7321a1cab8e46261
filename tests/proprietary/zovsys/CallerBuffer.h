#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace qavren::test {

/// A dma-buf of the caller's: a memfd of `size` bytes, mapped.
struct CallerBuffer {
    explicit CallerBuffer(size_t size) : fd(::memfd_create("caller", MFD_CLOEXEC)), size(size) {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        bytes =
            static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~CallerBuffer() {
        ::munmap(bytes, size);
        ::close(fd);
    }

    int fd;
    size_t size;
    uint8_t* bytes;
};

}  // namespace qavren::test
