/*
 * Lays out the weights of a 1 x 1 filter as runs of 64 output channels, four runs to a 512-byte
 * unit, in one order for batch 1 and another for batch 8. The common base template supplies the
 * run, the padding and the closing of a unit, while Repack in the derived shapers walks output
 * groups and channel blocks down to FillRun. Writing moves forward through mOffset, so the nesting
 * of the loops is the layout itself.
 */
#include "qavren/proprietary/krix/weights/FullyConnectedFilterShaper.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"

namespace qavren::krix::V1_X {
namespace {

constexpr uint64_t kComputeUnitBytes = 512;
constexpr uint64_t kRunChannels = 64;

}  // namespace

// The expression groups from the left: uint8_t at batch 8 gives a channel block of 2 * 8 = 16
// slots, uint16_t gives 8. The output group is 512 channels at batch 1 and 64 at batch 8. Element
// may have at most two bytes, since a wider one makes 2 / sizeof(Element) zero and the channel
// loops step by it.
template <typename Element>
FCFilterShaper<Element>::FCFilterShaper(const FilterData& filter, void* destination, uint64_t batch,
                                        uint64_t invalidC, bool compress)
    : FilterShaperBase<Element>(filter, destination, invalidC, compress),
      mChannelBlock(2 / sizeof(Element) * batch),
      mOutputGroup(SafeDivide(uint64_t{512}, batch)) {}

template <typename Element>
uint64_t FCFilterShaper<Element>::ComputeFilterTargetSize() const {
    // The final 2 counts the two halves that Repack writes for a group. For uint8_t at batch 1
    // with mPackedC 3 and 600 outputs, a half takes ceil(3 / 2) * 512 = 1024 bytes, and two groups
    // of two halves take 4096.
    return this->ComputeAlignedPackedWtPitchSize() * CeilDivide(this->O(), mOutputGroup) * 2;
}

template <typename Element>
void FCFilterShaper<Element>::FillWord(uint64_t o, uint64_t c0) {
    for (uint64_t s = c0; s < c0 + this->kElementsPerWord; ++s) {
        this->FillSlot(o, s, 0, 0, false);
    }
}

template <typename Element>
void FCFilterShaper<Element>::FillRun(uint64_t o0, uint64_t c0) {
    // The comparison guards the unsigned subtraction, which would wrap for a run past the last
    // output channel. With 600 outputs, the run at 576 holds 24 channels and the one at 640 holds
    // none.
    const uint64_t outputs = o0 < this->O() ? std::min(kRunChannels, this->O() - o0) : 0;
    // Inside the filter, output channel o's word is its elements from o * C + c0 less the
    // invalid slot: the kernel is 1 x 1.
    if (this->IsInside(o0, outputs, c0, this->kElementsPerWord)) {
        this->FillWords(o0 * this->C() + c0 - this->InvalidSlots(), this->C(), outputs);
    } else {
        for (uint64_t o = o0; o < o0 + outputs; ++o) {
            FillWord(o, c0);
        }
    }
    // Every slot of an output channel beyond the filter is padding.
    this->SkipPadding((kRunChannels - outputs) * this->kElementsPerWord, false);
}

template <typename Element>
void FCFilterShaper<Element>::CloseComputeUnit(uint64_t unitStart) {
    // An offset that has not moved means that the unit received no element. It still takes its
    // full room, marked Skip: 512 elements of uint8_t or 256 of uint16_t.
    if (this->mOffset == unitStart) {
        const uint64_t unit = kComputeUnitBytes / sizeof(Element);
        this->mValidVec.Append(unit, FilterState::Skip);
        this->mOffset += unit;
        return;
    }
    this->AlignOffsetWithComputeUnit();
}

template <typename Element>
FCBatch1FilterShaper<Element>::FCBatch1FilterShaper(const FilterData& filter, void* destination,
                                                    uint64_t invalidC, bool compress)
    : FCFilterShaper<Element>(filter, destination, 1, invalidC, compress) {}

template <typename Element>
uint64_t FCBatch1FilterShaper<Element>::ComputeAlignedPackedWtPitchSize() const {
    return CeilDivide(this->mPackedC, 2 / sizeof(Element)) * kComputeUnitBytes;
}

template <typename Element>
void FCBatch1FilterShaper<Element>::Repack(uint64_t /*size*/) {
    // Within a group the first pass takes the runs at 0, 128, 256 and 384, the second those at 64,
    // 192, 320 and 448. The first halves of all groups come before any second half.
    FillHalfFilter(0);
    FillHalfFilter(kRunChannels);
}

template <typename Element>
void FCBatch1FilterShaper<Element>::FillHalfFilter(uint64_t start) {
    for (uint64_t group = 0; group < CeilDivide(this->O(), this->mOutputGroup); ++group) {
        FillIChannel(start + this->mOutputGroup * group);
        if (!this->mCompress) {
            this->AlignOffsetWithPackedSize();
        }
    }
}

template <typename Element>
void FCBatch1FilterShaper<Element>::FillIChannel(uint64_t o0) {
    const uint64_t slots = AlignUp(this->mPackedC, this->mChannelBlock);
    for (uint64_t c0 = 0; c0 < slots; c0 += this->mChannelBlock) {
        FillHalfOChannel(o0, c0);
    }
}

template <typename Element>
void FCBatch1FilterShaper<Element>::FillHalfOChannel(uint64_t o0, uint64_t c0) {
    for (uint64_t q = 0; q < 4; ++q) {
        FillHalfOChannelPitch(o0 + 2 * kRunChannels * q, c0);
        // The count and the unit start are members because the runs are counted one level down;
        // both must restart together once four runs have filled a unit.
        if (this->mCompress && mPitchCount == 4) {
            this->CloseComputeUnit(mUnitStart);
            mUnitStart = this->mOffset;
            mPitchCount = 0;
        }
    }
}

template <typename Element>
void FCBatch1FilterShaper<Element>::FillHalfOChannelPitch(uint64_t o0, uint64_t c0) {
    ++mPitchCount;
    this->FillRun(o0, c0);
}

template <typename Element>
FCBatch8FilterShaper<Element>::FCBatch8FilterShaper(const FilterData& filter, void* destination,
                                                    uint64_t invalidC, bool compress)
    : FCFilterShaper<Element>(filter, destination, 8, invalidC, compress) {}

template <typename Element>
uint64_t FCBatch8FilterShaper<Element>::ComputeAlignedPackedWtPitchSize() const {
    const uint64_t elemsPerWord = 2 / sizeof(Element);
    return AlignUp(this->mPackedC, 8 * elemsPerWord) / elemsPerWord * kRunChannels;
}

template <typename Element>
void FCBatch8FilterShaper<Element>::Repack(uint64_t /*size*/) {
    for (uint64_t group = 0; group < CeilDivide(this->O(), kRunChannels); ++group) {
        FillBatchGroup(kRunChannels * group);
    }
}

template <typename Element>
void FCBatch8FilterShaper<Element>::FillBatchGroup(uint64_t o0) {
    // The halves interleave by word: for uint8_t the first half takes the words at slots 0, 4, 8
    // and 12 of a block of 16, the second those at 2, 6, 10 and 14.
    FillHalfCUs(o0, 0);
    FillHalfCUs(o0, 2 / sizeof(Element));
}

template <typename Element>
void FCBatch8FilterShaper<Element>::FillHalfCUs(uint64_t o0, uint64_t start) {
    const uint64_t slots = AlignUp(this->mPackedC, this->mChannelBlock);
    for (uint64_t b = start; b < slots; b += this->mChannelBlock) {
        const uint64_t unitStart = this->mOffset;
        FillCU(o0, b);
        if (this->mCompress) {
            this->CloseComputeUnit(unitStart);
        }
    }
}

template <typename Element>
void FCBatch8FilterShaper<Element>::FillCU(uint64_t o0, uint64_t b) {
    for (uint64_t i = 0; i < 8; i += 2) {
        this->FillRun(o0, b + i * (2 / sizeof(Element)));
    }
}

// The templates are defined in this source file, so another element type or shaper needs its own
// line here to link.
template class FCBatch1FilterShaper<uint8_t>;
template class FCBatch1FilterShaper<uint16_t>;
template class FCBatch8FilterShaper<uint8_t>;
template class FCBatch8FilterShaper<uint16_t>;

}  // namespace qavren::krix::V1_X
