#pragma once

// The convolution layouts: the general one, 16 output channels a group, and the one for few
// output channels; and the transpose-convolution layouts, which pack the filter rotated by 180
// degrees in the kernel plane with the same two.

#include <cstdint>
#include <vector>

#include "qavren/proprietary/krix/weights/FilterShaper.h"

namespace qavren::krix::V1_X {

/// Each group of 16 output channels takes two pitches, one per half of the input channels: the
/// first holds the slot pairs 0-1, 4-5, ... (8-bit) or the even slots (16-bit), the second the
/// others. A 32-byte run holds one word per output channel of one channel block and kernel
/// position.
template <typename Element>
class ConvFilterShaper : public FilterShaperBase<Element> {
public:
    ConvFilterShaper(const FilterData& filter, void* destination, uint64_t invalidC, bool compress);

    uint64_t ComputeAlignedPackedWtPitchSize() const override;
    uint64_t ComputeFilterTargetSize() const override;
    void Repack(uint64_t size) override;

protected:
    void FillPackedFilter(uint64_t group, uint64_t start);
    /// Channel block `block` of output group `group` at every kernel position.
    void FillChannelBlock(uint64_t group, uint64_t block);

    uint64_t mElemsPerWord;
    uint64_t mChannelBlock;
    uint64_t mOutputGroup;
};

/// One 16-byte basic unit per (word of input slots, kernel position), one word per output
/// channel and zeros after them; at most 8 output channels. The whole filter is one pitch.
template <typename Element>
class OC4ConvFilterShaper : public FilterShaperBase<Element> {
public:
    OC4ConvFilterShaper(const FilterData& filter, void* destination, uint64_t invalidC,
                        bool compress);

    uint64_t ComputeAlignedPackedWtPitchSize() const override;
    uint64_t ComputeFilterTargetSize() const override;
    void Repack(uint64_t size) override;

protected:
    void AlignOffsetWithBasicUnit();

    uint64_t mElemsPerWord;
};

/// Packs `Layout` over a copy of the filter rotated by 180 degrees in the kernel plane, which
/// each packing makes and frees.
template <typename Element, template <typename> class Layout>
class RotatedFilterShaper : public Layout<Element> {
public:
    using Layout<Element>::Layout;

    /// Also the packing of RepackAndCompress.
    void Repack(uint64_t size) override;

private:
    std::vector<Element> CreateRotatedFilterData() const;
    void Rotate(Element* buffer) const;
};

template <typename Element>
using TransposeConvFilterShaper = RotatedFilterShaper<Element, ConvFilterShaper>;
template <typename Element>
using OC4TransposeConvFilterShaper = RotatedFilterShaper<Element, OC4ConvFilterShaper>;

extern template class ConvFilterShaper<uint8_t>;
extern template class ConvFilterShaper<uint16_t>;
extern template class OC4ConvFilterShaper<uint8_t>;
extern template class OC4ConvFilterShaper<uint16_t>;
extern template class RotatedFilterShaper<uint8_t, ConvFilterShaper>;
extern template class RotatedFilterShaper<uint16_t, ConvFilterShaper>;
extern template class RotatedFilterShaper<uint8_t, OC4ConvFilterShaper>;
extern template class RotatedFilterShaper<uint16_t, OC4ConvFilterShaper>;

}  // namespace qavren::krix::V1_X
