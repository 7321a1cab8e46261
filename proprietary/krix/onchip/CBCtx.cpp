/*
 * Turns a layer and its tile configuration into a CBCtx, the record from which buffer sizes are
 * later worked out. The record has a layer part (kind, data types, channels, kernel, stride,
 * optional depth) and a target part that is empty, V1 or V2. CreateCBCtx fills the layer part
 * through LayerPartOf and CBCtxFromLayer::Get, then adds the work modes and a V1 target with tiles
 * and block codes. The weight layout joins the two parts: V1 derives it from the layer and the
 * block codes, V2 carries it ready-made, and strides and filters are scaled by it. V1 targets
 * point at the layer and V2 targets may point at a tile config, so those objects must outlive the
 * context.
 */
#include "qavren/proprietary/krix/onchip/CBCtx.h"

#include <algorithm>

#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using Code = qir::DataType::Kind;

// These are compared with the raw byte of a data type, next to the named kinds in Code.
constexpr uint8_t kQuantSymmetricInt8 = 139;
constexpr uint8_t kQuantAsymmetricInt8 = 203;
constexpr uint8_t kQuantAsymmetricUInt8 = 213;
constexpr uint8_t kQuantSymmetricInt16 = 141;

uint8_t ByteOf(qir::DataType type) {
    return type.GetValue();
}

bool IsQuant8(qir::DataType type) {
    const uint8_t byte = ByteOf(type);
    return byte == kQuantSymmetricInt8 || byte == kQuantAsymmetricInt8 ||
           byte == kQuantAsymmetricUInt8;
}

bool IsFloat(qir::DataType type) {
    return ByteOf(type) == Code::Float16 || ByteOf(type) == Code::Float32;
}

// A float type counts only if its unit on the target takes 2 bytes, so the answer for Float32
// depends on GetTargetUnitSize and not on the 4 bytes of the host type.
bool Is16Bit(qir::DataType type) {
    return ByteOf(type) == kQuantSymmetricInt16 || (IsFloat(type) && GetTargetUnitSize(type) == 2);
}

bool InStrides124(uint32_t stride) {
    return stride == 1 || stride == 2 || stride == 4;
}

qir::Dimensions DimensionsOf(const qir::Tensor* tensor) {
    return tensor == nullptr ? qir::Dimensions{} : tensor->GetShape().GetDimensions();
}

// An index past the rank reads as 0, so filters and inputs of lower rank give zero extents instead
// of an out-of-range access.
uint32_t At(const qir::Dimensions& dims, size_t index) {
    return index < dims.GetRank() ? dims.GetDims()[index] : 0;
}

// Normalizing to 4D gives shapes of other ranks a channel entry to read. Rank 0, which includes a
// null tensor, is answered with 0 before that step.
uint32_t ChannelsOf(const qir::Tensor* tensor) {
    const qir::Dimensions dims = DimensionsOf(tensor);
    return dims.GetRank() == 0 ? 0 : qir::Dimensions::NormalizeTo4D(dims)[qir::Dimensions::C];
}

// The depthwise test comes first and splits on the multiplier. Layers of the transposed family
// become Transposed only if the caller asks for it; with transposedKind false they are treated as
// plain Convolution.
CBKind KindOf(const qir::ConvolutionBase* convolution, bool transposedKind) {
    if (convolution == nullptr) {
        return CBKind::None;
    }
    if (const auto* depthwise = qir::dyn_cast<qir::DepthwiseConv2DLayer>(convolution)) {
        return depthwise->GetMultiplier() == 1 ? CBKind::Depthwise : CBKind::DepthwiseMultiplier;
    }
    if (qir::isa<qir::FullyConnectedLayer>(convolution)) {
        return CBKind::FullyConnected;
    }
    const bool transposedFamily = qir::isa<qir::GroupConv2DLayer>(convolution) ||
                                  qir::isa<qir::TransposeConv2DLayer>(convolution) ||
                                  qir::isa<qir::TransposeConv2DVariant>(convolution);
    if (transposedFamily && transposedKind) {
        return CBKind::Transposed;
    }
    return CBKind::Convolution;
}

uint64_t BatchOf(const qir::Layer& layer) {
    if (qir::isa<qir::FullyConnectedLayer>(&layer)) {
        // For a fully connected layer the batch is the second-last extent of the result, so a
        // result of 4 x 1000 gives 4. A result with fewer than two dimensions gives 0.
        const qir::Dimensions dims = DimensionsOf(layer.GetResult(0));
        return dims.GetRank() < 2 ? 0 : dims.GetDims()[dims.GetRank() - 2];
    }
    if (layer.GetResults().empty()) {
        return 0;
    }
    const qir::Dimensions dims = DimensionsOf(layer.GetResult(0));
    // A result of rank 0 counts as one batch, while a layer without results got 0 above.
    return dims.GetRank() == 0 ? 1 : dims.GetDims()[0];
}

// The layer must contain a 3D convolution or a 3D pool, because the pool pointer is used without a
// test. Get checks this before it calls. If both are present, the convolution supplies the kernel,
// stride and padding.
void FillDepth(CBCtxFromLayer& context, const qir::Layer& layer) {
    NNSize3D kernel;
    NNSize3D stride;
    NNPadding3D padding;
    if (const auto* convolution = FindFirstQIRLayer<qir::Convolution3DBase>(&layer)) {
        const qir::Dimensions filter = DimensionsOf(convolution->GetFilter());
        kernel = {At(filter, 1), At(filter, 2), At(filter, 3)};
        stride = convolution->mStride;
        padding = convolution->mPadding;
        // The input channels are read from the fifth dimension, so an input of rank below 5 leaves
        // mIC at 0.
        context.mIC = At(DimensionsOf(convolution->GetInput()), 4);
        context.mOC = ChannelsOf(convolution->GetResult(0));
    } else {
        const auto* pool = FindFirstQIRLayer<qir::Pool3DBase>(&layer);
        kernel = pool->mFilterShape;
        stride = pool->mStride;
        padding = pool->mPadding;
        context.mIC = At(DimensionsOf(pool->GetInput()), 4);
        context.mOC = ChannelsOf(pool->GetResult(0));
    }
    context.mKernelW = kernel.width;
    context.mKernelH = kernel.height;
    context.mStride = {stride.width, stride.height};
    context.mIC1 = context.mIC;
    // The depth extent comes from the first operand of the layer passed in, which can differ from
    // the input of the convolution or pool found inside it.
    const qir::Tensor* input = layer.GetOperand(0);
    context.mDepth = {
        At(DimensionsOf(input), 1), kernel.depth, 1, stride.depth, padding.front, padding.back};
    // This flag is what makes mDepth count: comparison and the 3D tests ignore mDepth while it is
    // 0.
    context.mHasDepth = 1;
}

}  // namespace

// Gives the factors, width then height, by which a weight layout multiplies the stride. A stride
// of 2 x 2 becomes 8 x 4 under k1Channel, 4 x 2 under k4ChannelSmall and 4 x 4 under k4Channel.
NNSize ConvWgtLayout::GetEffectiveStrideRatio() const {
    switch (mCode) {
        case k1Channel:
            return {4, 2};
        case k4ChannelSmall:
        case 11:
            return {2, 1};
        case k4Channel:
            return {2, 2};
        default:
            return {1, 1};
    }
}

// Gathers what the size formulas need from the first matching layer found. The types are passed
// in, so a caller can describe the layer with types other than those of its tensors.
CBCtxFromLayer CBCtxFromLayer::Get(const qir::Layer& layer, qir::DataType inputType,
                                   qir::DataType weightType, bool transposedKind) {
    CBCtxFromLayer context;
    const auto* convolution = FindFirstQIRLayer<qir::ConvolutionBase>(&layer);
    context.mKind = KindOf(convolution, transposedKind);
    context.mInputType = inputType;
    context.mWeightType = weightType;
    context.mBatch = BatchOf(layer);
    // Layers with depth take their own path and return early, so the dilation flag and the repeat
    // count keep their defaults for them.
    if (FindFirstQIRLayer<qir::Convolution3DBase>(&layer) != nullptr ||
        FindFirstQIRLayer<qir::Pool3DBase>(&layer) != nullptr) {
        FillDepth(context, layer);
        return context;
    }
    // A fully connected layer takes its channels from the filter and from the last extent of the
    // result, not from the normalized 4D shape used for the other convolutions.
    if (const auto* fc = qir::dyn_cast<qir::FullyConnectedLayer>(convolution)) {
        context.mIC = fc->GetFilterChannelSize();
        context.mOC = DimensionsOf(fc->GetResult(0)).GetLastSize();
    } else if (convolution != nullptr) {
        context.mIC = ChannelsOf(convolution->GetInput());
        context.mOC = ChannelsOf(convolution->GetResult(0));
    }
    if (const auto* conv2D = qir::dyn_cast<qir::Convolution2DBase>(convolution)) {
        const qir::Dimensions filter = DimensionsOf(conv2D->GetFilter());
        context.mKernelW = At(filter, 2);
        context.mKernelH = At(filter, 1);
        context.mStride = conv2D->mStride;
        // Only the fact of dilation is kept, not the rate: 2 x 1 and 3 x 3 both give 1.
        context.mDilated = conv2D->mDilationRate != NNSize{1, 1} ? 1 : 0;
    } else if (const auto* pool = FindFirstQIRLayer<qir::Pool2DBase>(&layer)) {
        // A pool supplies a kernel and a stride but no channel counts. With no convolution
        // present, mIC and mOC keep their defaults.
        context.mKernelW = pool->mFilterShape.width;
        context.mKernelH = pool->mFilterShape.height;
        context.mStride = pool->mStride;
    }
    // The second input starts out with the same channel count as the first; the copy has to follow
    // the branches that set mIC.
    context.mIC1 = context.mIC;
    if (context.mKind == CBKind::Transposed) {
        if (const auto* variant = FindFirstQIRLayer<qir::TransposeConv2DVariant>(&layer)) {
            // A deconvolution rate of 1 x 1 gives 2 * 2 = 4 repeats, and a rate of 0 x 0 gives
            // one.
            context.mRepeat = (variant->mDeconvRate.width + 1) * (variant->mDeconvRate.height + 1);
        }
    }
    return context;
}

bool CBCtxFromLayer::operator==(const CBCtxFromLayer& other) const {
    // Depth values are compared only when both sides have depth, so leftover values in mDepth
    // cannot make two flat layers differ. The dilation flags are likewise compared as zero or
    // non-zero.
    const bool sameDepth =
        mHasDepth == other.mHasDepth && (mHasDepth == 0 || mDepth == other.mDepth);
    return mKind == other.mKind && (mDilated != 0) == (other.mDilated != 0) &&
           mInputType == other.mInputType && mWeightType == other.mWeightType &&
           mBatch == other.mBatch && mKernelW == other.mKernelW && mKernelH == other.mKernelH &&
           mRepeat == other.mRepeat && mStride == other.mStride && mIC == other.mIC &&
           mIC1 == other.mIC1 && mOC == other.mOC && sameDepth;
}

NNSize CBCtxFromLayer::GetEffectiveStride(ConvWgtLayout layout) const {
    // A transposed convolution enters the size formulas with stride 1 x 1, whatever mStride holds;
    // only the ratio of the layout then scales it.
    return GetEffectiveStride(mKind == CBKind::Transposed ? NNSize{1, 1} : mStride, layout);
}

NNSize CBCtxFromLayer::GetEffectiveStride(NNSize stride, ConvWgtLayout layout) {
    const NNSize ratio = layout.GetEffectiveStrideRatio();
    return {stride.width * ratio.width, stride.height * ratio.height};
}

// Widens the filter by one stride on the axes the layout merges. A 3 x 3 filter with stride 2 x 2
// becomes 5 x 5 under k4Channel and 5 x 3 under code 11, and stays as it is in the default case.
NNSize CBCtxFromLayer::GetEffectiveFilterV2(NNSize filter, NNSize stride, ConvWgtLayout layout) {
    switch (layout.mCode) {
        case ConvWgtLayout::k4ChannelSmall:
        case ConvWgtLayout::k4Channel:
            return {filter.width + stride.width, filter.height + stride.height};
        case 11:
            return {filter.width + stride.width, filter.height};
        default:
            return filter;
    }
}

uint32_t CBCtxFromLayer::GetInputDataSize() const {
    return GetTargetUnitSize(mInputType);
}

// The signedness of the two types must agree: UInt8 goes with UInt4 and Int8 with Int4, while a
// mixed pair such as UInt8 with Int4 is refused.
bool CBCtxFromLayer::IsInt8X4() const {
    const uint8_t input = ByteOf(mInputType);
    const uint8_t weight = ByteOf(mWeightType);
    return (input == Code::UInt8 && weight == Code::UInt4) ||
           (input == Code::Int8 && weight == Code::Int4);
}

// Int8X4 pairs count as 8-bit data too. Code that treats them differently must therefore test
// IsInt8X4 before this method.
bool CBCtxFromLayer::Is8BitDataType() const {
    return (IsQuant8(mInputType) && IsQuant8(mWeightType)) || IsInt8X4();
}

// Float input qualifies here without a look at its unit size, and the weights must be symmetric
// int8; the asymmetric 8-bit kinds do not match.
bool CBCtxFromLayer::IsInt16X8() const {
    const uint8_t input = ByteOf(mInputType);
    return (input == kQuantSymmetricInt16 || IsFloat(mInputType)) &&
           ByteOf(mWeightType) == kQuantSymmetricInt8;
}

// This is also true for IsInt16X8 pairs, so the narrower test has to come first where the two
// cases differ.
bool CBCtxFromLayer::Is16BitDataType() const {
    return (Is16Bit(mInputType) && Is16Bit(mWeightType)) || IsInt16X8();
}

bool CBCtxFromLayer::IsMixedBit() const {
    return IsInt8X4() || IsInt16X8();
}

// Without the depth flag the neutral depth stands in and the answer is false. kPairDepth is left
// to IsFuseConcat, so the two tests never hold together. A 3D pool without a convolution has kind
// None and matches neither.
bool CBCtxFromLayer::IsConv3D() const {
    const DepthDim depth = mHasDepth != 0 ? mDepth : kNeutralDepth;
    return mKind == CBKind::Convolution && depth != kNeutralDepth && depth != kPairDepth;
}

bool CBCtxFromLayer::IsFuseConcat() const {
    const DepthDim depth = mHasDepth != 0 ? mDepth : kNeutralDepth;
    return mKind == CBKind::Convolution && depth == kPairDepth;
}

bool CBCtxFromLayer::IsConv3DLike() const {
    return IsConv3D() || IsFuseConcat();
}

bool CBCtxFromLayer::CanEnableOC4OrOC8Common() const {
    return (mKind == CBKind::Convolution || mKind == CBKind::Transposed) && mDilated == 0;
}

bool CBCtxFromLayer::CanEnableOC4V2() const {
    // The stride is replaced for transposed layers just as in GetEffectiveStride, so a transposed
    // layer always passes the stride test.
    const NNSize stride = mKind == CBKind::Transposed ? NNSize{1, 1} : mStride;
    return CanEnableOC4OrOC8Common() && mOC <= 4 && InStrides124(stride.width) &&
           InStrides124(stride.height);
}

bool CBCtxFromLayer::CanEnableOC8V2() const {
    // The two channel conditions together admit exactly 8, 24, 40 and 56 output channels.
    return CanEnableOC4OrOC8Common() && mOC < 65 && mOC % 16 == 8 && InStrides124(mStride.width);
}

bool TargetCBCtxV1::IsValid() const {
    return IsValidDim3(mPaddedTile) && mTileInfo.IsValid() && mLayer != nullptr && mKind > 199;
}

bool TargetCBCtxV1::operator==(const TargetCBCtxV1& other) const {
    // Layers are compared by address, so two targets for equal but separate layer objects are not
    // equal.
    return mPaddedTile == other.mPaddedTile && mTileInfo == other.mTileInfo &&
           mBlockConfig == other.mBlockConfig && mLayer == other.mLayer && mFused == other.mFused;
}

// Picks the layout from the kind of layer and, for 2D and fully connected layers, from the eight
// block codes. Without a layer, or for another kind of layer, the default layout is returned.
ConvWgtLayout TargetCBCtxV1::GetConvWgtLayout() const {
    if (mLayer == nullptr) {
        return {};
    }
    const std::array<uint8_t, 8>& codes = mBlockConfig.GetCodes();
    // A special layout needs the same code in all eight places. One differing block sends a 2D
    // convolution to kGeneral.
    const auto all = [&](uint8_t code) {
        return std::all_of(codes.begin(), codes.end(), [code](uint8_t c) { return c == code; });
    };
    if (FindFirstQIRLayer<qir::Conv2DLayer>(mLayer) != nullptr ||
        FindFirstQIRLayer<qir::TransposeConv2DVariant>(mLayer) != nullptr) {
        if (all(block_code::kW32H16C1)) {
            return {ConvWgtLayout::k1Channel};
        }
        if (all(block_code::kW16H8C4)) {
            // The same 4-channel blocks give two layouts: targets from KRIX_1_5 to KRIX_2_1, both
            // included, get the small one, whose stride ratio is 2 x 1 instead of 2 x 2.
            const bool small =
                mKind >= compiler::TargetId::KRIX_1_5 && mKind <= compiler::TargetId::KRIX_2_1;
            return {small ? ConvWgtLayout::k4ChannelSmall : ConvWgtLayout::k4Channel};
        }
        return {ConvWgtLayout::kGeneral};
    }
    if (const auto* depthwise = FindFirstQIRLayer<qir::DepthwiseConv2DLayer>(mLayer)) {
        return {depthwise->GetMultiplier() < 2 ? ConvWgtLayout::kDepthwise
                                               : ConvWgtLayout::kDepthwiseMultiplier};
    }
    if (FindFirstQIRLayer<qir::FullyConnectedLayer>(mLayer) != nullptr) {
        constexpr uint8_t kFirstFCBlock = 21;
        // Walks four consecutive entries of the mapping. Only the first one yields the 512 layout;
        // a match on the others gives the same answer as no match at all.
        for (uint8_t i = 0; i < 4; ++i) {
            if (all(Block::kEncodeIdMapping[kFirstFCBlock + i])) {
                return {i == 0 ? ConvWgtLayout::kFullyConnected512
                               : ConvWgtLayout::kFullyConnected};
            }
        }
        return {ConvWgtLayout::kFullyConnected};
    }
    return {};
}

// Takes the larger of base and actual extents for each dimension, after adding history to the
// actual ones. The low 16 bits of history are columns and the high 16 bits are rows: 0x00020004
// adds 4 to the width and 2 to the height. With a base height of 17 and an extent of 16, the
// height is max(17, 16 + 2) = 18. Channels have no history.
TileDimensions GetBigTileDimensions(const TileCfgTile& tile, uint32_t history) {
    const uint32_t columns = history & 0xFFFF;
    const uint32_t rows = history >> 16;
    return {std::max(tile.mBase.h, tile.mExtents.h + rows),
            std::max(tile.mBase.w, tile.mExtents.w + columns),
            std::max(tile.mBase.c, tile.mExtents.c)};
}

// The tiles come either from a tile config, where they are computed on each call, or from a
// TileInfoIO that already holds them. A null config and an unset variant both give an empty tile.
TileDimensions TargetCBCtxV2_TileInfoIORef::ITile() const {
    if (const auto* config = std::get_if<const TileCfg*>(&mTiles)) {
        return *config == nullptr ? TileDimensions{}
                                  : GetBigTileDimensions((*config)->mInput, (*config)->mHistory);
    }
    const auto* info = std::get_if<TileInfoIO>(&mTiles);
    return info == nullptr ? TileDimensions{} : info->mITile;
}

TileDimensions TargetCBCtxV2_TileInfoIORef::OTile() const {
    if (const auto* config = std::get_if<const TileCfg*>(&mTiles)) {
        // History is input kept for later tiles, so the output tile is computed with 0.
        return *config == nullptr ? TileDimensions{} : GetBigTileDimensions((*config)->mOutput, 0);
    }
    const auto* info = std::get_if<TileInfoIO>(&mTiles);
    return info == nullptr ? TileDimensions{} : info->mOTile;
}

bool TargetCBCtxV2_TileInfoIORef::HasTileCfgOrTileInfoIO() const {
    if (const auto* config = std::get_if<const TileCfg*>(&mTiles)) {
        // A variant that holds a null config pointer counts as having no tiles.
        return *config != nullptr;
    }
    return std::holds_alternative<TileInfoIO>(mTiles);
}

bool TargetCBCtxV2::IsValid() const {
    return HasTileCfgOrTileInfoIO() && IsValidDim3(ITile()) && IsValidDim3(OTile());
}

// Tests each axis by itself after the layout has scaled both filter and stride. With a 3 x 3
// filter and stride 1 x 1 under k4Channel, the extent is 4, the step is 2 and the limit is 5 * 2 =
// 10, so it fits.
bool ConvDDETrConstraint::CheckWgtZeroSkipping(NNSize filter, NNSize stride, ConvWgtLayout layout) {
    const NNSize effectiveFilter = CBCtxFromLayer::GetEffectiveFilterV2(filter, stride, layout);
    const NNSize effectiveStride = CBCtxFromLayer::GetEffectiveStride(stride, layout);
    const auto fits = [](uint32_t extent, uint32_t step) {
        // Steps of 1 to 4 allow 5 to 20; other steps, 0 included, allow 31.
        const uint64_t limit = step >= 1 && step <= 4 ? uint64_t{5} * step : 31;
        return extent <= limit;
    };
    return fits(effectiveFilter.width, effectiveStride.width) &&
           fits(effectiveFilter.height, effectiveStride.height);
}

TileDimensions TargetCBCtxV1Utils::GetPaddedTile(const qir::Layer& layer, const NNCube& iTile,
                                                 const NNCube& tTile) {
    const bool variant = FindFirstQIRLayer<qir::TransposeConv2DVariant>(&layer) != nullptr;
    return ToDim3(variant ? tTile : iTile);
}

bool CBCtx::IsValid() const {
    // An untouched context is valid, and so is one whose layer kind is None, whatever its target
    // holds. Other contexts need both work modes set and a valid target; an empty target fails at
    // the end.
    const bool fresh = mActWorkMode == 0 && mWgtWorkMode == 0 && mLayer == CBCtxFromLayer{} &&
                       std::holds_alternative<std::monostate>(mTarget);
    if (fresh || mLayer.mKind == CBKind::None) {
        return true;
    }
    if (mActWorkMode == 0 || mWgtWorkMode == 0) {
        return false;
    }
    if (const TargetCBCtxV1* target = GetTargetV1()) {
        return target->IsValid();
    }
    const TargetCBCtxV2* target = GetTargetV2();
    return target != nullptr && target->IsValid();
}

ConvWgtLayout CBCtx::GetConvWgtLayout() const {
    if (const TargetCBCtxV1* target = GetTargetV1()) {
        return target->GetConvWgtLayout();
    }
    const TargetCBCtxV2* target = GetTargetV2();
    return target == nullptr ? ConvWgtLayout{} : target->mWgtLayout;
}

// The layer needs at least one operand. Without a convolution the input type doubles as the weight
// type, so type tests on the pair still have two values to work with. The fixed false means that
// this path never yields kind Transposed.
CBCtxFromLayer CBCtxUtils::LayerPartOf(const qir::Layer& layer) {
    const qir::DataType inputType = layer.GetOperand(0)->GetShape().GetDataType();
    const auto* convolution = FindFirstQIRLayer<qir::ConvolutionBase>(&layer);
    const qir::DataType weightType =
        convolution == nullptr ? inputType : convolution->GetFilter()->GetShape().GetDataType();
    return CBCtxFromLayer::Get(layer, inputType, weightType, false);
}

CBCtx CBCtxUtils::CreateCBCtx(uint8_t kind, const qir::Layer& layer,
                              const V1_X::TileEncodeConfig& config, bool fused) {
    return CreateCBCtx(kind, layer, LayerPartOf(layer), config, fused);
}

// Takes the layer part as given, so a caller can pass one that LayerPartOf would not build, such
// as a Transposed one. The part is not checked against the layer.
CBCtx CBCtxUtils::CreateCBCtx(uint8_t kind, const qir::Layer& layer, const CBCtxFromLayer& part,
                              const V1_X::TileEncodeConfig& config, bool fused) {
    CBCtx context;
    context.mActWorkMode = config.mActWorkMode;
    context.mWgtWorkMode = config.mWgtWorkMode;
    context.mLayer = part;
    std::array<uint8_t, 8> codes{};
    for (size_t i = 0; i < codes.size(); ++i) {
        codes[i] = config.mBlocks[i].code;
    }
    TargetCBCtxV1 target;
    target.mPaddedTile = TargetCBCtxV1Utils::GetPaddedTile(layer, config.mITile, config.mTTile);
    target.mTileInfo = {ToDim3(config.mITile), ToDim3(config.mCTile), ToDim3(config.mOTile),
                        ToDim3<uint16_t>(config.mTileCount)};
    target.mBlockConfig = BlockConfig(codes);
    // Only the address is stored. The layout is worked out from this layer on later calls, so it
    // must still exist then.
    target.mLayer = &layer;
    target.mKind = kind;
    target.mFused = fused ? 1 : 0;
    // Storing a V1 target also decides that the size reporter will use its V1 formulas for this
    // context.
    context.mTarget = target;
    return context;
}

}  // namespace qavren::krix
