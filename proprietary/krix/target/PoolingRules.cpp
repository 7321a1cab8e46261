/*
 * Decides which pooling layers are accepted and records a message in the scope for the rules that
 * a layer breaks. CheckPoolCommon and CheckPool3D sort a pool into unit filter, local window or
 * global window, and the first class that matches sets the padding and stride rules and ends the
 * check, so the order of the tests matters. Max and min pooling in 2-D have one more class, large
 * windows with stride 1. L2 pooling in 2-D follows its own sequence in its visitor.
 */
#include <string>

#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

/// The widest window that the maximum and minimum units walk with stride 1, once split.
constexpr uint32_t kMaxLargeWindow = 65535;

// Passed to IsLocalPooling as its limits callback, hence the two unused parameters: every pool
// gets the same range of 1 to 65535.
std::pair<uint32_t, uint32_t> LargeWindowLimits(bool, const qir::Pool2DBase&) {
    return {1, kMaxLargeWindow};
}

// The stride is unsigned, so zero is the only value that fails.
void CheckAtLeastOne(KRIXScope& scope, std::string_view label, uint32_t stride) {
    if (stride < 1) {
        scope.Fail(std::string(label) + " cannot be smaller than 1 (" + std::to_string(stride) +
                   ")");
    }
}

void CheckUnitStrides(KRIXScope& scope, NNSize stride) {
    CheckAtLeastOne(scope, "stride height", stride.height);
    CheckAtLeastOne(scope, "stride width", stride.width);
}

bool IsUnitFilter(const qir::Pool2DBase& pool) {
    return pool.mFilterShape == NNSize{1, 1};
}

/// The split of a large stride-1 window keeps the plane: the result is as high and as wide as
/// the input.
bool KeepsPlane(const qir::Pool2DBase& pool) {
    const Dimensions input = Dimensions::NormalizeTo4D(pool.GetInput()->GetShape().GetDimensions());
    const Dimensions output =
        Dimensions::NormalizeTo4D(pool.GetResult(0)->GetShape().GetDimensions());
    return input[Dimensions::H] == output[Dimensions::H] &&
           input[Dimensions::W] == output[Dimensions::W];
}

// Relies on the signed and the unsigned enumerators each forming a contiguous range. Only the kind
// is looked at, so a quantised Int8 counts as an integer too.
bool IsIntegerKind(qir::DataType type) {
    const qir::DataType::Kind kind = type.GetKind();
    return (kind >= qir::DataType::Int4 && kind <= qir::DataType::Int64) ||
           (kind >= qir::DataType::UInt4 && kind <= qir::DataType::UInt64);
}

}  // namespace

// A recorded failure does not end the check by itself, so one pool can break several rules: a
// padded 1x1 pool with stride height 0 fails for its padding and for its stride.
void KRIXLayerVerifier::CheckPoolCommon(KRIXScope& scope, const qir::Pool2DBase& pool) {
    if (IsUnitFilter(pool)) {
        if (pool.mPadding.HasPadding()) {
            scope.Fail("1x1 pooling should not have padding");
        }
        CheckUnitStrides(scope, pool.mStride);
        return;
    }
    if (IsLocalPooling(pool, &GetPoolingHWMinMax)) {
        if (pool.mPadding.HasPadding()) {
            CheckPadding(scope, pool, pool.mPadding, true);
        }
        return;
    }
    if (IsGlobalPooling(pool, &GetPoolingHWMinMax)) {
        if (pool.mPadding.HasPadding()) {
            scope.Fail("global pooling should't have paddding");
        }
        return;
    }
    // What follows holds for max and min only. Their large windows can be composed of small ones,
    // because the maximum of overlapping partial maxima is the maximum of the whole window.
    if (qir::isa<qir::AvgPool2DLayer>(pool)) {
        scope.Fail("filter size or stride is not valid");
        return;
    }
    if (pool.mStride.height != 1) {
        scope.Fail("stride height should be 1 due to large filter (" +
                   std::to_string(pool.mStride.height) + ")");
    }
    if (pool.mStride.width != 1) {
        scope.Fail("stride width should be 1 due to large filter (" +
                   std::to_string(pool.mStride.width) + ")");
    }
    // The legalizer splits a large window into local ones only where the result keeps the
    // input's plane; any other shape would be computed with a window cut to its field.
    if (!IsLocalPooling(pool, &LargeWindowLimits) || !KeepsPlane(pool)) {
        // Both conditions are needed. A stride-1 window on a 64 x 64 plane passes when the result
        // is 64 x 64 as well, and fails through KeepsPlane when the result shrinks to 60 x 64.
        scope.Fail("unsupported min/max pooling strides or shapes");
    }
}

// There is no class for large windows here: a pool that is neither unit, local nor global fails,
// whether it takes an average, maximum, minimum or L2 norm. Padding is accepted on the local path
// alone.
void KRIXLayerVerifier::CheckPool3D(KRIXScope& scope, const qir::Pool3DBase& pool) {
    const bool padded = pool.mPadding.HasPadding();
    if (Is1x1x1Pooling(pool)) {
        if (padded) {
            scope.Fail("1x1x1 pooling should not have padding");
        }
        CheckAtLeastOne(scope, "stride depth", pool.mStride.depth);
        CheckAtLeastOne(scope, "stride height", pool.mStride.height);
        CheckAtLeastOne(scope, "stride width", pool.mStride.width);
        return;
    }
    if (IsLocalPooling(pool, &GetPooling3DHWMinMax)) {
        if (padded) {
            CheckPadding(scope, pool, pool.mPadding, true);
        }
        return;
    }
    // The window is known not to be local at this point, so padding is refused before the global
    // limits are tested. A padded pool that is not global either breaks both rules.
    if (padded) {
        scope.Fail("global pooling should't have paddding");
    }
    if (!IsGlobalPooling(pool, &GetPooling3DHWMinMax)) {
        scope.Fail("filter size or stride is not valid");
    }
}

void KRIXLayerVerifier::VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetInput()});
        CheckPoolCommon(scope, layer);
    });
}

void KRIXLayerVerifier::VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetInput()});
        CheckPoolCommon(scope, layer);
    });
}

void KRIXLayerVerifier::VisitMinPool2DLayer(const qir::MinPool2DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetInput()});
        CheckPoolCommon(scope, layer);
    });
}

// Differs from CheckPoolCommon in two ways. A filter other than 1x1 needs an integer input and
// output, and a 1x1 filter does not end the check but must still pass the local or the global test
// below.
void KRIXLayerVerifier::VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetInput()});
        const bool padded = layer.mPadding.HasPadding();
        if (IsUnitFilter(layer)) {
            if (padded) {
                scope.Fail("1x1 pooling should not have padding");
            }
            CheckUnitStrides(scope, layer.mStride);
        } else {
            if (!IsIntegerKind(layer.GetInput()->GetShape().GetDataType())) {
                scope.Fail("L2 pooling cannot support floating point input");
            }
            if (!IsIntegerKind(layer.GetResult(0)->GetShape().GetDataType())) {
                scope.Fail("L2 pooling cannot support floating point output");
            }
        }
        // The return leaves only the lambda, and it keeps a local window from reaching the global
        // rules, which would refuse its padding.
        if (IsLocalPooling(layer, &GetPoolingHWMinMax)) {
            if (padded) {
                CheckPadding(scope, layer, layer.mPadding, true);
            }
            return;
        }
        if (padded) {
            scope.Fail("global pooling should't have paddding");
        }
        if (!IsGlobalPooling(layer, &GetPoolingHWMinMax)) {
            scope.Fail("filter size or stride is not valid");
        }
    });
}

// Every 3-D pool is encoded with the same 4-bit window, stride and padding fields, so each takes
// the rule of the average.
void KRIXLayerVerifier::VisitAvgPool3DLayer(const qir::AvgPool3DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckPool3D(scope, layer); });
}

void KRIXLayerVerifier::VisitL2Pool3DLayer(const qir::L2Pool3DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckPool3D(scope, layer); });
}

void KRIXLayerVerifier::VisitMaxPool3DLayer(const qir::MaxPool3DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckPool3D(scope, layer); });
}

void KRIXLayerVerifier::VisitMinPool3DLayer(const qir::MinPool3DLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckPool3D(scope, layer); });
}

}  // namespace qavren::krix::V1_X
