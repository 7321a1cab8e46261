/*
 * Turns plain filter weights into the byte orders the accelerator stores, and builds the
 * compressed form from the result. Pack picks one packer, which works out its size first and then
 * runs nested loops in storage order, feeding a Writer whose cursor tracks the position. The loop
 * nesting is therefore the layout itself: swapping two loops moves weights. The byte vector does
 * not grow, so a Put past the computed size throws. Compress takes the finished bytes with their
 * skipped words and needs a length that is a multiple of 512.
 */
#include "tests/host/krix/FilterPacking.h"

#include <map>

namespace qavren::test::model {
namespace {

uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

uint32_t RoundUp(uint32_t value, uint32_t multiple) {
    return CeilDiv(value, multiple) * multiple;
}

// Writes elements in fill order; padding is passed over and stays zero.
class Writer {
public:
    // The extra leading slot exists only for 8-bit elements behind an odd invalid count: 3 gives
    // `mInv` 1, while 2, or 3 with 16-bit elements, gives 0. The filter is kept by reference and
    // must outlive the writer.
    Writer(const PlainFilter& filter, uint32_t invalidC, uint32_t size)
        : mFilter(filter),
          mE(filter.elementSize),
          mInv(mE == 1 && (invalidC & 1) != 0 ? 1 : 0),
          mBytes(size) {}

    void Put(uint16_t bits) {
        if (mE == 1) {
            mBytes.at(mOffset) = static_cast<uint8_t>(bits);
        } else {
            mBytes.at(2 * mOffset) = static_cast<uint8_t>(bits);
            mBytes.at(2 * mOffset + 1) = static_cast<uint8_t>(bits >> 8);
        }
        ++mOffset;
    }
    void Skip(uint32_t elements = 1) { mOffset += elements; }
    // Takes bytes while the cursor counts elements: at offset 100 of 16-bit elements, aligning to
    // 256 goes from byte 200 to 256, which is offset 128.
    void AlignTo(uint32_t bytes) { mOffset = RoundUp(mOffset * mE, bytes) / mE; }
    /// Aligns and records the words passed over as holding no weight.
    void AlignSkipping(uint32_t bytes, std::vector<size_t>& skipped) {
        for (uint32_t byte = mOffset * mE; byte < RoundUp(mOffset * mE, bytes); byte += 2) {
            skipped.push_back(byte / 2);
        }
        AlignTo(bytes);
    }

    // Input slot s of output channel o: the invalid slot, a weight, the odd partner or padding.
    void Slot(uint32_t o, uint32_t s, uint32_t h, uint32_t w) {
        if (mInv == 1 && s == 0) {
            Put(mFilter.zeroPoint);
            return;
        }
        // With three 8-bit inputs and no invalid slot, s 3 shares a word with the last weight and
        // gets the zero point, the code for a weight of 0, while s 4 is plain padding. Outputs
        // past the last one are passed over, so callers can loop over full groups.
        const uint32_t c = s - mInv;
        if (o < mFilter.outputs && c < mFilter.inputs) {
            Put(mFilter.At(o, h, w, c));
        } else if (mE == 1 && c % 2 == 1 && c == mFilter.inputs && o < mFilter.outputs) {
            Put(mFilter.zeroPoint);
        } else {
            Skip();
        }
    }

    uint32_t Inv() const { return mInv; }
    /// The byte that the next element goes to.
    uint32_t Byte() const { return mOffset * mE; }
    std::vector<uint8_t> Take() { return std::move(mBytes); }

private:
    const PlainFilter& mFilter;
    // Must stay declared ahead of `mInv`, whose initialiser reads it.
    uint32_t mE;
    uint32_t mInv;
    uint32_t mOffset = 0;
    std::vector<uint8_t> mBytes;
};

// Input slots to make room for, used for sizes only. Behind an odd invalid count, 3 inputs of 8
// bits take 4 slots and 4 inputs take 6, which keeps the count even.
uint32_t PackedInputs(const PlainFilter& filter, uint32_t invalidC) {
    const bool odd = filter.elementSize == 1 && (invalidC & 1) != 0;
    return filter.inputs + (odd ? 1 : 0) + (odd && filter.inputs % 2 == 0 ? 1 : 0);
}

// A group of 16 outputs takes two pitches, and a block is two 16-bit words of inputs per output.
// The first pitch collects the first word of the blocks, the second pitch the other. With 8 inputs
// of 8 bits and no invalid channels, inputs 0, 1, 4 and 5 go to the first pitch and 2, 3, 6 and 7
// to the second.
PackedFilter PackConvolution(const PlainFilter& f, uint32_t invalidC, uint32_t align) {
    const uint32_t block = 4 / f.elementSize;
    const uint32_t half = block / 2;
    // One word for each of 16 outputs makes 32 bytes per block and kernel position. A 3x3 kernel
    // with 8 inputs of 8 bits needs 32 * 9 * 2 = 576 bytes, so 768 at an alignment of 256.
    const uint32_t pitch =
        RoundUp(32 * f.height * f.width * CeilDiv(PackedInputs(f, invalidC), block), align);
    const uint32_t groups = CeilDiv(f.outputs, 16);
    Writer writer(f, invalidC, groups * 2 * pitch);
    for (uint32_t g = 0; g < groups; ++g) {
        for (const uint32_t start : {0u, half}) {
            for (uint32_t b = start; b < RoundUp(f.inputs, block); b += block) {
                for (uint32_t h = 0; h < f.height; ++h) {
                    for (uint32_t w = 0; w < f.width; ++w) {
                        for (uint32_t i = 0; i < 16; ++i) {
                            for (uint32_t j = 0; j < half; ++j) {
                                writer.Slot(16 * g + i, b + j, h, w);
                            }
                        }
                    }
                }
            }
            writer.AlignTo(pitch);
        }
    }
    return {writer.Take(), pitch};
}

PackedFilter PackFewOutputs(const PlainFilter& f, uint32_t invalidC, uint32_t align) {
    const uint32_t words = 2 / f.elementSize;
    const uint32_t size =
        RoundUp(16 * f.height * f.width * CeilDiv(PackedInputs(f, invalidC), words), align);
    Writer writer(f, invalidC, size);
    for (uint32_t s = 0; s < RoundUp(f.inputs, words); s += words) {
        for (uint32_t h = 0; h < f.height; ++h) {
            for (uint32_t w = 0; w < f.width; ++w) {
                for (uint32_t o = 0; o < f.outputs; ++o) {
                    for (uint32_t j = 0; j < words; ++j) {
                        writer.Slot(o, s + j, h, w);
                    }
                }
                // Completes a 16-byte row: 3 outputs use 6 bytes, leaving 10 elements of 8 bits or
                // 5 of 16 bits. More than 8 outputs would wrap the unsigned subtraction.
                writer.Skip((16 - words * f.outputs * f.elementSize) / f.elementSize);
            }
        }
    }
    return {writer.Take(), size};
}

// Channels are cut into rows of 32 bytes, and the whole kernel is stored for one row of channels
// before the next. `k` counts the invalid channels too; they are written here, which is why the
// writer gets an invalid count of 0.
PackedFilter PackDepthwise(const PlainFilter& f, uint32_t invalidC, uint32_t align) {
    const uint32_t perRow = 32 / f.elementSize;
    const uint32_t pitches = CeilDiv(invalidC + f.inputs, perRow);
    const uint32_t size = RoundUp(pitches * 32 * f.height * f.width, align);
    Writer writer(f, 0, size);
    std::vector<size_t> skipped;
    for (uint32_t p = 0; p < pitches; ++p) {
        for (uint32_t h = 0; h < f.height; ++h) {
            for (uint32_t w = 0; w < f.width; ++w) {
                for (uint32_t k = p * perRow; k < (p + 1) * perRow; ++k) {
                    if (k < invalidC) {
                        if (f.elementSize == 2) {
                            writer.Skip();
                        } else {
                            // A word of two invalid channels holds no weight.
                            if (k % 2 == 1) {
                                // Recorded at the odd channel, once both halves are known to be
                                // invalid. With invalidC 3, the first row records word 0 at k 1;
                                // channel 2 shares its word with the first weight, so that word
                                // counts as data.
                                skipped.push_back(writer.Byte() / 2);
                            }
                            writer.Put(f.zeroPoint);
                        }
                    } else if (k - invalidC < f.inputs) {
                        writer.Put(f.At(0, h, w, k - invalidC));
                    } else if (f.elementSize == 1 && f.inputs % 2 == 1 &&
                               k - invalidC == f.inputs) {
                        writer.Put(f.zeroPoint);
                    } else {
                        writer.Skip();
                    }
                }
            }
        }
    }
    return {writer.Take(), size, skipped};
}

// The filter's `inputs` is the input channels times `multiplier`, which must be a multiple of 16
// because only whole groups of 16 are written. An 8-bit weight gets a word of its own: in the low
// byte for even input channels, in the high byte for odd ones, with 0 beside it.
PackedFilter PackDepthwiseMany(const PlainFilter& f, uint32_t multiplier, uint32_t align) {
    const uint32_t words = 2 / f.elementSize;
    const uint32_t groups = multiplier / 16;
    const uint32_t inputs = f.inputs / multiplier;
    // A region holds one input channel of 16-bit weights or two of 8-bit ones. With 8 bits, a 3x3
    // kernel and multiplier 32 it takes 32 * 9 * 2 * 2 = 1152 bytes, rounded up to 1280; the 64
    // words between are recorded as skipped.
    const uint32_t region = RoundUp(32 * f.height * f.width * words * groups, 256);
    const uint32_t size = RoundUp(inputs / words * region, align);
    Writer writer(f, 0, size);
    std::vector<size_t> skipped;
    for (uint32_t ic = 0; ic < inputs; ++ic) {
        for (uint32_t g = 0; g < groups; ++g) {
            for (uint32_t h = 0; h < f.height; ++h) {
                for (uint32_t w = 0; w < f.width; ++w) {
                    for (uint32_t m = 0; m < 16; ++m) {
                        const uint16_t weight = f.At(0, h, w, ic * multiplier + 16 * g + m);
                        if (f.elementSize == 2) {
                            writer.Put(weight);
                        } else if (ic % 2 == 0) {
                            writer.Put(weight);
                            writer.Put(0);
                        } else {
                            writer.Put(0);
                            writer.Put(weight);
                        }
                    }
                }
            }
        }
        if (f.elementSize == 2 || ic % 2 == 1) {
            writer.AlignSkipping(256, skipped);
        }
    }
    return {writer.Take(), size, skipped};
}

// Outputs go in groups of 512, cut into runs of 64: one pitch takes the even runs of a group,
// another the odd runs. The half is the outer loop, so 600 outputs store the even runs of groups 0
// and 1 before the odd runs of either.
PackedFilter PackConnected(const PlainFilter& f, uint32_t invalidC) {
    const uint32_t words = 2 / f.elementSize;
    const uint32_t pitch = CeilDiv(PackedInputs(f, invalidC), words) * 512;
    const uint32_t groups = CeilDiv(f.outputs, 512);
    Writer writer(f, invalidC, pitch * groups * 2);
    for (const uint32_t start : {0u, 64u}) {
        for (uint32_t g = 0; g < groups; ++g) {
            for (uint32_t c0 = 0; c0 < RoundUp(f.inputs, words); c0 += words) {
                for (const uint32_t q : {0u, 128u, 256u, 384u}) {
                    for (uint32_t o = start + 512 * g + q; o < start + 512 * g + q + 64; ++o) {
                        for (uint32_t j = 0; j < words; ++j) {
                            writer.Slot(o, c0 + j, 0, 0);
                        }
                    }
                }
            }
            writer.AlignTo(pitch);
        }
    }
    return {writer.Take(), pitch};
}

// Unlike PackConnected, this keeps the two pitches of a group side by side and splits them by
// input word. With 16 inputs of 8 bits and no invalid channels, the first pitch holds inputs 0-1,
// 4-5, 8-9 and 12-13, the second the pairs between them.
PackedFilter PackConnectedBatch(const PlainFilter& f, uint32_t invalidC) {
    const uint32_t words = 2 / f.elementSize;
    const uint32_t block = 8 * words;
    const uint32_t pitch = RoundUp(PackedInputs(f, invalidC), block) / words * 64;
    const uint32_t groups = CeilDiv(f.outputs, 64);
    Writer writer(f, invalidC, pitch * groups * 2);
    for (uint32_t g = 0; g < groups; ++g) {
        for (const uint32_t start : {0u, words}) {
            for (uint32_t b = start; b < RoundUp(f.inputs, block); b += block) {
                for (const uint32_t i : {0u, 2u, 4u, 6u}) {
                    for (uint32_t k = 0; k < 64; ++k) {
                        for (uint32_t j = 0; j < words; ++j) {
                            writer.Slot(64 * g + k, b + i * words + j, 0, 0);
                        }
                    }
                }
            }
        }
    }
    return {writer.Take(), pitch};
}

}  // namespace

PackedFilter Pack(const PlainFilter& filter, Packing packing, uint32_t invalidC,
                  uint32_t multiplier, bool compressed) {
    const uint32_t align = compressed ? 512 : 256;
    switch (packing) {
        case Packing::Convolution:
            return PackConvolution(filter, invalidC, align);
        case Packing::FewOutputs:
            return PackFewOutputs(filter, invalidC, align);
        case Packing::Depthwise:
            return PackDepthwise(filter, invalidC, align);
        case Packing::DepthwiseMany:
            return PackDepthwiseMany(filter, multiplier, align);
        case Packing::Connected:
            return PackConnected(filter, invalidC);
        case Packing::ConnectedBatch:
            break;
    }
    return PackConnectedBatch(filter, invalidC);
}

CompressedFilter Compress(const PackedFilter& filter) {
    const std::vector<uint8_t>& packed = filter.bytes;
    std::vector<bool> skipped(packed.size() / 2);
    for (const size_t word : filter.skipped) {
        skipped.at(word) = true;
    }
    const size_t words = packed.size() / 2;
    auto word = [&](size_t i) {
        return static_cast<uint16_t>(packed[2 * i] | packed[2 * i + 1] << 8);
    };
    std::map<uint16_t, size_t> counts;
    CompressedFilter compressed;
    size_t best = 0;
    for (size_t i = 0; i < words; ++i) {
        // Only a strictly higher count replaces the fill, so the word that reaches the top count
        // first wins a tie: 5, 7, 7, 5 gives 7. Skipped words have no vote, and without any other
        // words the fill stays 0.
        if (!skipped[i] && ++counts[word(i)] > best) {
            best = counts[word(i)];
            compressed.fill = word(i);
        }
    }
    compressed.blocks.assign(packed.size(), 0);
    compressed.header.assign(packed.size() / 16, 0);
    // Stored words are pushed to the front of their own block of 256 words, so where a block
    // starts does not depend on how the earlier ones compress.
    for (size_t block = 0; block < words / 256; ++block) {
        size_t next = block * 256;
        for (size_t i = block * 256; i < (block + 1) * 256; ++i) {
            if (word(i) != compressed.fill) {
                compressed.blocks[2 * next] = packed[2 * i];
                compressed.blocks[2 * next + 1] = packed[2 * i + 1];
                ++next;
                // A skipped word that differs from the fill still takes up a place, but its header
                // bit stays clear. The bit for word 259 is bit 3 of byte 32.
                if (!skipped[i]) {
                    compressed.header[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
                }
            }
        }
    }
    return compressed;
}

}  // namespace qavren::test::model
