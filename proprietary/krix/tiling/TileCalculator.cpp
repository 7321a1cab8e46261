/*
 * Works out, from one output tile, the tiles that the stages of a command read.
 * CreateTileConfigGivenOTile goes backwards: output tile, count, step and modifiers, then the
 * cTile level, then the iTile level. TileHelperCollector picks a helper per level from the
 * command's layers; a level without one takes over the tile after it, apart from the exchange of W
 * and C by TNPS. For two fused commands the later one is computed first, and its input tile
 * becomes the earlier one's output tile. Failure comes back as false, a null pointer or an empty
 * optional.
 */
#include "qavren/proprietary/krix/tiling/TileCalculator.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::tile {
namespace {

using hardware::CropBox;

constexpr NNPadding kNoPadding{};

/// Tile arithmetic is signed: an empty next tile deduces an empty tile, not a wrapped one.
uint32_t NonNegative(int64_t value) {
    // Clamps at both ends: a value above UINT32_MAX saturates, one below zero becomes 0.
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
}

NNCube ExtentsOf(const qir::Tensor& tensor) {
    const qir::Dimensions dims = qir::Dimensions::NormalizeTo4D(tensor.GetShape().GetDimensions());
    return {dims[qir::Dimensions::W], dims[qir::Dimensions::H], dims[qir::Dimensions::C]};
}

/// (W, H) of a convolution's filter, stored (O, H, W, I).
NNSize FilterOf(const qir::ConvolutionBase& convolution) {
    const NNCube extents = ExtentsOf(*convolution.GetFilter());
    return {extents.width, extents.height};
}

/// A window that slides with a stride over a padded input: the convolutions and the poolings.
int64_t Window(uint32_t tile, uint32_t stride, uint32_t filter) {
    // The first output element needs a whole filter, each further one a stride more: tile 4,
    // stride 2 and filter 3 give 2 * 3 + 3 = 9.
    return tile == 0 ? 0 : int64_t{stride} * (int64_t{tile} - 1) + filter;
}

// Deduces the input tile of a convolution. FillITileConfigs and GetModifierDefault both go through
// the virtual BackwardDeduceTile, so a subclass that changes the window rule changes tile,
// modifiers and effective padding together. The convolution is held by reference and has to
// outlive the helper.
class Conv2DWithSPTileCalculator : public ITileCalculateHelper {
public:
    Conv2DWithSPTileCalculator(const qir::Convolution2DBase& convolution)
        : mConvolution(convolution), mFilter(FilterOf(convolution)) {}

    bool FillITileConfigs(TileEncodeConfig& config) const override {
        config.mITile = BackwardDeduceTile(config.mCTile);
        config.mITileStep = GetStepping(mConvolution.mStride, config.mCTileStep, false);
        const DeducedModifier deduced =
            GetModifierDefault(*this, GetInputShape(), GetPadding(), config, config.mITileStep,
                               config.mITile, config.mCTile, config.mCTileModifier);
        config.mITileModifier = deduced.mModifier;
        config.mEffConvPadding = deduced.mEffectivePadding;
        config.mConvStride = mConvolution.mStride;
        return !config.mITile.IsZero();
    }

    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        // The channel extent is the input's full depth, however the output tile is split in C.
        const NNSize stride = mConvolution.mStride;
        return {NonNegative(Window(tile.width, stride.width, mFilter.width)),
                NonNegative(Window(tile.height, stride.height, mFilter.height)),
                GetInputShape().channel};
    }

    NNCube GetInputShape() const override { return ExtentsOf(*mConvolution.GetInput()); }
    NNPadding GetPadding() const override { return mConvolution.mPadding; }

protected:
    const qir::Convolution2DBase& mConvolution;
    NNSize mFilter;
};

class Conv2DTileCalculator : public Conv2DWithSPTileCalculator {
public:
    using Conv2DWithSPTileCalculator::Conv2DWithSPTileCalculator;
};

class DepthwiseConv2DTileCalculator : public Conv2DWithSPTileCalculator {
public:
    using Conv2DWithSPTileCalculator::Conv2DWithSPTileCalculator;
};

class DilatedConvLikeOpTileCalculator : public Conv2DWithSPTileCalculator {
public:
    using Conv2DWithSPTileCalculator::Conv2DWithSPTileCalculator;

    /// The window of a dilated filter: t + d (f - 1) with stride 1, and the stride's gaps between
    /// the windows of a strided one.
    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        const NNSize dilation = mConvolution.mDilationRate;
        const NNSize stride = mConvolution.mStride;
        // Tile 5, stride 1, rate 2 and filter 3: the filter reaches 2 * 2 + 1 = 5 elements, so the
        // tile is 4 + 5 = 9. With rate 1 the result equals Window.
        const auto deduce = [](uint32_t extent, uint32_t step, uint32_t rate, uint32_t filter) {
            const int64_t reach = int64_t{rate} * (int64_t{filter} - 1) + 1;
            return extent == 0 ? 0 : NonNegative(int64_t{step} * (extent - 1) + reach);
        };
        return {deduce(tile.width, stride.width, dilation.width, mFilter.width),
                deduce(tile.height, stride.height, dilation.height, mFilter.height),
                GetInputShape().channel};
    }
};

// W and H pass straight through and the channel extent comes from the filter. There is no padding
// to account for, so the modifiers are cleared and the step is the cTile's own.
class FullyConnectedTileCalculator : public ITileCalculateHelper {
public:
    explicit FullyConnectedTileCalculator(const qir::FullyConnectedLayer& fc) : mFC(fc) {}

    bool FillITileConfigs(TileEncodeConfig& config) const override {
        config.mITile = BackwardDeduceTile(config.mCTile);
        config.mITileStep = config.mCTileStep;
        config.mITileModifier = {};
        return !config.mITile.IsZero();
    }

    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        return {tile.width, tile.height, mFC.GetFilterChannelSize()};
    }

    NNCube GetInputShape() const override { return ExtentsOf(*mFC.GetInput()); }
    NNPadding GetPadding() const override { return kNoPadding; }

private:
    const qir::FullyConnectedLayer& mFC;
};

CropBox BoxOf(const qir::CropAndResizeLayer& crop, uint32_t index) {
    // Operand 1 holds four corners per box, so box 2 starts at value 8. Corners past the end of
    // the data stay 0.
    const ArrayRef<float> boxes = qir::cast<qir::Value>(crop.GetOperand(1))->GetData<float>();
    CropBox box{};
    for (size_t corner = 0; corner < box.size() && size_t{index} * 4 + corner < boxes.size();
         ++corner) {
        box[corner] = boxes[size_t{index} * 4 + corner];
    }
    return box;
}

// Fixes the input distance per output element once, in the constructor; the tile deductions then
// use that scale, and FillITileConfigs hands it on in mResizeScale.
class ResizeTileCalculator : public ITileCalculateHelper {
public:
    ResizeTileCalculator(compiler::TargetId::Kind kind, const CommandLayerInfo& info,
                         const qir::ResizeBase& resize)
        : mResize(resize) {
        const double inW = resize.GetInputWidth();
        const double inH = resize.GetInputHeight();
        const double outW = resize.GetOutputWidth();
        const double outH = resize.GetOutputHeight();
        const auto cornered = [](double in, double out) {
            // Maps the first and last elements onto each other: 5 inputs to 9 outputs give 4 / 8 =
            // 0.5. A single output has no such distance and takes 0, which avoids a division by
            // zero.
            return out == 1 ? 0.0 : (in - 1) / (out - 1);
        };
        const hardware::ConstraintConsultorKRIX1 consultor(kind);
        CropBox box{};
        bool fixWidth = true;
        bool fixHeight = true;
        if (const auto* plain = qir::dyn_cast<qir::ResizeLayer>(&resize)) {
            if (plain->mAlignCorners) {
                mScale = {cornered(inW, outW), cornered(inH, outH)};
            } else {
                mScale = {outW == 0 ? 0 : inW / outW, outH == 0 ? 0 : inH / outH};
                // Without aligned corners, an axis with one input element keeps its raw scale and
                // skips the fix-up below.
                fixWidth = inW != 1;
                fixHeight = inH != 1;
            }
        } else {
            box = BoxOf(qir::cast<qir::CropAndResizeLayer>(resize), info.mBoxIndex);
            // Box corners run top, left, bottom, right, so [3] - [1] is the share of the width: 9
            // inputs, 5 outputs and a box from 0.25 to 0.75 give 8 / 4 * 0.5 = 1.
            mScale = {cornered(inW, outW) * (box[3] - box[1]),
                      cornered(inH, outH) * (box[2] - box[0])};
        }
        if (fixWidth) {
            mScale.width = consultor.FixupScaleFactor<true>(mScale.width, box, info);
        }
        if (fixHeight) {
            mScale.height = consultor.FixupScaleFactor<false>(mScale.height, box, info);
        }
    }

    bool FillITileConfigs(TileEncodeConfig& config) const override {
        config.mITile = BackwardDeduceTile(config.mCTile);
        config.mITileStep = config.mCTileStep;
        config.mITileModifier = config.mCTileModifier;
        config.mResizeScale = mScale;
        return !config.mITile.IsZero();
    }

    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        const auto deduce = [](uint32_t extent, double scale) {
            // The distance covered by the tile, rounded down, plus 3 elements: scale 0.5 and
            // extent 8 give floor(3.5) + 3 = 6.
            return extent == 0 ? 0 : NonNegative(int64_t(std::floor(scale * (extent - 1))) + 3);
        };
        return {deduce(tile.width, mScale.width), deduce(tile.height, mScale.height), tile.channel};
    }

    NNCube GetInputShape() const override { return ExtentsOf(*mResize.GetOperand(0)); }
    NNPadding GetPadding() const override { return kNoPadding; }

private:
    const qir::ResizeBase& mResize;
    ResizeScale mScale;
};

/// The window of a pooling layer or of a pooling custom operation.
struct PoolingWindow {
    NNSize filter;
    NNSize stride;
    NNPadding padding;
    NNCube input;
};

// Deduces the cTile in front of a pooling. When a TNPS transpose follows the pooling, the output
// tile has W and C exchanged, so tile and step are both read crosswise.
class PoolingTileCalculator : public CTileCalculateHelper {
public:
    explicit PoolingTileCalculator(const PoolingWindow& window) : mWindow(window) {}

    bool FillCTileConfigs(TileEncodeConfig& config) const override {
        config.mCTile = BackwardDeduceTile(config.mOTile);
        config.mCTileStep = GetStepping(mWindow.stride, config.mOTileStep, IsTransposed());
        const DeducedModifier deduced =
            GetModifierDefault(*this, GetInputShape(), GetPadding(), config, config.mCTileStep,
                               config.mCTile, config.mOTile, config.mOTileModifier);
        config.mCTileModifier = deduced.mModifier;
        config.mEffPoolPadding = deduced.mEffectivePadding;
        return !config.mCTile.IsZero();
    }

    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        // Transposed, with a 2 x 2 filter, stride 2 and output tile (32, 8, 16), the window runs
        // over C: width 2 * 15 + 2 = 32, height 2 * 7 + 2 = 16, and the channel extent is the
        // output's width, 32.
        const uint32_t across = IsTransposed() ? tile.channel : tile.width;
        return {NonNegative(Window(across, mWindow.stride.width, mWindow.filter.width)),
                NonNegative(Window(tile.height, mWindow.stride.height, mWindow.filter.height)),
                IsTransposed() ? tile.width : tile.channel};
    }

    NNCube GetInputShape() const override { return mWindow.input; }
    NNPadding GetPadding() const override { return mWindow.padding; }

private:
    PoolingWindow mWindow;
};

/// Rearrangements that scale W and H by block sizes.
class RearrangeTileCalculator : public CTileCalculateHelper {
public:
    RearrangeTileCalculator(NNCube input, NNPadding padding) : mInput(input), mPadding(padding) {}

    // Subclasses supply BackwardDeduceTile and StepOf, which must scale W and H alike, or tiles
    // and steps no longer match. Of GetModifierDefault's result just the modifiers are kept; the
    // effective padding is dropped.
    bool FillCTileConfigs(TileEncodeConfig& config) const override {
        config.mCTile = BackwardDeduceTile(config.mOTile);
        config.mCTileStep = StepOf(config.mOTileStep);
        config.mCTileModifier =
            GetModifierDefault(*this, GetInputShape(), GetPadding(), config, config.mCTileStep,
                               config.mCTile, config.mOTile, config.mOTileModifier)
                .mModifier;
        return !config.mCTile.IsZero();
    }

    NNCube GetInputShape() const override { return mInput; }
    NNPadding GetPadding() const override { return mPadding; }

protected:
    virtual NNCube StepOf(const NNCube& outputStep) const = 0;

    NNCube mInput;
    NNPadding mPadding;
};

class DepthToSpaceTileCalculator : public RearrangeTileCalculator {
public:
    DepthToSpaceTileCalculator(NNCube input, uint32_t block)
        : RearrangeTileCalculator(input, kNoPadding), mBlock(block) {}

    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        // Block 2 turns a 32 x 32 output tile into 16 x 16. The channel extent is the whole
        // input's, while StepOf passes the channel step on.
        return {SafeDivide(tile.width, mBlock), SafeDivide(tile.height, mBlock), mInput.channel};
    }

private:
    NNCube StepOf(const NNCube& step) const override {
        return {SafeDivide(step.width, mBlock), SafeDivide(step.height, mBlock), step.channel};
    }

    uint32_t mBlock;
};

class SpaceToDepthTileCalculator : public RearrangeTileCalculator {
public:
    SpaceToDepthTileCalculator(NNCube input, uint32_t block, NNPadding padding = kNoPadding)
        : RearrangeTileCalculator(input, padding), mBlock(block) {}

    NNCube BackwardDeduceTile(const NNCube& tile) const override {
        // W alone grows by the block: width 8 with block 2 reads 16, and the height stays. StepOf
        // follows the same rule.
        return {tile.width * mBlock, tile.height, mInput.channel};
    }

private:
    NNCube StepOf(const NNCube& step) const override {
        return {step.width * mBlock, step.height, step.channel};
    }

    uint32_t mBlock;
};

/// The same rule along W, with the block width and the layer's paddings.
class SpaceToBatchTileCalculator : public SpaceToDepthTileCalculator {
public:
    using SpaceToDepthTileCalculator::SpaceToDepthTileCalculator;
};

PoolingWindow WindowOf(const qir::Pool2DBase& pool) {
    return {pool.mFilterShape, pool.mStride, pool.mPadding, ExtentsOf(*pool.GetInput())};
}

PoolingWindow WindowOf(const qir::BackendCustomLayer& custom) {
    const qir::Dimensions dims =
        qir::Dimensions::NormalizeTo4D(GetInputShape(custom).GetDimensions());
    return {GetFilterShape(custom),
            GetStride(custom),
            GetPadding(custom),
            {dims[qir::Dimensions::W], dims[qir::Dimensions::H], dims[qir::Dimensions::C]}};
}

/// (top, right, bottom, left) of a space-to-batch's paddings [[top, bottom], [left, right]].
NNPadding PaddingOf(const qir::SpaceToBatchLayer& layer) {
    const ArrayRef<int32_t> values = layer.GetPaddingData();
    const auto at = [&](size_t index) {
        return index < values.size() ? static_cast<uint32_t>(std::max(values[index], 0)) : 0u;
    };
    // [[1, 2], [3, 4]] becomes top 1, right 4, bottom 2, left 3. Negative or absent values count
    // as 0.
    return {at(0), at(3), at(1), at(2)};
}

/// The block width of a space-to-batch: the second value of its block shape.
uint32_t BlockWidthOf(const qir::SpaceToBatchLayer& layer) {
    const ArrayRef<int32_t> block = qir::cast<qir::Value>(layer.GetOperand(1))->GetData<int32_t>();
    return block.size() > 1 ? static_cast<uint32_t>(std::max(block[1], 0)) : 1;
}

uint32_t BlockSizeOf(int32_t size) {
    return static_cast<uint32_t>(std::max(size, 0));
}

/// The first value p + k s (k = 0, 1, ...) not below x, less x.
int64_t TopLeftTilePad(int64_t p, int64_t s, int64_t x) {
    // With p at or past x, the first value is p itself. With p below x and a step that isn't
    // positive the result is negative, which the caller rejects.
    if (p >= x || s <= 0) {
        return p - x;
    }
    // The division rounds up: p = 1, s = 2, x = 4 gives k = 2, so the first input element lies at
    // 5, one place after the start of the tile.
    const int64_t k = (x - p + s - 1) / s;
    return p + k * s - x;
}

/// t + x + s - a, with a the first value p + 1 + k s above t + x.
int64_t BottomRightTilePad(int64_t p, int64_t s, int64_t t, int64_t x) {
    // Counts what follows the last input element in a tile from x to t + x: p = 1, s = 2, t = 5, x
    // = 4 gives limit 9, a = 2 + (7 / 2 + 1) * 2 = 10 and 9 + 2 - 10 = 1. A padding far beyond the
    // limit makes the result negative.
    const int64_t limit = t + x;
    int64_t a = p + 1;
    if (a <= limit && s > 0) {
        a += ((limit - a) / s + 1) * s;
    }
    return t + x + s - a;
}

// Treats a transposed convolution as a plain one over a grid: the input with zeros inserted
// between its elements. The tTile is measured on that grid, the iTile on the real input, and mSW
// and mSH are the distances between two real elements on the grid. The input modifiers come from
// counting real elements at each edge; GetModifierDefault is used for the effective padding alone.
class TransposeConv2DTileCalculator : public Conv2DWithSPTileCalculator {
public:
    explicit TransposeConv2DTileCalculator(const qir::TransposeConv2DVariant& variant)
        : Conv2DWithSPTileCalculator(variant),
          mSW(variant.mDeconvRate.width + 1),
          mSH(variant.mDeconvRate.height + 1) {}

    bool FillITileConfigs(TileEncodeConfig& config) const override {
        const NNCube tT = BackwardDeduceTile(config.mCTile);
        const NNCube tS = config.mCTileStep;
        const NNPadding padding = GetPadding();
        // The pads describe the tile that starts one step in. Real elements begin at the padding
        // and repeat every mSW or mSH, so the pads are the zeros before the first and after the
        // last of them in that tile.
        const int64_t padTop = TopLeftTilePad(padding.top, mSH, tS.height);
        const int64_t padLeft = TopLeftTilePad(padding.left, mSW, tS.width);
        const int64_t padRight = BottomRightTilePad(padding.left, mSW, tT.width, tS.width);
        const int64_t padBottom = BottomRightTilePad(padding.top, mSH, tT.height, tS.height);
        if (padTop < 0 || padLeft < 0 || padRight < 0 || padBottom < 0) {
            return false;
        }
        config.mDeconvTilePad = {uint32_t(padTop), uint32_t(padRight), uint32_t(padBottom),
                                 uint32_t(padLeft)};
        config.mTTile = tT;
        config.mTTileStep = tS;
        // A grid width of 5 with padLeft 1 and mSW 2 has real elements at 1 and 3, so InputOf
        // gives 2.
        config.mITile = {InputOf(tT.width, padLeft, mSW), InputOf(tT.height, padTop, mSH),
                         tT.channel};
        config.mITileStep = {tS.width / mSW, tS.height / mSH, tS.channel};
        config.mConvStride = mConvolution.mStride;

        const NNCube zeroInserted = ZeroInsertedInput();
        // The grid extents take the place of the input shape because tT and tS are measured on the
        // grid as well.
        const DeducedModifier deduced = GetModifierDefault(
            *this, zeroInserted, padding, config, tS, tT, config.mCTile, config.mCTileModifier);
        const NNPadding effective = deduced.mEffectivePadding;
        config.mEffConvPadding = effective;
        const NNPadding& mod = config.mCTileModifier;
        // first is the grid area read by a tile without its left and top cut, second by one
        // without its right and bottom cut. Taking off the effective padding leaves a part that
        // starts, or ends, on a real element, hence the pad of 0 in InputOf. The min keeps the
        // unsigned subtraction from wrapping.
        const NNCube first = BackwardDeduceTile(
            {NonNegative(int64_t{config.mCTile.width} - mod.left),
             NonNegative(int64_t{config.mCTile.height} - mod.top), config.mCTile.channel});
        const NNCube second = BackwardDeduceTile(
            {NonNegative(int64_t{config.mCTile.width} - mod.right),
             NonNegative(int64_t{config.mCTile.height} - mod.bottom), config.mCTile.channel});
        const int64_t firstW = InputOf(first.width - std::min(first.width, effective.left), 0, mSW);
        const int64_t firstH =
            InputOf(first.height - std::min(first.height, effective.top), 0, mSH);
        const int64_t secondW =
            InputOf(second.width - std::min(second.width, effective.right), 0, mSW);
        const int64_t secondH =
            InputOf(second.height - std::min(second.height, effective.bottom), 0, mSH);
        const int64_t top = int64_t{config.mITile.height} - firstH;
        const int64_t right = int64_t{config.mITile.width} - secondW;
        const int64_t bottom = int64_t{config.mITile.height} - secondH;
        const int64_t left = int64_t{config.mITile.width} - firstW;
        // A negative value would wrap in the unsigned modifier. The config is partly written by
        // now, but the caller drops it on false.
        if (top < 0 || right < 0 || bottom < 0 || left < 0 || config.mITile.IsZero()) {
            return false;
        }
        config.mITileModifier = {uint32_t(top), uint32_t(right), uint32_t(bottom), uint32_t(left)};
        return true;
    }

private:
    /// Input elements under `extent` zero-inserted elements that begin `pad` in.
    static uint32_t InputOf(uint32_t extent, int64_t pad, uint32_t step) {
        if (int64_t{extent} <= pad) {
            return 0;
        }
        return uint32_t((int64_t{extent} - pad - 1) / step + 1);
    }

    NNCube ZeroInsertedInput() const {
        const NNCube input = GetInputShape();
        const auto inserted = [](uint32_t extent, uint32_t step) {
            // No zeros follow the last element: 8 elements at step 2 span 7 * 2 + 1 = 15.
            return extent == 0 ? 0 : (extent - 1) * step + 1;
        };
        return {inserted(input.width, mSW), inserted(input.height, mSH), input.channel};
    }

    uint32_t mSW;
    uint32_t mSH;
};

}  // namespace

// A helper fills one level only. The collector keeps the two kinds in separate slots, so a call
// for the other level is a programming error.
bool ITileCalculateHelper::FillCTileConfigs(TileEncodeConfig&) const {
    QAVREN_LOG(FATAL) << "ITileCalculateHelper cannot be used for calculating cTile.";
    return false;
}

bool CTileCalculateHelper::FillITileConfigs(TileEncodeConfig&) const {
    QAVREN_LOG(FATAL) << "CTileCalculateHelper cannot be used for calculating cTile.";
    return false;
}

// Scales W and H by the stride. With swap, W and C trade places: stride 2 and step (16, 8, 32)
// give (64, 16, 16) instead of (32, 16, 32).
NNCube GetStepping(const NNSize& stride, const NNCube& step, bool swap) {
    if (swap) {
        return {stride.width * step.channel, stride.height * step.height, step.width};
    }
    return {stride.width * step.width, stride.height * step.height, step.channel};
}

// The first tile loses the left and top modifiers, the last one right and bottom: width 20 with
// left 1 and right 4 gives 19 and 16, or 15 for both when the count is 1.
BoundaryTiles GetNextLevelBoundaryTile(const NNCube& next, const NNPadding& mod,
                                       const NNCube& count) {
    const auto less = [](uint32_t extent, int64_t by) { return NonNegative(int64_t{extent} - by); };
    // A single tile along an axis is both the first and the last: it loses both sides.
    const int64_t onlyW = count.width == 1;
    const int64_t onlyH = count.height == 1;
    return {{less(next.width, mod.left + onlyW * mod.right),
             less(next.height, mod.top + onlyH * mod.bottom), next.channel},
            {less(next.width, mod.right + onlyW * mod.left),
             less(next.height, mod.bottom + onlyH * mod.top), next.channel}};
}

// The leading sides are taken as declared; the trailing ones follow from where the last tile ends,
// so the declared right and bottom aren't read. A last tile of 10, step 8, 4 tiles, left 1 and
// input 32 give 10 + 24 - 1 - 32 = 1. When the tiles stop short of the input's end, the clamp
// makes it 0.
NNPadding GetEffctivePadding(const NNCube& inputShape, const NNPadding& padding,
                             const NNCube& count, const NNCube& step, const NNCube& last) {
    const auto beyond = [](uint32_t lastTile, uint32_t stepExtent, uint32_t tiles, uint32_t before,
                           uint32_t input) {
        const int64_t covered = int64_t{lastTile} + int64_t{stepExtent} * (int64_t{tiles} - 1);
        return NonNegative(covered - before - input);
    };
    return {padding.top,
            beyond(last.width, step.width, count.width, padding.left, inputShape.width),
            beyond(last.height, step.height, count.height, padding.top, inputShape.height),
            padding.left};
}

// Turns the modifiers of the next level into those of this one. A side's modifier is the full tile
// less what the trimmed next tile needs from the input, that is, its deduced extent minus the
// effective padding, which therefore has to be known first.
DeducedModifier GetModifierDefault(const TileCalculateHelper& helper, const NNCube& inputShape,
                                   const NNPadding& padding, const TileEncodeConfig& config,
                                   const NNCube& step, const NNCube& tile, const NNCube& next,
                                   const NNPadding& mod) {
    const NNCube& count = config.mTileCount;
    const BoundaryTiles boundary = GetNextLevelBoundaryTile(next, mod, count);
    DeducedModifier deduced;
    deduced.mEffectivePadding = GetEffctivePadding(inputShape, padding, count, step,
                                                   helper.BackwardDeduceTile(boundary.mLast));
    const NNPadding& effective = deduced.mEffectivePadding;
    const auto less = [](uint32_t extent, int64_t by) { return NonNegative(int64_t{extent} - by); };
    // u loses just the left and top cut and v just the right and bottom one, even with a single
    // tile, so that opposite sides keep separate modifiers; boundary.mLast loses both in that
    // case.
    const NNCube u = helper.BackwardDeduceTile(
        {less(next.width, mod.left), less(next.height, mod.top), next.channel});
    const NNCube v = helper.BackwardDeduceTile(
        {less(next.width, mod.right), less(next.height, mod.bottom), next.channel});
    // Filter 3, stride 1, next width 16 and tile 18: a right modifier of 4 leaves 12, which needs
    // 14, and with an effective padding of 1 the result is 18 + 1 - 14 = 5.
    const auto side = [](uint32_t extent, uint32_t pad, uint32_t deduced) {
        return static_cast<uint32_t>(int64_t{extent} + pad - deduced);
    };
    deduced.mModifier = {
        side(tile.height, effective.top, u.height), side(tile.width, effective.right, v.width),
        side(tile.height, effective.bottom, v.height), side(tile.width, effective.left, u.width)};
    return deduced;
}

// Visits the sub-layers in order, which matters: a transpose on TNPS marks a cTile helper that
// must already exist, and a later layer that sets a helper replaces an earlier one at the same
// level. Nested composites aren't supported.
TileHelperCollector::TileHelperCollector(compiler::TargetId::Kind kind,
                                         const CommandLayerInfo& info)
    : mKind(kind), mInfo(info) {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&info.mLayer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            if (qir::isa<qir::CompositeLayer>(subLayer)) {
                QAVREN_LOG(FATAL) << "Invalid sub-op:" << subLayer.GetName();
            }
            Visit(subLayer);
        }
    } else {
        Visit(info.mLayer);
    }
}

namespace {

/// Layers that the element-wise unit computes: activations, channel-wise and element-wise
/// arithmetic, and the conversions between quantisations, which scale each element alone.
bool IsElementWiseUnitLayer(const qir::Layer& layer) {
    return qir::isa<qir::ActivationBase>(layer) || qir::isa<qir::ChannelWiseBase>(layer) ||
           qir::isa<qir::ElementWiseBase>(layer) ||
           qir::isa<qir::SingleOperandElementWiseBase>(layer) ||
           qir::isa<qir::RequantizeLayer>(layer) || qir::isa<qir::QuantizeLayer>(layer) ||
           qir::isa<qir::DequantizeLayer>(layer);
}

// Has to accept the same layers as Visit: one accepted here but not handled there ends in a fatal
// log, and one missing here is turned away although Visit could take it.
bool IsComputedByAnEngine(const qir::Layer& layer) {
    using Kind = qir::Layer::Kind;
    if (IsElementWiseUnitLayer(layer) || qir::isa<qir::Pool2DBase>(layer) ||
        qir::isa<qir::ResizeBase>(layer) || qir::isa<qir::FullyConnectedLayer>(layer)) {
        return true;
    }
    if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        return IsPoolingOp(*custom);
    }
    switch (layer.GetKind()) {
        case Kind::TransposeLayer:
        case Kind::DepthToSpaceLayer:
        case Kind::SpaceToDepthLayer:
        case Kind::SpaceToBatchLayer:
        case Kind::Conv2DLayer:
        case Kind::DepthwiseConv2DLayer:
        case Kind::TransposeConv2DVariant:
        case Kind::BatchToSpaceLayer:
        case Kind::CastLayer:
        case Kind::ConcatLayer:
        case Kind::LoadLayer:
        case Kind::ReshapeLayer:
        case Kind::StoreLayer:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Lets a caller ask beforehand whether the constructor would accept the layer without a fatal log.
// A composite passes if all its sub-layers do, so an empty one passes too.
bool TileHelperCollector::CanCollect(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    if (composite == nullptr) {
        return IsComputedByAnEngine(layer);
    }
    for (const qir::Layer& subLayer : composite->GetSubLayers()) {
        if (qir::isa<qir::CompositeLayer>(subLayer) || !IsComputedByAnEngine(subLayer)) {
            return false;
        }
    }
    return true;
}

void TileHelperCollector::Visit(const qir::Layer& layer) {
    using Kind = qir::Layer::Kind;
    // These are the extents of the whole command, not of the sub-layer; the rearranging helpers
    // take them as their input shape.
    const NNCube input = {mInfo.mInputW, mInfo.mInputH, mInfo.mInputC};
    if (IsElementWiseUnitLayer(layer)) {
        Use(EngineKind::EWE);
    } else if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        mCTileHelper = std::make_unique<PoolingTileCalculator>(WindowOf(*pool));
        Use(EngineKind::Pool);
    } else if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        if (!IsPoolingOp(*custom)) {
            QAVREN_LOG(FATAL) << "Unknown KRIX custom op" << custom->mOpName;
        }
        mCTileHelper = std::make_unique<PoolingTileCalculator>(WindowOf(*custom));
        Use(EngineKind::Pool);
    } else if (const auto* resize = qir::dyn_cast<qir::ResizeBase>(&layer)) {
        mITileHelper = std::make_unique<ResizeTileCalculator>(mKind, mInfo, *resize);
        Use(EngineKind::Resize);
    } else if (const auto* transpose = qir::dyn_cast<qir::TransposeLayer>(&layer)) {
        if (TransposeEngineHelper::HasTransOnTnps(*transpose)) {
            // An existing cTile helper is told of the exchange of W and C; without one,
            // FillCTileConfigs swaps them itself.
            if (mCTileHelper) {
                mCTileHelper->ToggleTransposed();
            }
            Use(EngineKind::TNPS);
        } else {
            Use(EngineKind::DMA);
        }
    } else if (const auto* depthToSpace = qir::dyn_cast<qir::DepthToSpaceLayer>(&layer)) {
        mCTileHelper = std::make_unique<DepthToSpaceTileCalculator>(
            input, BlockSizeOf(depthToSpace->mBlockSize));
        Use(EngineKind::DMA);
    } else if (const auto* spaceToDepth = qir::dyn_cast<qir::SpaceToDepthLayer>(&layer)) {
        mCTileHelper = std::make_unique<SpaceToDepthTileCalculator>(
            input, BlockSizeOf(spaceToDepth->mBlockSize));
        Use(EngineKind::DMA);
    } else if (const auto* spaceToBatch = qir::dyn_cast<qir::SpaceToBatchLayer>(&layer)) {
        mCTileHelper = std::make_unique<SpaceToBatchTileCalculator>(
            input, BlockWidthOf(*spaceToBatch), PaddingOf(*spaceToBatch));
        Use(EngineKind::DMA);
    } else if (qir::isa<qir::Conv2DLayer>(layer) || qir::isa<qir::DepthwiseConv2DLayer>(layer)) {
        const auto& convolution = qir::cast<qir::Convolution2DBase>(layer);
        // Dilation is tested first, for both layer kinds, since the window of the plain helpers
        // doesn't count the gaps inside the filter.
        if (convolution.mDilationRate != NNSize{1, 1}) {
            mITileHelper = std::make_unique<DilatedConvLikeOpTileCalculator>(convolution);
        } else if (layer.GetKind() == Kind::Conv2DLayer) {
            mITileHelper = std::make_unique<Conv2DTileCalculator>(convolution);
        } else {
            mITileHelper = std::make_unique<DepthwiseConv2DTileCalculator>(convolution);
        }
        Use(EngineKind::CE);
    } else if (const auto* variant = qir::dyn_cast<qir::TransposeConv2DVariant>(&layer)) {
        mITileHelper = std::make_unique<TransposeConv2DTileCalculator>(*variant);
        Use(EngineKind::CE);
    } else if (const auto* fc = qir::dyn_cast<qir::FullyConnectedLayer>(&layer)) {
        mITileHelper = std::make_unique<FullyConnectedTileCalculator>(*fc);
        Use(EngineKind::CE);
    } else {
        switch (layer.GetKind()) {
            case Kind::BatchToSpaceLayer:
            case Kind::CastLayer:
            case Kind::ConcatLayer:
            case Kind::LoadLayer:
            case Kind::ReshapeLayer:
            case Kind::StoreLayer:
                Use(EngineKind::DMA);
                break;
            default:
                QAVREN_LOG(FATAL) << __PRETTY_FUNCTION__ << " unimplemented " << layer.GetName();
        }
    }
}

TileCalculatorBase::TileCalculatorBase(compiler::TargetId::Kind kind, const CommandLayerInfo& info)
    : mInfo(info), mCollector(kind, info) {
    if (const auto* transpose = FindFirstQIRLayer<qir::TransposeLayer>(&info.mLayer)) {
        mTransOnStore = TransposeEngineHelper::HasTransOnStore(*transpose);
        mTransOnTnps = TransposeEngineHelper::HasTransOnTnps(*transpose);
    }
}

NNCube TileCalculatorBase::OutputExtent() const {
    return {mInfo.mOutputW, mInfo.mOutputH, mInfo.mOutputC};
}

void TileCalculatorBase::FillTileCount(TileEncodeConfig& config) const {
    const NNCube output = OutputExtent();
    const NNCube& tile = config.mOTile;
    // Rounded up, so the last tile may stick out: 100 elements in tiles of 32 make 4 tiles.
    config.mTileCount = {CeilDivide(output.width, tile.width),
                         CeilDivide(output.height, tile.height),
                         CeilDivide(output.channel, tile.channel)};
}

void TileCalculatorBase::FillOTileSteppingAndModifier(TileEncodeConfig& config) const {
    const NNCube output = OutputExtent();
    const NNCube& tile = config.mOTile;
    const NNCube& count = config.mTileCount;
    // Output tiles don't overlap, so the step is the tile. What sticks out goes to the right and
    // bottom modifiers: 32 * 4 - 100 = 28. This needs mTileCount, so FillTileCount runs first.
    config.mOTileStep = tile;
    config.mOTileModifier = {0, tile.width * count.width - output.width,
                             tile.height * count.height - output.height, 0};
}

void TileCalculatorBase::HandleTransposeOnOTileAndTileCount(TileEncodeConfig& config) const {
    // Up to here the values follow the stored output. A transpose on store exchanges W and H on
    // the way out, so tile, step, count and trailing modifiers are turned back to the layout
    // before it.
    if (mTransOnStore) {
        std::swap(config.mOTile.width, config.mOTile.height);
        std::swap(config.mOTileStep.width, config.mOTileStep.height);
        std::swap(config.mTileCount.width, config.mTileCount.height);
        std::swap(config.mOTileModifier.right, config.mOTileModifier.bottom);
    }
    if (mTransOnTnps) {
        // TNPS exchanges W and C. Here that applies to the count; the tile and its step follow at
        // the cTile level. The right modifier is recomputed in channels: 4 tiles of 16 for 60
        // channels give 64 - 60 = 4.
        std::swap(config.mTileCount.width, config.mTileCount.channel);
        config.mOTileModifier.right =
            config.mOTile.channel * config.mTileCount.width - OutputExtent().channel;
    }
}

void TileCalculatorBase::FillCTileConfigs(TileEncodeConfig& config, bool& ok) const {
    const CTileCalculateHelper* helper = mCollector.GetCTileHelper();
    if (helper != nullptr) {
        ok = helper->FillCTileConfigs(config);
    } else {
        config.mCTile = config.mOTile;
        config.mCTileStep = config.mOTileStep;
        config.mCTileModifier = config.mOTileModifier;
    }
    // W and C must be exchanged exactly once, and a transposed helper accounts for it already.
    if (HasTNPS() && (helper == nullptr || !helper->IsTransposed())) {
        std::swap(config.mCTile.width, config.mCTile.channel);
        std::swap(config.mCTileStep.width, config.mCTileStep.channel);
    }
}

std::unique_ptr<TileEncodeConfig> TileCalculatorBase::CreateTileConfigGivenOTile(
    const NNCube& tile) const {
    auto config = std::make_unique<TileEncodeConfig>();
    config->mOTile = tile;
    // The order is fixed: the modifiers need the count, the transpose handling rewrites both, and
    // the cTile is deduced from the result.
    FillTileCount(*config);
    FillOTileSteppingAndModifier(*config);
    HandleTransposeOnOTileAndTileCount(*config);
    bool ok = true;
    FillCTileConfigs(*config, ok);
    if (!ok) {
        return nullptr;
    }
    // Helpers at this level read the cTile fields, so it runs after them and only once they are
    // valid.
    if (const TileCalculateHelper* helper = mCollector.GetITileHelper()) {
        ok = helper->FillITileConfigs(*config);
    } else {
        config->mITile = config->mCTile;
        config->mITileStep = config->mCTileStep;
        config->mITileModifier = config->mCTileModifier;
    }
    return ok ? std::move(config) : nullptr;
}

void FusedAheadCmdTileCalculator::FillTileCount(TileEncodeConfig& config) const {
    // Fused commands are cut into the same tiles, so the count is taken over instead of being
    // derived from the output extent.
    config.mTileCount = mLater.mTileCount;
}

void FusedAheadCmdTileCalculator::FillOTileSteppingAndModifier(TileEncodeConfig& config) const {
    // The earlier command produces what the later one reads, so its output step and modifiers are
    // the later one's input values. Unlike those of a lone command, these output tiles can
    // overlap, as the step may be smaller than the tile.
    config.mOTileStep = mLater.mITileStep;
    config.mOTileModifier = mLater.mITileModifier;
}

std::unique_ptr<TileEncodeConfig> FusedAheadCmdTileCalculator::Build() const {
    return CreateTileConfigGivenOTile(mLater.mITile);
}

std::unique_ptr<TileEncodeConfig> TileConfigGenerator::Generate(compiler::TargetId::Kind kind,
                                                                const CommandLayerInfo& info,
                                                                const NNCube& tile) {
    return SingleCmdTileCalculator(kind, info).CreateTileConfigGivenOTile(tile);
}

std::optional<std::pair<std::unique_ptr<TileEncodeConfig>, std::unique_ptr<TileEncodeConfig>>>
TileConfigGenerator::Generate(compiler::TargetId::Kind kind, const CommandLayerInfo& first,
                              const CommandLayerInfo& last, const NNCube& tile) {
    // The later command goes first because the earlier calculator reads its count, tile, step and
    // modifiers from lastConfig.
    std::unique_ptr<TileEncodeConfig> lastConfig =
        FusedLastCmdTileCalculator(kind, last).CreateTileConfigGivenOTile(tile);
    if (!lastConfig) {
        return std::nullopt;
    }
    std::unique_ptr<TileEncodeConfig> firstConfig =
        FusedAheadCmdTileCalculator(kind, first, *lastConfig).Build();
    if (!firstConfig) {
        return std::nullopt;
    }
    return std::pair(std::move(firstConfig), std::move(lastConfig));
}

}  // namespace qavren::krix::V1_X::tile
