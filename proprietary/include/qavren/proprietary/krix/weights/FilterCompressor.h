#pragma once

// Compressed weights. The packed filter is read as 16-bit little-endian words; the most frequent
// word of the filter, the pivot, is left out of each 512-byte block, whose other words move to
// its front in order, and a header of one bit per word tells the reader which positions hold a
// stored word and which take the pivot.

#include <cstdint>
#include <optional>
#include <vector>

#include "qavren/proprietary/krix/weights/FilterLayout.h"
#include "qavren/proprietary/krix/weights/FilterShaper.h"

namespace qavren::krix::V1_X {

/// Compresses one packed filter. Borrows the words and their states.
class FilterCompressor {
public:
    /// `words` holds `numWords` words, a whole number of 256-word blocks, fewer than 2^32.
    FilterCompressor(uint64_t numWords, const uint8_t* words,
                     const std::vector<FilterState>& states);

    uint16_t GetPivot() const { return mPivot; }

    /// The most frequent Valid word; of equally frequent words the one that first reached that
    /// count; 0 without any Valid word.
    uint16_t SelectPivot() const;

    /// Bytes of the words that Compress stores.
    uint64_t GetCompressedSize() const;

    /// Writes each block's words that differ from the pivot to the front of the same block of
    /// `destination` and clears the rest of the block; returns the bytes of the stored words.
    uint64_t Compress(uint8_t* destination) const;

    /// Writes the header into `header`, zero-filled, of `headerSize` bytes. The convolution
    /// header has a bit per word: set when the word differs from the pivot, that is when it is
    /// stored. The fully-connected one walks the states: Invalid gives a clear bit for a word
    /// absent from the data, Valid a bit for the next word, Skip passes a word without a bit.
    /// Bits beyond the header are dropped.
    template <bool fullyConnected>
    void CreateWtHeader(uint8_t* header, uint64_t headerSize) const;

private:
    uint16_t Word(uint64_t index) const;
    /// Words index to index + 3 as the lanes of one value, word index + k in bits 16k to 16k + 15.
    uint64_t FourWords(uint64_t index) const;
    /// Of words index to index + 3, the high bit of the lane of each that differs from the
    /// pivot, which Compress stores.
    uint64_t StoredLanes(uint64_t index) const;

    /// Walks the states in order with the word index that they place: `onValid(first, count)`
    /// for `count` Valid states in a row placing words from `first` on, `onInvalid(count)` for
    /// `count` Invalid ones in a row, which take no word; a Skip state passes its word.
    template <typename OnValid, typename OnInvalid>
    void WalkStates(OnValid&& onValid, OnInvalid&& onInvalid) const;

    /// Walks the Valid words in order as runs of one word: `onRun(word, length)` for each. A run
    /// that Skip or Invalid states interrupt comes in pieces.
    template <typename OnRun>
    void WalkRuns(OnRun&& onRun) const;

    uint64_t mNumWords;
    const uint8_t* mWords;
    const std::vector<FilterState>& mStates;
    uint16_t mPivot;
};

/// What accepted compression leaves beside the compressed weights.
struct CompressedFilter {
    /// Bytes of the stored words.
    uint32_t compressedSize = 0;
    uint16_t pivot = 0;
};

/// Compresses `packed`, the filter packed in compressed-output mode with its `states`, as
/// TryRepackAndCompress does.
std::optional<CompressedFilter> TryCompress(const FilterLayout& layout, const uint8_t* packed,
                                            const std::vector<FilterState>& states, uint32_t size,
                                            uint8_t* target, uint8_t* header);

/// Packs the filter in compressed-output mode and compresses it into `target` (`size` bytes:
/// the compressed target size, all of them written), writing the header into `header` (size /
/// 16 bytes). Compression is accepted only when it saves more than the header's size; otherwise
/// nothing is returned and neither `target` nor the header is touched.
std::optional<CompressedFilter> TryRepackAndCompress(const FilterLayout& layout,
                                                     const FilterData& filter, uint32_t size,
                                                     uint8_t* target, uint8_t* header);

/// Gives the system the pages of the calling thread's pivot counts, made at its first compressed
/// filter, to take back when it needs them. A worker of the library's pool lives beyond the
/// compile it packs for, and calls this when its share of the packing ends. The counts stay
/// mapped: a table mapped afresh for every compile cost a worker more in page faults than the
/// packing of its filters. Where the system cannot take pages so, the counts are freed.
void ReleaseThreadPivotCounts();

}  // namespace qavren::krix::V1_X
