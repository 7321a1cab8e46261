/*
 * Checks type conversions and normalisation layers. The conversion rules compare quantisation
 * state, type kinds and extents between input and output, while several normalisation rules hold
 * parameter tensors such as gamma and beta against each other and the input. For layer
 * normalisation the order of the tests matters, because the early ones make the later cast and
 * reads valid.
 */
#include <cstdint>

#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

bool IsInteger(DataType::Kind kind) {
    // This relies on the enumerators from Int4 to Int64, and from UInt4 to UInt64, forming two
    // unbroken runs; a kind placed inside either run would count as an integer.
    return (kind >= DataType::Int4 && kind <= DataType::Int64) ||
           (kind >= DataType::UInt4 && kind <= DataType::UInt64);
}

bool IsFloatingPoint(DataType::Kind kind) {
    return kind >= DataType::Float16 && kind <= DataType::DLFloat16;
}

/// Whether `axis` lies in [-rank, rank).
bool IsSignedAxis(int32_t axis, int64_t rank) {
    // For rank 4 this admits -4 to 3, and for rank 0 it admits nothing.
    return -rank <= axis && axis < rank;
}

bool RequireQuantization(const Layer& layer, bool isInputQuantized, bool isOutputQuantized) {
    // The flags state what each side must be: Dequantize passes true and false, Quantize the
    // reverse.
    return Require(OperandShape(layer, 0).GetDataType().IsQuantized() == isInputQuantized,
                   kInputTypeInvalid) &&
           Require(ResultShape(layer).GetDataType().IsQuantized() == isOutputQuantized,
                   kOutputTypeInvalid) &&
           RequireSameExtentsAsOutput(layer);
}

/// Requantize keeps an integer input quantised and a floating one floating.
bool RequireRequantizableTypes(const Layer& layer) {
    const DataType input = OperandShape(layer, 0).GetDataType();
    const DataType output = ResultShape(layer).GetDataType();
    // The input's kind picks the rule, and a kind that is neither integer nor floating passes
    // without a type test.
    if (IsInteger(input.GetKind())) {
        return Require(input.IsQuantized(), kInputTypeInvalid) &&
               Require(output.IsQuantized(), kOutputTypeInvalid);
    }
    if (IsFloatingPoint(input.GetKind())) {
        return Require(IsFloatingPoint(output.GetKind()), kOutputTypeInvalid);
    }
    return true;
}

/// Gamma's extents are those of the input from `start` on.
bool IsGammaOverInput(const Dimensions& gamma, const Dimensions& input, size_t start) {
    // The caller must make sure that start plus gamma's rank stays within the input's rank.
    for (size_t index = 0; index < gamma.GetRank(); ++index) {
        if (gamma.GetDims()[index] != input.GetDims()[start + index]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool VerifyImpl(const CastLayer& layer) {
    return RequireSameExtentsAsOutput(layer);
}

bool VerifyImpl(const IdentityLayer& layer) {
    return Require(OperandShape(layer, 0) == ResultShape(layer),
                   "The input and output tensors should have the same shape.");
}

bool VerifyImpl(const DequantizeLayer& layer) {
    return RequireQuantization(layer, true, false);
}

bool VerifyImpl(const QuantizeLayer& layer) {
    return RequireQuantization(layer, false, true);
}

bool VerifyImpl(const RequantizeLayer& layer) {
    return RequireRequantizableTypes(layer) && RequireSameExtentsAsOutput(layer);
}

bool VerifyImpl(const L2NormLayer& layer) {
    return RequireSameTypeAsOutput(layer) &&
           Require(OperandShape(layer, 1).GetRank() <= 1, "Rank of axis should be 0 or 1.");
}

bool VerifyImpl(const LRNLayer& layer) {
    return RequireSameTypeAsOutput(layer);
}

bool VerifyImpl(const InstanceNormLayer& layer) {
    const Dimensions& gamma = OperandDims(layer, 1);
    // Gamma and beta must match in either mode, but only a per-channel layer ties them to the
    // input: for [1, 8, 8, 16], gamma must then end in 16.
    return Require(gamma == OperandDims(layer, 2),
                   "Gamma dimension should be equal to beta dimension.") &&
           Require(!layer.mPerChannel || gamma.GetLastSize() == OperandDims(layer, 0).GetLastSize(),
                   "Gamma dimension should be equal to channel size for per-channel.");
}

bool VerifyImpl(const LayerNormLayer& layer) {
    const Dimensions& input = OperandDims(layer, 0);
    const Dimensions& gamma = OperandDims(layer, 1);
    const auto rank = static_cast<int64_t>(input.GetRank());
    // The range test and the negative test together leave mBeginParamsAxis in [-rank, -1], so the
    // sum taken for start lies in [0, rank - 1] and can be cast to an unsigned type.
    if (!Require(rank < 128, "Rank is out of int8 range, type conversion cannot be done.") ||
        !Require(IsSignedAxis(layer.mBeginNormAxis, rank),
                 "The range of beginNormAxis should be [-inputRank, inputRank).") ||
        !Require(IsSignedAxis(layer.mBeginParamsAxis, rank),
                 "The range of beginParamsAxis should be [-inputRank, inputRank).") ||
        !Require(layer.mBeginParamsAxis < 0, "Begin parameter axis should be less than zero.") ||
        !Require(gamma == OperandDims(layer, 2),
                 "Gamma Dimension should be equal to beta dimension.")) {
        return false;
    }
    const auto start = static_cast<size_t>(rank + layer.mBeginParamsAxis);
    // With input [2, 8, 8, 16] and axis -1, start is 3 and gamma [16] fits, as 3 + 1 <= 4; with
    // axis -2, gamma [8, 16] starts at 2. This bound must precede the comparison, which reads the
    // input at start + index.
    return Require(start + gamma.GetRank() <= input.GetRank(),
                   "Axis offset should be less than or equal to input rank.") &&
           Require(IsGammaOverInput(gamma, input, start),
                   "Gamma dimension must be equal to dimension of the corresponding input axis");
}

}  // namespace qavren::qir::verify
