#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <optional>

namespace freezer::internal {

/// The one reader of the input that formatters read from. Every step is checked against what the
/// stream still holds, so that a count or a length taken from the input can make no reader
/// allocate, point or skip past its end. The stream must be able to seek relatively and must tell
/// how many bytes it holds, by `in_avail` or by seeking to its end: buffers in memory, strings and
/// files do.
class InputCursor {
public:
    explicit InputCursor(std::istream& in) : mIn(in) {}

    /// Whether at least `count` values of at least `leastSize` bytes each can still follow.
    bool Holds(uint64_t count, uint64_t leastSize = 1) const;

    /// All `size` bytes, or false. A caller that allocates for them asks Holds first.
    bool Read(void* destination, uint64_t size);

    /// Moves the read position by `offset`, forwards at most to the end of the input.
    bool Seek(int64_t offset);
    bool Skip(uint64_t size);

    /// The next character, left unread, or EOF.
    int Peek();

    /// The offset of the read position from the start of the stream.
    std::optional<uint64_t> Position() const;

private:
    bool HoldsBytes(uint64_t size) const;

    std::istream& mIn;
};

}  // namespace freezer::internal
