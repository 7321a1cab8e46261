/*
 * Builds the shaper that suits a filter's data type and layout family, and uses it for one size
 * query or one packing pass. The data type settles the width of a packed element, then the family
 * settles the class. Nothing is kept between calls: each entry point makes its own shaper, and
 * those that need a certain compression mode set it in a copy of the layout. RepackAndCompress
 * yields the states that FilterCompressor needs, while RepackFromCompressedOutput derives the
 * plain packing from the compressed one without shaping again.
 */
#include "qavren/proprietary/krix/weights/FilterLayout.h"

#include <cstdlib>
#include <cstring>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/weights/ConvFilterShaper.h"
#include "qavren/proprietary/krix/weights/DepthwiseFilterShaper.h"
#include "qavren/proprietary/krix/weights/FullyConnectedFilterShaper.h"

namespace qavren::krix::V1_X {
namespace {

template <typename Element>
std::unique_ptr<FilterShaper> MakeShaper(const FilterLayout& layout, const FilterData& filter,
                                         void* destination) {
    const uint64_t invalidC = layout.invalidC;
    const bool compress = layout.compressed;
    switch (layout.family) {
        case FilterFamily::Conv:
            return std::make_unique<ConvFilterShaper<Element>>(filter, destination, invalidC,
                                                               compress);
        case FilterFamily::OC4Conv:
            return std::make_unique<OC4ConvFilterShaper<Element>>(filter, destination, invalidC,
                                                                  compress);
        case FilterFamily::DW1To1:
            return std::make_unique<DW1To1FilterShaper<Element>>(filter, destination, invalidC,
                                                                 compress);
        case FilterFamily::DW1ToN:
            return std::make_unique<DW1ToNFilterShaper<Element>>(filter, destination, invalidC,
                                                                 compress, layout.multiplier);
        case FilterFamily::FCBatch1:
            return std::make_unique<FCBatch1FilterShaper<Element>>(filter, destination, invalidC,
                                                                   compress);
        case FilterFamily::FCBatch8:
            return std::make_unique<FCBatch8FilterShaper<Element>>(filter, destination, invalidC,
                                                                   compress);
        case FilterFamily::TransposeConv:
            return std::make_unique<TransposeConvFilterShaper<Element>>(filter, destination,
                                                                        invalidC, compress);
        case FilterFamily::OC4TransposeConv:
            return std::make_unique<OC4TransposeConvFilterShaper<Element>>(filter, destination,
                                                                           invalidC, compress);
    }
    // Each case returns, so control gets here only if the family holds none of the values listed.
    std::abort();
}

}  // namespace

// Keep this list in step with the switch of CreateFilterShaper, which ends the process on a type
// it does not list.
bool IsPackableFilterType(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Int8:
        case qir::DataType::UInt8:
        case qir::DataType::Int16:
        case qir::DataType::Int32:
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            return true;
        default:
            return false;
    }
}

// FilterShaperBase keeps the raw element and destination pointers, so both buffers must outlive
// the shaper.
std::unique_ptr<FilterShaper> CreateFilterShaper(const FilterLayout& layout,
                                                 const FilterData& filter, void* destination) {
    switch (filter.type.GetKind()) {
        case qir::DataType::Int8:
        case qir::DataType::UInt8:
            return MakeShaper<uint8_t>(layout, filter, destination);
        case qir::DataType::Int16:
        case qir::DataType::Int32:
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            // Packed elements have two bytes here. FilterShaperBase first narrows Int32 to its low
            // 16 bits, so 70000 becomes 4464, and Float32 to Float16.
            return MakeShaper<uint16_t>(layout, filter, destination);
        default:
            QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__
                              << " Unsupported data type: " << filter.type;
            std::abort();
    }
}

uint64_t ComputeAlignedPackedWtPitchSize(const FilterLayout& layout, const FilterData& filter) {
    FilterData shape = filter;
    // Without elements the FilterShaperBase constructor skips its conversion, so a size query
    // never pays for a converted copy of the filter.
    shape.elements = nullptr;
    return CreateFilterShaper(layout, shape, nullptr)->ComputeAlignedPackedWtPitchSize();
}

uint64_t ComputeFilterTargetSize(const FilterLayout& layout, const FilterData& filter) {
    FilterData shape = filter;
    shape.elements = nullptr;
    return CreateFilterShaper(layout, shape, nullptr)->ComputeFilterTargetSize();
}

void Repack(const FilterLayout& layout, const FilterData& filter, void* destination,
            uint64_t size) {
    // With compression off, a padding slot moves the write offset on without a store, so the
    // destination keeps its earlier bytes there.
    FilterLayout plain = layout;
    plain.compressed = false;
    CreateFilterShaper(plain, filter, destination)->Repack(size);
}

bool HasSamePitchesInBothModes(const FilterLayout& layout) {
    // The convolution layouts write every slot, padding included, in both modes: only the end of
    // each pitch aligns differently.
    return layout.family == FilterFamily::Conv || layout.family == FilterFamily::TransposeConv;
}

// Expects the words still in their slots, as RepackAndCompress leaves them, not the output of
// FilterCompressor::Compress, which moves stored words to the front of their block. The buffers
// must not overlap.
uint64_t RepackFromCompressedOutput(const FilterLayout& layout, const FilterData& filter,
                                    const uint8_t* packed, uint8_t* destination) {
    // In other families compression may drop padding slots, which shifts later elements, so the
    // start of a compressed pitch would not equal the plain one.
    QAVREN_CHECK(HasSamePitchesInBothModes(layout)) << ": pitches that differ between the modes";
    FilterLayout plain = layout;
    plain.compressed = false;
    FilterLayout compressed = layout;
    compressed.compressed = true;
    const uint64_t plainPitch = ComputeAlignedPackedWtPitchSize(plain, filter);
    const uint64_t compressedPitch = ComputeAlignedPackedWtPitchSize(compressed, filter);
    const uint64_t pitches = ComputeFilterTargetSize(compressed, filter) / compressedPitch;
    // A compressed pitch is the plain one and more zeros.
    for (uint64_t pitch = 0; pitch < pitches; ++pitch) {
        // With a plain pitch of 640 bytes, a compressed one of 1024 and a target of 3072, three
        // copies read at 0, 1024 and 2048, write at 0, 640 and 1280, and 1920 is returned.
        std::memcpy(destination + pitch * plainPitch, packed + pitch * compressedPitch, plainPitch);
    }
    return pitches * plainPitch;
}

// Only packs and records states; no word is squeezed out yet. The result has one state per 16-bit
// word, since the states of 8-bit elements are folded in pairs.
std::vector<FilterState> RepackAndCompress(const FilterLayout& layout, const FilterData& filter,
                                           void* destination, uint64_t size) {
    FilterLayout compressed = layout;
    compressed.compressed = true;
    return CreateFilterShaper(compressed, filter, destination)->RepackAndCompress(size);
}

}  // namespace qavren::krix::V1_X
