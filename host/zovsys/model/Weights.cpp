/*
 * Computes the size of a packed filter and the byte of each weight by arithmetic on a FilterShape,
 * keeping no state between calls. The static helpers feed both the size and the position formulas,
 * so a change to one of them shifts both together. WeightPosition takes the pitch from its caller
 * and uses it for the convolution and connected layouts; the others derive their offsets from the
 * shape alone.
 */
#include "host/zovsys/model/Weights.h"

namespace host::zovsys {

static uint64_t CeilDiv(uint64_t value, uint64_t divisor) {
    return (value + divisor - 1) / divisor;
}

static uint64_t RoundUp(uint64_t value, uint64_t multiple) {
    return CeilDiv(value, multiple) * multiple;
}

// The first input slot that holds channel 0: 8-bit filters reserve one for an odd invalid count.
static uint32_t InvalidSlot(const FilterShape& shape) {
    return shape.elementSize == 1 && (shape.invalidC & 1) != 0 ? 1 : 0;
}

static uint64_t PackedInputs(const FilterShape& shape) {
    const uint32_t skip = InvalidSlot(shape);
    // With a reserved slot the count always ends even: 4 inputs give 4 + 1 + 1 = 6, while 3 inputs
    // give 3 + 1 = 4.
    const uint32_t overMsb = skip != 0 && shape.inputs % 2 == 0 ? 1 : 0;
    return uint64_t{shape.inputs} + skip + overMsb;
}

static uint64_t Alignment(const FilterShape& shape) {
    return shape.compressed ? 512 : 256;
}

static uint64_t WordsPerPair(const FilterShape& shape) {
    // Weights per 16-bit word: 2 for one-byte elements, 1 for two-byte ones. Other sizes do not
    // fit, since 4 would give 0 and callers divide by this.
    return 2 / shape.elementSize;
}

static uint64_t Plane(const FilterShape& shape) {
    return uint64_t{shape.height} * shape.width;
}

// The bytes of one input channel's region in the many-output depthwise layout, before alignment.
static uint64_t ManyRegion(const FilterShape& shape) {
    // One-byte weights put two input channels in a region. A 3x3 kernel with multiplier 32 takes
    // 32 * 9 * 2 * 2 = 1152 bytes, which callers align to 1280.
    return 32 * Plane(shape) * WordsPerPair(shape) * (shape.multiplier / 16);
}

uint64_t PitchBytes(const FilterShape& shape) {
    const uint64_t packed = PackedInputs(shape);
    const uint64_t words = WordsPerPair(shape);
    switch (shape.layout) {
        case FilterLayout::Convolution:
            // For 6 packed one-byte inputs and a 3x3 kernel, two blocks of four make 576 bytes,
            // aligned to 768, or to 1024 when compressed.
            return RoundUp(32 * Plane(shape) * CeilDiv(packed, 4 / shape.elementSize),
                           Alignment(shape));
        case FilterLayout::Connected:
            return CeilDiv(packed, words) * 512;
        case FilterLayout::ConnectedBatch:
            return RoundUp(packed, 8 * words) / words * 64;
        case FilterLayout::FewOutputs:
        case FilterLayout::Depthwise:
        case FilterLayout::DepthwiseMany:
            break;
    }
    // These layouts have no separate pitch, so the whole filter counts as one. FilterBytes sizes
    // them without calling back here, which keeps the mutual calls from looping.
    return FilterBytes(shape);
}

uint64_t FilterBytes(const FilterShape& shape) {
    const uint64_t words = WordsPerPair(shape);
    switch (shape.layout) {
        case FilterLayout::Convolution:
            return CeilDiv(shape.outputs, 16) * 2 * PitchBytes(shape);
        case FilterLayout::FewOutputs:
            return RoundUp(16 * Plane(shape) * CeilDiv(PackedInputs(shape), words),
                           Alignment(shape));
        case FilterLayout::Depthwise: {
            const uint64_t perRow = 32 / shape.elementSize;
            return RoundUp(
                CeilDiv(uint64_t{shape.invalidC} + shape.outputs, perRow) * 32 * Plane(shape),
                Alignment(shape));
        }
        case FilterLayout::DepthwiseMany: {
            const uint64_t inputs = shape.outputs / shape.multiplier;
            const uint64_t total = inputs / words * RoundUp(ManyRegion(shape), 256);
            return shape.compressed ? RoundUp(total, 512) : total;
        }
        case FilterLayout::Connected:
            return PitchBytes(shape) * CeilDiv(shape.outputs, 512) * 2;
        case FilterLayout::ConnectedBatch:
            break;
    }
    return PitchBytes(shape) * CeilDiv(shape.outputs, 64) * 2;
}

uint64_t WeightPosition(const FilterShape& shape, uint64_t pitch, uint32_t o, uint32_t h,
                        uint32_t w, uint32_t c) {
    const uint64_t e = shape.elementSize;
    const uint64_t words = WordsPerPair(shape);
    const uint64_t s = uint64_t{c} + InvalidSlot(shape);
    const uint64_t kernel = uint64_t{h} * shape.width + w;
    switch (shape.layout) {
        case FilterLayout::Convolution: {
            const uint64_t block = 4 / e;
            const uint64_t half = block / 2;
            // The two halves of a block lie in different pitches. One-byte weights with o = 17, s
            // = 7 and kernel = 4 of a 3x3 plane land at 3 * pitch + (9 + 4) * 32 + 3.
            const uint64_t part = (s % block) / half;
            return (2 * (o / 16) + part) * pitch + ((s / block) * Plane(shape) + kernel) * 32 +
                   ((o % 16) * half + s % half) * e;
        }
        case FilterLayout::FewOutputs:
            return ((s / words) * Plane(shape) + kernel) * 16 + uint64_t{o} * 2 + (s % words) * e;
        case FilterLayout::Depthwise: {
            const uint64_t perRow = 32 / e;
            // All invalid channels take up slots here, so with invalidC = 3 one-byte output 31
            // becomes slot 34, column 2 of the second group of rows.
            const uint64_t k = uint64_t{o} + shape.invalidC;
            return (k / perRow) * 32 * Plane(shape) + kernel * 32 + (k % perRow) * e;
        }
        case FilterLayout::DepthwiseMany: {
            const uint64_t input = o / shape.multiplier;
            const uint64_t group = (o % shape.multiplier) / 16;
            const uint64_t lane = o % 16;
            const uint64_t region = RoundUp(ManyRegion(shape), 256);
            const uint64_t inRegion =
                ((group * shape.height + h) * shape.width + w) * 32 + lane * 2;
            if (e == 2) {
                return input * region + inRegion;
            }
            const uint64_t odd = input % 2;
            // The odd channel of a pair starts half a region later and one byte on. In the
            // 1152-byte example, input 3 starts at 1280 + 576 + 1.
            return (input / 2) * region + odd * (ManyRegion(shape) / 2) + inRegion + odd;
        }
        case FilterLayout::Connected: {
            const uint64_t group = o / 512;
            const uint64_t r = o % 512;
            const uint64_t part = (r / 64) % 2;
            // Runs of 64 outputs alternate between two parts, and every pitch of part 0 comes
            // before part 1. With 1024 outputs, o = 600 has group 1 and part 1, so it uses pitch
            // 3.
            return (part * CeilDiv(shape.outputs, 512) + group) * pitch + (s / words) * 512 +
                   (r / 128) * 128 + (r % 64) * 2 + (s % words) * e;
        }
        case FilterLayout::ConnectedBatch:
            break;
    }
    const uint64_t block = 8 * words;
    // Even and odd input words go to separate pitches. One-byte weights with o = 70 and s = 19
    // land at 3 * pitch + 512 + 0 + 12 + 1.
    return (2 * (o / 64) + (s / words) % 2) * pitch + (s / block) * 512 +
           ((s % block) / (2 * words)) * 128 + (o % 64) * 2 + (s % words) * e;
}

std::optional<uint16_t> SkippedWord(const FilterShape& shape, uint64_t word,
                                    uint16_t zeroPointPair) {
    const uint64_t byte = word * 2;
    if (shape.layout == FilterLayout::DepthwiseMany) {
        const uint64_t region = RoundUp(ManyRegion(shape), 256);
        if (byte % region >= ManyRegion(shape)) {
            return uint16_t{0};
        }
        return std::nullopt;
    }
    if (shape.layout == FilterLayout::Depthwise && shape.elementSize == 1) {
        // Two invalid slots in one word of the first 32 channels hold the zero point twice.
        const uint64_t row = 32 * Plane(shape);
        // Both bytes must be invalid: with invalidC = 5 the words at bytes 0 and 2 of a row
        // qualify, but the word at byte 4 also holds channel 0.
        if (byte < row && byte % 32 + 1 < shape.invalidC) {
            return zeroPointPair;
        }
    }
    return std::nullopt;
}

}  // namespace host::zovsys
