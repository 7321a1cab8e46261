/*
 * Reads and moves over an input stream, answering failure instead of running past its end. Forward
 * moves are first measured against the bytes that are left. Once the stream has failed, the
 * methods answer false, end-of-file or no position.
 */
#include "qavren/freezer/InputCursor.h"

#include <limits>

#include "qavren/common/Arithmetic.h"

namespace freezer::internal {

// False when the product overflows 64 bits, so a huge count can't wrap round to a small size and
// pass.
bool InputCursor::Holds(uint64_t count, uint64_t leastSize) const {
    const std::optional<uint64_t> bytes = qavren::CheckedMultiply(count, leastSize);
    return bytes && HoldsBytes(*bytes);
}

bool InputCursor::Read(void* destination, uint64_t size) {
    if (size > uint64_t{std::numeric_limits<std::streamsize>::max()}) {
        return false;
    }
    mIn.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
    return !mIn.fail() && static_cast<uint64_t>(mIn.gcount()) == size;
}

bool InputCursor::Seek(int64_t offset) {
    // A file stream can be moved past its end without an error, so forward moves are checked here;
    // backward ones are left to the stream.
    if (offset > 0 && !Holds(static_cast<uint64_t>(offset))) {
        return false;
    }
    mIn.seekg(offset, std::ios_base::cur);
    return !mIn.fail();
}

bool InputCursor::Skip(uint64_t size) {
    return size <= uint64_t{std::numeric_limits<int64_t>::max()} &&
           Seek(static_cast<int64_t>(size));
}

int InputCursor::Peek() {
    return mIn.fail() ? std::istream::traits_type::eof() : mIn.peek();
}

std::optional<uint64_t> InputCursor::Position() const {
    if (mIn.fail()) {
        return std::nullopt;
    }
    // Asked of the buffer, since tellg fails once Peek has met the end.
    const std::streamoff position =
        mIn.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (position < 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(position);
}

bool InputCursor::HoldsBytes(uint64_t size) const {
    std::streambuf* const buffer = mIn.rdbuf();
    if (mIn.fail() || buffer == nullptr) {
        return false;
    }

    // A buffer in memory tells all it holds; a file may tell only what it has buffered, and is
    // asked for its end only then.
    const std::streamsize available = buffer->in_avail();
    if (available >= 0 && static_cast<uint64_t>(available) >= size) {
        return true;
    }
    const std::streamoff here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here < 0) {
        return false;
    }
    const std::streamoff end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Puts the read position back; otherwise the next read would start at the end.
    buffer->pubseekpos(here, std::ios_base::in);
    return end >= here && static_cast<uint64_t>(end - here) >= size;
}

}  // namespace freezer::internal
