#include "qavren/proprietary/krix/info/LayerPredicates.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

/// The window limits of pooling: local windows, and whole inputs of L2 and of other pooling.
constexpr std::pair<uint32_t, uint32_t> kLocalPoolWindow = {1, 8};
constexpr std::pair<uint32_t, uint32_t> kGlobalL2PoolWindow = {1, 1024};
constexpr std::pair<uint32_t, uint32_t> kGlobalPoolWindow = {1, 262144};

constexpr NNCube k4CBlock = {16, 8, 4};
constexpr NNCube k1CBlock = {32, 16, 1};

std::pair<uint32_t, uint32_t> PoolWindow(bool global, bool isL2) {
    if (!global) {
        return kLocalPoolWindow;
    }
    return isL2 ? kGlobalL2PoolWindow : kGlobalPoolWindow;
}

}  // namespace

qir::Dimensions NormalizeFCWeightDims(const qir::Dimensions& dims) {
    QAVREN_CHECK_EQ(dims.GetRank(), 2u) << "a fully connected weight has two extents";
    const ArrayRef<uint32_t> extents = dims.GetDims();
    return qir::Dimensions(extents[0], 1, 1, extents[1]);
}

qir::Shape NormalizeFCWeightShape(const qir::Shape& shape) {
    qir::Shape normalized = shape;
    normalized.GetDimensions() = NormalizeFCWeightDims(shape.GetDimensions());
    return normalized;
}

bool IsHardwareXToYLayers(const qir::Layer& layer) {
    return qir::isa<qir::DepthToSpaceLayer>(layer) || qir::isa<qir::SpaceToBatchLayer>(layer) ||
           qir::isa<qir::SpaceToDepthLayer>(layer);
}

bool LeadByHardwareXToYLayers(const qir::Layer& layer) {
    return IsHardwareXToYLayers(*qir::GetFirstLayer(&layer));
}

bool HasHardwareXToYLayers(const qir::Layer& layer) {
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        return std::ranges::any_of(composite->GetSubLayers(), IsHardwareXToYLayers);
    }
    return IsHardwareXToYLayers(layer);
}

bool Is4CBlock(const NNCube& block) {
    return block == k4CBlock;
}

bool Is1CBlock(const NNCube& block) {
    return block == k1CBlock;
}

bool Is4C1CBlock(const NNCube& block) {
    return Is4CBlock(block) || Is1CBlock(block);
}

bool Is16CBlock(const NNCube& block) {
    return !Is4C1CBlock(block);
}

uint32_t ComputeChannelSkipping(uint32_t a, uint32_t b) {
    const uint64_t beyond = (uint64_t{a} * b) % 16;
    return static_cast<uint32_t>(SafeDivide(beyond, b));
}

std::pair<uint32_t, uint32_t> GetPoolingHWMinMax(bool global, const qir::Pool2DBase& pool) {
    return PoolWindow(global, qir::isa<qir::L2Pool2DLayer>(pool));
}

std::pair<uint32_t, uint32_t> GetPooling3DHWMinMax(bool global, const qir::Pool3DBase& pool) {
    return PoolWindow(global, qir::isa<qir::L2Pool3DLayer>(pool));
}

}  // namespace qavren::krix::V1_X
