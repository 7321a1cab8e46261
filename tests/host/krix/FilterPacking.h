#pragma once

// Packed filters built the way the accelerator's layouts are filled: element by element in fill
// order, independent of the closed-form positions the model reads them by.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qavren::test::model {

enum class Packing { Convolution, FewOutputs, Depthwise, DepthwiseMany, Connected, ConnectedBatch };

/// A filter [outputs, height, width, inputs] of raw element bits (8 or 16 bits each); depthwise
/// filters are [1, height, width, channels] with `outputs` 1.
struct PlainFilter {
    uint32_t outputs = 1;
    uint32_t height = 1;
    uint32_t width = 1;
    uint32_t inputs = 1;
    uint32_t elementSize = 1;
    std::vector<uint16_t> bits;
    uint16_t zeroPoint = 0;  ///< the weights' zero point, one for all output channels

    uint16_t At(uint32_t o, uint32_t h, uint32_t w, uint32_t c) const {
        return bits[((size_t{o} * height + h) * width + w) * inputs + c];
    }
};

struct PackedFilter {
    std::vector<uint8_t> bytes;
    uint32_t pitch = 0;
    /// Words that hold no weight inside the data: compression stores them but marks them 0.
    std::vector<size_t> skipped;
};

/// Packs for compression when `compressed` is set: pitches and sizes align to 512 bytes.
PackedFilter Pack(const PlainFilter& filter, Packing packing, uint32_t invalidC,
                  uint32_t multiplier, bool compressed);

/// The compressed form of a packed filter: the words that differ from the most frequent word,
/// block by block, and a header bit for each of them.
struct CompressedFilter {
    std::vector<uint8_t> blocks;
    std::vector<uint8_t> header;
    uint16_t fill = 0;
};

CompressedFilter Compress(const PackedFilter& packed);

}  // namespace qavren::test::model
