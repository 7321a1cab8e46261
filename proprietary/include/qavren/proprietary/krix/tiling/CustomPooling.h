#pragma once

// Two custom operations that the accelerator computes as a pooling over the whole plane, and the
// window, stride, padding and input that the pooling paths ask of every pooling layer.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class BackendCustomLayer;
}  // namespace qavren::qir

namespace qavren::krix {

/// "Recip2DSum" and "RecipSqrtOf2DMean".
bool IsPoolingOp(const qir::BackendCustomLayer& layer);

/// The queries below are fatal for a layer that is not a pooling operation.
NNPadding GetPadding(const qir::BackendCustomLayer& layer);
NNSize GetStride(const qir::BackendCustomLayer& layer);
const qir::Shape& GetInputShape(const qir::BackendCustomLayer& layer);
/// The whole plane of the input.
NNSize GetFilterShape(const qir::BackendCustomLayer& layer);

/// Whether the window lies outside [min, max] on either axis, or a stride is 0 or beyond the
/// window: the operation can only be a global pooling.
bool IsGlobalPoolingOnly(const qir::BackendCustomLayer& layer, uint32_t min, uint32_t max);

}  // namespace qavren::krix
