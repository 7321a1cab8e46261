/*
 * Decides which reductions are accepted. Sum, ReduceMax and ReduceMin share a limit on the extents
 * kept in front of a reduced axis, while Mean is judged by converting it and inspecting the layers
 * that come out. Sum is converted as well and must turn into Mean layers only.
 */
#include <string>

#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {

namespace {

/// The most rows of kept extents that the pooling path walks before a reduced axis.
constexpr uint32_t kMaxSizeBeforeReducedAxis = 255;
/// What the reshapes that a Mean becomes may reach, in batch and in every extent.
constexpr uint32_t kMaxMeanReshapeExtent = 65535;
/// The largest plane that one global average pooling covers.
constexpr uint32_t kMaxGlobalPoolArea = 262144;

// An axis may be given from the end: with rank 4, a value of -1 matches axis 3 because -1 + 4 = 3.
// An empty axis list matches nothing.
bool IsReducedAxis(const qir::ReduceBase& reduce, int32_t axis, int32_t rank) {
    for (const int32_t value : reduce.GetAxisData()) {
        if (value == axis || value + rank == axis) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Walks the axes from the front and multiplies the extents that are kept; each reduced axis is
// tested against the product so far. For 1 x 16 x 32 x 8, reducing axis 3 fails because 1 * 16 *
// 32 = 512 exceeds 255, while reducing axes 1 and 2 passes with a product of 1.
void KRIXLayerVerifier::ReduceCommonCheck(KRIXScope& scope, const qir::ReduceBase& reduce) {
    if (!scope.ok) {
        return;
    }
    const ArrayRef<uint32_t> input = reduce.GetOperand(0)->GetShape().GetDimensions().GetDims();
    const auto rank = static_cast<int32_t>(input.size());
    uint32_t product = 1;
    for (int32_t axis = 0; axis < rank; ++axis) {
        if (IsReducedAxis(reduce, axis, rank)) {
            if (product > kMaxSizeBeforeReducedAxis) {
                scope.Fail("The size before reduced axis " + std::to_string(axis) +
                           " cannot exceed " + std::to_string(kMaxSizeBeforeReducedAxis));
            }
        } else {
            product *= input[axis];
        }
    }
}

// Adds the hint about the channel axis only when IsLateVersion does not hold for the target.
void KRIXLayerVerifier::FailReductionAxes(KRIXScope& scope) {
    scope.Fail("Support axis on height and width, [1, 2] with 4D input.");
    if (!IsLateVersion(mKind)) {
        scope.Fail("Support axis on channel, [3] with 4D input.");
    }
}

void KRIXLayerVerifier::VisitMeanLayer(const qir::MeanLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        // The version's legalizer: only it maps a mean onto pools.
        Legalizer legalizer(GetScratchContext(), GetKind(), GetOptions(), GetFitMemo());
        const qir::LayerList replacements = legalizer.Convert(layer).first;
        CheckReplacedReshapes(scope, replacements,
                              "Cannot support the Mean which needs to create unsupported Reshape",
                              kMaxMeanReshapeExtent);
        const qir::Layer* last = nullptr;
        for (const qir::Layer& replacement : replacements) {
            if (qir::isa<qir::AvgPool2DLayer>(replacement) ||
                qir::isa<qir::StridedSliceLayer>(replacement)) {
                // Overwritten on each match, so the last pool or slice in the list is the one
                // judged below.
                last = &replacement;
            }
        }
        if (last == nullptr) {
            scope.Fail("This Mean cannot be mapped to AvgPooling.");
            FailReductionAxes(scope);
            return;
        }
        const auto* pool = qir::dyn_cast<qir::AvgPool2DLayer>(last);
        // A slice has no window to test and passes here. The limits applied come from
        // GetPoolingHWMinMax; kMaxGlobalPoolArea only fills in the message, so changing it does
        // not change what is accepted.
        if (pool != nullptr && !IsValidPooling(*pool, &GetPoolingHWMinMax)) {
            scope.Fail("The H * W should be less than " + std::to_string(kMaxGlobalPoolArea) + ".");
        }
    });
}

void KRIXLayerVerifier::VisitSumLayer(const qir::SumLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        ReduceCommonCheck(scope, layer);
        for (const qir::Layer& replacement : Legalize(layer)) {
            // A replacement other than a Mean shows that the Sum could not be expressed as an
            // average, so the supported axes are reported.
            if (!qir::isa<qir::MeanLayer>(replacement)) {
                FailReductionAxes(scope);
            }
        }
    });
}

void KRIXLayerVerifier::VisitReduceMaxLayer(const qir::ReduceMaxLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { ReduceCommonCheck(scope, layer); });
}

void KRIXLayerVerifier::VisitReduceMinLayer(const qir::ReduceMinLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { ReduceCommonCheck(scope, layer); });
}

}  // namespace qavren::krix::V1_X
