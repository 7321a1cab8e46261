/*
 * Lets a stream read straight from a caller's memory, which is not copied and must outlive the
 * buffer.
 */
#include "qavren/common/MemoryStreamBuf.h"

#include <ios>

namespace util {

MemoryStreamBuf::MemoryStreamBuf(const void* data, size_t size) {
    // A get area is declared writable, but without pbackfail nothing writes to it.
    auto* const begin = const_cast<char*>(static_cast<const char*>(data));
    setg(begin, begin, begin + size);
}

// Only relative seeks of the read position succeed; others return -1. At byte 3 of 10, offsets
// from -3 to 7 are accepted, and offset 0 just reports the position.
MemoryStreamBuf::pos_type MemoryStreamBuf::seekoff(off_type offset,
                                                   std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which) {
    const off_type position = gptr() - eback();
    const bool staysInside = offset >= -position && offset <= egptr() - gptr();
    if (direction != std::ios_base::cur || (which & std::ios_base::in) == 0 || !staysInside) {
        return off_type(-1);
    }
    setg(eback(), gptr() + offset, egptr());
    return position + offset;
}

}  // namespace util
