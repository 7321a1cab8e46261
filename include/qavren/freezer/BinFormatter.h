#pragma once

#include <bit>
#include <cstdint>
#include <deque>
#include <ios>
#include <istream>
#include <optional>
#include <ostream>
#include <type_traits>

#include "qavren/freezer/InputCursor.h"
#include "qavren/freezer/Reflection.h"

namespace freezer::formatter {

static_assert(std::endian::native == std::endian::little, "Stored values are little-endian.");

/// The binary encoding of every persistent format: each value is a frame, a u32 little-endian
/// length of the payload that follows and the payload; counts and lengths are u64; arithmetic
/// arrays are one block of bytes. Names and categories are not stored: a reader walks the same
/// member lists as the writer did, and never uses the frame lengths.
class BinFormatter {
public:
    /// Arithmetic elements of a container follow its count as one block, with no frames.
    static constexpr bool kRawBlocks = true;

    /// The fewest bytes that a value other than a block's element takes: its frame's length.
    static constexpr uint64_t kLeastValueSize = sizeof(uint32_t);

    /// Writes to a stream that can seek back, to patch each frame's length when the value ends.
    class Writer {
    public:
        explicit Writer(std::ostream& out) : mOut(out) {}

        void Enter(const char* name, internal::Category category);
        void Leave();
        void PutElementNb(uint64_t count) { *this << count; }
        void Delim() {}

        template <typename T>
        requires std::is_arithmetic_v<T> Writer& operator<<(T value) {
            if constexpr (std::is_same_v<T, bool>) {
                return *this << uint8_t{value};
            } else {
                WriteBlock(&value, sizeof(value));
                return *this;
            }
        }

        void WriteBlock(const void* data, uint64_t size);

        /// Whether every frame was closed and patched and the stream took every byte. A payload
        /// of 4 GiB or more does not fit its frame.
        bool Finish() const;

    private:
        std::ostream& mOut;
        std::deque<std::streamoff> mOpenFrames;  ///< Where each open frame's payload begins.
        bool mFailed = false;
    };

    class Reader {
    public:
        explicit Reader(std::istream& in) : mCursor(in) {}

        /// Skips the frame's length, unread.
        bool Enter(const char* name, internal::Category category);
        bool Leave() { return true; }
        bool Delim() { return true; }
        bool GetElementNb(uint64_t& count) { return *this >> count; }

        /// Any byte other than 0 is true.
        template <typename T>
        requires std::is_arithmetic_v<T>
        bool operator>>(T& value) {
            if constexpr (std::is_same_v<T, bool>) {
                uint8_t byte = 0;
                const bool read = *this >> byte;
                value = byte != 0;
                return read;
            } else {
                return mCursor.Read(&value, sizeof(value));
            }
        }

        bool ReadBlock(void* data, uint64_t size) { return mCursor.Read(data, size); }
        bool Skip(uint64_t size) { return mCursor.Skip(size); }
        std::optional<uint64_t> Position() const { return mCursor.Position(); }

        /// Whether `count` values of at least `leastSize` bytes each can still follow.
        bool CanHold(uint64_t count, uint64_t leastSize) const {
            return mCursor.Holds(count, leastSize);
        }

    private:
        internal::InputCursor mCursor;
    };
};

}  // namespace freezer::formatter
