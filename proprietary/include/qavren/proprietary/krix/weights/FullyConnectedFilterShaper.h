#pragma once

// The fully-connected layouts, for a batch of one and for larger batches. The filter [O, C] is
// seen as [O, 1, 1, C]. A 512-byte compute unit holds four runs of 64 output channels by one
// 16-bit word of input slots.

#include <cstdint>

#include "qavren/proprietary/krix/weights/FilterShaper.h"

namespace qavren::krix::V1_X {

template <typename Element>
class FCFilterShaper : public FilterShaperBase<Element> {
public:
    uint64_t ComputeFilterTargetSize() const override;

protected:
    FCFilterShaper(const FilterData& filter, void* destination, uint64_t batch, uint64_t invalidC,
                   bool compress);

    /// The slots of output channel o from c0, one word.
    void FillWord(uint64_t o, uint64_t c0);

    /// The word of slots from c0 of each of the 64 output channels from o0: one run.
    void FillRun(uint64_t o0, uint64_t c0);

    /// Ends a compute unit of compressed output that began at `unitStart`. A unit made only of
    /// padding has no data, but the header has a bit for each of its words: it takes a whole
    /// unit of skipped words so that later units keep their place against the header.
    void CloseComputeUnit(uint64_t unitStart);

    uint64_t mChannelBlock;
    uint64_t mOutputGroup;
};

/// Two half-filters: output channels 0-63, 128-191, 256-319, 384-447 of every group of 512,
/// then the others; each input word takes one compute unit.
template <typename Element>
class FCBatch1FilterShaper : public FCFilterShaper<Element> {
public:
    FCBatch1FilterShaper(const FilterData& filter, void* destination, uint64_t invalidC,
                         bool compress);

    uint64_t ComputeAlignedPackedWtPitchSize() const override;
    void Repack(uint64_t size) override;

private:
    void FillHalfFilter(uint64_t start);
    void FillIChannel(uint64_t o0);
    void FillHalfOChannel(uint64_t o0, uint64_t c0);
    void FillHalfOChannelPitch(uint64_t o0, uint64_t c0);

    uint64_t mPitchCount = 0;
    uint64_t mUnitStart = 0;
};

/// Per group of 64 output channels two halves, the even input words and the odd ones; a
/// compute unit holds four words of one group.
template <typename Element>
class FCBatch8FilterShaper : public FCFilterShaper<Element> {
public:
    FCBatch8FilterShaper(const FilterData& filter, void* destination, uint64_t invalidC,
                         bool compress);

    uint64_t ComputeAlignedPackedWtPitchSize() const override;
    void Repack(uint64_t size) override;

private:
    void FillBatchGroup(uint64_t o0);
    void FillHalfCUs(uint64_t o0, uint64_t start);
    void FillCU(uint64_t o0, uint64_t b);
};

extern template class FCBatch1FilterShaper<uint8_t>;
extern template class FCBatch1FilterShaper<uint16_t>;
extern template class FCBatch8FilterShaper<uint8_t>;
extern template class FCBatch8FilterShaper<uint16_t>;

}  // namespace qavren::krix::V1_X
