#include "qavren/proprietary/krix/weights/FilterCompressor.h"

#include <cstring>

#include "qavren/common/Unaligned.h"

namespace qavren::krix::V1_X {
namespace {

constexpr uint64_t kBlockWords = 256;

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

uint16_t FilterCompressor::SelectPivot() const {
    // A count never exceeds the words of a filter, which has fewer than 2^31 of them.
    std::vector<uint32_t> histogram(uint64_t{1} << 16);
    uint32_t best = 0;
    uint16_t pivot = 0;
    uint64_t index = 0;
    for (const FilterState state : mStates) {
        if (state == FilterState::Skip) {
            ++index;
        } else if (state == FilterState::Valid && index < mNumWords) {
            const uint16_t word = Word(index++);
            if (++histogram[word] > best) {
                best = histogram[word];
                pivot = word;
            }
        }
    }
    return pivot;
}

uint64_t FilterCompressor::Compress(uint8_t* destination) const {
    uint64_t stored = 0;
    for (uint64_t block = 0; block < mNumWords / kBlockWords; ++block) {
        uint64_t position = kBlockWords * block;
        for (uint64_t index = kBlockWords * block; index < kBlockWords * (block + 1); ++index) {
            const uint16_t word = Word(index);
            if (word != mPivot) {
                StoreUnaligned<uint16_t>(destination + 2 * position++, word);
                ++stored;
            }
        }
    }
    return 2 * stored;
}

template <bool fullyConnected>
void FilterCompressor::CreateWtHeader(uint8_t* header, uint64_t headerSize) const {
    HeaderWriter writer(header, headerSize);
    if constexpr (fullyConnected) {
        uint64_t index = 0;
        for (const FilterState state : mStates) {
            if (state == FilterState::Invalid) {
                writer.Add(false);
            } else if (state == FilterState::Valid) {
                writer.Add(index < mNumWords && Word(index) != mPivot);
                ++index;
            } else {
                ++index;
            }
        }
    } else {
        // Every stored word has its bit, also a skipped one: a reader that took the pivot for
        // it would take each later word of the block one place too early.
        for (uint64_t index = 0; index < mNumWords; ++index) {
            writer.Add(Word(index) != mPivot);
        }
    }
    writer.Finish();
}

template void FilterCompressor::CreateWtHeader<true>(uint8_t*, uint64_t) const;
template void FilterCompressor::CreateWtHeader<false>(uint8_t*, uint64_t) const;

std::optional<CompressedFilter> TryRepackAndCompress(const FilterLayout& layout,
                                                     const FilterData& filter, uint32_t size,
                                                     uint8_t* target, uint8_t* header) {
    std::vector<uint8_t> packed(size);
    const std::vector<FilterState> states = RepackAndCompress(layout, filter, packed.data(), size);
    const FilterCompressor compressor(size / 2, packed.data(), states);
    const uint64_t compressedSize = compressor.Compress(target);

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
    return CompressedFilter{static_cast<uint32_t>(compressedSize), compressor.GetPivot()};
}

}  // namespace qavren::krix::V1_X
