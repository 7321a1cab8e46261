#include "qavren/proprietary/krix/info/PoolingPredicates.h"

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix {
namespace {

using qir::Dimensions;

Dimensions Normalized(const Dimensions& dimensions) {
    return Dimensions::NormalizeTo4D(dimensions);
}

}  // namespace

bool IsGlobalPooling(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits) {
    const auto [lowest, highest] = limits(true, pool);
    const Dimensions input = Normalized(pool.GetInput()->GetShape().GetDimensions());
    const Dimensions output = Normalized(pool.GetResult(0)->GetShape().GetDimensions());
    const NNSize kernel = pool.mFilterShape;
    const uint64_t area = uint64_t{kernel.width} * kernel.height;
    return !pool.mPadding.HasPadding() && kernel.width == input[Dimensions::W] &&
           kernel.height == input[Dimensions::H] && output[Dimensions::H] == 1 &&
           output[Dimensions::W] == 1 && area >= lowest && area <= highest;
}

bool IsGlobalPooling(const qir::Pool3DBase& pool, PoolingLimits<qir::Pool3DBase> limits) {
    const auto [lowest, highest] = limits(true, pool);
    // N, D, H, W, C.
    const ArrayRef<uint32_t> input = pool.GetInput()->GetShape().GetDimensions().GetDims();
    const ArrayRef<uint32_t> output = pool.GetResult(0)->GetShape().GetDimensions().GetDims();
    if (input.size() != 5 || output.size() != 5) {
        return false;
    }
    const NNSize3D kernel = pool.mFilterShape;
    const uint64_t area = uint64_t{kernel.width} * kernel.height;
    return pool.mPadding == NNPadding3D{} && kernel.depth == input[1] &&
           kernel.height == input[2] && kernel.width == input[3] && output[1] == 1 &&
           output[2] == 1 && output[3] == 1 && area >= lowest && area <= highest &&
           kernel.depth >= lowest && kernel.depth <= highest;
}

bool Is1x1x1Pooling(const qir::Pool3DBase& pool) {
    return pool.mFilterShape == NNSize3D{1, 1, 1};
}

bool IsLocalPooling(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits) {
    const auto [lowest, highest] = limits(false, pool);
    const NNSize kernel = pool.mFilterShape;
    const NNSize stride = pool.mStride;
    const auto within = [&](uint32_t extent) { return extent >= lowest && extent <= highest; };
    return within(kernel.height) && within(kernel.width) && stride.height >= 1 &&
           stride.height <= kernel.height && stride.width >= 1 && stride.width <= kernel.width;
}

bool IsLocalPooling(const qir::Pool3DBase& pool, PoolingLimits<qir::Pool3DBase> limits) {
    const auto [lowest, highest] = limits(false, pool);
    const NNSize3D kernel = pool.mFilterShape;
    const NNSize3D stride = pool.mStride;
    const auto fits = [&](uint32_t extent, uint32_t step) {
        return extent >= lowest && extent <= highest && step >= 1 && step <= extent;
    };
    return fits(kernel.depth, stride.depth) && fits(kernel.height, stride.height) &&
           fits(kernel.width, stride.width);
}

bool IsValidPooling(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits) {
    return IsGlobalPooling(pool, limits) || IsLocalPooling(pool, limits);
}

bool IsGlobalPoolingOnly(const qir::Pool2DBase& pool, PoolingLimits<qir::Pool2DBase> limits) {
    return IsGlobalPooling(pool, limits) && !IsLocalPooling(pool, limits);
}

}  // namespace qavren::krix
