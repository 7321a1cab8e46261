#pragma once

// A transposed convolution computed directly: one dense stride-1 convolution of the real input
// per output phase, with the taps of the filter that meet real elements in that phase, the
// phases interleaved by a store.

#include <cstdint>
#include <map>

#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

/// Which block of filter taps each output phase uses, per axis (0 = W, 1 = H).
class FilterOrder {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    void AddOrder(uint32_t axis, uint32_t phase, uint32_t block);
    /// kNone for a phase never added.
    uint32_t GetBlockID(uint32_t axis, uint32_t phase) const;

private:
    std::map<uint32_t, uint32_t> mBlocks[2];
};

/// The filter turned by half a circle in H and W, its H and W extents exchanged; elements are
/// copied as they are. The dispatchee of TypeDispatch.
template <typename Source, typename Hardware, hardware::Data kData, bool kQuantised>
struct TransposeFilter {
    static qir::Constant* Run(const qir::Context& context, const qir::Constant& filter);
};

/// Square filters with one zero-insertion rate on both axes.
bool CanBeDirectTransposeConv2D(const qir::TransposeConv2DVariant& variant);

/// Appends the loads, phase convolutions, store and, for padding beyond the filter, the pad
/// that compute the variant.
void MapToDirectTransposeConv2D(const qir::TransposeConv2DVariant& variant,
                                qir::LayerBuilder& builder, compiler::TargetId::Kind kind,
                                const compiler::CompilerOptions& options,
                                const qir::Context& context);

}  // namespace qavren::krix::V1_X
