/*
 * Rearranges convolution filters from output, height, width, channel order into packed layouts,
 * and computes the sizes those layouts take. One layout handles output channels in groups of 16,
 * another holds few output channels in 16-byte units, and a wrapper turns the kernel by 180
 * degrees before either of them runs. Writing is strictly sequential: each step advances the
 * offset kept in the base class, so the loop order is the layout. With compression, the validity
 * record has to advance in step with the data.
 */
#include "qavren/proprietary/krix/weights/ConvFilterShaper.h"

#include <algorithm>
#include <utility>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::krix::V1_X {
namespace {

/// Packed sizes are whole 256-byte blocks, or 512-byte compute units for compressed output.
uint64_t AlignPackedSize(uint64_t bytes, bool compress) {
    return AlignUp(bytes, compress ? 512 : 256);
}

constexpr uint64_t kBasicUnitBytes = 16;

}  // namespace

// A word is 2 bytes, so it holds two 8-bit elements or one 16-bit element, and a channel block is
// two words. The output group comes to 16 channels for both element sizes. It is computed from
// mElemsPerWord, which therefore has to be initialized before it.
template <typename Element>
ConvFilterShaper<Element>::ConvFilterShaper(const FilterData& filter, void* destination,
                                            uint64_t invalidC, bool compress)
    : FilterShaperBase<Element>(filter, destination, invalidC, compress),
      mElemsPerWord(2 / sizeof(Element)),
      mChannelBlock(4 / sizeof(Element)),
      mOutputGroup(32 / (mElemsPerWord * sizeof(Element))) {}

template <typename Element>
uint64_t ConvFilterShaper<Element>::ComputeAlignedPackedWtPitchSize() const {
    // One pitch holds half of the channel slots for 16 output channels. An 8-bit 3x3 filter with 6
    // packed channels rounds up to 8 slots, so 9 * 16 * 4 = 576 bytes, which become 768, or 1024
    // when compressed.
    const uint64_t bytes =
        this->H() * this->W() * 16 * sizeof(Element) * (AlignUp(this->mPackedC, mChannelBlock) / 2);
    return AlignPackedSize(bytes, this->mCompress);
}

template <typename Element>
uint64_t ConvFilterShaper<Element>::ComputeFilterTargetSize() const {
    // Two pitches for each output group, matching the two passes in Repack. With 20 output
    // channels there are 2 groups and 4 pitches.
    return CeilDivide(this->O(), mOutputGroup) * 2 * ComputeAlignedPackedWtPitchSize();
}

template <typename Element>
void ConvFilterShaper<Element>::Repack(uint64_t /*size*/) {
    const uint64_t halfSlots = mChannelBlock / 2;
    // The first pass takes the first word of each channel block and the second pass the other
    // word. For 8-bit elements these are slots 0, 1, 4, 5 and so on, then 2, 3, 6, 7 and so on.
    for (uint64_t group = 0; group < CeilDivide(this->O(), mOutputGroup); ++group) {
        FillPackedFilter(group, 0);
        FillPackedFilter(group, halfSlots);
    }
}

template <typename Element>
void ConvFilterShaper<Element>::FillPackedFilter(uint64_t group, uint64_t start) {
    const uint64_t slots = AlignUp(this->mPackedC, mChannelBlock);
    for (uint64_t block = start; block < slots; block += mChannelBlock) {
        FillChannelBlock(group, block);
    }
    // Closes the pitch, so that the next pass starts on an aligned offset.
    if (this->mCompress) {
        this->AlignOffsetWithComputeUnit();
    } else {
        this->AlignOffsetWithPackedSize();
    }
}

template <typename Element>
void ConvFilterShaper<Element>::FillChannelBlock(uint64_t group, uint64_t block) {
    const uint64_t halfSlots = mChannelBlock / 2;
    const uint64_t firstOutput = mOutputGroup * group;
    // The last group may be partial: with 20 output channels, group 1 starts at 16 and has 4,
    // leaving 12 to pad.
    const uint64_t outputs = std::min(mOutputGroup, this->O() - firstOutput);
    // Half a channel block is one word of each output channel, and what its slots hold is the
    // same at every kernel position. Inside the filter, the group's words lie one filter apart
    // in the source.
    const bool inside = this->IsInside(firstOutput, outputs, block, halfSlots);
    const bool beyondChannels = !inside && this->IsBeyondChannels(block);
    const uint64_t filterSize = this->H() * this->W() * this->C();
    // Source index of the group's first word. The unsigned subtraction can wrap for a block that
    // starts before the first real channel, so the value is used only in the inside case.
    const uint64_t firstWord = firstOutput * filterSize + block - this->InvalidSlots();
    for (uint64_t h = 0; h < this->H(); ++h) {
        for (uint64_t w = 0; w < this->W(); ++w) {
            if (inside) {
                // Consecutive words belong to consecutive output channels, hence the stride of one
                // whole filter.
                this->FillWords(firstWord + (h * this->W() + w) * this->C(), filterSize, outputs);
            } else if (beyondChannels) {
                this->SkipPadding(outputs * halfSlots, true);
            } else {
                this->FillSlotsOfOutputs(firstOutput, outputs, block, halfSlots, h, w, true);
            }
            // Every slot of an output channel beyond the filter is padding.
            this->SkipPadding((mOutputGroup - outputs) * halfSlots, true);
        }
    }
}

template <typename Element>
OC4ConvFilterShaper<Element>::OC4ConvFilterShaper(const FilterData& filter, void* destination,
                                                  uint64_t invalidC, bool compress)
    : FilterShaperBase<Element>(filter, destination, invalidC, compress),
      mElemsPerWord(2 / sizeof(Element)) {
    // Allows at most 8 output channels. With more, the unsigned padding count in
    // AlignOffsetWithBasicUnit would wrap around.
    QAVREN_CHECK_LE(this->O() * 2, kBasicUnitBytes)
        << ": the layout for few output channels holds one word per output channel in 16 bytes";
}

template <typename Element>
uint64_t OC4ConvFilterShaper<Element>::ComputeAlignedPackedWtPitchSize() const {
    // This layout is not split into groups, so its single pitch is the whole packed filter.
    return ComputeFilterTargetSize();
}

template <typename Element>
uint64_t OC4ConvFilterShaper<Element>::ComputeFilterTargetSize() const {
    // One 16-byte unit per kernel position and channel word. An 8-bit 3x3 filter with 5 packed
    // channels needs 3 words, so 16 * 9 * 3 = 432 bytes, rounded up to 512.
    const uint64_t bytes =
        kBasicUnitBytes * this->H() * this->W() * CeilDivide(this->mPackedC, mElemsPerWord);
    return AlignPackedSize(bytes, this->mCompress);
}

template <typename Element>
void OC4ConvFilterShaper<Element>::Repack(uint64_t /*size*/) {
    const uint64_t slots = AlignUp(this->mPackedC, mElemsPerWord);
    // The channel word is the outermost loop, so the whole kernel is written for one word before
    // the next word begins.
    for (uint64_t start = 0; start < slots; start += mElemsPerWord) {
        for (uint64_t h = 0; h < this->H(); ++h) {
            for (uint64_t w = 0; w < this->W(); ++w) {
                this->FillSlotsOfOutputs(0, this->O(), start, mElemsPerWord, h, w, false);
                AlignOffsetWithBasicUnit();
            }
        }
    }
    if (this->mCompress) {
        this->AlignOffsetWithComputeUnit();
    }
}

template <typename Element>
void OC4ConvFilterShaper<Element>::AlignOffsetWithBasicUnit() {
    // Elements left in the unit after one word per output channel. Three output channels leave 10
    // elements at 8 bits and 5 at 16 bits.
    const uint64_t padding =
        (kBasicUnitBytes - mElemsPerWord * this->O() * sizeof(Element)) / sizeof(Element);
    // Written as data: compression keeps the zeros of a basic unit.
    for (uint64_t index = 0; index < padding; ++index) {
        this->WriteZero();
        if (this->mCompress) {
            this->PushValidVec(true);
        }
    }
}

// Lends the rotated copy to the layout as its source and puts the original pointer back before the
// copy is destroyed. The qualified call is needed, because a plain Repack would call this method
// again.
template <typename Element, template <typename> class Layout>
void RotatedFilterShaper<Element, Layout>::Repack(uint64_t size) {
    const std::vector<Element> rotated = CreateRotatedFilterData();
    const Element* const source = std::exchange(this->mSrc, rotated.data());
    Layout<Element>::Repack(size);
    this->mSrc = source;
}

template <typename Element, template <typename> class Layout>
std::vector<Element> RotatedFilterShaper<Element, Layout>::CreateRotatedFilterData() const {
    std::vector<Element> buffer(this->O() * this->H() * this->W() * this->C());
    Rotate(buffer.data());
    return buffer;
}

template <typename Element, template <typename> class Layout>
void RotatedFilterShaper<Element, Layout>::Rotate(Element* buffer) const {
    const uint64_t height = this->H();
    const uint64_t width = this->W();
    const uint64_t channels = this->C();
    for (uint64_t o = 0; o < this->O(); ++o) {
        for (uint64_t h = 0; h < height; ++h) {
            for (uint64_t w = 0; w < width; ++w) {
                // Mirrors height and width but keeps output and channel order. In a 3x3 kernel,
                // position 0 reads from position 8 and the centre stays where it is.
                const uint64_t from = ((o * height + (height - 1 - h)) * width + (width - 1 - w));
                const uint64_t to = (o * height + h) * width + w;
                for (uint64_t c = 0; c < channels; ++c) {
                    buffer[to * channels + c] = this->mSrc[from * channels + c];
                }
            }
        }
    }
}

// The template members are defined in this source file, so other files can link only against the
// combinations listed here. A new element type or layout needs its own line.
template class ConvFilterShaper<uint8_t>;
template class ConvFilterShaper<uint16_t>;
template class OC4ConvFilterShaper<uint8_t>;
template class OC4ConvFilterShaper<uint16_t>;
template class RotatedFilterShaper<uint8_t, ConvFilterShaper>;
template class RotatedFilterShaper<uint16_t, ConvFilterShaper>;
template class RotatedFilterShaper<uint8_t, OC4ConvFilterShaper>;
template class RotatedFilterShaper<uint16_t, OC4ConvFilterShaper>;

}  // namespace qavren::krix::V1_X
