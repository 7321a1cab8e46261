#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"

#include <algorithm>
#include <cmath>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/tiling/LayerAttributes.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::hardware {
namespace {

// (code, W x H x C), in the order the selector prefers them.
constexpr SupportedBlock kGeneralBlocks[] = {
    {0, {8, 4, 16}},  {1, {8, 2, 32}}, {2, {4, 4, 32}},   {3, {8, 1, 64}},
    {4, {4, 2, 64}},  {5, {2, 4, 64}}, {6, {4, 1, 128}},  {7, {2, 2, 128}},
    {8, {1, 4, 128}}, {9, {16, 8, 4}}, {10, {32, 16, 1}},
};
constexpr SupportedBlock kDepthwise16Blocks[] = {
    {1, {1, 8, 16}}, {0, {8, 1, 16}}, {3, {1, 8, 16}}, {2, {8, 1, 16}}};
constexpr SupportedBlock kDepthwise8Blocks[] = {
    {1, {1, 8, 32}}, {0, {8, 1, 32}}, {3, {1, 8, 32}}, {2, {8, 1, 32}}};
constexpr SupportedBlock kFCBlocks[] = {
    {0, {1, 1, 512}}, {1, {1, 1, 256}}, {2, {1, 1, 128}}, {3, {1, 1, 64}}};

constexpr BlkWalkerMode kBlockWalkOrders[] = {BlkWalkerMode::CXY, BlkWalkerMode::XYC,
                                              BlkWalkerMode::XCY};

bool ForbidsChannelCut(const qir::Layer& layer) {
    const LayerAttributes attributes = ConstraintCollector::Collect(layer);
    return attributes.mDepthwise || attributes.mRearrange;
}

/// Whether the block rules pass with all eight volumes using the block.
bool PassesInEveryVolume(const ConstraintCheckerKRIX1& checker, const CommandLayerInfo& info,
                         const BlockLayerFacts& facts, const SupportedBlock& block, bool fused,
                         bool skipPitch) {
    BlockEntries volumes;
    volumes.fill(block);
    return checker.IsValidBlockShape(info, facts, volumes, fused, skipPitch);
}

}  // namespace

ArrayRef<SupportedBlock> ConstraintConsultorKRIX1::GetSupportedBlockConfigs(
    const qir::Layer& layer) {
    if (layer.GetKind() == qir::Layer::Kind::FullyConnectedLayer) {
        return kFCBlocks;
    }
    if (const auto* depthwise = qir::dyn_cast<qir::DepthwiseConv2DLayer>(&layer)) {
        if (depthwise->GetMultiplier() == 1) {
            const uint32_t unit = GetTargetUnitSize(layer.GetResult(0)->GetShape().GetDataType());
            return unit == 2 ? ArrayRef<SupportedBlock>(kDepthwise16Blocks)
                             : ArrayRef<SupportedBlock>(kDepthwise8Blocks);
        }
    }
    return kGeneralBlocks;
}

SupportedBlocks ConstraintConsultorKRIX1::GetBlockConfig(const CommandLayerInfo& info,
                                                         bool skipPitch, bool fused) const {
    const qir::Layer& layer = *qir::GetFirstLayer(&info.mLayer);
    const ConstraintCheckerKRIX1 checker(mKind);
    const BlockLayerFacts facts(info.mLayer);
    SupportedBlocks blocks;
    for (const SupportedBlock& block : GetSupportedBlockConfigs(layer)) {
        if (PassesInEveryVolume(checker, info, facts, block, fused, skipPitch)) {
            blocks.push_back(block);
        }
    }
    RemoveNonExternalBlockConfigs(blocks);
    return blocks;
}

bool ConstraintConsultorKRIX1::HasBlockConfig(const CommandLayerInfo& info, bool skipPitch,
                                              bool fused) const {
    const ConstraintCheckerKRIX1 checker(mKind);
    const BlockLayerFacts facts(info.mLayer);
    const ArrayRef<SupportedBlock> blocks =
        GetSupportedBlockConfigs(*qir::GetFirstLayer(&info.mLayer));
    return std::any_of(blocks.begin(), blocks.end(), [&](const SupportedBlock& block) {
        return PassesInEveryVolume(checker, info, facts, block, fused, skipPitch);
    });
}

bool ConstraintConsultorKRIX1::PassesBlockRules(const CommandLayerInfo& info,
                                                const BlockLayerFacts& facts,
                                                const SupportedBlock& block, bool skipPitch,
                                                bool fused) const {
    return PassesInEveryVolume(ConstraintCheckerKRIX1(mKind), info, facts, block, fused, skipPitch);
}

void ConstraintConsultorKRIX1::RemoveNonExternalBlockConfigs(SupportedBlocks&) {}

BlkWalkerModes ConstraintConsultorKRIX1::GetBlockWalkerMode(const CommandLayerInfo& info,
                                                            const TileEncodeConfig& config) const {
    const ConstraintCheckerKRIX1 checker(mKind);
    BlkWalkerModes modes;
    for (const BlkWalkerMode mode : kBlockWalkOrders) {
        if (checker.IsValidBlockWalkModeSingle(info, config, mode)) {
            modes.push_back(mode);
        }
    }
    return modes;
}

std::pair<BlkWalkerModes, BlkWalkerModes> ConstraintConsultorKRIX1::GetBlockWalkerMode(
    const CommandLayerInfo& first, const TileEncodeConfig& firstConfig,
    const CommandLayerInfo& second, const TileEncodeConfig& secondConfig) const {
    const ConstraintCheckerKRIX1 checker(mKind);
    std::pair<BlkWalkerModes, BlkWalkerModes> modes;
    for (const BlkWalkerMode mode : kBlockWalkOrders) {
        if (checker.IsValidBlockWalkModeFused1stCmd(first, firstConfig, mode)) {
            modes.first.push_back(mode);
        }
        if (checker.IsValidBlockWalkModeFused2ndCmd(second, secondConfig, mode)) {
            modes.second.push_back(mode);
        }
    }
    return modes;
}

TileDirection ConstraintConsultorKRIX1::GetAvailTileDirection(const CommandLayerInfo& first,
                                                              const CommandLayerInfo* second) {
    TileDirection direction;
    direction.c = !ForbidsChannelCut(first.mLayer) && second == nullptr;
    return direction;
}

NNCube ConstraintConsultorKRIX1::GetMinimalOutputTile(const CommandLayerInfo& first,
                                                      const CommandLayerInfo* second) {
    const CommandLayerInfo& last = second != nullptr ? *second : first;
    const TileDirection direction = GetAvailTileDirection(first, second);
    const uint32_t w = last.mOutputW;
    const uint32_t h = last.mOutputH;
    const uint32_t c = last.mOutputC;
    return {direction.x && w != 0 ? CeilDivide(w, 255u) : w,
            direction.y && h != 0 ? CeilDivide(h, 255u) : h,
            direction.c && c > 16 ? 16 * CeilDivide(c, 4080u) : c};
}

template <bool alongWidth>
double ConstraintConsultorKRIX1::FixupScaleFactor(double scale, const CropBox& box,
                                                  const CommandLayerInfo& info) const {
    constexpr double kEpsilon = 1.0 / (1 << 23);
    if (scale == 0) {
        return kEpsilon;
    }
    if (scale == 1 && mKind == compiler::TargetId::KRIX_1_5) {
        return 1 + kEpsilon;
    }
    float extent = 1;
    float corners = 1;
    const auto* resize = FindFirstQIRLayer<qir::ResizeBase>(&info.mLayer);
    if (const auto* plain = FindFirstQIRLayer<qir::ResizeLayer>(&info.mLayer)) {
        corners = plain->mAlignCorners ? 1 : 0;
    } else {
        extent = alongWidth ? box[3] - box[1] : box[2] - box[0];
    }
    uint32_t input = alongWidth ? info.mInputW : info.mInputH;
    uint32_t output = alongWidth ? info.mOutputW : info.mOutputH;
    if (resize != nullptr) {
        input = alongWidth ? resize->GetInputWidth() : resize->GetInputHeight();
        output = alongWidth ? resize->GetOutputWidth() : resize->GetOutputHeight();
    }
    const float a = float(input) - corners;
    const float b = float(output) - corners;
    // A crop spans its box exactly: widening the span to whole input points would move every
    // sample after the first one.
    const float c = a * extent;
    if (b > 0 && float(scale) * b < c) {
        scale = c / b;
    }
    if (float(scale) * b <= c) {
        scale += kEpsilon;
    }
    return scale;
}

template double ConstraintConsultorKRIX1::FixupScaleFactor<true>(double, const CropBox&,
                                                                 const CommandLayerInfo&) const;
template double ConstraintConsultorKRIX1::FixupScaleFactor<false>(double, const CropBox&,
                                                                  const CommandLayerInfo&) const;

}  // namespace qavren::krix::V1_X::hardware
