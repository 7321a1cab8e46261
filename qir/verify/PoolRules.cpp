/*
 * Pooling kinds must keep the input's type and give the extents derived from their operands; the
 * 3-D kinds are also held to rank 5 on both sides before the derivation runs.
 */
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {

bool VerifyImpl(const Pool2DBase& layer) {
    return RequireSameTypeAsOutput(layer) && RequireDerivedExtents(layer);
}

bool VerifyImpl(const Pool3DBase& layer) {
    return RequireSameTypeAsOutput(layer) &&
           Require(OperandShape(layer, 0).GetRank() == 5, kInputRankInvalid) &&
           Require(ResultShape(layer).GetRank() == 5, kOutputRankInvalid) &&
           RequireDerivedExtents(layer);
}

}  // namespace qavren::qir::verify
