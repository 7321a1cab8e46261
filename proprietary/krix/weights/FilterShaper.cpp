#include "qavren/proprietary/krix/weights/FilterShaper.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::krix {

void SafeCastData(Float16* destination, const float* source, uint64_t count) {
    for (uint64_t index = 0; index < count; ++index) {
        destination[index] = Float16(source[index]);
    }
}

namespace V1_X {
namespace {

constexpr uint64_t kComputeUnitBytes = 512;

uint64_t ElementCount(const std::array<uint32_t, 4>& dimensions) {
    return uint64_t{dimensions[0]} * dimensions[1] * dimensions[2] * dimensions[3];
}

/// The packed element of one source element of the given kind.
template <typename Element>
std::vector<Element> Convert(const FilterData& filter) {
    const uint64_t count = ElementCount(filter.dimensions);
    std::vector<Element> converted(count);
    if constexpr (sizeof(Element) == 2) {
        if (filter.type.GetKind() == qir::DataType::Float32) {
            SafeCastData(reinterpret_cast<Float16*>(converted.data()),
                         static_cast<const float*>(filter.elements), count);
            return converted;
        }
        const auto* source = static_cast<const int32_t*>(filter.elements);
        for (uint64_t index = 0; index < count; ++index) {
            converted[index] = static_cast<uint16_t>(static_cast<uint32_t>(source[index]));
        }
    }
    return converted;
}

/// The state of a word from those of its two bytes: Valid when either is, Skip when both are,
/// else Invalid.
uint8_t FoldStates(uint8_t low, uint8_t high) {
    const auto valid = static_cast<uint8_t>(FilterState::Valid);
    const bool either = low == valid || high == valid;
    return either ? valid : static_cast<uint8_t>(low & high);
}

bool NeedsConversion(qir::DataType type) {
    return type.GetKind() == qir::DataType::Int32 || type.GetKind() == qir::DataType::Float32;
}

bool IsHalf(qir::DataType type) {
    return type.GetKind() == qir::DataType::Float16 || type.GetKind() == qir::DataType::Float32;
}

}  // namespace

FilterShaper::FilterShaper(const std::array<uint32_t, 4>& dimensions, uint64_t elementSize,
                           uint64_t invalidC)
    : mDimensions(dimensions), mElementSize(elementSize), mInvalidC(invalidC) {
    mPackedC = C() + InvalidSlots() + (NeedSkipChannelOverMSBForInvalidC() ? 1 : 0);
}

bool FilterShaper::NeedSkipChannelOverMSBForInvalidC() const {
    return mElementSize == 1 && (mInvalidC & 1) != 0 && C() % 2 == 0;
}

void FilterShaper::PushValidVec(bool valid) {
    mValidVec.Push(valid ? FilterState::Valid : FilterState::Invalid);
}

void FilterShaper::AlignOffsetWithComputeUnit() {
    const uint64_t aligned = AlignUp(mOffset, kComputeUnitBytes / mElementSize);
    mValidVec.Append(aligned - mOffset, FilterState::Skip);
    mOffset = aligned;
}

void FilterShaper::AlignOffsetWithPackedSize() {
    mOffset = AlignUp(mOffset, ComputeAlignedPackedWtPitchSize() / mElementSize);
}

void FilterShaper::PrepareToCompress() {
    mValidVec.Reserve(ComputeFilterTargetSize() / mElementSize);
}

void FilterShaper::PackValidVector() {
    if (mElementSize == 2) {
        return;
    }
    if (mElementSize != 1) {
        QAVREN_LOG(FATAL) << "Unsupport bytes of data type";
        std::abort();
    }
    std::vector<FilterState>& all = mValidVec.Get();
    const uint64_t words = all.size() / 2;
    auto* states = reinterpret_cast<uint8_t*>(all.data());
    // Whole chunks through a buffer of their own and without branches, so that the compiler
    // folds many pairs at once: in place, it could not tell the writes from later reads.
    constexpr uint64_t kChunkWords = 64;
    uint8_t folded[kChunkWords];
    uint64_t word = 0;
    for (; word + kChunkWords <= words; word += kChunkWords) {
        const uint8_t* pairs = states + 2 * word;
        for (uint64_t index = 0; index < kChunkWords; ++index) {
            folded[index] = FoldStates(pairs[2 * index], pairs[2 * index + 1]);
        }
        std::memcpy(states + word, folded, kChunkWords);
    }
    for (; word < words; ++word) {
        states[word] = FoldStates(states[2 * word], states[2 * word + 1]);
    }
    all.resize(words);
}

template <typename Element>
FilterShaperBase<Element>::FilterShaperBase(const FilterData& filter, void* destination,
                                            uint64_t invalidC, bool compress)
    : FilterShaper(filter.dimensions, sizeof(Element), invalidC),
      mPartnerSlotOffset(InvalidSlots()),
      mSrc(static_cast<const Element*>(filter.elements)),
      mDst(static_cast<Element*>(destination)),
      mCompress(compress),
      mHalf(IsHalf(filter.type)),
      mZeroPoints(filter.zeroPoints) {
    if (filter.elements != nullptr && NeedsConversion(filter.type)) {
        mConverted = Convert<Element>(filter);
        mSrc = mConverted.data();
    }
}

template <typename Element>
std::vector<FilterState> FilterShaperBase<Element>::RepackAndCompress(uint64_t size) {
    PrepareToCompress();
    this->Repack(size);
    PackValidVector();
    return std::move(mValidVec.Get());
}

template <typename Element>
Element FilterShaperBase<Element>::GetZeroPoint(uint64_t o) const {
    if (mHalf || mZeroPoints.empty()) {
        return 0;
    }
    // Output channels beyond a per-channel list are padding; they have no zero point.
    const bool perChannel = mZeroPoints.size() > 1;
    if (perChannel && o >= mZeroPoints.size()) {
        return 0;
    }
    return static_cast<Element>(mZeroPoints[perChannel ? o : 0]);
}

template <typename Element>
bool FilterShaperBase<Element>::Fill(uint64_t o, uint64_t c, uint64_t h, uint64_t w, bool force) {
    if (o < O() && c < C()) {
        mDst[mOffset++] = Read(((o * H() + h) * W() + w) * C() + c);
        return true;
    }
    // The high byte of a word whose low byte is the last input channel.
    const bool isPartner = (c + mPartnerSlotOffset) % 2 == 1;
    if (sizeof(Element) == 1 && c == C() && isPartner && o < O()) {
        mDst[mOffset++] = GetZeroPoint(o);
        return true;
    }
    if (!mCompress || force) {
        ++mOffset;
    }
    return false;
}

template <typename Element>
void FilterShaperBase<Element>::FillWords(uint64_t first, uint64_t stride, uint64_t words) {
    Element* destination = mDst + mOffset;
    // Read once: a store of 8-bit elements could change the member in the compiler's eyes.
    const Element* const source = mSrc;
    for (uint64_t word = 0; word < words; ++word) {
        const uint64_t start = first + word * stride;
        if constexpr (sizeof(Element) == 1) {
            std::memcpy(destination, source + start, kElementsPerWord);
        } else {
            *destination = Read(start);
        }
        destination += kElementsPerWord;
    }
    mOffset += words * kElementsPerWord;
    if (mCompress) {
        mValidVec.Append(words * kElementsPerWord, FilterState::Valid);
    }
}

template <typename Element>
void FilterShaperBase<Element>::SkipChannelForInvalidC(uint64_t o) {
    mDst[mOffset++] = GetZeroPoint(o);
    if (mCompress) {
        mValidVec.Push(FilterState::Skip);
    }
}

template <typename Element>
void FilterShaperBase<Element>::FillSlot(uint64_t o, uint64_t s, uint64_t h, uint64_t w,
                                         bool force) {
    const uint64_t invalidSlots = InvalidSlots();
    if (s < invalidSlots && o < O()) {
        SkipChannelForInvalidC(o);
        return;
    }
    // The invalid slot of an output channel beyond the filter is padding like the rest of it.
    const uint64_t c = s < invalidSlots ? C() + 1 : s - invalidSlots;
    const bool valid = Fill(o, c, h, w, force);
    if (mCompress) {
        PushValidVec(valid);
    }
}

template <typename Element>
void FilterShaperBase<Element>::FillSlotsOfOutputs(uint64_t o, uint64_t outputs, uint64_t s,
                                                   uint64_t slots, uint64_t h, uint64_t w,
                                                   bool force) {
    // What FillSlot does with a slot of an output channel of the filter.
    enum class Kind : uint8_t { InvalidSlot, Channel, Partner, Padding };
    constexpr uint64_t kMaxSlots = 2;
    QAVREN_CHECK_LE(slots, kMaxSlots) << ": slots of more than one word";
    std::array<Kind, kMaxSlots> kinds{};
    std::array<FilterState, kMaxSlots> states{};
    for (uint64_t slot = 0; slot < slots; ++slot) {
        const uint64_t c = s + slot - InvalidSlots();
        if (s + slot < InvalidSlots()) {
            kinds[slot] = Kind::InvalidSlot;
            states[slot] = FilterState::Skip;
        } else if (c < C()) {
            kinds[slot] = Kind::Channel;
            states[slot] = FilterState::Valid;
        } else if (sizeof(Element) == 1 && c == C() && (c + mPartnerSlotOffset) % 2 == 1) {
            kinds[slot] = Kind::Partner;
            states[slot] = FilterState::Valid;
        } else {
            kinds[slot] = Kind::Padding;
            states[slot] = FilterState::Invalid;
        }
    }
    // The write position is kept apart from the shaper while the elements go out: a store of
    // an element, of a character type for 8-bit data, could change it in the compiler's eyes.
    Element* const destination = mDst;
    const uint64_t padding = !mCompress || force ? 1 : 0;
    const uint64_t filterSize = H() * W() * C();
    // Taken modulo 2^64 before the invalid slot: right for every channel slot that it serves.
    const uint64_t kernelOffset = (h * W() + w) * C() + s - InvalidSlots();
    uint64_t offset = mOffset;
    for (uint64_t output = o; output < o + outputs; ++output) {
        const uint64_t position = output * filterSize + kernelOffset;
        for (uint64_t slot = 0; slot < slots; ++slot) {
            switch (kinds[slot]) {
                case Kind::InvalidSlot:
                case Kind::Partner:
                    destination[offset++] = GetZeroPoint(output);
                    break;
                case Kind::Channel:
                    destination[offset++] = Read(position + slot);
                    break;
                case Kind::Padding:
                    offset += padding;
                    break;
            }
        }
    }
    mOffset = offset;
    if (!mCompress) {
        return;
    }
    // Every output records the same states, slot by slot.
    if (slots == 1 || states[0] == states[1]) {
        mValidVec.Append(outputs * slots, states[0]);
        return;
    }
    for (uint64_t output = 0; output < outputs; ++output) {
        for (uint64_t slot = 0; slot < slots; ++slot) {
            mValidVec.Push(states[slot]);
        }
    }
}

template <typename Element>
void FilterShaperBase<Element>::WriteZero() {
    mDst[mOffset++] = 0;
}

template class FilterShaperBase<uint8_t>;
template class FilterShaperBase<uint16_t>;

}  // namespace V1_X
}  // namespace qavren::krix
