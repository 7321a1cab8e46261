#pragma once

// Little-endian byte streams of plain values, read and written through memcpy.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace host::gpu {

static_assert(std::endian::native == std::endian::little, "images are little-endian");

/// Puts values into a buffer that a counting pass sized: a writer made without a buffer stores
/// nothing and only counts. Writing past the buffer's end stores nothing and fails the writer.
class ByteWriter {
public:
    ByteWriter() = default;
    ByteWriter(uint8_t* data, size_t capacity) : mData(data), mCapacity(capacity) {}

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
        if (mData != nullptr) {
            if (mFailed || size > mCapacity - mSize) {
                mFailed = true;
                return;
            }
            std::memcpy(mData + mSize, data, size);
        }
        mSize += size;
    }

    /// The bytes put so far.
    size_t Size() const { return mSize; }
    bool Ok() const { return !mFailed; }

private:
    uint8_t* mData = nullptr;
    size_t mCapacity = 0;
    size_t mSize = 0;
    bool mFailed = false;
};

/// A block of bytes allocated with new[]: a caller that takes it over frees it with delete[].
struct ByteImage {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

/// What `write(ByteWriter&)` puts, in one allocation of its exact size: it runs twice, counting
/// and then storing. Images hold the weights, so they are neither grown nor copied. Null when
/// the two runs disagree.
template <typename Write>
ByteImage WriteImage(const Write& write) {
    ByteWriter counter;
    write(counter);
    ByteImage image{std::make_unique_for_overwrite<uint8_t[]>(counter.Size()), counter.Size()};
    ByteWriter writer(image.data.get(), image.size);
    write(writer);
    if (!writer.Ok() || writer.Size() != image.size) {
        return {};
    }
    return image;
}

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
