#pragma once

#include <cstddef>
#include <streambuf>

namespace util {

/// Lets a stream read bytes in place. The caller keeps them alive; they are never written.
class MemoryStreamBuf : public std::streambuf {
public:
    MemoryStreamBuf(const void* data, size_t size);

protected:
    /// Answers the position on entry plus `offset`, and moves there only for a relative seek.
    /// A position outside the bytes fails and moves nothing.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
};

}  // namespace util
