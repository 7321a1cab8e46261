/*
 * Checks the types and extents of layers that combine or map tensors element by element.
 * Layer::Verify dispatches to the VerifyImpl overload for a layer, and the overload joins shared
 * Require helpers with &&. The chain stops at the first failure, so the log shows the first broken
 * rule and not the later ones.
 */
#include "qavren/common/Logging.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/print/Printing.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

const DataType kBoolean(DataType::Boolean);

// Types that differ only in the asymmetric bit count as the same here, because IsSameType masks
// that bit out.
bool RequireSameInputTypes(const Tensor* input1, const Tensor* input2) {
    return Require(IsSameType(input1->GetShape().GetDataType(), input2->GetShape().GetDataType()),
                   kInputTypesMismatch);
}

bool HasResultType(const Layer& layer, DataType type) {
    return ResultShape(layer).GetDataType() == type;
}

/// Like Require, with both inputs written after `text` in their stream forms.
bool RequireChannelWise(const Layer& layer, bool isChannelWise, std::string_view text) {
    // The operands are printed only on failure, and the result goes back unchanged so that the
    // call can end an && chain.
    if (!isChannelWise) {
        QAVREN_LOG(WARNING) << text << " Input1: " << *layer.GetOperand(0)
                            << " and Input2: " << *layer.GetOperand(1);
    }
    return isChannelWise;
}

}  // namespace

bool VerifyImpl(const ChannelWiseBase& layer) {
    return RequireSameInputTypes(layer.GetOperand(0), layer.GetOperand(1)) &&
           RequireChannelWise(layer, IsChannelWise(layer.GetOperand(0), layer.GetOperand(1)),
                              "Two inputs should be channelwise.");
}

bool VerifyImpl(const ChannelWiseMulAddLayer& layer) {
    const bool isChannelWise =
        IsChannelWiseMulAdd(layer.GetOperand(0), layer.GetOperand(1), layer.GetOperand(2));
    // The cast picks the base overload; without it this function would call itself without end.
    // The base covers operands 0 and 1, so operand 2 still needs its own type check against the
    // output.
    return VerifyImpl(static_cast<const ChannelWiseBase&>(layer)) &&
           RequireSameTypeAsOutput(layer, 2) &&
           RequireChannelWise(layer, isChannelWise, "Inputs should be channelwise.");
}

bool VerifyImpl(const ElementWiseBase& layer) {
    return RequireSameInputTypes(layer.GetOperand(0), layer.GetOperand(1)) &&
           RequireBroadcastable(layer, layer.GetOperand(0), layer.GetOperand(1));
}

bool VerifyImpl(const ComparisonBase& layer) {
    return Require(HasResultType(layer, kBoolean), "The output data type should be boolean.") &&
           RequireSameInputTypes(layer.GetOperand(0), layer.GetOperand(1)) &&
           RequireBroadcastable(layer, layer.GetOperand(0), layer.GetOperand(1));
}

bool VerifyImpl(const LogicalNotLayer& layer) {
    return Require(HasResultType(layer, kBoolean), "The data type of output should be boolean.") &&
           Require(HasType(layer, 0, kBoolean), "The data type of input should be boolean.") &&
           RequireSameExtentsAsOutput(layer);
}

bool VerifyImpl(const BinaryLogicalBase& layer) {
    // Both inputs are pinned to boolean, so no separate check that their types match is needed.
    return Require(HasResultType(layer, kBoolean), "The data type of output should be boolean.") &&
           Require(HasType(layer, 0, kBoolean), "The data type of input1 should be boolean.") &&
           Require(HasType(layer, 1, kBoolean), "The data type of input2 should be boolean.") &&
           RequireBroadcastable(layer, layer.GetOperand(0), layer.GetOperand(1));
}

bool VerifyImpl(const SingleOperandElementWiseBase& layer) {
    return RequireSameTypeAsOutput(layer) && RequireSameExtentsAsOutput(layer);
}

bool VerifyImpl(const PowLayer& layer) {
    // Sameness of types is transitive, so tying one operand to the output and the operands to each
    // other ties all three.
    return RequireSameTypeAsOutput(layer) &&
           RequireSameInputTypes(layer.GetOperand(0), layer.GetOperand(1));
}

bool VerifyImpl(const SelectLayer& layer) {
    // Nothing is broadcast here: with true values of [2, 3], a condition of [1, 3] fails although
    // it could be stretched.
    const Dimensions& trueValues = OperandDims(layer, 0);
    return RequireSameInputTypes(layer.GetOperand(0), layer.GetOperand(1)) &&
           Require(HasType(layer, 2, kBoolean), "Condition should be boolean.") &&
           Require(trueValues == OperandDims(layer, 1), kInputShapesMismatch) &&
           Require(trueValues == OperandDims(layer, 2), kInputShapesMismatch);
}

}  // namespace qavren::qir::verify
