/*
 * Tracks which units of one chunk are taken, in a bitmap with a set bit for each taken unit.
 * Allocation and release check a range with CountContinuousBlocks, flip its bits with Mark, and
 * then update the free count and the cursor. Every unit below the cursor is taken, so searches can
 * start there.
 */
#include "qavren/memory/StubChunk.h"

#include <algorithm>
#include <bit>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren {

StubChunk::StubChunk(uint64_t size) {
    Init(size);
}

void StubChunk::Init(uint64_t size) {
    mSize = size;
    mTaken.resize(CeilDivide(size, kWordBits));
    Reset();
}

void StubChunk::Reset() {
    // Resizing keeps the words that were there before, so old marks have to be cleared.
    std::fill(mTaken.begin(), mTaken.end(), Word{0});
    mValid = mSize != 0;
    // A chunk of no units is invalid and has no cursor.
    mCursor = mValid ? 0 : kNone;
    mFreeCount = mSize;
}

bool StubChunk::IsFree(uint64_t start, uint64_t count) const {
    return RangeFits(start, count, mSize) && CountContinuousBlocks<true>(start) >= count;
}

// Returns the new cursor, not the start of the range, or kNone if the range cannot be taken.
uint64_t StubChunk::AllocateN(uint64_t start, uint64_t count) {
    if (count == 0) {
        return mCursor;
    }
    if (!mValid || mFreeCount < count || !IsFree(start, count)) {
        return kNone;
    }

    Mark(start, count, true);
    mFreeCount -= count;
    if (start == mCursor) {
        // The cursor may land on a taken unit: with 4 and 5 taken, allocating 0 to 3 leaves it at
        // 4.
        mCursor = start + count;
    } else {
        // Every unit below the cursor is taken: the first free unit lies at or after it.
        mCursor += CountContinuousBlocks<false>(mCursor);
    }
    return mCursor;
}

void StubChunk::DeallocateN(uint64_t start, uint64_t count) {
    if (count == 0) {
        return;
    }
    QAVREN_CHECK(RangeFits(start, count, mSize) && CountContinuousBlocks<false>(start) >= count)
        << "Units " << start << " to " << start + count << " are not all taken";

    Mark(start, count, false);
    // Releasing units 3 to 5 with the cursor at 9 moves it back to 3, as units below it must all
    // be taken.
    mCursor = std::min(mCursor, start);
    mFreeCount += count;
}

// Takes the shortest free run that holds `count` units, the earliest among equals, and returns its
// start. For 2 units and free runs of 5 and then 3, the run of 3 is used.
uint64_t StubChunk::AllocateMostFit(uint64_t count) {
    if (count == 0) {
        return mCursor;
    }
    if (!mValid || mFreeCount < count) {
        return kNone;
    }

    uint64_t best = kNone;
    uint64_t bestLength = kNone;
    // No run beats one of exactly `count` units.
    for (uint64_t position = mCursor; count <= mSize - position && bestLength != count;) {
        const uint64_t run = CountContinuousBlocks<true>(position);
        if (run == 0) {
            position += CountContinuousBlocks<false>(position);
            continue;
        }
        if (run >= count && run < bestLength) {
            best = position;
            bestLength = run;
        }
        position += run;
    }

    if (best != kNone) {
        AllocateN(best, count);
    }
    return best;
}

template <bool kFree>
uint64_t StubChunk::CountContinuousBlocks(uint64_t position) const {
    if (position >= mSize) {
        return 0;
    }

    // Ones mark the units that end the run.
    const auto stoppers = [this](uint64_t index) { return kFree ? mTaken[index] : ~mTaken[index]; };
    uint64_t index = position / kWordBits;
    const uint64_t offset = position % kWordBits;
    uint64_t count = 0;
    // The shift drops the units before `position`. With only units 4 and 5 taken, the free run
    // from 0 counts 4 and the taken run from 4 counts 2.
    if (const Word first = stoppers(index) >> offset; first != 0) {
        count = std::countr_zero(first);
    } else {
        count = kWordBits - offset;
        for (++index; index < mTaken.size(); ++index) {
            const Word word = stoppers(index);
            // A word of zero counts as its full width, so a run passes through it into the next
            // word.
            count += std::countr_zero(word);
            if (word != 0) {
                break;
            }
        }
    }
    // The clear bits beyond the end would count as free units.
    return std::min(count, mSize - position);
}

// The template's body is defined here, so other files can link only to these two instantiations.
template uint64_t StubChunk::CountContinuousBlocks<true>(uint64_t position) const;
template uint64_t StubChunk::CountContinuousBlocks<false>(uint64_t position) const;

void StubChunk::Mark(uint64_t start, uint64_t count, bool taken) {
    while (count > 0) {
        const uint64_t offset = start % kWordBits;
        const uint64_t bits = std::min(count, kWordBits - offset);
        // Shifting a word by its full width is undefined, so a whole word gets its mask directly.
        // Start 5 and count 3 give the mask 0b111, moved up to bits 5 to 7.
        const Word ones = bits == kWordBits ? ~Word{0} : (Word{1} << bits) - 1;
        Word& word = mTaken[start / kWordBits];
        word = taken ? word | (ones << offset) : word & ~(ones << offset);
        start += bits;
        count -= bits;
    }
}

}  // namespace qavren
