/*
 * Computes the byte offset of a single filter element for each layout family and expands
 * compressed weights, so that tests can check packed buffers by a second route. PackedPosition
 * picks a formula by family. The convolution and fully connected formulas shift the channel by the
 * invalid slot, split it into two-byte words and add up pitch, unit, output and byte. Expand
 * stands apart and needs just the compressed bytes, their header and the pivot. Coordinates are
 * not checked, so they must lie inside the shape.
 */
#include "FilterPositions.h"

namespace qavren::krix::V1_X::testing {
namespace {

uint64_t RoundUp(uint64_t value, uint64_t step) {
    return (value + step - 1) / step * step;
}

// The quotient rounded up, where RoundUp gives the multiple: 5 by 4 is 2 here and 8 there. Both
// need a step above zero.
uint64_t Ceil(uint64_t value, uint64_t step) {
    return (value + step - 1) / step;
}

/// The invalid slot before the first channel and the partner slot after the last of 8-bit
/// input behind an odd invalid-channel count.
uint64_t InvalidSlot(const FilterLayout& layout, uint64_t elementSize) {
    return elementSize == 1 && layout.invalidC % 2 == 1 ? 1 : 0;
}

// With a leading slot the total is brought to an even count, so that the last two-byte word is
// full: 3 channels take 4 slots, 4 take 6.
uint64_t PackedChannels(const FilterLayout& layout, uint64_t elementSize, uint64_t c) {
    const uint64_t invalid = InvalidSlot(layout, elementSize);
    return c + invalid + (invalid == 1 && c % 2 == 0 ? 1 : 0);
}

// Eight-bit channels go in blocks of four, 16-bit ones in blocks of two, and the halves of a block
// lie one pitch apart. For a 1x1 kernel and eight uncompressed 8-bit channels the pitch is 64
// rounded up to 256, so channel 4 of output 0 is at byte 32 and channel 2 at byte 256.
uint64_t Convolution(const FilterLayout& layout, uint64_t e, const FilterShape& shape, uint64_t o,
                     uint64_t h, uint64_t w, uint64_t c) {
    const uint64_t block = 4 / e;
    const uint64_t half = block / 2;
    const uint64_t packed = PackedChannels(layout, e, shape.c);
    const uint64_t pitch =
        RoundUp(32 * shape.h * shape.w * Ceil(packed, block), layout.compressed ? 512 : 256);
    const uint64_t s = c + InvalidSlot(layout, e);
    const uint64_t part = (s % block) / half;
    return (2 * (o / 16) + part) * pitch + ((s / block * shape.h + h) * shape.w + w) * 32 +
           ((o % 16) * half + s % half) * e;
}

// A kernel position has a 16-byte unit with one word per output, so o must stay below 8. With
// 8-bit elements and a 1x1 kernel, channel 2 of output 1 is at 16 + 2 = 18.
uint64_t FewOutputs(const FilterLayout& layout, uint64_t e, const FilterShape& shape, uint64_t o,
                    uint64_t h, uint64_t w, uint64_t c) {
    const uint64_t perWord = 2 / e;
    const uint64_t s = c + InvalidSlot(layout, e);
    return ((s / perWord) * shape.h * shape.w + h * shape.w + w) * 16 + o * 2 + (s % perWord) * e;
}

uint64_t DepthwiseOneToOne(const FilterLayout& layout, uint64_t e, const FilterShape& shape,
                           uint64_t h, uint64_t w, uint64_t c) {
    const uint64_t row = 32 / e;
    // The whole invalid-channel count shifts the channel here, not just its parity, and it does so
    // for 16-bit elements too.
    const uint64_t k = c + layout.invalidC;
    return (k / row) * 32 * shape.h * shape.w + (h * shape.w + w) * 32 + (k % row) * e;
}

uint64_t DepthwiseOneToN(const FilterLayout& layout, uint64_t e, const FilterShape& shape,
                         uint64_t h, uint64_t w, uint64_t c) {
    const uint64_t groups = Ceil(layout.multiplier, 16);
    const uint64_t ic = c / layout.multiplier;
    const uint64_t g = (c % layout.multiplier) / 16;
    const uint64_t m = (c % layout.multiplier) % 16;
    const uint64_t inRegion = ((g * shape.h + h) * shape.w + w) * 32 + m * 2;
    if (e == 2) {
        return ic * RoundUp(32 * groups * shape.h * shape.w, 256) + inRegion;
    }
    const uint64_t region = RoundUp(64 * groups * shape.h * shape.w, 256);
    // Two 8-bit input channels share an aligned region: the odd one starts after the even one's
    // rows and takes the odd byte of each word. With multiplier 16 and a 1x1 kernel, c 16 is at 32
    // + 1 = 33 and c 35 at 256 + 6 = 262.
    return (ic / 2) * region + (ic % 2) * 32 * groups * shape.h * shape.w + inRegion + ic % 2;
}

uint64_t FullyConnectedBatch1(const FilterLayout& layout, uint64_t e, const FilterShape& shape,
                              uint64_t o, uint64_t c) {
    const uint64_t perWord = 2 / e;
    const uint64_t groups = Ceil(shape.o, 512);
    const uint64_t pitch = Ceil(PackedChannels(layout, e, shape.c), perWord) * 512;
    const uint64_t s = c + InvalidSlot(layout, e);
    const uint64_t r = o % 512;
    const uint64_t half = (r / 64) % 2;
    // The first halves of all groups come before the second halves, hence the factor groups. For
    // 100 outputs and three 8-bit channels the pitch is 1024, so output 64 starts at byte 1024.
    return (half * groups + o / 512) * pitch + (s / perWord) * 512 + (r / 128) * 128 +
           (r % 64) * 2 + (s % perWord) * e;
}

uint64_t FullyConnectedBatch8(const FilterLayout& layout, uint64_t e, const FilterShape& shape,
                              uint64_t o, uint64_t c) {
    const uint64_t perWord = 2 / e;
    const uint64_t block = 8 * perWord;
    const uint64_t pitch = RoundUp(PackedChannels(layout, e, shape.c), block) / perWord * 64;
    const uint64_t s = c + InvalidSlot(layout, e);
    // Even words go to the first pitch of a group, odd words to the second. With 17 8-bit channels
    // the pitch is 32 / 2 * 64 = 1024, so channel 16 of output 100 is at 2 * 1024 + 512 + 36 * 2 =
    // 2632.
    return (2 * (o / 64) + (s / perWord) % 2) * pitch + (s / block) * 512 +
           ((s % block) / (2 * perWord)) * 128 + (o % 64) * 2 + (s % perWord) * e;
}

}  // namespace

uint64_t PackedPosition(const FilterLayout& layout, uint64_t elementSize, const FilterShape& shape,
                        uint64_t o, uint64_t h, uint64_t w, uint64_t c) {
    // A transpose convolution packs the kernel turned by half a turn.
    const uint64_t turnedH = shape.h - 1 - h;
    const uint64_t turnedW = shape.w - 1 - w;
    switch (layout.family) {
        case FilterFamily::Conv:
            return Convolution(layout, elementSize, shape, o, h, w, c);
        case FilterFamily::TransposeConv:
            return Convolution(layout, elementSize, shape, o, turnedH, turnedW, c);
        case FilterFamily::OC4Conv:
            return FewOutputs(layout, elementSize, shape, o, h, w, c);
        case FilterFamily::OC4TransposeConv:
            return FewOutputs(layout, elementSize, shape, o, turnedH, turnedW, c);
        case FilterFamily::DW1To1:
            return DepthwiseOneToOne(layout, elementSize, shape, h, w, c);
        case FilterFamily::DW1ToN:
            return DepthwiseOneToN(layout, elementSize, shape, h, w, c);
        case FilterFamily::FCBatch1:
            return FullyConnectedBatch1(layout, elementSize, shape, o, c);
        case FilterFamily::FCBatch8:
            return FullyConnectedBatch8(layout, elementSize, shape, o, c);
    }
    return 0;
}

std::vector<uint8_t> Expand(const std::vector<uint8_t>& compressed,
                            const std::vector<uint8_t>& header, uint16_t pivot) {
    std::vector<uint8_t> expanded(compressed.size());
    // An odd last byte belongs to no word and stays zero. The header needs a bit for every word
    // counted here.
    const uint64_t words = compressed.size() / 2;
    uint64_t stored = 0;
    for (uint64_t word = 0; word < words; ++word) {
        if (word % 256 == 0) {
            // The stored words of a block begin at the block's own start, however few the block
            // before it kept, so the read index must jump forward here.
            stored = word;
        }
        const bool present = (header[word / 8] >> (word % 8)) & 1;
        const uint16_t value =
            present
                ? static_cast<uint16_t>(compressed[2 * stored] | compressed[2 * stored + 1] << 8)
                : pivot;
        stored += present ? 1 : 0;
        expanded[2 * word] = static_cast<uint8_t>(value);
        expanded[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    }
    return expanded;
}

}  // namespace qavren::krix::V1_X::testing
