#pragma once

// Little-endian byte streams of plain values, read and written through memcpy.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace host::gpu {

static_assert(std::endian::native == std::endian::little, "images are little-endian");

class ByteWriter {
public:
    template <typename T>
    void Put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        PutBytes(&value, sizeof(T));
    }

    template <typename T>
    void PutArray(const std::vector<T>& values) {
        Put(static_cast<uint64_t>(values.size()));
        PutBytes(values.data(), values.size() * sizeof(T));
    }

    void PutBytes(const void* data, size_t size) {
        if (size == 0) {
            return;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        mBytes.insert(mBytes.end(), bytes, bytes + size);
    }

    const std::vector<uint8_t>& Bytes() const { return mBytes; }
    std::vector<uint8_t> Take() { return std::move(mBytes); }

private:
    std::vector<uint8_t> mBytes;
};

/// Reads from a block it does not own. Every read is bounds-checked: once one fails, the reader
/// stays failed and later reads give zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    template <typename T>
    T Get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        GetBytes(&value, sizeof(T));
        return value;
    }

    /// An array of at most `limit` elements, which must fit in what is left.
    template <typename T>
    std::vector<T> GetArray(uint64_t limit) {
        const auto count = Get<uint64_t>();
        if (count > limit || count > Remaining() / sizeof(T)) {
            mFailed = true;
            return {};
        }
        std::vector<T> values(count);
        GetBytes(values.data(), count * sizeof(T));
        return values;
    }

    void GetBytes(void* out, size_t size) {
        if (size == 0) {
            return;
        }
        if (mFailed || size > Remaining()) {
            mFailed = true;
            std::memset(out, 0, size);
            return;
        }
        std::memcpy(out, mData + mOffset, size);
        mOffset += size;
    }

    size_t Remaining() const { return mSize - mOffset; }
    bool Ok() const { return !mFailed; }
    void Fail() { mFailed = true; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mOffset = 0;
    bool mFailed = false;
};

}  // namespace host::gpu
