#pragma once

// The one place that names the weight layouts: a layout value, the shaper it makes for a
// filter's data type, the packed sizes without any data, and packing itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "qavren/proprietary/krix/weights/FilterShaper.h"

namespace qavren::krix::V1_X {

/// The packed layouts, one per shaper family.
enum class FilterFamily : uint8_t {
    Conv,              ///< convolution, 16 output channels a group
    OC4Conv,           ///< convolution with few output channels
    DW1To1,            ///< depthwise, multiplier 1
    DW1ToN,            ///< depthwise, a multiplier above 1
    FCBatch1,          ///< fully connected, batch 1
    FCBatch8,          ///< fully connected, larger batches
    TransposeConv,     ///< transpose convolution, as Conv over the rotated filter
    OC4TransposeConv,  ///< transpose convolution, as OC4Conv over the rotated filter
};

/// How one weight is laid out for one command.
struct FilterLayout {
    FilterFamily family = FilterFamily::Conv;
    /// The invalid leading channels of the command's input.
    uint64_t invalidC = 0;
    /// The channel multiplier of a one-to-N depthwise filter; 1 for the others.
    uint64_t multiplier = 1;
    bool compressed = false;

    /// Whether compressed output has the fully-connected weight header.
    bool HasFullyConnectedHeader() const {
        return family == FilterFamily::FCBatch1 || family == FilterFamily::FCBatch8;
    }
};

/// Whether filters of the data type have shapers: Int8, UInt8, Int16, Int32, Float16, Float32.
bool IsPackableFilterType(qir::DataType type);

/// The shaper of `layout` for the filter's data type (Int8, UInt8, Int16, Int32, Float16,
/// Float32; any other is fatal), writing into `destination`. Both may be null for the size
/// queries.
std::unique_ptr<FilterShaper> CreateFilterShaper(const FilterLayout& layout,
                                                 const FilterData& filter, void* destination);

/// Bytes of one packed pitch; the filter's elements are not read.
uint64_t ComputeAlignedPackedWtPitchSize(const FilterLayout& layout, const FilterData& filter);

/// Bytes of the packed filter; the filter's elements are not read.
uint64_t ComputeFilterTargetSize(const FilterLayout& layout, const FilterData& filter);

/// Packs the filter plainly (whatever `layout.compressed` says) into a zero-filled destination
/// of `size` bytes, at least the plain target size.
void Repack(const FilterLayout& layout, const FilterData& filter, void* destination, uint64_t size);

/// Whether the plain packing of the layout's filters is their compressed-output packing with
/// the pitches placed closer: each pitch holds the same words at the same places in both modes,
/// and only the pitches' alignment differs.
bool HasSamePitchesInBothModes(const FilterLayout& layout);

/// Writes the plain packing of the filter into a destination of at least the plain target
/// size, from `packed`, its packing in compressed-output mode, of a layout that has the same
/// pitches in both modes. Returns the bytes written: every one from the destination's start
/// on, so that the destination need not be zero-filled.
uint64_t RepackFromCompressedOutput(const FilterLayout& layout, const FilterData& filter,
                                    const uint8_t* packed, uint8_t* destination);

/// Packs the filter in compressed-output mode into a zero-filled destination of `size` bytes,
/// at least the compressed target size; returns one state per 16-bit word.
std::vector<FilterState> RepackAndCompress(const FilterLayout& layout, const FilterData& filter,
                                           void* destination, uint64_t size);

}  // namespace qavren::krix::V1_X
