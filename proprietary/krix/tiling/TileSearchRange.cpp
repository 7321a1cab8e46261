/*
 * Builds the ranges of output tile sizes that a tiling search tries, and walks them. A
 * TileSearchRange is made for the last command of one or two; its Split and Use methods pick
 * start, end and step values, and CreateTileSearchRanges turns these into one range for each of H,
 * W and C and appends the triple to mRanges. TileIterateHelper walks such a triple like an
 * odometer, with TileSizeRange::iterator moving a single axis. Signs of steps carry the direction:
 * negative steps shrink the tile and positive ones grow it.
 */
#include "qavren/proprietary/krix/tiling/TileSearchRange.h"

#include <algorithm>
#include <numeric>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

// A grid of 0 means no grid, here and in RoundUp, so the value passes through unchanged.
uint32_t RoundDown(uint32_t value, uint32_t grid) {
    return grid == 0 ? value : value - value % grid;
}

uint32_t RoundUp(uint32_t value, uint32_t grid) {
    return grid == 0 ? value : AlignUp(value, grid);
}

uint32_t Extent(const NNCube& cube, DimensionsKind kind) {
    switch (kind) {
        case DimensionsKind::H:
            return cube.height;
        case DimensionsKind::W:
            return cube.width;
        case DimensionsKind::C:
            break;
    }
    return cube.channel;
}

int32_t StepOf(const TileSearchRangeStep& step, DimensionsKind kind) {
    switch (kind) {
        case DimensionsKind::H:
            return step.h;
        case DimensionsKind::W:
            return step.w;
        case DimensionsKind::C:
            break;
    }
    return step.c;
}

// The negation is done on unsigned values, since negating the lowest int32_t would overflow.
uint32_t Magnitude(int32_t step) {
    return step < 0 ? uint32_t(0) - uint32_t(step) : uint32_t(step);
}

constexpr DimensionsKind kAxes[] = {DimensionsKind::H, DimensionsKind::W, DimensionsKind::C};

}  // namespace

// Moves to the next size in the direction of the step and stops exactly at mEnd. The arithmetic is
// in 64 bits so that a downward step can go below zero before it is clamped.
TileSizeRange::iterator& TileSizeRange::iterator::operator++() {
    const int64_t extent = mExtent;
    int64_t next = extent;
    // A zero step describes a single size, so the first increment ends the range.
    if (mStep == 0) {
        next = mEnd;
    } else if (IsMultipleOf(mExtent, mAlign) || mAlign == 0) {
        next = extent + mStep;
        if (next < 0) {
            next = 0;
        }
        // Rounding after the step keeps sizes on the grid even when the step is smaller than the
        // grid: with a step of -8 and a grid of 16, 32 goes to 24 and then to 16.
        next = mStep < 0 ? RoundDown(uint32_t(next), mAlign) : RoundUp(uint32_t(next), mAlign);
    } else {
        // A start that lies off the grid first moves to the next grid value without a full step.
        // With a step and grid of 16, going down from 50 gives 48, then 32.
        next = mStep < 0 ? RoundDown(mExtent, mAlign) : RoundUp(mExtent, mAlign);
    }
    // Never past the end.
    next = mStep < 0 ? std::max<int64_t>(next, mEnd) : std::min<int64_t>(next, mEnd);
    mExtent = static_cast<uint32_t>(next);
    return *this;
}

TileIterateHelper::TileIterateHelper(const std::array<TileSizeRange, 3>& ranges)
    : mRanges(ranges), mIterators{ranges[0].begin(), ranges[1].begin(), ranges[2].begin()} {
    UpdateTile();
}

void TileIterateHelper::Restart(DimensionsKind kind) {
    IteratorOf(kind) = mRanges[static_cast<size_t>(kind)].begin();
}

// Carries like an odometer: H turns fastest, then W, then C. An axis that runs out restarts while
// the next slower one advances, and the walk is exhausted once C runs out. W is examined here
// after H has reached its end.
void TileIterateHelper::Carry() {
    if (!IteratorOf(DimensionsKind::H).AtEnd()) {
        return;
    }
    ++IteratorOf(DimensionsKind::W);
    Restart(DimensionsKind::H);
    if (!IteratorOf(DimensionsKind::W).AtEnd()) {
        return;
    }
    ++IteratorOf(DimensionsKind::C);
    Restart(DimensionsKind::H);
    Restart(DimensionsKind::W);
    mExhausted = IteratorOf(DimensionsKind::C).AtEnd();
}

// Has to run after Carry, which may have restarted an axis. The tile becomes empty when the walk
// is exhausted or when one axis stands at its end, because the value there is the excluded bound
// and not a size to try.
void TileIterateHelper::UpdateTile() {
    const bool atEnd = std::ranges::any_of(
        mIterators, [](const TileSizeRange::iterator& iterator) { return iterator.AtEnd(); });
    if (mExhausted || atEnd) {
        mTile = {};
        return;
    }
    mTile = {*IteratorOf(DimensionsKind::W), *IteratorOf(DimensionsKind::H),
             *IteratorOf(DimensionsKind::C)};
}

void TileIterateHelper::StepForward(std::initializer_list<DimensionsKind> kinds) {
    if (mExhausted) {
        return;
    }
    for (const DimensionsKind kind : kinds) {
        ++IteratorOf(kind);
    }
    Carry();
    UpdateTile();
}

// Advances just the axes whose check failed, X standing for W and Y for H, so sizes that differ
// only along passing axes are skipped. With no failed axis it falls back to the default step. The
// axes are advanced together before a single Carry.
void TileIterateHelper::StepForward(const V1_X::hardware::DiagnosisRecord& failedDims) {
    using V1_X::hardware::Axis;
    const bool w = failedDims.Failed(Axis::X);
    const bool h = failedDims.Failed(Axis::Y);
    const bool c = failedDims.Failed(Axis::C);
    if (!w && !h && !c) {
        StepForward();
        return;
    }
    if (mExhausted) {
        return;
    }
    if (w) {
        ++IteratorOf(DimensionsKind::W);
    }
    if (h) {
        ++IteratorOf(DimensionsKind::H);
    }
    if (c) {
        ++IteratorOf(DimensionsKind::C);
    }
    Carry();
    UpdateTile();
}

namespace V1_X {

TileSearchRange::TileSearchRange(const Params& params)
    : mTileDirection(params.tileDirection),
      mOpKind(params.opClass),
      mFullTile(params.fullTile),
      mMinTile(params.minTile),
      mMaxTile(params.maxTile),
      mDeconvRate(params.deconvRate),
      mFcBatch(params.fcBatch),
      mWgtLayout(params.weightLayout),
      mMaxStart(params.options.GetLevelClass() <= 2 ? 100 : 65535),
      mUnitSize(params.unitSize),
      mTileOptions(params.options) {
    // Room for the ranges of the widest way of searching, the five of UseMaxBuffer, at once:
    // a search makes a few and reads them once.
    mRanges.reserve(5);
}

TileSearchRange TileSearchRange::ForCommand(const CommandLayerInfo& info,
                                            const TileOptions& options) {
    return ForLastCommand(nullptr, info, options);
}

TileSearchRange TileSearchRange::ForPair(const CommandLayerInfo& first,
                                         const CommandLayerInfo& second,
                                         const TileOptions& options) {
    return ForLastCommand(&first, second, options);
}

// Gathers the parameters from the last command's layer and outputs, while the tile directions and
// the minimal tile come from the consultor, which sees both commands when there are two. The
// maximum tile starts out as the full output.
TileSearchRange TileSearchRange::ForLastCommand(const CommandLayerInfo* ahead,
                                                const CommandLayerInfo& info,
                                                const TileOptions& options) {
    // The consultor takes the first command first; the ranges are over the last one's output.
    const CommandLayerInfo& first = ahead != nullptr ? *ahead : info;
    const CommandLayerInfo* second = ahead != nullptr ? &info : nullptr;
    const hardware::TileDirection direction =
        hardware::ConstraintConsultorKRIX1::GetAvailTileDirection(first, second);
    Params params;
    params.tileDirection = {direction.x, direction.y, direction.c};
    params.opClass = TileCtxInnerUtils::GetKind(info.mLayer);
    params.fullTile = {info.mOutputW, info.mOutputH, info.mOutputC};
    params.minTile = hardware::ConstraintConsultorKRIX1::GetMinimalOutputTile(first, second);
    params.maxTile = params.fullTile;
    if (const auto* variant = FindFirstQIRLayer<qir::TransposeConv2DVariant>(&info.mLayer)) {
        params.deconvRate = variant->mDeconvRate;
    }
    if (const auto* fc = FindFirstQIRLayer<qir::FullyConnectedLayer>(&info.mLayer)) {
        const ArrayRef<uint32_t> dims = fc->GetResult(0)->GetShape().GetDimensions().GetDims();
        // The batch is the second dimension from the end: 4 for a result of 4 x 1000, and 1 when
        // there are fewer than two dimensions.
        params.fcBatch = dims.size() >= 2 ? dims[dims.size() - 2] : 1;
    }
    params.unitSize =
        static_cast<uint8_t>(GetTargetUnitSize(info.mLayer.GetResult(0)->GetShape().GetDataType()));
    params.options = options;
    return TileSearchRange(params);
}

bool TileSearchRange::IsConvolutionClass() const {
    return mOpKind == OpClass::Convolution || mOpKind == OpClass::Class3 ||
           mOpKind == OpClass::TransposeConvolution;
}

// Gives the grid, as W, H, C, on which tile sizes must lie. The tests are ordered, so the special
// grids for small or half-filled channel counts win over the general convolution grid of 16
// channels. With layout 11, for example, 24 output channels leave 8 over a multiple of 16 and give
// 16 x 4 x 8.
NNCube TileSearchRange::TileAlignment() const {
    const uint32_t outputC = mFullTile.channel;
    if (IsConvolutionClass()) {
        if ((mWgtLayout == 2 || mWgtLayout == 10) && outputC <= 4) {
            return {16, 8, 4};
        }
        if (mWgtLayout == 11 && outputC % 16 == 8) {
            return {16, 4, 8};
        }
        if (mTileDirection[2] && mWgtLayout == 8) {
            return {1, 1, 32};
        }
        if (mTileDirection[2] && mWgtLayout == 9) {
            return {1, 1, 64};
        }
        return {1, 1, 16};
    }
    if (mOpKind == OpClass::Depthwise || mOpKind == OpClass::Class4) {
        // Aligning to the full channel count means the channels are not split.
        return {1, 1, outputC};
    }
    if (mOpKind == OpClass::Class9) {
        return {1, 1, mUnitSize == 1 ? 16u : 8u};
    }
    return {1, 1, 1};
}

// Turns a start, a last size and a step into one range per axis. Sizes are aligned first and then
// held between the minimal and the full tile, so the range can differ from what the caller passed.
// An axis that may not be tiled starts and ends at the full extent.
void TileSearchRange::CreateTileSearchRanges(const NNCube& from, const NNCube& to,
                                             const TileSearchRangeStep& step) {
    const NNCube alignment = TileAlignment();
    std::array<TileSizeRange, 3> ranges;
    for (const DimensionsKind axis : kAxes) {
        const auto index = static_cast<size_t>(axis);
        // The directions are stored (W, H, C).
        const bool tiled = mTileDirection[axis == DimensionsKind::W   ? 0
                                          : axis == DimensionsKind::H ? 1
                                                                      : 2];
        const uint32_t align = Extent(alignment, axis);
        const uint32_t full = Extent(mFullTile, axis);
        const uint32_t lowest = Extent(mMinTile, axis);
        uint32_t first = tiled ? RoundUp(Extent(from, axis), align) : full;
        uint32_t last = tiled ? RoundUp(Extent(to, axis), align) : full;
        // The lower bound is itself limited to the full extent, because std::clamp requires its
        // low bound not to exceed its high one.
        first = std::clamp(first, std::min(lowest, full), full);
        if (mOpKind == OpClass::FullyConnected) {
            // Fully connected layers ignore the requested start: H and W start at 1 and the
            // channels at 512 divided by the batch, so a batch of 4 starts at 128.
            first = axis == DimensionsKind::C ? SafeDivide(512u, mFcBatch) : 1;
        }
        if (mOpKind == OpClass::TransposeConvolution && axis != DimensionsKind::C) {
            const uint32_t rate =
                (axis == DimensionsKind::W ? mDeconvRate.width : mDeconvRate.height) + 1;
            // The start becomes a multiple of the rate plus one; with a rate of 1, a start of 5
            // becomes 6.
            first = RoundUp(first, rate);
        }
        const int32_t stepExtent = StepOf(step, axis);
        last = std::clamp(last, std::min(lowest, full), full);
        const int64_t unit = stepExtent < 0 ? -1 : 1;
        // The end is exclusive and lies one past the last size in the direction of travel. Going
        // down from 48 to 16, it is 15.
        int64_t end = int64_t{last} + unit;
        const bool beyond = stepExtent < 0 ? end < first : end > first;
        if (!beyond) {
            // When the start already lies at or past the end, the range shrinks to the start
            // alone. Going down from 16 with a last size of 32, the end would be 31, so it becomes
            // 15.
            end = int64_t{first} + unit;
        }
        TileSizeRange& range = ranges[index];
        range.mFirst = first;
        // Going down to a last size of 0 gives an end of -1, which would turn into a huge number
        // as uint32_t.
        range.mEnd = static_cast<uint32_t>(std::max<int64_t>(end, 0));
        range.mStep = stepExtent;
        // The least common multiple keeps each size a multiple of both step and alignment: a step
        // of 24 with an alignment of 16 gives 48.
        range.mAlign = align == 0 || stepExtent == 0 ? 0 : std::lcm(Magnitude(stepExtent), align);
        range.mKind = axis;
    }
    mRanges.emplace_back(ranges);
}

// Starts a downward search at about half the extent, capped by mMaxStart and rounded up to the
// step. At level class 2, an extent of 224 with a step of 16 is capped at 100 and rounded to 112.
// If the step is not smaller than the half, the full extent is returned: 20 with a step of 16
// stays 20.
uint32_t TileSearchRange::HalvingStart(uint32_t full, int32_t step) const {
    const uint32_t half = std::min<uint32_t>(mMaxStart, (full / 2) & 0x7FFF);
    const uint32_t magnitude = Magnitude(step);
    return magnitude < half ? RoundUp(half, magnitude) & 0xFFFF : full;
}

void TileSearchRange::SplitXDim(const TileSearchRangeStep& step) {
    const NNCube& m = mMinTile;
    const NNCube& full = mMaxTile;
    const uint32_t lowest = RoundUp(m.width, Magnitude(step.w));
    const uint32_t first = std::max(HalvingStart(full.width, step.w), lowest);
    CreateTileSearchRanges({first, full.height, full.channel}, {lowest, full.height, full.channel},
                           {-step.w, step.h, step.c});
}

// Shrinks the height while width and channels stay full. With a height start of 112, a minimum of
// 10 and a step of 16, the lowest size is 16 and the heights run 112, 96 and so on down to 16,
// where the grid allows it.
void TileSearchRange::SplitYDim(const TileSearchRangeStep& step) {
    const NNCube& m = mMinTile;
    const NNCube& full = mMaxTile;
    const uint32_t lowest = std::min(full.height, RoundUp(m.height, Magnitude(step.h)));
    const uint32_t first = std::max(HalvingStart(full.height, step.h), lowest);
    CreateTileSearchRanges({full.width, first, full.channel}, {full.width, lowest, full.channel},
                           {step.w, -step.h, step.c});
}

// Unlike the W and H splits, this one grows from the minimal channel count towards half of the
// channels. A minimum of 16, a step of 16 and 256 channels give 16, 32 and so on up to 128.
void TileSearchRange::SplitChannelDim(const TileSearchRangeStep& step) {
    const NNCube& full = mMaxTile;
    const uint32_t first = RoundUp(mMinTile.channel, Magnitude(step.c));
    const uint32_t half = full.channel / 2;
    uint32_t last = Magnitude(step.c) < half ? RoundUp(half, Magnitude(step.c)) : full.channel;
    // Keeps the last size from falling below the first, which would reverse the range.
    last = std::max(last, first);
    CreateTileSearchRanges({full.width, full.height, first}, {full.width, full.height, last},
                           {step.w, step.h, step.c});
}

// Up to level class 2 the search starts near half of each extent, which leaves fewer sizes to try;
// above that it starts from the full tile. The channels stay full either way, so the sign of their
// step makes no difference.
void TileSearchRange::SplitXYDims(const TileSearchRangeStep& step) {
    const NNCube& m = mMinTile;
    const NNCube& full = mMaxTile;
    if (mTileOptions.GetLevelClass() <= 2) {
        const uint32_t w = std::max(HalvingStart(full.width, step.w), m.width);
        const uint32_t h = std::max(HalvingStart(full.height, step.h), m.height);
        CreateTileSearchRanges({w, h, full.channel}, {m.width, m.height, full.channel},
                               {-step.w, -step.h, step.c});
        return;
    }
    CreateTileSearchRanges(full, {m.width, m.height, full.channel}, {-step.w, -step.h, -step.c});
}

void TileSearchRange::SplitXYCDims(const TileSearchRangeStep& step) {
    const NNCube& m = mMinTile;
    const NNCube& full = mMaxTile;
    NNCube first = full;
    if (mTileOptions.GetLevelClass() <= 2) {
        first = {std::max(HalvingStart(full.width, step.w), m.width),
                 std::max(HalvingStart(full.height, step.h), m.height), full.channel};
    }
    CreateTileSearchRanges(first, m, {-step.w, -step.h, -step.c});
}

// An empty step leaves just the minimal tile, which is how CreateMinimalTileRange uses this.
void TileSearchRange::UseBottomUp(const TileSearchRangeStep& step) {
    CreateTileSearchRanges(mMinTile, mMaxTile, step);
}

void TileSearchRange::UseConvBufSingleMode() {
    CreateTileSearchRanges(mFullTile, mFullTile, {});
}

void TileSearchRange::UseConvBufActivationSingleMode(uint32_t channels) {
    const NNCube tile = {mFullTile.width, mFullTile.height, channels};
    CreateTileSearchRanges(tile, tile, {});
}

void TileSearchRange::UseConvBufWeightSingleMode(uint32_t width, uint32_t height) {
    const NNCube tile = {width, height, mFullTile.channel};
    CreateTileSearchRanges(tile, tile, {});
}

void TileSearchRange::UseFCBlock() {
    const NNCube tile = {1, 1, SafeDivide(512u, mFcBatch)};
    CreateTileSearchRanges(tile, tile, {});
}

// A given tile is still aligned and clamped by CreateTileSearchRanges; without one, no range is
// added.
void TileSearchRange::UseExternalOTile(const std::optional<NNCube>& given) {
    if (given) {
        CreateTileSearchRanges(*given, *given, {});
    }
}

void TileSearchRange::UseContinualX(const TileSearchRangeStep& step) {
    SplitYDim(step);
    SplitXYDims(step);
    SplitXYCDims(step);
}

// Convolutions and depthwise layers get ranges that cut along Y, X, C and XY before the one over
// all three axes. Other classes get the last one alone. A further split here needs a larger
// reserve in the constructor to avoid reallocation.
void TileSearchRange::UseMaxBuffer(const TileSearchRangeStep& step) {
    const bool cut =
        IsConvolutionClass() || mOpKind == OpClass::Depthwise || mOpKind == OpClass::Class4;
    if (cut) {
        SplitYDim(step);
        SplitXDim(step);
        SplitChannelDim(step);
        SplitXYDims(step);
    }
    SplitXYCDims(step);
}

// Empty steps turn both splits into single tiles: one of about half the width, the other with the
// minimal channel count.
void TileSearchRange::CreateSpecialResizeBilinearRange() {
    SplitXDim({});
    SplitChannelDim({});
}

void TileSearchRange::CreateMinimalTileRange() {
    if (mOpKind == OpClass::FullyConnected) {
        UseFCBlock();
        return;
    }
    // Three single tiles follow: minimal channels on the full plane, the minimal plane with full
    // channels, and the tile that is minimal along all axes.
    UseConvBufActivationSingleMode(mMinTile.channel);
    UseConvBufWeightSingleMode(mMinTile.width, mMinTile.height);
    UseBottomUp({});
}

}  // namespace V1_X
}  // namespace qavren::krix
