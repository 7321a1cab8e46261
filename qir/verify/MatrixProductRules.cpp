/*
 * Checks a batched matrix product: ranks first, then the batch extents, then the two matrix
 * extents. The order matters, since the extent helpers count back from the rank and would read out
 * of bounds on a tensor with fewer than two dimensions.
 */
#include <cstddef>
#include <cstdint>

#include "qavren/common/Logging.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

/// The extent `fromEnd` places before the end: 1 for the last, 2 for the one before it.
uint32_t Extent(const Dimensions& dims, size_t fromEnd) {
    return dims.GetDims()[dims.GetRank() - fromEnd];
}

uint32_t Last(const Dimensions& dims) {
    return Extent(dims, 1);
}

uint32_t Penultimate(const Dimensions& dims) {
    return Extent(dims, 2);
}

/// Each batch extent, all but the last two, is the same in both inputs and the output.
bool HaveSameBatch(const Dimensions& lhs, const Dimensions& rhs, const Dimensions& output) {
    // Adding 2 to the index avoids the unsigned wrap of rank - 2, and at rank 2 the loop does not
    // run. The caller must have tested that the ranks are equal, as the output's rank bounds the
    // reads of both inputs.
    for (size_t index = 0; index + 2 < output.GetRank(); ++index) {
        const uint32_t extent = lhs.GetDims()[index];
        if (extent != rhs.GetDims()[index]) {
            QAVREN_LOG(WARNING) << "The dimensions " << index << " of input1(" << extent
                                << ") and input2(" << rhs.GetDims()[index]
                                << ") should be the same.";
            return false;
        }
        if (extent != output.GetDims()[index]) {
            QAVREN_LOG(WARNING) << "The dimensions " << index << " of output("
                                << output.GetDims()[index] << ") and input(" << extent
                                << ") should be the same.";
            return false;
        }
    }
    return true;
}

}  // namespace

bool VerifyImpl(const BatchMatMulLayer& layer) {
    const Dimensions& lhs = OperandDims(layer, 0);
    const Dimensions& rhs = OperandDims(layer, 1);
    const Dimensions& output = ResultDims(layer);
    if (!Require(lhs.GetRank() > 1, kInputRankInvalid) ||
        !Require(rhs.GetRank() > 1, kInputRankInvalid) ||
        !Require(output.GetRank() > 1, kOutputRankInvalid) ||
        !Require(lhs.GetRank() == rhs.GetRank(), kInputRankInvalid) ||
        !Require(output.GetRank() == lhs.GetRank(), kOutputRankInvalid) ||
        !HaveSameBatch(lhs, rhs, output)) {
        return false;
    }
    // mAdj_x and mAdj_y each swap the roles of the last two extents of their input. With neither
    // set, [5, 2, 3] by [5, 3, 4] has inner extents 3 and 3 and must give [5, 2, 4]; with mAdj_x
    // set, the left input must be [5, 3, 2] for the same result.
    const uint32_t lhsInner = layer.mAdj_x ? Penultimate(lhs) : Last(lhs);
    const uint32_t rhsInner = layer.mAdj_y ? Last(rhs) : Penultimate(rhs);
    const uint32_t rows = layer.mAdj_x ? Last(lhs) : Penultimate(lhs);
    const uint32_t columns = layer.mAdj_y ? Penultimate(rhs) : Last(rhs);
    return Require(lhsInner == rhsInner, kInputShapesMismatch) &&
           Require(Penultimate(output) == rows, kOutputShapeMismatch) &&
           Require(Last(output) == columns, kOutputShapeMismatch);
}

}  // namespace qavren::qir::verify
