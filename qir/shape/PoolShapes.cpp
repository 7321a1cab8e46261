// Pooling: the output extent of a sliding window on each spatial axis; batch and channels stay.

#include <array>

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

/// One spatial axis of a pooling window.
struct PoolAxis {
    std::string_view inputName;
    std::string_view outputName;
    size_t position;
    uint32_t filter;
    uint32_t stride;
    uint32_t padSum;
};

/// Each axis is checked for a fixed input extent right before its output extent is computed.
template <size_t kAxes>
Derived DerivePool(const Layer& layer, ArrayRef<Dimensions> operands,
                   const std::array<PoolAxis, kAxes>& axes) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    constexpr size_t kRank = kAxes + 2;
    if (!check.Equal("input rank", input.GetRank(), kRank == 4 ? "4" : "5", kRank)) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(input);
    for (const PoolAxis& axis : axes) {
        if (!check.StaticAt(axis.inputName, input, axis.position)) {
            return std::nullopt;
        }
        const std::optional<uint32_t> extent = WindowExtent(
            check,
            {axis.outputName, extents[axis.position], axis.filter, axis.stride, axis.padSum});
        if (!extent) {
            return std::nullopt;
        }
        extents[axis.position] = *extent;
    }
    return Single(Dimensions(extents));
}

}  // namespace

Derived DeriveShapeImpl(const Pool2DBase& layer, ArrayRef<Dimensions> operands) {
    const NNPadding& padding = layer.mPadding;
    return DerivePool<2>(layer, operands,
                         {{
                             {"input height", "output height", 1, layer.mFilterShape.height,
                              layer.mStride.height, padding.top + padding.bottom},
                             {"input width", "output width", 2, layer.mFilterShape.width,
                              layer.mStride.width, padding.left + padding.right},
                         }});
}

Derived DeriveShapeImpl(const Pool3DBase& layer, ArrayRef<Dimensions> operands) {
    const NNPadding3D& padding = layer.mPadding;
    return DerivePool<3>(layer, operands,
                         {{
                             {"input depth", "output depth", 1, layer.mFilterShape.depth,
                              layer.mStride.depth, padding.front + padding.back},
                             {"input height", "output height", 2, layer.mFilterShape.height,
                              layer.mStride.height, padding.top + padding.bottom},
                             {"input width", "output width", 3, layer.mFilterShape.width,
                              layer.mStride.width, padding.left + padding.right},
                         }});
}

}  // namespace qavren::qir::shape
