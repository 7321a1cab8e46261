/*
 * Checks the control-flow kinds by matching the input and output counts of their subgraphs with
 * the layer's own operands and results, and the state and composite kinds by simpler tests. The
 * counting helpers take a null graph as one with no inputs and no outputs, so a null graph shows
 * up as a wrong count. The remaining kinds have no rule and pass.
 */
#include "qavren/qir/Graph.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

size_t CountInputs(const Graph* graph) {
    return graph != nullptr ? graph->GetNumInputs() : 0;
}

size_t CountOutputs(const Graph* graph) {
    return graph != nullptr ? graph->GetOutputs().size() : 0;
}

/// The cond graph of a loop answers with one Boolean.
bool RequireBooleanAnswer(const Graph& cond) {
    // The graph must have at least one output, or front() has nothing to return; the caller tests
    // the count first. The shape is that of the tensor fed to the output, not of the output layer
    // itself.
    const Shape& answer = cond.GetOutputs().front()->GetOperand(0)->GetShape();
    return Require(answer.GetDimensions().GetSize() == 1,
                   "The size of the cond graph result should be 1.") &&
           Require(answer.GetDataType() == DataType(DataType::Boolean),
                   "The data type of the cond graph result should be boolean.");
}

}  // namespace

bool VerifyImpl(const IfLayer& layer) {
    // The operand test also keeps the subtraction in the loop from going below zero.
    if (!Require(layer.GetNumOperands() != 0, kNoInput) ||
        !Require(layer.GetNumResults() != 0, kNoResult)) {
        return false;
    }
    for (const Graph* graph : layer.GetGraphs()) {
        // One operand is not handed to the subgraphs: with three operands each graph takes two
        // inputs. A null graph fails at the output count at the latest, because the layer has at
        // least one result by now.
        if (!Require(CountInputs(graph) == layer.GetNumOperands() - 1,
                     "Incorrect number of subgraph inputs.") ||
            !Require(CountOutputs(graph) == layer.GetNumResults(),
                     "Incorrect number of subgraph outputs.")) {
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const WhileLayer& layer) {
    const Graph* const cond = layer.GetGraph(0);
    const Graph* const body = layer.GetGraph(1);
    // With three operands and two results, cond takes three inputs and gives one output, while
    // body takes three and gives two or more. The order matters: an output count of 1 rules out a
    // null cond and an empty output list before cond is dereferenced.
    return Require(layer.GetNumOperands() != 0, kNoInput) &&
           Require(layer.GetNumResults() != 0, kNoResult) &&
           Require(layer.GetNumResults() <= layer.GetNumOperands(),
                   "The number of outputs should be less than or equal to the number of inputs.") &&
           Require(CountInputs(cond) == layer.GetNumOperands(),
                   "Incorrect number of cond graph inputs.") &&
           Require(CountOutputs(cond) == 1, "Incorrect number of cond graph outputs.") &&
           RequireBooleanAnswer(*cond) &&
           Require(CountInputs(body) == layer.GetNumOperands(),
                   "Incorrect number of body graph inputs.") &&
           Require(CountOutputs(body) >= layer.GetNumResults(),
                   "Incorrect number of body graph outputs.");
}

// Both comparisons start from operand 0, which ties operand 1 to the result as well.
bool VerifyImpl(const InitOnceLayer& layer) {
    return Require(OperandShape(layer, 0) == OperandShape(layer, 1), kInputShapesMismatch) &&
           Require(OperandShape(layer, 0) == ResultShape(layer), kOutputShapeMismatch);
}

bool VerifyImpl(const UpdateInputLayer& layer) {
    return Require(layer.mLink.IsFrontend(), "Link should be frontend link.");
}

bool VerifyImpl(const CompositeLayer& layer) {
    bool isValid = true;
    for (const Layer& subLayer : layer.GetSubLayers()) {
        // Verify stands on the left of && so that it runs for every sublayer and each faulty one
        // writes its records. With the operands swapped, the first failure would silence the rest.
        // A composite without sublayers is valid.
        isValid = subLayer.Verify() && isValid;
    }
    return isValid;
}

// This overload and those below accept their layer unread.
bool VerifyImpl(const CustomLayerBase&) {
    return true;
}

bool VerifyImpl(const OutputLayer&) {
    return true;
}

bool VerifyImpl(const WaitLayer&) {
    return true;
}

bool VerifyImpl(const WakeLayer&) {
    return true;
}

bool VerifyImpl(const UnknownLayer&) {
    return true;
}

bool VerifyImpl(const NopLayer&) {
    return true;
}

}  // namespace qavren::qir::verify
