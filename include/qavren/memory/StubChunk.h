#pragma once

#include <cstdint>
#include <vector>

namespace qavren {

/// A row of units, each free or taken, numbered from 0. It hands out unit numbers and touches no
/// memory. Failures are reported as kNone.
class StubChunk {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    /// `size` free units. A chunk of no units is invalid: nothing can be taken from it.
    explicit StubChunk(uint64_t size = 0);

    /// Makes the chunk `size` free units.
    void Init(uint64_t size);

    /// Frees every unit.
    void Reset();

    bool IsValid() const { return mValid; }
    /// Closes the chunk to every request, or opens it again, keeping its units as they are. A
    /// chunk of no units stays closed.
    void SetEnabled(bool enabled) { mValid = enabled && mSize != 0; }
    uint64_t GetSize() const { return mSize; }
    uint64_t GetFreeCount() const { return mFreeCount; }
    bool IsWhollyFree() const { return mFreeCount == mSize; }

    /// Every unit below the cursor is taken; kNone for a chunk of no units.
    uint64_t GetCursor() const { return mCursor; }

    /// Whether [start, start + count) lies within the chunk and is free.
    bool IsFree(uint64_t start, uint64_t count) const;

    /// Takes exactly [start, start + count) and returns the new cursor; kNone, with nothing taken,
    /// when any of those units is taken or beyond the end. A count of 0 only returns the cursor.
    uint64_t AllocateN(uint64_t start, uint64_t count);
    uint64_t AllocateN(uint64_t count) { return AllocateN(mCursor, count); }

    /// Frees [start, start + count). Freeing a unit that is not taken is fatal.
    void DeallocateN(uint64_t start, uint64_t count);

    /// Takes `count` units at the start of the smallest free run that holds them, the lowest of
    /// equal runs, and returns that start; kNone when no run is long enough. A count of 0 only
    /// returns the cursor.
    uint64_t AllocateMostFit(uint64_t count);

    /// How many units from `position` on, up to the end, are all free (kFree) or all taken.
    template <bool kFree>
    uint64_t CountContinuousBlocks(uint64_t position) const;

private:
    using Word = uint64_t;
    static constexpr uint64_t kWordBits = 64;

    /// Marks [start, start + count) taken or free.
    void Mark(uint64_t start, uint64_t count, bool taken);

    bool mValid = false;
    uint64_t mCursor = kNone;
    uint64_t mFreeCount = 0;
    uint64_t mSize = 0;
    std::vector<Word> mTaken;  ///< One bit a unit, set when taken; the bits beyond mSize are clear.
};

extern template uint64_t StubChunk::CountContinuousBlocks<true>(uint64_t position) const;
extern template uint64_t StubChunk::CountContinuousBlocks<false>(uint64_t position) const;

}  // namespace qavren
