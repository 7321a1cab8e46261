#pragma once

// Small pieces that the legalizer's rewrites share.

#include <cstdint>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix {

/// `shape` with other extents; its type and quantisation kept.
qir::Shape WithExtents(const qir::Shape& shape, ArrayRef<uint32_t> extents);

/// A constant of dimensions [values.size()] holding the Int32 `values`, in the context.
qir::Constant* CreateInt32Vector(const qir::Context& context, ArrayRef<int32_t> values);

}  // namespace qavren::krix
