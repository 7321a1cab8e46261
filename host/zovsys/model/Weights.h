#pragma once

// Where a packed filter keeps each weight. The layouts are given by closed-form positions, so the
// model finds a weight without walking the fill order that packs it.

#include "host/zovsys/model/Command.h"

#include <cstdint>
#include <optional>

namespace host::zovsys {

enum class FilterLayout : uint8_t {
    Convolution,     ///< 16 output channels a group, two halves of input-channel blocks
    FewOutputs,      ///< one 16-byte unit per kernel position and input word, at most 8 outputs
    Depthwise,       ///< multiplier 1: 32-byte rows of consecutive channels
    DepthwiseMany,   ///< multiplier N: 16 output channels a row, 256-byte channel regions
    Connected,       ///< fully connected, one row
    ConnectedBatch,  ///< fully connected, several rows
};

struct FilterShape {
    FilterLayout layout = FilterLayout::Convolution;
    uint32_t elementSize = 1;  ///< bytes per packed weight
    uint32_t outputs = 0;      ///< output channels (depthwise: all channels of the filter)
    uint32_t height = 1;
    uint32_t width = 1;
    uint32_t inputs = 1;      ///< input channels per output (depthwise: 1)
    uint32_t invalidC = 0;    ///< invalid leading channels of the command's input
    uint32_t multiplier = 1;  ///< depthwise outputs per input channel
    bool compressed = false;
};

/// The bytes of one packed pitch, as `PackedWtPitch` must hold it.
uint64_t PitchBytes(const FilterShape& shape);
/// The bytes of the whole packed filter.
uint64_t FilterBytes(const FilterShape& shape);
/// The byte of weight (o, h, w, c) in the packed filter, c being 0 for depthwise layouts.
uint64_t WeightPosition(const FilterShape& shape, uint64_t pitch, uint32_t o, uint32_t h,
                        uint32_t w, uint32_t c);
/// For a word that compressed data stores although its header bit is clear: the word it holds.
/// Such words fill the alignment gaps inside blocks of the many-output depthwise layout and the
/// invalid channels of the depthwise layout; they are stored when they differ from the fill word.
std::optional<uint16_t> SkippedWord(const FilterShape& shape, uint64_t word,
                                    uint16_t zeroPointPair);

}  // namespace host::zovsys
