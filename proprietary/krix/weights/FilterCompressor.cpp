#include "qavren/proprietary/krix/weights/FilterCompressor.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "qavren/common/Unaligned.h"

namespace qavren::krix::V1_X {
namespace {

constexpr uint64_t kBlockWords = 256;

// Four words at a time, as the lanes of a 64-bit load: lane k holds word k.
static_assert(std::endian::native == std::endian::little, "word k must load into lane k");

constexpr uint64_t kEachLane = 0x0001000100010001;
constexpr uint64_t kLowBits = 0x7FFF * kEachLane;
constexpr uint64_t kHighBits = 0x8000 * kEachLane;
/// Moves the lowest bit of lane k to bit 48 + k; no two product terms share a bit.
constexpr uint64_t kGatherLanes =
    (uint64_t{1} << 48) | (uint64_t{1} << 33) | (uint64_t{1} << 18) | (uint64_t{1} << 3);

/// The high bit of every lane of `four` that differs from the same lane of `others`.
uint64_t DifferingLanes(uint64_t four, uint64_t others) {
    const uint64_t difference = four ^ others;
    return (((difference & kLowBits) + kLowBits) | difference) & kHighBits;
}

/// The high bits of the lanes as four bits, lane k at bit k.
unsigned LaneBits(uint64_t highBits) {
    return static_cast<unsigned>(((highBits >> 15) * kGatherLanes) >> 48) & 0xF;
}

/// The sum of the four lanes, which the top lane of the product holds: less than 2^16 for all.
uint64_t SumLanes(uint64_t lanes) {
    return (lanes * kEachLane) >> 48;
}

/// The counts of pivot selection for one filter at a time. Each of the 2^16 words has an entry
/// that holds its count in the low 24 bits and, in the top 8, the number of the filter that
/// counted it: an entry of an earlier filter reads as no count. So a filter pays for the words
/// it holds, never for clearing all 2^16 counts, and the table takes 256 KB. Only a filter of
/// fewer than 2^24 words counts here (kMaxWords), so that no count reaches the number above it;
/// the numbers run from 1 to 255, and the table is cleared when they start again.
class PivotCounts {
    static constexpr unsigned kCountBits = 24;

public:
    /// The words of the largest filter whose counts the table holds.
    static constexpr uint64_t kMaxWords = (uint64_t{1} << kCountBits) - 1;

    PivotCounts() {
        // Fresh anonymous pages read as zero: no stores for a table this large, and a page
        // that no filter's words reach is never touched.
        void* const entries =
            mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (entries == MAP_FAILED) {
            throw std::bad_alloc();
        }
        mEntries = static_cast<uint32_t*>(entries);
    }

    ~PivotCounts() { munmap(mEntries, kBytes); }

    PivotCounts(const PivotCounts&) = delete;
    PivotCounts& operator=(const PivotCounts&) = delete;

    /// Lets the system take the pages back whenever it needs them, keeping them mapped; false
    /// where it cannot. A page it takes reads as zero again, and one it leaves keeps counts of
    /// earlier filters, which read as no count: either way the table stays sound, and a page
    /// left in place is not faulted in again by the next compile's filters.
    bool LendPages() { return madvise(mEntries, kBytes, MADV_FREE) == 0; }

    /// Forgets every count, for the next filter.
    void Clear() {
        ++mFilter;
        // After 255 filters the numbers start again, the entries of the old ones cleared.
        if (mFilter > kLastFilter) {
            std::fill_n(mEntries, kWords, 0);
            mFilter = 1;
        }
    }

    /// The entry of a word that this filter has not counted: its number beside a count of 0.
    uint32_t Zero() const { return uint32_t{mFilter} << kCountBits; }

    /// Adds `count` to the count of `word` and returns its entry, Zero() and the sum: entries of
    /// one filter compare as their counts do.
    uint32_t Add(uint16_t word, uint32_t count) {
        uint32_t& entry = mEntries[word];
        // Filters are numbered upwards until the table is cleared, so an entry below this
        // filter's zero count is an earlier filter's.
        entry = std::max(entry, Zero()) + count;
        return entry;
    }

private:
    static constexpr uint16_t kLastFilter = (uint16_t{1} << (32 - kCountBits)) - 1;
    static constexpr size_t kWords = size_t{1} << 16;
    static constexpr size_t kBytes = kWords * sizeof(uint32_t);

    uint32_t* mEntries;
    /// The filter now counted; entries of filter 0, the zeros of the start, are never its own.
    /// Of a type apart from the entries', so that the compiler need not read it again after
    /// each entry written.
    uint16_t mFilter = 1;
};

/// The counts on this thread, made at its first filter: a thread that packs, a worker or a
/// compile thread that packs what it reads, keeps them for its filters and frees them when it
/// ends. Reached through a pointer, read once a filter: the compiler would work out the address
/// of a thread's own object again at each use.
thread_local std::unique_ptr<PivotCounts> tPivotCounts;

/// Collects header bits, least significant first, into bytes.
class HeaderWriter {
public:
    HeaderWriter(uint8_t* header, uint64_t size) : mHeader(header), mSize(size) {}

    void Add(bool bit) {
        mByte = static_cast<uint8_t>(mByte | (bit ? 1u << mCount : 0u));
        if (++mCount == 8) {
            Flush();
        }
    }

    void AddZeros(uint64_t count) {
        while (count > 0) {
            const uint64_t taken = std::min<uint64_t>(8 - mCount, count);
            mCount += static_cast<unsigned>(taken);
            count -= taken;
            if (mCount == 8) {
                Flush();
            }
        }
    }

    void Finish() {
        if (mCount > 0 || mByte != 0) {
            Flush();
        }
    }

private:
    void Flush() {
        if (mPosition < mSize) {
            mHeader[mPosition] = mByte;
        }
        ++mPosition;
        mByte = 0;
        mCount = 0;
    }

    uint8_t* mHeader;
    uint64_t mSize;
    uint64_t mPosition = 0;
    uint8_t mByte = 0;
    unsigned mCount = 0;
};

}  // namespace

FilterCompressor::FilterCompressor(uint64_t numWords, const uint8_t* words,
                                   const std::vector<FilterState>& states)
    : mNumWords(numWords), mWords(words), mStates(states), mPivot(SelectPivot()) {}

uint16_t FilterCompressor::Word(uint64_t index) const {
    return LoadUnaligned<uint16_t>(mWords + 2 * index);
}

uint64_t FilterCompressor::FourWords(uint64_t index) const {
    return LoadUnaligned<uint64_t>(mWords + 2 * index);
}

uint64_t FilterCompressor::StoredLanes(uint64_t index) const {
    return DifferingLanes(FourWords(index), mPivot * kEachLane);
}

template <typename OnValid, typename OnInvalid>
void FilterCompressor::WalkStates(OnValid&& onValid, OnInvalid&& onInvalid) const {
    const auto* states = reinterpret_cast<const uint8_t*>(mStates.data());
    const uint64_t count = mStates.size();
    constexpr uint64_t kEachByte = 0x0101010101010101;
    uint64_t index = 0;
    uint64_t at = 0;
    while (at < count) {
        // States come in long runs of one, which pass eight at a time and reach each callback
        // whole: one call of each, which the compiler can fold into the walk.
        const uint8_t state = states[at];
        const uint64_t eight = kEachByte * state;
        uint64_t end = at + 1;
        while (end + 8 <= count && LoadUnaligned<uint64_t>(states + end) == eight) {
            end += 8;
        }
        while (end < count && states[end] == state) {
            ++end;
        }
        const uint64_t length = end - at;
        if (state == static_cast<uint8_t>(FilterState::Valid)) {
            onValid(index, length);
            index += length;
        } else if (state == static_cast<uint8_t>(FilterState::Invalid)) {
            onInvalid(length);
        } else {
            index += length;
        }
        at = end;
    }
}

template <typename OnRun>
void FilterCompressor::WalkRuns(OnRun&& onRun) const {
    // A run of one word counts at once: counted one by one, it would become the pivot at its
    // last count if at any. Zero points and padding make long runs, which pass four words at a
    // time; ordinary weights change at almost every word, which costs one look at the next.
    const auto count = [&](uint64_t first, uint64_t words) {
        // Valid states beyond the words place none.
        const uint64_t end = std::min(first + words, mNumWords);
        uint64_t index = first;
        while (index < end) {
            const uint16_t word = Word(index);
            uint64_t next = index + 1;
            if (next < end && Word(next) == word) {
                const uint64_t runs = word * kEachLane;
                while (next + 4 <= end && FourWords(next) == runs) {
                    next += 4;
                }
                while (next < end && Word(next) == word) {
                    ++next;
                }
            }
            onRun(word, static_cast<uint32_t>(next - index));
            index = next;
        }
    };
    WalkStates(count, [](uint64_t /*invalid*/) {});
}

uint16_t FilterCompressor::SelectPivot() const {
    // The first word of the largest count, counted from no count at all.
    uint32_t best = 0;
    uint16_t pivot = 0;
    const auto take = [&](uint32_t count, uint16_t word) {
        if (count > best) {
            best = count;
            pivot = word;
        }
    };
    if (mNumWords > PivotCounts::kMaxWords) {
        // A filter too large for the thread's table counts in a table of its own, which it
        // clears once: next to its words, the clearing costs nothing.
        std::vector<uint32_t> counts(size_t{1} << 16);
        WalkRuns([&](uint16_t word, uint32_t length) { take(counts[word] += length, word); });
        return pivot;
    }
    if (tPivotCounts == nullptr) {
        tPivotCounts = std::make_unique<PivotCounts>();
    }
    PivotCounts& counts = *tPivotCounts;
    // The table's entries, which compare as their counts do.
    best = counts.Zero();
    WalkRuns([&](uint16_t word, uint32_t length) { take(counts.Add(word, length), word); });
    counts.Clear();
    return pivot;
}

uint64_t FilterCompressor::GetCompressedSize() const {
    const uint64_t pivots = mPivot * kEachLane;
    uint64_t stored = 0;
    for (uint64_t index = 0; index < mNumWords / kBlockWords * kBlockWords; index += 8) {
        // Runs of the pivot, most of a sparse filter, store nothing.
        const uint64_t low = FourWords(index);
        const uint64_t high = FourWords(index + 4);
        if (low == pivots && high == pivots) {
            continue;
        }
        // Moved down to the low bit of each lane, the stored lanes of eight words add into four
        // lanes of at most two.
        const uint64_t lanes =
            (DifferingLanes(low, pivots) >> 15) + (DifferingLanes(high, pivots) >> 15);
        stored += SumLanes(lanes);
    }
    return 2 * stored;
}

uint64_t FilterCompressor::Compress(uint8_t* destination) const {
    const uint64_t pivots = mPivot * kEachLane;
    uint64_t stored = 0;
    for (uint64_t block = 0; block < mNumWords / kBlockWords; ++block) {
        const uint64_t start = kBlockWords * block;
        uint64_t position = start;
        for (uint64_t index = start; index < start + kBlockWords; index += 4) {
            // Runs of the pivot pass four words at a time, and so do four stored words.
            const uint64_t four = FourWords(index);
            if (four == pivots) {
                continue;
            }
            const uint64_t lanes = DifferingLanes(four, pivots);
            if (lanes == kHighBits) {
                StoreUnaligned<uint64_t>(destination + 2 * position, four);
                position += 4;
                continue;
            }
            for (uint64_t word = index; word < index + 4; ++word) {
                if (Word(word) != mPivot) {
                    StoreUnaligned<uint16_t>(destination + 2 * position++, Word(word));
                }
            }
        }
        std::memset(destination + 2 * position, 0, 2 * (start + kBlockWords - position));
        stored += position - start;
    }
    return 2 * stored;
}

template <bool fullyConnected>
void FilterCompressor::CreateWtHeader(uint8_t* header, uint64_t headerSize) const {
    if constexpr (fullyConnected) {
        HeaderWriter writer(header, headerSize);
        const auto addWords = [&](uint64_t first, uint64_t words) {
            for (uint64_t index = first; index < first + words; ++index) {
                writer.Add(index < mNumWords && Word(index) != mPivot);
            }
        };
        WalkStates(addWords, [&](uint64_t invalid) { writer.AddZeros(invalid); });
        writer.Finish();
    } else {
        // Every stored word has its bit, also a skipped one: a reader that took the pivot for
        // it would take each later word of the block one place too early. Eight words make a
        // byte.
        // Eight words of the pivot leave their byte as the caller cleared it.
        const uint64_t pivots = mPivot * kEachLane;
        const uint64_t bytes = std::min(mNumWords / 8, headerSize);
        for (uint64_t byte = 0; byte < bytes; ++byte) {
            if (FourWords(8 * byte) == pivots && FourWords(8 * byte + 4) == pivots) {
                continue;
            }
            const unsigned low = LaneBits(StoredLanes(8 * byte));
            const unsigned high = LaneBits(StoredLanes(8 * byte + 4));
            header[byte] = static_cast<uint8_t>(low | high << 4);
        }
        HeaderWriter rest(header + bytes, headerSize - bytes);
        for (uint64_t index = 8 * bytes; index < mNumWords; ++index) {
            rest.Add(Word(index) != mPivot);
        }
        rest.Finish();
    }
}

template void FilterCompressor::CreateWtHeader<true>(uint8_t*, uint64_t) const;
template void FilterCompressor::CreateWtHeader<false>(uint8_t*, uint64_t) const;

std::optional<CompressedFilter> TryCompress(const FilterLayout& layout, const uint8_t* packed,
                                            const std::vector<FilterState>& states, uint32_t size,
                                            uint8_t* target, uint8_t* header) {
    const FilterCompressor compressor(size / 2, packed, states);
    const uint64_t compressedSize = compressor.GetCompressedSize();

    const uint64_t saved = size - compressedSize;
    if (16 * saved <= size) {
        return std::nullopt;
    }
    const uint64_t headerSize = size / 16;
    std::memset(header, 0, headerSize);
    if (layout.HasFullyConnectedHeader()) {
        compressor.CreateWtHeader<true>(header, headerSize);
    } else {
        compressor.CreateWtHeader<false>(header, headerSize);
    }
    compressor.Compress(target);
    // Compress writes the whole blocks; an odd byte or a tail short of a block stays clear.
    const uint64_t wholeBytes = size / 2 / kBlockWords * kBlockWords * 2;
    std::memset(target + wholeBytes, 0, size - wholeBytes);
    return CompressedFilter{static_cast<uint32_t>(compressedSize), compressor.GetPivot()};
}

std::optional<CompressedFilter> TryRepackAndCompress(const FilterLayout& layout,
                                                     const FilterData& filter, uint32_t size,
                                                     uint8_t* target, uint8_t* header) {
    // Packed apart from the target, which a rejected filter then finds still zero-filled.
    std::vector<uint8_t> packed(size);
    const std::vector<FilterState> states = RepackAndCompress(layout, filter, packed.data(), size);
    return TryCompress(layout, packed.data(), states, size, target, header);
}

void ReleaseThreadPivotCounts() {
    if (tPivotCounts != nullptr && !tPivotCounts->LendPages()) {
        tPivotCounts.reset();
    }
}

}  // namespace qavren::krix::V1_X
