/*
 * Turns a convolution record into register fields of a command and supplies the packed filter
 * bytes that go with it. EncodeImpl drives the register side: it writes the weight shape, packed
 * pitch, stride and padding, decompression and options, then the mode and the update flags.
 * ChooseFilterLayout alone maps a mode and its flags to a filter family, so the pitch in
 * EncodeImpl and the size in ComputeFCWtAxiPSize rest on the same choice. FillConvFilter and
 * FillWtHeader touch no register; they copy out of the TargetFilter found for the layer's constant
 * filter.
 */
#include "qavren/proprietary/krix/codegen/ConvEngine.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X {
namespace {

// The layer has to be a convolution and its filter a constant, since the packed bytes are looked
// up by that constant.
const TargetFilter& GetTargetFilter(const qir::Layer& layer) {
    const auto& convolution = qir::cast<qir::ConvolutionBase>(layer);
    return TargetFilter::Get(*qir::cast<qir::Constant>(convolution.GetFilter()));
}

/// Extents past the field's 16 bits are written as 0.
constexpr uint32_t kWideChannels = 0xFFFF;
/// The accumulator shifts by 1 to 8 bits.
constexpr uint32_t kMaxAcc40BitShift = 8;

// In these two modes the first and last filter extents change roles, which GetInputWtKSize and
// GetInputWtCSize account for.
bool IsDepthwise(ConvMode mode) {
    return mode == ConvMode::DW || mode == ConvMode::DW_1TON;
}

/// The encoding of a dilation rate, a power of two on this hardware: its trailing zero bits.
uint32_t Log2Rate(uint32_t rate) {
    // Rates 1, 2 and 4 give 0, 1 and 2. A rate of 0 is taken apart because countr_zero would
    // return 32 for it; it is encoded like a rate of 1.
    return rate == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(rate));
}

}  // namespace

FilterLayout ChooseFilterLayout(const FilterLayoutQuery& query) {
    FilterLayout layout;
    layout.invalidC = query.invalidC;
    layout.compressed = query.compressed;
    switch (query.mode) {
        case ConvMode::CONV:
            // A plain convolution takes the OC4 family for either flag; the dilated and transposed
            // modes below look at is4CHMode alone.
            layout.family =
                query.is4CHMode || query.is1CHMode ? FilterFamily::OC4Conv : FilterFamily::Conv;
            break;
        case ConvMode::DILATED_CONV:
            layout.family = query.is4CHMode ? FilterFamily::OC4Conv : FilterFamily::Conv;
            break;
        case ConvMode::TRANSPOSE_CONV:
            layout.family =
                query.is4CHMode ? FilterFamily::OC4TransposeConv : FilterFamily::TransposeConv;
            break;
        case ConvMode::DW:
            layout.family = FilterFamily::DW1To1;
            break;
        case ConvMode::DW_1TON:
            layout.family = FilterFamily::DW1ToN;
            // Only this mode passes the multiplier on; in the others the layout keeps its initial
            // one.
            layout.multiplier = query.multiplier;
            break;
        case ConvMode::FC:
            // Every row count other than 1 takes the batch-8 family, not just a count of 8.
            layout.family = query.rowCount == 1 ? FilterFamily::FCBatch1 : FilterFamily::FCBatch8;
            break;
    }
    return layout;
}

std::array<uint32_t, 4> GetFilterExtents(const qir::Shape& weight) {
    const ArrayRef<uint32_t> extents = weight.GetDimensions().GetDims();
    // A matrix is widened so that callers can index four extents whatever the mode: {1000, 512}
    // becomes {1000, 1, 1, 512}, with the last extent still at index 3.
    if (extents.size() == 2) {
        return {extents[0], 1, 1, extents[1]};
    }
    QAVREN_CHECK(extents.size() == 4) << "a filter of rank " << extents.size();
    return {extents[0], extents[1], extents[2], extents[3]};
}

FilterData GetFilterGeometry(const qir::Shape& weight) {
    FilterData filter;
    filter.type = weight.GetDataType();
    filter.dimensions = GetFilterExtents(weight);
    return filter;
}

// Depends on its arguments alone, so it needs no engine. The result is half the packed size in
// bytes: a filter packed into 4096 bytes gives 2048.
uint64_t ComputeFCWtAxiPSize(const qir::Shape& weight, uint32_t rowCount, uint64_t invalidC) {
    const FilterLayout layout =
        ChooseFilterLayout({.mode = ConvMode::FC, .rowCount = rowCount, .invalidC = invalidC});
    return ComputeFilterTargetSize(layout, GetFilterGeometry(weight)) >> 1;
}

ConvEngineImpl::ConvEngineImpl(Command& command, const ci::CommandInfo& info, Mode mode,
                               const qir::Shape& weight, const qir::Constant* bias,
                               uint8_t invalidC)
    : mMode(mode), mInvalidC(invalidC), mCommand(command), mInfo(info), mWeight(weight) {
    QAVREN_CHECK(bias != nullptr) << "a convolution command without its constant bias";
    // A bias holding only zeros counts as none: ConvBiasEn is then written as 0, and CfgConvAddUpd
    // depends on the data type alone.
    mBias = qir::HasNonZeroData(bias) ? 1 : 0;
}

qir::DataType ConvEngineImpl::GetDataType() const {
    return mInfo.mInputShape.mDataType;
}

uint32_t ConvEngineImpl::GetInputWtKSize() const {
    const std::array<uint32_t, 4> extents = GetFilterExtents(mWeight);
    // The invalid channels count only for depthwise filters: extents {1, 3, 3, 32} with mInvalidC
    // 2 give 34, while {64, 3, 3, 32} in another mode gives 64.
    return IsDepthwise(mMode) ? extents[3] + mInvalidC : extents[0];
}

uint32_t ConvEngineImpl::GetInputWtCSize() const {
    const std::array<uint32_t, 4> extents = GetFilterExtents(mWeight);
    return IsDepthwise(mMode) ? extents[0] : extents[3];
}

FilterLayout ConvEngineImpl::GetFilterLayout() const {
    // Built from the members at each call, so the channel modes, row count, multiplier and
    // compression flag must be final before EncodeImpl computes the pitch.
    return ChooseFilterLayout({.mode = mMode,
                               .is1CHMode = mIs1CHMode != 0,
                               .is4CHMode = mIs4CHMode != 0,
                               .rowCount = mRowCount,
                               .invalidC = mInvalidC,
                               .multiplier = mDepthMultiplier,
                               .compressed = mCompressed != 0});
}

void ConvEngineImpl::FillConvFilter(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    const TargetFilter& filter = GetTargetFilter(layer);
    // Asking for fewer bytes than the packed filter has is allowed and copies its beginning;
    // asking for more would read past its end.
    QAVREN_CHECK(size <= filter.mTargetSize)
        << "a filter of " << filter.mTargetSize << " bytes cannot fill " << size;
    std::memcpy(destination, filter.mTarget, size);
}

void ConvEngineImpl::FillWtHeader(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    const TargetFilter& filter = GetTargetFilter(layer);
    // A filter without a header leaves the destination untouched, whatever size was asked for.
    if (filter.mWtHeaderSize == 0) {
        return;
    }
    QAVREN_CHECK(size <= filter.mWtHeaderSize)
        << "a header of " << filter.mWtHeaderSize << " bytes cannot fill " << size;
    std::memcpy(destination, filter.mWtHeader, size);
}

bool ConvEngineImpl::EncodeImpl() {
    EncodeWeightShape();
    mCommand.Set(RegFieldId::PackedWeightPitchSize,
                 ComputeAlignedPackedWtPitchSize(GetFilterLayout(), GetFilterGeometry(mWeight)));
    EncodeStrideAndPad();
    EncodeDecompression();
    EncodeOptions();

    const bool perChannel = IsPerChannel();
    mCommand.Set(RegFieldId::ConvFunc, static_cast<uint8_t>(mMode));
    mCommand.Set(RegFieldId::ConvDrateX, Log2Rate(mDilationRate.width));
    mCommand.Set(RegFieldId::ConvDrateY, Log2Rate(mDilationRate.height));
    mCommand.Set(RegFieldId::ConvRquConstChannelwiseEn, perChannel);
    mCommand.Set(RegFieldId::ConvBiasEn, mBias);

    // Such types need the additive constants updated even without a bias, so CfgConvAddUpd can be
    // 1 while ConvBiasEn is 0.
    const bool asymmetric = GetDataType().GetValue() > 0xBF;
    mCommand.Set(RegFieldId::CfgConvMulUpd, perChannel);
    mCommand.Set(RegFieldId::CfgRquMulUpd, perChannel);
    mCommand.Set(RegFieldId::CfgRquShiftUpd, perChannel);
    mCommand.Set(RegFieldId::CfgConvAddUpd, mBias != 0 || asymmetric);
    return true;
}

void ConvEngineImpl::EncodeWeightShape() {
    const std::array<uint32_t, 4> extents = GetFilterExtents(mWeight);
    uint32_t channels = GetInputWtCSize();
    // 65534 is the largest count written as itself; from 65535 on the field holds 0.
    if (channels >= kWideChannels) {
        channels = 0;
    }
    WriteRegisterIfNonZero(
        mCommand, RegId::InputWtShape0,
        {{RegFieldId::InputWtKSize, GetInputWtKSize()}, {RegFieldId::InputWtFhSize, extents[1]}});
    WriteRegisterIfNonZero(
        mCommand, RegId::InputWtShape1,
        {{RegFieldId::InputWtFwSize, extents[2]}, {RegFieldId::InputWtCSize, channels}});
}

void ConvEngineImpl::EncodeStrideAndPad() {
    // A fully connected command gets its weight size here and returns, so neither the
    // deconvolution rates nor the padding are written for it.
    if (mMode == Mode::FC) {
        mCommand.Set(RegFieldId::CblFcWtAxiPsize,
                     ComputeFCWtAxiPSize(mWeight, mRowCount, mInvalidC));
        return;
    }
    mCommand.Set(RegFieldId::DconvDrateW, mDeconvRate.width);
    mCommand.Set(RegFieldId::DconvDrateH, mDeconvRate.height);
    WriteRegisterIfNonZero(mCommand, RegId::ConvPad,
                           {{RegFieldId::ConvPadLeft, mPadding.left},
                            {RegFieldId::ConvPadRight, mPadding.right},
                            {RegFieldId::ConvPadTop, mPadding.top},
                            {RegFieldId::ConvPadBottom, mPadding.bottom},
                            {RegFieldId::ConvPadValue, mPadValue}});
}

void ConvEngineImpl::EncodeDecompression() {
    if (mCompressed == 0) {
        return;
    }
    mCommand.Set(RegFieldId::CblWdecEn, 1);
    mCommand.Set(RegFieldId::CblWdecHdPreultra, 1);
    // CblFcFunc is composed as a whole, with the threshold field at 0, and is written only when
    // there is a fill value to carry.
    if (mPivot != 0) {
        mCommand.SetRegister(
            RegId::CblFcFunc,
            ComposeRegister(RegId::CblFcFunc,
                            {{RegFieldId::CblWdecFillDat, mPivot}, {RegFieldId::CblActThr, 0}}));
    }
}

void ConvEngineImpl::EncodeOptions() {
    if (mMode == Mode::DW_1TON) {
        // The size doubles for one-byte elements: a multiplier of 3 is written as 6 for them and
        // as 3 for wider ones.
        const uint32_t size =
            GetDataType().GetSize() == 1 ? mDepthMultiplier * 2u : mDepthMultiplier;
        mCommand.SetTruncated(RegFieldId::ConvDw1TonSize, size);
    }
    const uint32_t shift = mInfo.mAcc40BitShift;
    if (shift == 0) {
        return;
    }
    if (shift > kMaxAcc40BitShift) {
        QAVREN_LOG(FATAL) << "Unsupported ACC 40 bit mode shift amount";
        std::abort();
    }
    mCommand.Set(RegFieldId::ConvAcc40BEn, 1);
    // The field counts from 0, so shifts 1 to 8 are stored as 0 to 7. A shift of 0 has returned
    // above, which keeps the subtraction from wrapping.
    mCommand.Set(RegFieldId::ConvAcc40BShift, shift - 1);
}

}  // namespace qavren::krix::V1_X
