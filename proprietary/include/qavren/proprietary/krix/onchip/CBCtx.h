#pragma once

// What the convolution buffer's size formulas and allocator know of a command: the part that
// follows from its layer alone, the work modes of a candidate configuration, and the tiles of
// that candidate.

#include <cstdint>
#include <variant>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/Dim3.h"
#include "qavren/qir/DataType.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {
struct TileEncodeConfig;
}  // namespace qavren::krix::V1_X

namespace qavren::krix {

/// How the convolution buffer holds a command's operands.
enum class CBKind : uint8_t {
    None = 0,
    Convolution = 1,
    /// A depthwise convolution of multiplier 1, and of any other multiplier.
    Depthwise = 2,
    DepthwiseMultiplier = 3,
    FullyConnected = 4,
    /// A group or transposed convolution, when asked for as one.
    Transposed = 5,
};

/// The weight layout of a command.
struct ConvWgtLayout {
    static constexpr uint32_t kGeneral = 0;
    static constexpr uint32_t k1Channel = 1;
    static constexpr uint32_t k4ChannelSmall = 2;
    static constexpr uint32_t kDepthwise = 3;
    static constexpr uint32_t kDepthwiseMultiplier = 4;
    static constexpr uint32_t kFullyConnected512 = 5;
    static constexpr uint32_t kFullyConnected = 6;
    static constexpr uint32_t k4Channel = 10;
    static constexpr uint32_t kNone = 18;

    /// The factors (W, H) by which the layout multiplies the layer's stride: (4, 2) for 1-channel
    /// blocks, (2, 1) for codes 2 and 11, (2, 2) for code 10, else (1, 1).
    NNSize GetEffectiveStrideRatio() const;

    bool operator==(const ConvWgtLayout&) const = default;

    uint32_t mCode = kNone;
};

template <typename T>
constexpr bool IsValidDim3(const Dim3<T>& dims) {
    return dims.h != 0 && dims.w != 0 && dims.c != 0;
}

/// What the convolution buffer needs to know of a command's layer.
struct CBCtxFromLayer {
    struct DepthDim {
        uint32_t mInputDepth = 1;
        uint32_t mKernelDepth = 1;
        uint32_t mThirdDepth = 1;
        uint32_t mStrideDepth = 0;
        uint32_t mFrontPadding = 0;
        uint32_t mBackPadding = 0;

        bool operator==(const DepthDim&) const = default;
    };
    /// The depth of a two-dimensional layer, and of a pair of inputs joined along the depth.
    static constexpr DepthDim kNeutralDepth{1, 1, 1, 0, 0, 0};
    static constexpr DepthDim kPairDepth{2, 2, 1, 0, 0, 0};

    /// The part of `layer` (or of its first convolution-family sub-layer). `transposedKind` asks
    /// for group and transposed convolutions as kind 5 instead of kind 1.
    static CBCtxFromLayer Get(const qir::Layer& layer, qir::DataType inputType,
                              qir::DataType weightType, bool transposedKind);

    /// The extensions are not compared.
    bool operator==(const CBCtxFromLayer& other) const;

    /// The stride ((1, 1) for kind 5) times the layout's ratio.
    NNSize GetEffectiveStride(ConvWgtLayout layout) const;
    static NNSize GetEffectiveStride(NNSize stride, ConvWgtLayout layout);
    /// The filter grown by the stride on both axes for codes 2 and 10, on W for code 11.
    static NNSize GetEffectiveFilterV2(NNSize filter, NNSize stride, ConvWgtLayout layout);

    /// The input's element size on the accelerator.
    uint32_t GetInputDataSize() const;

    bool IsInt8X4() const;
    bool Is8BitDataType() const;
    bool IsInt16X8() const;
    bool Is16BitDataType() const;
    bool IsMixedBit() const;

    /// A convolution over a real depth; one over a pair of inputs joined along it; either.
    bool IsConv3D() const;
    bool IsFuseConcat() const;
    bool IsConv3DLike() const;
    /// The input tiles that the buffer loads ahead: 1 for a convolution over a depth.
    uint32_t GetNumOfCbldPreloadTile() const { return IsConv3D() ? 1 : 0; }

    bool CanEnableOC4OrOC8Common() const;
    bool CanEnableOC4V2() const;
    bool CanEnableOC8V2() const;

    CBKind mKind = CBKind::None;
    uint8_t mDilated = 0;
    qir::DataType mInputType;
    qir::DataType mWeightType;
    uint64_t mBatch = 0;
    DepthDim mDepth;
    uint8_t mHasDepth = 0;
    uint32_t mKernelW = 0;
    uint32_t mKernelH = 0;
    /// 1, or the output points that a transposed-convolution variant spreads each input over.
    uint32_t mRepeat = 1;
    NNSize mStride;
    uint32_t mIC = 0;
    uint32_t mIC1 = 0;
    uint32_t mICExtension = 0;
    uint32_t mIC1Extension = 0;
    uint32_t mOC = 0;
};

/// Input, compute and output tiles (H, W, C) and the tile counts.
struct TileInfoICO {
    bool IsValid() const {
        return IsValidDim3(mITile) && IsValidDim3(mCTile) && IsValidDim3(mOTile) &&
               IsValidDim3(mTileCount);
    }
    bool operator==(const TileInfoICO&) const = default;

    TileDimensions mITile;
    TileDimensions mCTile;
    TileDimensions mOTile;
    TileCount mTileCount;
};

/// The tiles of one candidate configuration.
struct TargetCBCtxV1 {
    /// Valid with valid tiles, a layer and a KRIX kind.
    bool IsValid() const;
    /// The kind is not compared.
    bool operator==(const TargetCBCtxV1& other) const;

    ConvWgtLayout GetConvWgtLayout() const;

    TileDimensions mPaddedTile;
    TileInfoICO mTileInfo;
    BlockConfig mBlockConfig;
    const qir::Layer* mLayer = nullptr;
    uint8_t mKind = 0;
    uint8_t mFused = 0;
};

/// Input and output tiles (H, W, C) and the tile counts.
struct TileInfoIO {
    bool operator==(const TileInfoIO&) const = default;

    TileDimensions mITile;
    TileDimensions mOTile;
    TileCount mTileCount;
};

/// One tile of the graph optimizer's tile configuration: the extents it computes, and the
/// larger extents of the buffer it lies in.
struct TileCfgTile {
    bool operator==(const TileCfgTile&) const = default;

    TileDimensions mBase;
    TileDimensions mExtents;
};

/// The graph optimizer's tiling of one command: its input and output tiles and the history,
/// the rows (high 16 bits) and columns (low 16 bits) of input that a tile keeps from the one
/// before it.
struct TileCfg {
    bool operator==(const TileCfg&) const = default;

    TileCfgTile mInput;
    TileCfgTile mOutput;
    uint32_t mHistory = 0;
};

/// The tile's base extents, each at least its own extents plus the history: the low 16 bits
/// widen it, the high 16 bits heighten it.
TileDimensions GetBigTileDimensions(const TileCfgTile& tile, uint32_t history);

/// The tiles of a version-2 target part: none, those of a tile configuration that outlives the
/// part, or its own.
class TargetCBCtxV2_TileInfoIORef {
public:
    using Tiles = std::variant<std::monostate, const TileCfg*, TileInfoIO>;

    TargetCBCtxV2_TileInfoIORef() = default;
    explicit TargetCBCtxV2_TileInfoIORef(Tiles tiles) : mTiles(tiles) {}

    /// The input tile with the configuration's history, and the output tile without; all zero
    /// without tiles.
    TileDimensions ITile() const;
    TileDimensions OTile() const;
    bool HasTileCfgOrTileInfoIO() const;

    bool operator==(const TargetCBCtxV2_TileInfoIORef&) const = default;

    Tiles mTiles;
};

/// The target part that callers of the exported interface build; the code generator builds
/// version 1 only.
struct TargetCBCtxV2 : TargetCBCtxV2_TileInfoIORef {
    /// Valid with tiles whose input and output extents are all non-zero.
    bool IsValid() const;
    bool operator==(const TargetCBCtxV2&) const = default;

    ConvWgtLayout mWgtLayout;
    /// The weights are compressed.
    uint8_t mWgtCompressed = 0;
    /// Two values of the caller's, which take part in the comparison only.
    uint32_t mFirstTag = 0;
    uint32_t mSecondTag = 0;
};

/// Whether the weights' zero skipping of the data-dependent engine covers a filter.
struct ConvDDETrConstraint {
    /// With the effective filter and stride of the layout: at most 5 strides on each axis for
    /// strides 1 to 4, else at most 31.
    static bool CheckWgtZeroSkipping(NNSize filter, NNSize stride, ConvWgtLayout layout);
};

struct TargetCBCtxV1Utils {
    /// The zero-inserted tile of a transposed-convolution variant, else the input tile.
    static TileDimensions GetPaddedTile(const qir::Layer& layer, const NNCube& iTile,
                                        const NNCube& tTile);
};

/// The convolution-buffer context of one command and candidate configuration.
struct CBCtx {
    /// A new context and one of kind 0 are valid; others need both work modes and a valid
    /// target part.
    bool IsValid() const;
    /// The version-1 part's layout, the version-2 part's own code, or 18 without a part.
    ConvWgtLayout GetConvWgtLayout() const;

    const TargetCBCtxV1* GetTargetV1() const { return std::get_if<TargetCBCtxV1>(&mTarget); }
    const TargetCBCtxV2* GetTargetV2() const { return std::get_if<TargetCBCtxV2>(&mTarget); }

    uint8_t mActWorkMode = 0;
    uint8_t mWgtWorkMode = 0;
    CBCtxFromLayer mLayer;
    std::variant<std::monostate, TargetCBCtxV1, TargetCBCtxV2> mTarget;
};

struct CBCtxUtils {
    /// The context of `layer` for `config`: its work modes, and its tiles and blocks as the
    /// version-1 target part. The input type is the layer's first operand's, the weight type its
    /// filter's (the input's for a layer without one).
    static CBCtx CreateCBCtx(uint8_t kind, const qir::Layer& layer,
                             const V1_X::TileEncodeConfig& config, bool fused);
    /// As above, with the layer's part already read by LayerPartOf: a search reads it once for
    /// every configuration it tries.
    static CBCtx CreateCBCtx(uint8_t kind, const qir::Layer& layer, const CBCtxFromLayer& part,
                             const V1_X::TileEncodeConfig& config, bool fused);
    /// The part of a context that `layer` alone gives, as CreateCBCtx reads it.
    static CBCtxFromLayer LayerPartOf(const qir::Layer& layer);
};

}  // namespace qavren::krix
