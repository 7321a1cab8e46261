/*
 * Packs depthwise convolution filters, with one layout for a single output per input channel and
 * another for several outputs per input channel. The first cuts the channels into rows of 32 bytes
 * and copies whole words where it can. The second gives 16-bit input channels a region each and
 * lets 8-bit ones share a region in pairs, with a zero beside each 8-bit value. Both write front
 * to back through the base class offset, which counts elements, and in compressed mode they record
 * a state for what they write or skip.
 */
#include "qavren/proprietary/krix/weights/DepthwiseFilterShaper.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"

namespace qavren::krix::V1_X {
namespace {

constexpr uint64_t kRowBytes = 32;

}  // namespace

template <typename Element>
DWFilterShaper<Element>::DWFilterShaper(const FilterData& filter, void* destination,
                                        uint64_t invalidC, bool compress)
    : FilterShaperBase<Element>(filter, destination, invalidC, compress) {
    // Depthwise channels pair up from the first one: an odd channel count has a partner.
    this->mPartnerSlotOffset = 0;
}

// A pitch spans 32 channels at 8 bits or 16 at 16 bits. The leading invalid slots take up room
// too: 4 invalid slots and 40 channels of 8 bits need 44 slots, hence 2 pitches. The pitch count
// uses the two members before it, which must be initialized first.
template <typename Element>
DW1To1FilterShaper<Element>::DW1To1FilterShaper(const FilterData& filter, void* destination,
                                                uint64_t invalidC, bool compress)
    : DWFilterShaper<Element>(filter, destination, invalidC, compress),
      mInvalidCount(invalidC),
      mPitchChannels(kRowBytes / sizeof(Element)),
      mPitchNum(CeilDivide(mInvalidCount + this->C(), mPitchChannels)) {}

template <typename Element>
uint64_t DW1To1FilterShaper<Element>::ComputeOCPackedSize() const {
    return mPitchChannels * this->H() * this->W() * sizeof(Element);
}

template <typename Element>
uint64_t DW1To1FilterShaper<Element>::ComputeFilterTargetSize() const {
    // The rounding applies once to the sum of the pitches, not to each pitch. Two pitches of a 3x3
    // kernel take 2 * 288 = 576 bytes, which become 768, or 1024 when compressed.
    return AlignUp(mPitchNum * ComputeOCPackedSize(), this->mCompress ? 512 : 256);
}

template <typename Element>
uint64_t DW1To1FilterShaper<Element>::ComputeAlignedPackedWtPitchSize() const {
    return ComputeFilterTargetSize();
}

template <typename Element>
void DW1To1FilterShaper<Element>::Repack(uint64_t /*size*/) {
    for (uint64_t pitch = 0; pitch < mPitchNum; ++pitch) {
        FillOnePackedPitch(pitch * mPitchChannels);
    }
    if (this->mCompress) {
        this->AlignOffsetWithComputeUnit();
    }
}

template <typename Element>
void DW1To1FilterShaper<Element>::FillOnePackedPitch(uint64_t start) {
    const uint64_t end = start + mPitchChannels;
    // The pitch's channels lie side by side in the filter: their whole words copy at once, and
    // the slots before and after them go element by element.
    const uint64_t firstChannel = std::max(start, mInvalidCount) - mInvalidCount;
    // The inner min keeps the subtraction from wrapping when the pitch ends within the invalid
    // slots; the channel range is then empty. With 4 invalid slots and 40 channels of 8 bits,
    // pitch 0 covers channels 0 to 27 and pitch 1 covers 28 to 39.
    const uint64_t channelEnd = std::min(this->C(), end - std::min(end, mInvalidCount));
    const uint64_t words =
        channelEnd > firstChannel ? (channelEnd - firstChannel) / this->kElementsPerWord : 0;
    // Without a whole word to copy, both bounds are the end of the pitch, so the first slot loop
    // handles every slot and the second none.
    const uint64_t copyFirst = words > 0 ? mInvalidCount + firstChannel : end;
    const uint64_t copyEnd = words > 0 ? copyFirst + words * this->kElementsPerWord : end;
    for (uint64_t h = 0; h < this->H(); ++h) {
        for (uint64_t w = 0; w < this->W(); ++w) {
            for (uint64_t slot = start; slot < copyFirst; ++slot) {
                FillPitchSlot(start, slot, h, w);
            }
            if (words > 0) {
                // The stride equals the word length, so the words are read back to back from one
                // kernel position.
                const uint64_t position = (h * this->W() + w) * this->C() + firstChannel;
                this->FillWords(position, this->kElementsPerWord, words);
            }
            for (uint64_t slot = copyEnd; slot < end; ++slot) {
                FillPitchSlot(start, slot, h, w);
            }
        }
    }
}

template <typename Element>
void DW1To1FilterShaper<Element>::FillPitchSlot(uint64_t start, uint64_t slot, uint64_t h,
                                                uint64_t w) {
    // Must come before the subtraction below, which would wrap for a slot in the invalid range.
    if (slot < mInvalidCount) {
        DWSkipChannelForInvalidC(start);
        return;
    }
    // Padding keeps its place also in compressed output: the header of this layout has one bit
    // per word of the packed filter.
    const bool valid = this->Fill(0, slot - mInvalidCount, h, w, true);
    if (this->mCompress) {
        this->PushValidVec(valid);
    }
}

template <typename Element>
void DW1To1FilterShaper<Element>::DWSkipChannelForInvalidC(uint64_t start) {
    // A 16-bit slot is passed over without writing to the destination, and compressed output
    // records it as skipped so that the record stays in step with the offset.
    if constexpr (sizeof(Element) == 2) {
        ++this->mOffset;
        if (this->mCompress) {
            this->mValidVec.Push(FilterState::Skip);
        }
    } else {
        this->SkipChannelForInvalidC(start);
    }
}

// The base class gets 0 invalid channels whatever the caller passes, so packing starts at channel
// 0. The filter's channel count is the number of input channels times the multiplier: 40 channels
// with multiplier 20 mean 2 input channels.
template <typename Element>
DW1ToNFilterShaper<Element>::DW1ToNFilterShaper(const FilterData& filter, void* destination,
                                                uint64_t /*invalidC*/, bool compress,
                                                uint64_t multiplier)
    : DWFilterShaper<Element>(filter, destination, 0, compress),
      mMultiplier(multiplier),
      mInputActiC(SafeDivide(this->C(), multiplier)) {}

template <typename Element>
uint64_t DW1ToNFilterShaper<Element>::ComputeInputActiCSize() const {
    return mInputActiC;
}

template <typename Element>
uint64_t DW1ToNFilterShaper<Element>::Groups() const {
    // Outputs of one input channel are written 16 at a time, so a multiplier of 20 takes 2 groups.
    return CeilDivide(mMultiplier, uint64_t{16});
}

template <typename Element>
uint64_t DW1ToNFilterShaper<Element>::RegionSize() const {
    const uint64_t elemsPerWord = 2 / sizeof(Element);
    // Each kernel position takes 32 bytes per group and input channel, and an 8-bit region holds
    // two input channels. An 8-bit 3x3 kernel with multiplier 20 needs 32 * 9 * 2 * 2 = 1152 bytes
    // before alignment.
    return AlignUp(kRowBytes * this->H() * this->W() * elemsPerWord * Groups(), mRegionAlign);
}

template <typename Element>
uint64_t DW1ToNFilterShaper<Element>::ComputeFilterTargetSize() const {
    // 8-bit input channels share their regions in pairs; an odd last one takes a whole region.
    const uint64_t regions = CeilDivide(mInputActiC, 2 / sizeof(Element));
    return AlignUp(regions * RegionSize(), this->mCompress ? 512 : 256);
}

template <typename Element>
uint64_t DW1ToNFilterShaper<Element>::ComputeAlignedPackedWtPitchSize() const {
    return ComputeFilterTargetSize();
}

template <typename Element>
void DW1ToNFilterShaper<Element>::Repack(uint64_t /*size*/) {
    RepackImpl();
}

template <typename Element>
void DW1ToNFilterShaper<Element>::RepackImpl() {
    // The channels of an 8-bit pair are not interleaved: the even one writes its full run of
    // groups and positions, and the odd one follows directly behind it in the same region.
    for (uint64_t ic = 0; ic < mInputActiC; ++ic) {
        for (uint64_t group = 0; group < Groups(); ++group) {
            for (uint64_t h = 0; h < this->H(); ++h) {
                for (uint64_t w = 0; w < this->W(); ++w) {
                    for (uint64_t m = 0; m < 16; ++m) {
                        const uint64_t output = 16 * group + m;
                        // Channels of a last, partial group are padding that keeps its place.
                        const bool inGroup = output < mMultiplier;
                        // Outputs of one input channel are adjacent in the filter. With multiplier
                        // 20, input channel 1 and output 19 read channel 39, while output 20 gets
                        // an index past the last channel and is forced in as padding.
                        const uint64_t c = inGroup ? ic * mMultiplier + output : this->C() + 1;
                        if constexpr (sizeof(Element) == 2) {
                            const bool valid = this->Fill(0, c, h, w, !inGroup);
                            if (this->mCompress) {
                                this->PushValidVec(valid);
                            }
                        } else if (ic % 2 == 0) {
                            const bool valid = FillWithPadding<false>(0, c, h, w, !inGroup);
                            PushValidVecWithPadding<false>(valid);
                        } else {
                            const bool valid = FillWithPadding<true>(0, c, h, w, !inGroup);
                            PushValidVecWithPadding<true>(valid);
                        }
                    }
                }
            }
        }
        // The region is complete here: a 16-bit channel fills one alone, and an odd 8-bit channel
        // closes the one its even partner began. Aligning after an even channel would separate the
        // pair.
        if (sizeof(Element) == 2 || ic % 2 == 1) {
            AlignOffset();
        } else if (ic + 1 == mInputActiC) {
            // A last even 8-bit channel has no partner to share its region with: it ends it.
            SkipTo((ic / 2 + 1) * RegionSize());
        }
    }
    if (this->mCompress) {
        this->AlignOffsetWithComputeUnit();
    }
}

// Writes an 8-bit value and a zero as one pair, the value first for even input channels and the
// zero first for odd ones. The returned flag speaks only for the value.
template <typename Element>
template <bool padFirst>
bool DW1ToNFilterShaper<Element>::FillWithPadding(uint64_t o, uint64_t c, uint64_t h, uint64_t w,
                                                  bool force) {
    if (padFirst) {
        this->WriteZero();
    }
    const bool valid = this->Fill(o, c, h, w, force);
    if (!padFirst) {
        this->WriteZero();
    }
    return valid;
}

// Records the pair in the same order in which FillWithPadding wrote it; otherwise the record would
// describe the wrong element. The zero is marked valid so that it stays in compressed output.
template <typename Element>
template <bool padFirst>
void DW1ToNFilterShaper<Element>::PushValidVecWithPadding(bool valid) {
    if (!this->mCompress) {
        return;
    }
    if (padFirst) {
        this->PushValidVec(true);
    }
    this->PushValidVec(valid);
    if (!padFirst) {
        this->PushValidVec(true);
    }
}

template <typename Element>
void DW1ToNFilterShaper<Element>::AlignOffset() {
    // The offset counts elements but the alignment is in bytes, so it is converted here and back
    // in SkipTo.
    SkipTo(AlignUp(this->mOffset * sizeof(Element), mRegionAlign));
}

template <typename Element>
void DW1ToNFilterShaper<Element>::SkipTo(uint64_t byte) {
    // The target must not lie before the current offset, since the unsigned difference would wrap.
    // Skipped bytes are not written, but compressed output gets one skip state for each element
    // passed.
    const uint64_t target = byte / sizeof(Element);
    if (this->mCompress) {
        this->mValidVec.Append(target - this->mOffset, FilterState::Skip);
    }
    this->mOffset = target;
}

// DWFilterShaper needs no line of its own, because the constructors of these classes instantiate
// it.
template class DW1To1FilterShaper<uint8_t>;
template class DW1To1FilterShaper<uint16_t>;
template class DW1ToNFilterShaper<uint8_t>;
template class DW1ToNFilterShaper<uint16_t>;

}  // namespace qavren::krix::V1_X
