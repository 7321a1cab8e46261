#pragma once

// The families of output tiles that a tiler tries for a command. Each range is three axes, each
// from a first extent towards an end in steps on a grid; a range is walked from its first tile
// with H changing fastest, and a refusal along W or C skips straight to the next extent there.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/Diagnosis.h"
#include "qavren/proprietary/krix/tiling/TileCtxInnerUtils.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"

namespace qavren::krix {

/// One axis of a range. Every extent after the first lies on the grid.
struct TileSizeRange {
    class iterator {
    public:
        iterator(const TileSizeRange& range, uint32_t extent)
            : mEnd(range.mEnd),
              mStep(range.mStep),
              mAlign(range.mAlign),
              mKind(range.mKind),
              mExtent(extent) {}

        /// One step on the grid, or onto it from an extent off it; never past the end.
        iterator& operator++();
        uint32_t operator*() const { return mExtent; }
        bool AtEnd() const { return mExtent == mEnd; }
        DimensionsKind GetKind() const { return mKind; }

    private:
        uint32_t mEnd;
        int32_t mStep;
        uint32_t mAlign;
        DimensionsKind mKind;
        uint32_t mExtent;
    };

    iterator begin() const { return {*this, mFirst}; }

    uint32_t mFirst = 0;
    /// One past the last extent in the direction of the step.
    uint32_t mEnd = 0;
    /// Negative when the extents shrink.
    int32_t mStep = 0;
    /// The least common multiple of the step and the axis alignment.
    uint32_t mAlign = 0;
    DimensionsKind mKind = DimensionsKind::H;
};

/// The step of a range along W, H and C.
struct TileSearchRangeStep {
    int32_t w = 1;
    int32_t h = 1;
    int32_t c = 1;
};

/// Walks one range. A zero tile means the range is over.
class TileIterateHelper {
public:
    /// The axes in the order H, W, C.
    explicit TileIterateHelper(const std::array<TileSizeRange, 3>& ranges);

    const NNCube& GetTile() const { return mTile; }
    const std::array<TileSizeRange, 3>& GetRanges() const { return mRanges; }

    /// Advances H.
    void StepForward() { StepForward({DimensionsKind::H}); }
    /// Advances the listed axes, then carries like an odometer with H innermost.
    void StepForward(std::initializer_list<DimensionsKind> kinds);
    /// Advances W, H and C where the record flags them, in that order; H alone with no flag.
    void StepForward(const V1_X::hardware::DiagnosisRecord& failedDims);

private:
    TileSizeRange::iterator& IteratorOf(DimensionsKind kind) {
        return mIterators[static_cast<size_t>(kind)];
    }
    void Restart(DimensionsKind kind);
    void Carry();
    void UpdateTile();

    std::array<TileSizeRange, 3> mRanges;
    /// By DimensionsKind, which orders the axes as the ranges are.
    std::array<TileSizeRange::iterator, 3> mIterators;
    bool mExhausted = false;
    NNCube mTile;
};

namespace V1_X {

/// Builds the search ranges of one command, in the order asked for.
class TileSearchRange {
public:
    struct Params {
        std::array<bool, 3> tileDirection{true, true, true};
        OpClass opClass = OpClass::Other;
        NNCube fullTile;
        NNCube minTile;
        NNCube maxTile;
        NNSize deconvRate{1, 1};
        uint32_t fcBatch = 1;
        uint8_t weightLayout = 7;
        uint8_t unitSize = 1;
        TileOptions options;
    };

    explicit TileSearchRange(const Params& params);
    /// From a command: its allowed directions and minimal tile, with the output as bound.
    static TileSearchRange ForCommand(const CommandLayerInfo& info, const TileOptions& options);
    /// From a fused pair: the second command's output, bounded by what the pair allows.
    static TileSearchRange ForPair(const CommandLayerInfo& first, const CommandLayerInfo& second,
                                   const TileOptions& options);

    /// (W, H, C) of the grid along each axis.
    NNCube TileAlignment() const;
    /// Appends the range from `from` towards `to` in steps of `step`.
    void CreateTileSearchRanges(const NNCube& from, const NNCube& to,
                                const TileSearchRangeStep& step);

    void SplitXDim(const TileSearchRangeStep& step);
    void SplitYDim(const TileSearchRangeStep& step);
    void SplitChannelDim(const TileSearchRangeStep& step);
    void SplitXYDims(const TileSearchRangeStep& step);
    void SplitXYCDims(const TileSearchRangeStep& step);
    void UseBottomUp(const TileSearchRangeStep& step);
    void UseConvBufSingleMode();
    void UseConvBufActivationSingleMode(uint32_t channels);
    void UseConvBufWeightSingleMode(uint32_t width, uint32_t height);
    void UseFCBlock();
    void UseExternalOTile(const std::optional<NNCube>& given);

    void UseContinualX(const TileSearchRangeStep& step);
    void UseMaxBuffer(const TileSearchRangeStep& step);
    void CreateSpecialResizeBilinearRange();
    void CreateMinimalTileRange();

    const std::vector<TileIterateHelper>& GetRanges() const { return mRanges; }
    uint16_t GetMaxStart() const { return mMaxStart; }

private:
    /// The ranges over `info`'s output, of a pair when `ahead`, the command before it, is given.
    static TileSearchRange ForLastCommand(const CommandLayerInfo* ahead,
                                          const CommandLayerInfo& info, const TileOptions& options);
    /// The first extent of a halving range along an axis.
    uint32_t HalvingStart(uint32_t full, int32_t step) const;
    bool IsConvolutionClass() const;

    std::array<bool, 3> mTileDirection;
    OpClass mOpKind;
    NNCube mFullTile;
    NNCube mMinTile;
    NNCube mMaxTile;
    NNSize mDeconvRate;
    uint32_t mFcBatch;
    uint8_t mWgtLayout;
    uint16_t mMaxStart;
    uint8_t mUnitSize;
    TileOptions mTileOptions;
    std::vector<TileIterateHelper> mRanges;
};

}  // namespace V1_X
}  // namespace qavren::krix
