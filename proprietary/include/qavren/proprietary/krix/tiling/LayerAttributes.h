#pragma once

// What the tiling rules ask of a command's layer, or of every sub-layer of a composite one.

#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix {

/// The attributes of a layer and its sub-layers.
struct LayerAttributes {
    bool mDepthwise = false;
    /// A pooling that only a global pooling can compute.
    bool mGlobalPooling = false;
    /// Any 2-D pooling, also the pooling custom operations.
    bool mPooling = false;
    bool mReshape = false;
    /// Batch to space, depth to space, space to batch, space to depth.
    bool mRearrange = false;
    bool mElementWise = false;
    bool mConvolution = false;
    /// Activations, channel-wise and single-operand element-wise layers, and element-wise ones.
    bool mActivationLike = false;
    bool mResize = false;
    /// A transpose whose permutation moves the last axis.
    bool mTransposer = false;
};

/// Visits the layer, or each sub-layer of a composite. Global pooling is judged with the
/// hardware's window limits, and with (1, 8) for a pooling custom operation.
struct ConstraintCollector {
    static LayerAttributes Collect(const qir::Layer& layer);
};

}  // namespace qavren::krix
