/*
 * Changes how 8-bit tensors are typed. The UInt8 pass adds 128 to the elements of asymmetric Int8
 * constants and shifts zero points along with them, so that the represented numbers stay the same.
 * In the entry graph, inputs and outputs remain Int8, with Requantize layers between them and the
 * shifted tensors; in a subgraph they are shifted too. The state read by an UpdateInput layer
 * stays Int8 in both. The other pass turns symmetric Int8 into asymmetric Int8 by a change of type
 * alone, leaving the elements as they are.
 */
#include "qavren/qir/pass/Int8ConversionPasses.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "qavren/target/CompilerOptions.h"
#include "qir/pass/InsertLayer.h"

namespace qavren::qir::pass {
namespace {

constexpr DataType kAsymInt8(DataType::Int8, true, true);
constexpr DataType kAsymUInt8(DataType::UInt8, true, true);
constexpr DataType kSymInt8(DataType::Int8, true, false);
/// The distance between the signed and the unsigned 8-bit range.
constexpr int32_t kUnsignedShift = 128;

bool IsAsymInt8(const Tensor& tensor) {
    return tensor.GetShape().GetDataType() == kAsymInt8;
}

/// Reinterprets the tensor's elements as unsigned: the zero points move with the values.
void ShiftToUnsigned(const Context& context, Tensor& tensor) {
    // With a zero point of -10, the element -128 stands for -118 steps; as unsigned, 0 with a zero
    // point of 118 gives the same -118.
    tensor.AsymInt8toAsymUInt8(
        tensor.GetShape().GetQuantParams().ShiftOffset(context, kUnsignedShift));
}

/// A Requantize of `tensor` to its own shape, before `position`.
RequantizeLayer* InsertRequantize(Graph& graph, LayerList::iterator position, Tensor* tensor) {
    // Both sides have the same type at first. The conversion arises later, when the shift reaches
    // the operand or the result but not the other.
    return InsertLayer<RequantizeLayer>(graph, position, tensor->GetShape(), tensor);
}

/// The results of the layers, output layers aside, that are shifted: those of asymmetric Int8
/// that no UpdateInput layer alone reads, and in the entry graph no output layer reads.
void ShiftResults(Graph& graph, bool keepOutputs) {
    for (Layer& layer : graph) {
        if (isa<OutputLayer>(layer)) {
            continue;
        }
        for (OpResult& result : layer.GetResults()) {
            if (IsAsymInt8(result) &&
                !ConvertAsymInt8ToAsymUInt8Pass::IsUsedByUpdateInputLayer(&result) &&
                !(keepOutputs && result.IsOutput())) {
                ShiftToUnsigned(graph.GetContext(), result);
            }
        }
    }
}

}  // namespace

bool ConvertAsymInt8ToAsymUInt8Pass::CanBeEnabled(const compiler::CompilerOptions& options) {
    return options.int8ToUint8;
}

bool ConvertAsymInt8ToAsymUInt8Pass::NeedConversion(const Constant& constant) const {
    return IsAsymInt8(constant);
}

bool ConvertAsymInt8ToAsymUInt8Pass::IsUsedByUpdateInputLayer(const Tensor* tensor) {
    // A tensor with a second reader does not qualify. InsertRequantForUpdate gives the UpdateInput
    // layer a Requantize result of its own, which has this one use and so stays Int8.
    return tensor->HasOneUse() && isa<UpdateInputLayer>(tensor->GetUses().begin()->GetUser());
}

void ConvertAsymInt8ToAsymUInt8Pass::InsertRequantForUpdate(Graph& graph) {
    // Gathered before anything is inserted, so the list does not change during the walk.
    std::vector<UpdateInputLayer*> updates;
    for (Layer& layer : graph) {
        if (auto* const update = dyn_cast<UpdateInputLayer>(&layer)) {
            updates.push_back(update);
        }
    }
    for (UpdateInputLayer* const update : updates) {
        Tensor* const state = update->GetOperand(0);
        if (IsAsymInt8(*state)) {
            update->SetOperand(0,
                               InsertRequantize(graph, PositionOf(*update), state)->GetResult(0));
        }
    }
}

Constant* ConvertAsymInt8ToAsymUInt8Pass::ConvertConstantImpl(const Context& context,
                                                              const Constant& constant) {
    const ArrayRef<int8_t> values = constant.GetData<int8_t>();
    uint8_t* const converted = context.GetAllocator().allocate<uint8_t>(values.size());
    std::transform(values.begin(), values.end(), converted, [](int8_t value) {
        // Maps -128 to 0, 0 to 128 and 127 to 255, so the sum fits the unsigned type for each
        // input value.
        return static_cast<uint8_t>(static_cast<int32_t>(value) + kUnsignedShift);
    });
    const Shape shape(kAsymUInt8, constant.GetShape().GetDimensions(),
                      constant.GetShape().GetQuantParams().ShiftOffset(context, kUnsignedShift));
    return Constant::Create(context, shape, converted);
}

void ConvertAsymInt8ToAsymUInt8Pass::ConvertConstTensors(Graph& graph) const {
    // A subgraph's outputs become the results of the layer that calls it, which are converted.
    const bool keepOutputs = graph.IsEntryGraph();
    const auto isConverted = [keepOutputs](const Use& use) {
        // In the entry graph an output layer that reads a constant directly keeps the Int8
        // original.
        return !keepOutputs || !isa<OutputLayer>(use.GetUser());
    };
    for (Layer& layer : graph) {
        for (Use& operand : layer.GetOperands()) {
            auto* const constant = dyn_cast<Constant>(operand.GetDefTensor());
            if (constant == nullptr || !NeedConversion(*constant)) {
                continue;
            }
            const auto uses = constant->GetUses();
            // Avoids a copy that nobody would read. It also ends the work on a constant whose
            // other readers were moved earlier, leaving output layers alone on the original.
            if (std::none_of(uses.begin(), uses.end(), isConverted)) {
                continue;
            }
            constant->ReplaceUsesWithIf(ConvertConstantImpl(graph.GetContext(), *constant),
                                        isConverted);
        }
    }
}

bool ConvertAsymInt8ToAsymUInt8Pass::Run(Graph& graph) {
    const auto* const info = GetResult<ModuleInfoPass>();
    // ModuleInfoPass describes the entry graph's shapes, so one dynamic shape there keeps
    // subgraphs unconverted as well. Without its result the conversion runs.
    if (info != nullptr && info->mHasDynamicShape) {
        return true;
    }
    if (graph.IsEntryGraph()) {
        ConvertEntryGraph(graph);
    } else {
        ConvertSubgraph(graph);
    }
    return true;
}

// The Requantize layers go in while the tensors are still Int8, since they copy the shape of their
// operand and are chosen by that type. ShiftResults comes last and shifts the results on the inner
// side of them.
void ConvertAsymInt8ToAsymUInt8Pass::ConvertEntryGraph(Graph& graph) const {
    for (Input* const input : graph.GetInputs()) {
        if (!IsAsymInt8(*input) || !input->HasUses()) {
            continue;
        }
        RequantizeLayer* const requantize = InsertRequantize(graph, graph.begin(), input);
        input->ReplaceUsesWithIf(requantize->GetResult(0), [&](const Use& use) {
            // The Requantize must go on reading the input, and output layers fed directly by the
            // input stay Int8.
            return use.GetUser() != requantize && !isa<OutputLayer>(use.GetUser());
        });
        // Happens when output layers were the input's sole readers.
        if (!requantize->GetResult(0)->HasUses()) {
            graph.GetLayers().erase(PositionOf(*requantize));
        }
    }
    for (OutputLayer* const output : graph.GetOutputs()) {
        Tensor* const tensor = output->GetOperand(0);
        // Inputs and constants that feed an output directly are still Int8 and need no Requantize.
        if (isa<OpResult>(tensor) && IsAsymInt8(*tensor)) {
            output->SetOperand(0,
                               InsertRequantize(graph, PositionOf(*output), tensor)->GetResult(0));
        }
    }
    InsertRequantForUpdate(graph);
    ConvertConstTensors(graph);
    ShiftResults(graph, true);
}

void ConvertAsymInt8ToAsymUInt8Pass::ConvertSubgraph(Graph& graph) const {
    // Must come before the inputs are shifted. An Int8 input used as state would otherwise be
    // UInt8 by now, fail the type test and reach UpdateInput unsigned.
    InsertRequantForUpdate(graph);
    for (Input* const input : graph.GetInputs()) {
        if (IsAsymInt8(*input) && input->HasUses()) {
            ShiftToUnsigned(graph.GetContext(), *input);
        }
    }
    ConvertConstTensors(graph);
    ShiftResults(graph, false);
}

bool ConvertSymInt8ToAsymInt8Pass::Run(Graph& graph) {
    const auto retype = [](Tensor& tensor) {
        if (tensor.GetShape().GetDataType() == kSymInt8) {
            tensor.GetMutableShape().SetDataType(kAsymInt8);
        }
    };
    for (Layer& layer : graph) {
        for (Use& operand : layer.GetOperands()) {
            // Operands reach the graph's inputs and constants, and the loop below reaches results
            // that nobody reads. A tensor met again no longer has the symmetric type, so repeated
            // visits change nothing.
            retype(*operand.GetDefTensor());
        }
        for (OpResult& result : layer.GetResults()) {
            retype(result);
        }
    }
    return true;
}

}  // namespace qavren::qir::pass
