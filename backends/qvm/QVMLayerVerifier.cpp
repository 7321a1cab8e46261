/*
 * Decides which QIR layers the QVM backend accepts, and merges Cast layers into neighbouring
 * Relayout layers. Each Visit method opens a Scope for its layer and states its conditions through
 * Require with a message for the failure; conditions that later lines depend on return early,
 * while the others are all evaluated. If and While also ask the available targets about the layers
 * in their subgraphs. CastRelayoutFusionPass first collects pairs of Relayout and Cast, then
 * rewires them, and erases the Casts last. The Relayout check accepts a change between float16 and
 * float32, which is the form a merged pair takes.
 */
#include "qavren/backends/qvm/QVMLayerVerifier.h"

#include <cfloat>
#include <cmath>
#include <sstream>

#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/verify/NeedRequant.h"

namespace qavren::qvm {
namespace {

using qir::DataType;

const DataType kSymInt16(DataType::Int16, true, false);
const DataType kAsymInt8(DataType::Int8, true, true);
const DataType kAsymUInt8(DataType::UInt8, true, true);

std::string Transition(std::string_view what, DataType from, DataType to) {
    std::ostringstream text;
    text << what << from << " to " << to;
    return text.str();
}

bool IsFloat16Or32(DataType type) {
    return type == DataType(DataType::Float16) || type == DataType(DataType::Float32);
}

bool IsHalfSingleCast(DataType from, DataType to) {
    // Equal types are refused, so float16 to float32 passes in both directions but float16 to
    // float16 does not.
    return IsFloat16Or32(from) && IsFloat16Or32(to) && from != to;
}

// Shared by InitOnce and UpdateInput, so a type added here is let through for both.
bool IsStateType(DataType type) {
    return type == kSymInt16 || type == kAsymInt8 || type == kAsymUInt8;
}

bool SameScale(float a, float b) {
    const float difference = std::fabs(a - b);
    // The tolerance grows with the scales: near 0.5 it is about 6e-7, so 0.5 and 0.5000005 match
    // while 0.5 and 0.500001 do not. The FLT_MIN test covers scales so small that the relative
    // bound loses its meaning. A NaN scale matches nothing.
    return difference <= 5 * FLT_EPSILON * (std::fabs(a) + std::fabs(b)) || difference < FLT_MIN;
}

/// The device turns one type into the other by flipping the top bit of every byte, which keeps
/// the value only when both share their scale and their zero points lie 128 apart.
bool IsBitFlipRequantization(const qir::Shape& from, const qir::Shape& to) {
    const bool up = from.GetDataType() == kAsymInt8 && to.GetDataType() == kAsymUInt8;
    const bool down = from.GetDataType() == kAsymUInt8 && to.GetDataType() == kAsymInt8;
    if (!up && !down) {
        return false;
    }
    // Sorting the two sides by signedness lets one offset test serve both directions. With zero
    // points -128 and 0, the int8 value 5 (0x05) flips to 133 (0x85), and both lie 133 steps above
    // their zero point.
    const qir::QuantParams& signedParams = (up ? from : to).GetQuantParams();
    const qir::QuantParams& unsignedParams = (up ? to : from).GetQuantParams();
    return SameScale(from.GetQuantParams().GetScale(), to.GetQuantParams().GetScale()) &&
           unsignedParams.GetOffset() == signedParams.GetOffset() + 128;
}

}  // namespace

bool VerifyNoRequant(const qir::Tensor& a, const qir::Tensor& b) {
    return !qir::NeedRequant(a.GetShape(), b.GetShape());
}

// Passes when each layer of each subgraph is supported by at least one target, not necessarily the
// same one: answers of {true, false} and {false, true} together cover a graph of two layers. An
// empty subgraph passes.
bool VerifyControlFlowBase(const compiler::CompilerOptions& options,
                           const qir::ControlFlowBase& layer) {
    const compiler::TargetList targets(options);
    for (const qir::Graph* graph : layer.GetGraphs()) {
        std::vector<bool> supported(graph->GetLayers().size(), false);
        for (const auto& target : targets) {
            const std::vector<bool> bits = target->GetSupportedLayers(graph->GetLayers());
            // If a target answers for fewer layers than the graph has, the rest stay unsupported
            // as far as that target goes.
            for (size_t index = 0; index < supported.size() && index < bits.size(); ++index) {
                supported[index] = supported[index] || bits[index];
            }
        }
        for (const bool bit : supported) {
            if (!bit) {
                return false;
            }
        }
    }
    return true;
}

// A layer without operands yields false, just like one whose operands are all constants.
bool QVMLayerVerifier::HasNonConstInputs(const qir::Layer& layer) {
    for (const qir::Use& use : layer.GetOperands()) {
        if (use.GetDefTensor()->GetKind() != qir::Tensor::Kind::Constant) {
            return true;
        }
    }
    return false;
}

// True means the layer passes, that is, no operand is dynamic; callers hand the result straight to
// Require. RejectDynamicOutputs follows the same convention.
bool QVMLayerVerifier::RejectDynamicInputs(const qir::Layer& layer) {
    for (const qir::Use& use : layer.GetOperands()) {
        if (use.GetDefTensor()->GetShape().GetDimensions().IsDynamic()) {
            return false;
        }
    }
    return true;
}

bool QVMLayerVerifier::RejectDynamicOutputs(const qir::Layer& layer) {
    for (const qir::OpResult& result : layer.GetResults()) {
        if (result.GetShape().GetDimensions().IsDynamic()) {
            return false;
        }
    }
    return true;
}

void QVMLayerVerifier::VisitCastLayer(const qir::CastLayer& layer) {
    Scope scope(*this, layer);
    if (!scope.Require(RejectDynamicOutputs(layer), "Cannot have dynamically shaped outputs.")) {
        return;
    }
    // Not a guard: the type check below still runs, so a cast can fail on both counts.
    scope.Require(GetOptions().graphBridging, "Unsupport cast when graph bridging is disabled.");
    const DataType from = layer.GetOperand(0)->GetShape().GetDataType();
    const DataType to = layer.GetResult(0)->GetShape().GetDataType();
    scope.Require(IsHalfSingleCast(from, to), Transition("Unsupported cast from ", from, to));
}

void QVMLayerVerifier::VisitConcatLayer(const qir::ConcatLayer& layer) {
    Scope scope(*this, layer);
    // The operand count has to be settled before operand 1 is read below, and static shapes before
    // the batch extent is compared.
    if (!scope.Require(RejectDynamicInputs(layer), "Cannot have dynamically shaped inputs.") ||
        !scope.Require(RejectDynamicOutputs(layer), "Cannot have dynamically shaped outputs.") ||
        !scope.Require(layer.GetOperands().size() == 2, "inputTensor num should be equal to 2")) {
        return;
    }
    const qir::Tensor& output = *layer.GetResult(0);
    scope.Require(output.GetShape().GetRank() == 4, "outputTensor rank should be equal to 4");
    // Both inputs must already share the output's quantization, as VisitConcatLayer in the code
    // generator writes no parameters for converting them.
    scope.Require(VerifyNoRequant(*layer.GetOperand(0), output),
                  "Input0 and Output QuantInfo should be the same");
    scope.Require(VerifyNoRequant(*layer.GetOperand(1), output),
                  "Input1 and Output QuantInfo should be the same");
    scope.Require(
        output.GetShape().GetRank() == 4 && output.GetShape().GetSizeOf(qir::Dimensions::N) == 1,
        "batch size should be equal to 1");
    scope.Require(layer.mAxis == 1, "Axis should be equal to DimIdx::H");
}

void QVMLayerVerifier::VisitIfLayer(const qir::IfLayer& layer) {
    Scope scope(*this, layer);
    // Only the outputs have to be static here, whereas a While needs static inputs as well.
    // Returning early also avoids querying the targets about the subgraphs.
    if (!scope.Require(RejectDynamicOutputs(layer), "Cannot have dynamically shaped outputs.")) {
        return;
    }
    scope.Require(VerifyControlFlowBase(GetOptions(), layer), "Unsupported ops in subgraphs");
}

void QVMLayerVerifier::VisitWhileLayer(const qir::WhileLayer& layer) {
    Scope scope(*this, layer);
    if (!scope.Require(RejectDynamicInputs(layer), "Cannot have dynamically shaped inputs.") ||
        !scope.Require(RejectDynamicOutputs(layer), "Cannot have dynamically shaped outputs.")) {
        return;
    }
    scope.Require(VerifyControlFlowBase(GetOptions(), layer), "Unsupported ops in subgraphs");
}

void QVMLayerVerifier::VisitInitOnceLayer(const qir::InitOnceLayer& layer) {
    Scope scope(*this, layer);
    scope.Require(IsStateType(layer.GetOperand(0)->GetShape().GetDataType()),
                  "Currently only support input of asym. uint8 and sym. int16.");
}

void QVMLayerVerifier::VisitUpdateInputLayer(const qir::UpdateInputLayer& layer) {
    Scope scope(*this, layer);
    scope.Require(IsStateType(layer.GetOperand(0)->GetShape().GetDataType()),
                  "Currently only support input of asym. int8 and sym. int16.");
}

void QVMLayerVerifier::VisitRequantizeLayer(const qir::RequantizeLayer& layer) {
    Scope scope(*this, layer);
    // At least one input must be computed or fed at run time; a requantization of constants alone
    // is turned down.
    if (!scope.Require(HasNonConstInputs(layer), "Do not support all inputs as constant.")) {
        return;
    }
    const qir::Shape& from = layer.GetOperand(0)->GetShape();
    const qir::Shape& to = layer.GetResult(0)->GetShape();
    // The code generator stops with a fatal error on other type pairs, so they have to be refused
    // here. It does not look at scales or zero points, which makes this the place where they are
    // checked.
    scope.Require(
        IsBitFlipRequantization(from, to),
        Transition("Unsupported requantization from ", from.GetDataType(), to.GetDataType()));
}

void QVMLayerVerifier::VisitRelayoutLayer(const qir::RelayoutLayer& layer) {
    Scope scope(*this, layer);
    if (!scope.Require(RejectDynamicInputs(layer), "Cannot have dynamically shaped inputs.") ||
        !scope.Require(RejectDynamicOutputs(layer), "Cannot have dynamically shaped outputs.")) {
        return;
    }
    const qir::Shape& from = layer.GetOperand(0)->GetShape();
    const qir::Shape& to = layer.GetResult(0)->GetShape();
    // A relayout may change the pitch and, between float16 and float32, the element type, but not
    // the dimensions.
    scope.Require(from.GetDataType() == to.GetDataType() ||
                      IsHalfSingleCast(from.GetDataType(), to.GetDataType()),
                  "");
    scope.Require(from.GetDimensions() == to.GetDimensions(), "");
}

void QVMLayerVerifier::VisitIdentityLayer(const qir::IdentityLayer& layer) {
    // The scope is opened without any requirement, so no condition here turns the layer down.
    Scope scope(*this, layer);
}

void QVMLayerVerifier::VisitOutputLayer(const qir::OutputLayer& layer) {
    Scope scope(*this, layer);
}

void QVMPassBuilder::RegisterPasses() {
    AddPass<pass::CastRelayoutFusionPass>();
}

namespace pass {
namespace {

bool IsCast(const qir::Layer* layer) {
    return layer != nullptr && layer->GetKind() == qir::Layer::Kind::CastLayer;
}

/// The Cast that produces the Relayout's input and has no other user, or null.
qir::Layer* CastBefore(const qir::Layer& relayout) {
    const auto* input = qir::dyn_cast<qir::OpResult>(relayout.GetOperand(0));
    // An input that is not a layer result has no owner to inspect. The single use matters because
    // the Cast gets erased, and another reader would still need the converted value.
    if (input == nullptr || !IsCast(input->GetOwner()) || !input->HasOneUse()) {
        return nullptr;
    }
    return input->GetOwner();
}

/// The only user of the Relayout's result when it is a Cast, or null.
qir::Layer* CastAfter(const qir::Layer& relayout) {
    const qir::Tensor& result = *relayout.GetResult(0);
    // With a second reader the result could not take over the Cast's type, since that reader
    // expects the unconverted one.
    if (!result.HasOneUse()) {
        return nullptr;
    }
    qir::Layer* user = result.GetUses().begin()->GetUser();
    return IsCast(user) ? user : nullptr;
}

/// The Cast's result goes on into a Relayout alone, which will convert in its place.
bool FeedsARelayoutAlone(const qir::Layer& cast) {
    const qir::Tensor& result = *cast.GetResult(0);
    return result.HasOneUse() &&
           result.GetUses().begin()->GetUser()->GetKind() == qir::Layer::Kind::RelayoutLayer;
}

}  // namespace

// Pairs are collected before anything is changed, so the layer list is not modified while it is
// being walked and the use counts tested are those of the untouched graph.
bool CastRelayoutFusionPass::Run(qir::Graph& graph) {
    std::vector<std::pair<qir::Layer*, qir::Layer*>> pairs;
    std::vector<qir::Layer*> paired;
    for (qir::Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() != qir::Layer::Kind::RelayoutLayer) {
            continue;
        }
        // A Cast in front takes precedence; the one behind is considered only when there is none,
        // so a relayout absorbs at most one Cast from its own pair.
        qir::Layer* cast = CastBefore(layer);
        if (cast == nullptr) {
            cast = CastAfter(layer);
        }
        // In Relayout, Cast, Relayout both relayouts find the same Cast. The first in layer order
        // gets it, since pairing it twice would rewire and erase it twice.
        if (cast == nullptr || std::find(paired.begin(), paired.end(), cast) != paired.end()) {
            continue;
        }
        pairs.emplace_back(&layer, cast);
        paired.push_back(cast);
    }

    for (const auto& [relayout, cast] : pairs) {
        qir::OpResult* const castResult = cast->GetResult(0);
        if (relayout->GetOperand(0) == castResult) {
            // The relayout now reads the unconverted tensor. For a Cast from float16 to float32
            // its input becomes float16 while its result stays float32, so the node does the
            // conversion.
            relayout->GetOperands()[0].SetDefTensor(cast->GetOperand(0));
        } else if (cast->GetOperand(0) == relayout->GetResult(0)) {
            qir::OpResult* const relayoutResult = relayout->GetResult(0);
            // The relayout node converts unless a later relayout takes the conversion over.
            if (!FeedsARelayoutAlone(*cast)) {
                relayoutResult->SetShape(castResult->GetShape());
            }
            // Readers of the Cast must be moved to the relayout's result before the Cast is erased
            // below, or they would refer to a tensor that is gone.
            castResult->ReplaceAllUsesWith(relayoutResult);
        } else {
            QAVREN_LOG(FATAL) << "Unknown the relation between the pair of Cast and Relayout.";
        }
    }
    // Erasing waits until all pairs are rewired, because the loop above still reads each Cast's
    // operand and result. References are dropped first so that the operand's tensor does not keep
    // a use by an erased layer.
    for (qir::Layer* cast : paired) {
        cast->DropReferences();
        graph.GetLayers().erase(cast->getIterator());
    }
    return true;
}

}  // namespace pass

}  // namespace qavren::qvm
