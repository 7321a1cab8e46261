/*
 * Checks the resizing kinds, which share a rank-4 rule for input and output and add their own
 * tests of type and extents. Extents are compared only where they are fixed, so a dynamic shape
 * passes those tests instead of failing them. The rank and type tests come first and apply to
 * dynamic shapes too.
 */
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

const DataType kInt32(DataType::Int32);

}  // namespace

bool VerifyImpl(const ResizeBase& layer) {
    return RequireRank4(layer);
}

bool VerifyImpl(const ResizeLayer& layer) {
    // The cast selects the overload for the base class. Without it the call would choose this same
    // function again and never end.
    if (!VerifyImpl(static_cast<const ResizeBase&>(layer)) || !RequireSameTypeAsOutput(layer)) {
        return false;
    }
    if (layer.HasDynamicShape() || OperandDims(layer, 0).IsDynamic()) {
        return true;
    }
    const Shape& input = OperandShape(layer, 0);
    const Shape& output = ResultShape(layer);
    // Height and width are left out since a resize may change them: 8x8 to 16x16 passes as long as
    // batch and channel count stay equal.
    return Require(output.GetSizeOf(Dimensions::N) == input.GetSizeOf(Dimensions::N),
                   "The output shape should have the same batch and channel size with the input "
                   "shape.") &&
           Require(output.GetSizeOf(Dimensions::C) == input.GetSizeOf(Dimensions::C),
                   "Input channel should be equal to output channel.");
}

// Operand 1 holds the boxes and operand 2 one index for each box. The output's batch follows the
// number of boxes, so it is not compared with the input's batch.
bool VerifyImpl(const CropAndResizeLayer& layer) {
    const Dimensions& boxIndices = OperandDims(layer, 2);
    if (!VerifyImpl(static_cast<const ResizeBase&>(layer)) || !RequireSameTypeAsOutput(layer) ||
        !Require(boxIndices.GetRank() == 1, "Rank of the box index should be 1.") ||
        !Require(HasType(layer, 2, kInt32), "The box index type should be int32.")) {
        return false;
    }
    const Dimensions& boxes = OperandDims(layer, 1);
    if (boxes.IsDynamic()) {
        return true;
    }
    // The box extents are read below: boxes of another rank have none to read.
    constexpr std::string_view kBoxShape = "Box is a 2-D float tensor of shape [num_boxes, 4].";
    if (!Require(boxes.GetRank() == 2, kBoxShape)) {
        return false;
    }
    // Five boxes of shape [5, 4] need five box indices and an output batch of 5. Each of these two
    // comparisons is passed over when its other side is dynamic.
    const uint32_t boxCount = boxes.GetDims()[0];
    return Require(boxIndices.IsDynamic() || boxIndices.GetSize() == boxCount,
                   "Box index size should be equal to batch size.") &&
           Require(
               layer.HasDynamicShape() || boxCount == ResultShape(layer).GetSizeOf(Dimensions::N),
               "Box number should be batch size.") &&
           Require(boxes.GetDims()[1] == 4, kBoxShape);
}

}  // namespace qavren::qir::verify
