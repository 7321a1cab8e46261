#pragma once

// Per-layer questions of the tiling: the operation class of a command and the window, stride,
// padding and types of its layer.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/tiling/Dim3.h"
#include "qavren/qir/DataType.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix {

/// The operation class of a command's layer. Classes 3, 4 and 9 come only from the graph
/// optimizer's tile contexts.
enum class OpClass : uint8_t {
    Other = 0,
    Convolution = 1,
    Depthwise = 2,
    Class3 = 3,
    Class4 = 4,
    FullyConnected = 8,
    Class9 = 9,
    Pooling = 11,
    Transpose = 12,
    TransposeConvolution = 13,
    Resize = 15,
};

struct TileCtxInnerUtils {
    /// The class of the layer, or of the first sub-layer of a composite that has one, looking for
    /// a convolution, a transposed convolution, a depthwise convolution, a fully connected layer,
    /// a transpose, a resize and a pooling in that order.
    static OpClass GetKind(const qir::Layer& layer);

    /// (W, H) of a 2-D convolution's filter or of a pooling window; else (0, 0).
    static NNSize GetFilter(const qir::Layer& layer);
    /// A 2-D convolution filter's input channels; else 1.
    static uint32_t GetFilterC(const qir::Layer& layer);
    static NNSize GetStride(const qir::Layer& layer);
    static NNPadding GetPadding(const qir::Layer& layer);
    /// Of the first operand; 0 without operands.
    static uint32_t GetInputDataTypeSize(const qir::Layer& layer);
    /// Of the filter of a convolution-family layer; else the invalid type and 0.
    static qir::DataType GetWtDataType(const qir::Layer& layer);
    static uint32_t GetWtDataTypeSize(const qir::Layer& layer);
    static TileDimensions GetLargestITile(const qir::Layer& layer);
    /// The input's extents for a layer that reshapes, else the result's.
    static TileDimensions GetLargestOTile(const qir::Layer& layer);
};

}  // namespace qavren::krix
