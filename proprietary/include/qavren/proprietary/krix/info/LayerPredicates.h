#pragma once

// Small tests of layers and hardware blocks that the verifier, the passes, the emitters and the
// tiling share.

#include <cstdint>
#include <utility>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class Layer;
class Pool2DBase;
class Pool3DBase;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// A fully connected weight (outputs, inputs) as the filter (outputs, 1, 1, inputs).
qir::Dimensions NormalizeFCWeightDims(const qir::Dimensions& dims);
qir::Shape NormalizeFCWeightShape(const qir::Shape& shape);

/// Whether the layer is a rearrangement that the hardware does itself: depth to space, space to
/// batch or space to depth.
bool IsHardwareXToYLayers(const qir::Layer& layer);
/// Whether the layer, or a fused layer's first sub-layer, is one.
bool LeadByHardwareXToYLayers(const qir::Layer& layer);
/// Whether the layer, or any sub-layer of a fused one, is one.
bool HasHardwareXToYLayers(const qir::Layer& layer);

/// A block of 16 x 8 pixels of 4 channels, and of 32 x 16 of 1 channel; every other block shape
/// counts as a block of 16 channels.
bool Is4CBlock(const NNCube& block);
bool Is1CBlock(const NNCube& block);
bool Is4C1CBlock(const NNCube& block);
bool Is16CBlock(const NNCube& block);

/// How many b-wide steps the part of a x b beyond whole 16s spans; 0 for b = 0.
uint32_t ComputeChannelSkipping(uint32_t a, uint32_t b);

/// The smallest and largest pooling window (height times width) that the hardware pools: in
/// local windows, or with `global` set over the whole input, where L2 pooling has a lower limit.
std::pair<uint32_t, uint32_t> GetPoolingHWMinMax(bool global, const qir::Pool2DBase& pool);
std::pair<uint32_t, uint32_t> GetPooling3DHWMinMax(bool global, const qir::Pool3DBase& pool);

}  // namespace qavren::krix::V1_X
