#pragma once

#include <cstddef>
#include <streambuf>

namespace util {

/// Lets a stream read bytes in place. The caller keeps them alive; they are never written.
class MemoryStreamBuf : public std::streambuf {
public:
    MemoryStreamBuf(const void* data, size_t size);

protected:
    /// Moves the read position by `offset` and answers the new position. Only a relative seek of
    /// the read position that stays within the bytes succeeds; any other fails and moves nothing.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
};

}  // namespace util
