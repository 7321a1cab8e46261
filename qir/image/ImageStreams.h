#pragma once

// The pieces of graph images that lie outside the binary formatter's values: raw little-endian
// words, the length placeholders that are patched once a block or record ends, and the reading of
// such words from a view of the image.

#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>
#include <ostream>
#include <type_traits>

#include "qavren/common/ArrayRef.h"

namespace qavren::qir::image {

template <typename T>
requires std::is_integral_v<T>
void WriteWord(std::ostream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

/// An 8-byte length written as zeros, and patched with the count of the bytes written after it.
class LengthPlaceholder {
public:
    explicit LengthPlaceholder(std::ostream& out) : mOut(out), mPosition(out.tellp()) {
        WriteWord(out, uint64_t{0});
    }

    /// Writes the count, plus `extra`, over the placeholder and returns to the end; the count.
    uint64_t Patch(uint64_t extra = 0) {
        const std::streamoff end = mOut.tellp();
        const uint64_t length = static_cast<uint64_t>(end - mPosition) - sizeof(uint64_t) + extra;
        mOut.seekp(mPosition);
        WriteWord(mOut, length);
        mOut.seekp(end);
        return length;
    }

private:
    std::ostream& mOut;
    std::streamoff mPosition;
};

/// Reads words and length-framed pieces from the front of a view, never past its end.
class ImageCursor {
public:
    explicit ImageCursor(ArrayRef<uint8_t> bytes) : mBytes(bytes) {}

    template <typename T>
    requires std::is_integral_v<T> std::optional<T> Word() {
        if (mBytes.size() < sizeof(T)) {
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, mBytes.data(), sizeof(T));
        mBytes = ArrayRef<uint8_t>(mBytes.data() + sizeof(T), mBytes.size() - sizeof(T));
        return value;
    }

    /// The next `length` bytes, if the view holds them.
    std::optional<ArrayRef<uint8_t>> Take(uint64_t length) {
        if (length > mBytes.size()) {
            return std::nullopt;
        }
        const ArrayRef<uint8_t> taken(mBytes.data(), static_cast<size_t>(length));
        mBytes = ArrayRef<uint8_t>(mBytes.data() + length, mBytes.size() - length);
        return taken;
    }

    /// A u64 length and the bytes that it counts.
    std::optional<ArrayRef<uint8_t>> Block() {
        const std::optional<uint64_t> length = Word<uint64_t>();
        if (!length) {
            return std::nullopt;
        }
        return Take(*length);
    }

    bool AtEnd() const { return mBytes.empty(); }

private:
    ArrayRef<uint8_t> mBytes;
};

}  // namespace qavren::qir::image
