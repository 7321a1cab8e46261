#pragma once

// The depthwise layouts. A depthwise filter is [1, H, W, C] with every output channel in its
// last dimension; with a channel multiplier N, output channel c reads input channel c / N.

#include <cstdint>

#include "qavren/proprietary/krix/weights/FilterShaper.h"

namespace qavren::krix::V1_X {

template <typename Element>
class DWFilterShaper : public FilterShaperBase<Element> {
protected:
    DWFilterShaper(const FilterData& filter, void* destination, uint64_t invalidC, bool compress);
};

/// Multiplier 1: pitches of 32-byte rows, each row the channels of one kernel position; the
/// whole invalid-channel count leads the first pitch.
template <typename Element>
class DW1To1FilterShaper : public DWFilterShaper<Element> {
public:
    DW1To1FilterShaper(const FilterData& filter, void* destination, uint64_t invalidC,
                       bool compress);

    uint64_t ComputeAlignedPackedWtPitchSize() const override;
    uint64_t ComputeFilterTargetSize() const override;
    void Repack(uint64_t size) override;

    uint64_t GetPitchNum() const { return mPitchNum; }
    /// Bytes of one pitch.
    uint64_t ComputeOCPackedSize() const;

private:
    void FillOnePackedPitch(uint64_t start);
    /// Slot `slot` of the pitch from `start` at kernel position (h, w), element by element.
    void FillPitchSlot(uint64_t start, uint64_t slot, uint64_t h, uint64_t w);
    void DWSkipChannelForInvalidC(uint64_t start);

    uint64_t mInvalidCount;
    uint64_t mPitchChannels;
    uint64_t mPitchNum;
};

/// Multiplier N > 1: per input channel a 256-byte aligned region of groups of 16 output
/// channels, one word each; 8-bit weights take the low byte of the word for an even input
/// channel and the high byte for an odd one, whose region follows the even one's. A last group
/// of fewer than 16 output channels is padded.
template <typename Element>
class DW1ToNFilterShaper : public DWFilterShaper<Element> {
public:
    DW1ToNFilterShaper(const FilterData& filter, void* destination, uint64_t invalidC,
                       bool compress, uint64_t multiplier);

    uint64_t ComputeAlignedPackedWtPitchSize() const override;
    uint64_t ComputeFilterTargetSize() const override;
    void Repack(uint64_t size) override;

    uint64_t ComputeInputActiCSize() const;

private:
    void RepackImpl();
    /// The weight and a zero byte in the order of `padFirst`; true when the weight is data.
    template <bool padFirst>
    bool FillWithPadding(uint64_t o, uint64_t c, uint64_t h, uint64_t w, bool force);
    template <bool padFirst>
    void PushValidVecWithPadding(bool valid);
    void AlignOffset();
    /// Moves the write position to `byte`, each element passed over recorded as Skip.
    void SkipTo(uint64_t byte);
    uint64_t Groups() const;
    uint64_t RegionSize() const;

    uint64_t mMultiplier;
    uint64_t mInputActiC;
    uint64_t mRegionAlign = 256;
};

extern template class DW1To1FilterShaper<uint8_t>;
extern template class DW1To1FilterShaper<uint16_t>;
extern template class DW1ToNFilterShaper<uint8_t>;
extern template class DW1ToNFilterShaper<uint16_t>;

}  // namespace qavren::krix::V1_X
