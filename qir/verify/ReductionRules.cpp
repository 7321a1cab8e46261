/*
 * Checks the kinds that reduce, pick or make elements, mostly through the type and rank of an
 * integer side operand that steers the layer. That operand must be plain Int32, and its values are
 * not read here. Where the axis is a field of the layer instead, it is compared with the rank of
 * operand 0.
 */
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

const DataType kInt32(DataType::Int32);

}  // namespace

// The axis is compared as an unsigned number, so only 0 to rank - 1 pass: for rank 4, 3 passes and
// 4 fails.
bool VerifyImpl(const ArgBase& layer) {
    return Require(OperandDims(layer, 0).GetSize() != 0, "Input must be non-empty.") &&
           RequireAxisInRange(layer, layer.mAxis);
}

bool VerifyImpl(const ReduceBase& layer) {
    return RequireSameTypeAsOutput(layer) &&
           Require(OperandShape(layer, 1).GetRank() <= 1, "Axis should be scalar or 1-D tensor") &&
           Require(HasType(layer, 1, kInt32), "Type of axis should be int32.");
}

// Stricter than the shared reduction rule above: a scalar axis passes there and fails here.
bool VerifyImpl(const MeanLayer& layer) {
    return RequireSameTypeAsOutput(layer) &&
           Require(OperandShape(layer, 1).GetRank() == 1, "The axis should be a 1-D tensor.") &&
           Require(HasType(layer, 1, kInt32), "The data type of axis should be Int32.");
}

// The rank of the axis operand is left open for this kind.
bool VerifyImpl(const SumLayer& layer) {
    return RequireSameTypeAsOutput(layer) &&
           Require(HasType(layer, 1, kInt32), "Type of axis should be int32");
}

bool VerifyImpl(const GatherLayer& layer) {
    return RequireSameTypeAsOutput(layer) &&
           Require(HasType(layer, 1, kInt32), "The data type of indices should be Int32.") &&
           RequireAxisInRange(layer, layer.mAxis);
}

// K must be a true scalar: a 1-D tensor with one element has rank 1 and fails.
bool VerifyImpl(const TopKLayer& layer) {
    return Require(HasType(layer, 1, kInt32), "Data type of K should be Int32.") &&
           Require(OperandShape(layer, 1).GetRank() == 0, "Rank of K is invalid.");
}

// Operand 0 holds one integer for each output axis, so an output of shape [2, 3, 4] needs dims of
// shape [3]. The rank is tested as well because [3, 1] also has three elements. The type rule is
// given operand 1, the value, since operand 0 is Int32 whatever the output's type.
bool VerifyImpl(const FillLayer& layer) {
    const Dimensions& dims = OperandDims(layer, 0);
    return Require(dims.GetRank() == 1, "Rank of the dims should be 1.") &&
           Require(HasType(layer, 0, kInt32), "Type of the dims should be int32.") &&
           Require(dims.GetSize() == ResultShape(layer).GetRank(),
                   "Dims size should be equal to the rank of output shape.") &&
           Require(OperandDims(layer, 1).GetSize() == 1, "Value should be a scalar.") &&
           RequireSameTypeAsOutput(layer, 1);
}

}  // namespace qavren::qir::verify
