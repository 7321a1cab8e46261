#pragma once

// Whether a pooling covers its whole input, or slides a window within the hardware's limits.

#include <cstdint>
#include <utility>

#include "qavren/qir/layers/PoolLayers.h"

namespace qavren::krix {

/// Pooling limits: (lo, hi) of the kernel for global pooling (true) or local pooling (false).
template <typename Pool>
using PoolingLimits = std::pair<uint32_t, uint32_t> (*)(bool global, const Pool& pool);

/// The whole unpadded input into 1 x 1, with the kernel area within the global limits.
bool IsGlobalPooling(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits);
bool IsGlobalPooling(const qir::Pool3DBase& pool, PoolingLimits<qir::Pool3DBase> limits);

/// Every kernel extent within the local limits, every stride from 1 to its kernel extent.
bool IsLocalPooling(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits);
bool IsLocalPooling(const qir::Pool3DBase& pool, PoolingLimits<qir::Pool3DBase> limits);

/// A filter of 1 on depth, height and width.
bool Is1x1x1Pooling(const qir::Pool3DBase& pool);

bool IsValidPooling(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits);
bool IsGlobalPoolingOnly(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits);

}  // namespace qavren::krix
