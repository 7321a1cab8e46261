#pragma once

// Filter shapers: they turn a weight constant [O, H, W, C] (output channels, kernel rows, kernel
// columns, input channels) into one of the packed layouts that the accelerator reads, and tell
// the packed size without any data. A shaper borrows the filter and the destination from its
// caller, who zero-fills the destination first: padding is passed over without being written.
// A shaper is used by one thread at a time.

#include <array>
#include <cstdint>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Float16.h"
#include "qavren/qir/DataType.h"

namespace qavren::krix {

/// Converts floats to half precision, rounding to nearest with ties to even; beyond the half
/// range a value becomes an infinity.
void SafeCastData(Float16* destination, const float* source, uint64_t count);

namespace V1_X {

/// What compression makes of one packed element (after packing: of one 16-bit word).
enum class FilterState : uint8_t {
    Invalid = 0,  ///< padding that takes nothing from the filter
    Valid = 1,    ///< an element of the filter, or padding that the layout writes as data
    Skip = 0xFF,  ///< present in the data, left out of the compressor's statistics
};

/// The states of compressed output, in order. States appended one kind after another are
/// gathered and stored as one run when the kind changes: a shaper appends a run at each kernel
/// position, and storing each at once would cost a call apiece.
class FilterStateList {
public:
    void Reserve(uint64_t count) { mStates.reserve(count); }

    void Append(uint64_t count, FilterState state) {
        if (count == 0) {
            return;
        }
        if (state != mPendingState) {
            Store();
            mPendingState = state;
        }
        mPending += count;
    }

    void Push(FilterState state) { Append(1, state); }

    /// Every state appended, in order.
    std::vector<FilterState>& Get() {
        Store();
        return mStates;
    }

private:
    void Store() {
        if (mPending == 1) {
            mStates.push_back(mPendingState);
        } else if (mPending > 1) {
            mStates.insert(mStates.end(), mPending, mPendingState);
        }
        mPending = 0;
    }

    std::vector<FilterState> mStates;
    /// The run not yet stored: `mPending` states of `mPendingState`.
    FilterState mPendingState = FilterState::Invalid;
    uint64_t mPending = 0;
};

/// A weight constant as the shapers read it.
struct FilterData {
    qir::DataType type;
    /// O, H, W, C. A fully-connected filter [O, C] is [O, 1, 1, C].
    std::array<uint32_t, 4> dimensions{};
    /// Elements in the type's own layout; null for the size queries.
    const void* elements = nullptr;
    /// One per output channel, or one for all; empty means 0.
    ArrayRef<int32_t> zeroPoints;
};

/// The interface of every layout.
class FilterShaper {
public:
    virtual ~FilterShaper() = default;

    /// Bytes of one packed pitch.
    virtual uint64_t ComputeAlignedPackedWtPitchSize() const = 0;

    /// Bytes of the whole packed filter.
    virtual uint64_t ComputeFilterTargetSize() const = 0;

    /// Packs the filter into the destination, which holds at least ComputeFilterTargetSize()
    /// bytes. `size` is the destination's size.
    virtual void Repack(uint64_t size) = 0;

    /// Packs in compressed-output mode and returns one state per 16-bit word of the packed data.
    virtual std::vector<FilterState> RepackAndCompress(uint64_t size) = 0;

protected:
    FilterShaper(const std::array<uint32_t, 4>& dimensions, uint64_t elementSize,
                 uint64_t invalidC);

    uint64_t O() const { return mDimensions[0]; }
    uint64_t H() const { return mDimensions[1]; }
    uint64_t W() const { return mDimensions[2]; }
    uint64_t C() const { return mDimensions[3]; }

    /// The slot before the first input channel that an odd invalid-channel count of 8-bit
    /// input takes: 1 or 0.
    uint64_t InvalidSlots() const { return mElementSize == 1 && (mInvalidC & 1) != 0 ? 1 : 0; }

    /// Whether, with 8-bit input behind an odd invalid-channel count and an even channel count,
    /// the last channel's partner byte takes a slot of its own.
    bool NeedSkipChannelOverMSBForInvalidC() const;

    void PushValidVec(bool valid);

    /// Up to the next 512-byte compute unit, each element passed over recorded as Skip.
    void AlignOffsetWithComputeUnit();

    /// Up to the next pitch, nothing recorded.
    void AlignOffsetWithPackedSize();

    void PrepareToCompress();

    /// Folds the states to one per 16-bit word: a word is Valid when either byte is, Skip when
    /// both are, else Invalid.
    void PackValidVector();

    std::array<uint32_t, 4> mDimensions;
    uint64_t mElementSize;
    /// The write position, in elements.
    uint64_t mOffset = 0;
    uint64_t mInvalidC;
    /// Input-channel slots: the channels, the invalid slot, the partner slot.
    uint64_t mPackedC;
    FilterStateList mValidVec;
};

/// What the layouts share, over the packed element: `uint8_t` for 8-bit data, `uint16_t` for
/// 16-bit and half-precision data. Int32 filters are cut to their low 16 bits and Float32
/// filters converted to half precision into a copy that the shaper owns.
template <typename Element>
class FilterShaperBase : public FilterShaper {
public:
    std::vector<FilterState> RepackAndCompress(uint64_t size) override;

protected:
    FilterShaperBase(const FilterData& filter, void* destination, uint64_t invalidC, bool compress);

    /// The zero point of output channel o in the packed type; 0 for half precision.
    Element GetZeroPoint(uint64_t o) const;

    /// Source element `index` as it is packed: a half-precision negative zero becomes zero.
    Element Read(uint64_t index) const {
        const Element element = mSrc[index];
        if constexpr (sizeof(Element) == 1) {
            return element;
        } else {
            return mHalf && element == kNegativeZero ? Element{0} : element;
        }
    }

    /// Elements of one packed 16-bit word.
    static constexpr uint64_t kElementsPerWord = 2 / sizeof(Element);

    /// Whether outputs [o, o + outputs) are the filter's and input-channel slots [s, s + slots)
    /// its channels: then each output's elements at one kernel position are consecutive.
    bool IsInside(uint64_t o, uint64_t outputs, uint64_t s, uint64_t slots) const {
        return o + outputs <= O() && s >= InvalidSlots() && s + slots - InvalidSlots() <= C();
    }

    /// Whether input-channel slot s and every later one hold neither a channel, nor the invalid
    /// slot, nor the odd-channel partner: padding for every output channel.
    bool IsBeyondChannels(uint64_t s) const {
        if (s < InvalidSlots()) {
            return false;
        }
        const uint64_t c = s - InvalidSlots();
        const bool isPartner = sizeof(Element) == 1 && (c + mPartnerSlotOffset) % 2 == 1;
        return c > C() || (c == C() && !isPartner);
    }

    /// Writes `words` packed words at the write position, word r from the source elements at
    /// `first + r * stride` on, each element recorded Valid in compressed mode: what Fill does
    /// for as many elements inside the filter.
    void FillWords(uint64_t first, uint64_t stride, uint64_t words);

    /// Writes filter element (o, h, w, c) at the write position, or its odd-channel partner;
    /// true when it wrote data. Padding advances the position unless output is compressed and
    /// `force` is false: then it is absent from the data.
    bool Fill(uint64_t o, uint64_t c, uint64_t h, uint64_t w, bool force);

    /// Passes over `count` padding elements as Fill does each: the position advances unless
    /// output is compressed and `force` is false, and compressed output records them Invalid.
    void SkipPadding(uint64_t count, bool force) {
        if (!mCompress || force) {
            mOffset += count;
        }
        if (mCompress) {
            mValidVec.Append(count, FilterState::Invalid);
        }
    }

    /// Writes o's zero point in place of the invalid channel, recorded as Skip.
    void SkipChannelForInvalidC(uint64_t o);

    /// Input-channel slot s of output channel o: the invalid slot, or channel s less the
    /// invalid slots, recorded in compressed mode.
    void FillSlot(uint64_t o, uint64_t s, uint64_t h, uint64_t w, bool force);

    /// FillSlot for outputs [o, o + outputs), all the filter's, and slots [s, s + slots) of each
    /// in turn, with each slot's kind worked out once for all the outputs.
    void FillSlotsOfOutputs(uint64_t o, uint64_t outputs, uint64_t s, uint64_t slots, uint64_t h,
                            uint64_t w, bool force);

    /// Writes a zero element.
    void WriteZero();

    static constexpr uint16_t kNegativeZero = 0x8000;

    /// The slot that lies before the first channel: the odd-channel partner test counts from it.
    uint64_t mPartnerSlotOffset;
    std::vector<Element> mConverted;
    const Element* mSrc;
    Element* mDst;
    bool mCompress;
    bool mHalf;
    ArrayRef<int32_t> mZeroPoints;
};

extern template class FilterShaperBase<uint8_t>;
extern template class FilterShaperBase<uint16_t>;

}  // namespace V1_X
}  // namespace qavren::krix
