/*
 * Packs compiler options into one tiling word, gathers the geometry of a command's layer, and
 * builds the contexts that tie a kind and a target to a list of layers. Shapes and indices come
 * from the command, while filter, stride and padding come from a search in the layer. Contexts
 * hold raw layer pointers, so the layers must outlive any use through them, and moving a context
 * empties the lists of its source.
 */
#include "qavren/proprietary/krix/tiling/TilingContext.h"

#include <algorithm>
#include <utility>

#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::krix {
namespace {

// Clamps instead of truncating: 70000 becomes 65535, not 4464, so a large value cannot spill into
// the neighbouring field of the packed options.
uint64_t Saturate16(uint32_t value) {
    return std::min<uint32_t>(value, 0xFFFF);
}

// Returned as 64 bits because GetTileOptions shifts it by 32, which a 32-bit value does not allow.
// Levels above 3 give 0.
uint64_t LevelClassOf(uint8_t level) {
    switch (level) {
        case 0:
        case 1:
            return 1;
        case 2:
        case 3:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

TileOptions GetTileOptions(const compiler::CompilerOptions& options) {
    const uint64_t bandwidth = Saturate16(options.krixBandwidth);
    const uint64_t frequency = std::max<uint64_t>(Saturate16(options.krixFrequency), 1);
    // Bits 0 to 15 hold the bandwidth, 16 to 31 the frequency, and the level class starts at bit
    // 32. Bandwidth 100, frequency 0 and level 2 give 100 | 1 << 16 | 3 << 32.
    return {bandwidth | frequency << 16 | LevelClassOf(options.optLevel) << 32};
}

// A convolution takes precedence over a pool, and with neither the padding is value-initialized.
NNPadding FindFirstPadding(const qir::Layer& layer) {
    if (const auto* convolution = FindFirstQIRLayer<qir::Convolution2DBase>(&layer)) {
        return convolution->mPadding;
    }
    if (const auto* pool = FindFirstQIRLayer<qir::Pool2DBase>(&layer)) {
        return pool->mPadding;
    }
    return {};
}

CommandLayerInfo LayerInfoUtils::CreateLayerInfo(const V1_X::ci::CommandInfo& info) {
    const qir::Layer& layer = info.GetLayer();
    CommandLayerInfo result{layer, info.mIOTensors};
    result.mCommandIndex = info.mCommandIdx;
    // Without a convolution, the filter and stride fields keep what the constructor gave them.
    if (const auto* convolution = FindFirstQIRLayer<qir::Convolution2DBase>(&layer)) {
        const qir::Shape& weight = convolution->GetFilter()->GetShape();
        result.mFilterW = weight.GetSizeOf(qir::Dimensions::W);
        result.mFilterH = weight.GetSizeOf(qir::Dimensions::H);
        result.mStrideW = convolution->mStride.width;
        result.mStrideH = convolution->mStride.height;
    }
    result.mInputW = info.mInputShape.mW;
    result.mInputH = info.mInputShape.mH;
    result.mInputC = info.mInputShape.mC;
    result.mOutputW = info.mOutputShape.mW;
    result.mOutputH = info.mOutputShape.mH;
    result.mOutputC = info.mOutputShape.mC;
    result.mFirstPadding = FindFirstPadding(layer);
    result.mBoxIndex = info.mCropIdx;
    return result;
}

CompileContext::CompileContext(compiler::TargetId::Kind kind, uint32_t ctxKind,
                               std::vector<const qir::Layer*> layers)
    : mLayers(std::move(layers)), mCtxKind(ctxKind), mTarget(kind) {}

CompileContext::CompileContext(CompileContext&& other) noexcept
    : mLayers(std::exchange(other.mLayers, {})),
      mTileCtxs(std::exchange(other.mTileCtxs, {})),
      mCtxKind(other.mCtxKind),
      mTarget(other.mTarget) {}

CompileContext& CompileContext::operator=(CompileContext&& other) noexcept {
    // The exchange finishes before the assignment, so moving a context onto itself keeps its
    // lists.
    mLayers = std::exchange(other.mLayers, {});
    mTileCtxs = std::exchange(other.mTileCtxs, {});
    mCtxKind = other.mCtxKind;
    mTarget = other.mTarget;
    return *this;
}

CompileContext CompileContext::CreateSingleCmdCtx(compiler::TargetId::Kind kind,
                                                  const qir::Layer* layer) {
    return {kind, SingleCmd, {layer}};
}

CompileContext CompileContext::CreateFuseCmdCtx(compiler::TargetId::Kind kind,
                                                const qir::Layer* first, const qir::Layer* second) {
    return {kind, FuseCmd, {first, second}};
}

CompileContext CompileContext::CreateExternalCtx(compiler::TargetId::Kind kind,
                                                 std::vector<const qir::Layer*> layers) {
    return {kind, External, std::move(layers)};
}

bool CompileContext::IsExternalCtx() const {
    // An external context with no layers or more than two does not count, and neither does a
    // moved-from one, whose list is empty.
    return mCtxKind == External && (mLayers.size() == 1 || mLayers.size() == 2);
}

}  // namespace qavren::krix
