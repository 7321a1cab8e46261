/*
 * Changes the float width of a whole graph, in one direction per pass. Narrowing replaces Float32
 * constants by converted copies and retypes graph inputs and layer results in place, so the
 * graph's interface becomes Float16 too. Widening keeps the interface at Float16: constants are
 * copied and results retyped to Float32, while casts are put behind the inputs and before the
 * output layers that read a layer's result. Both rely on a retyped tensor being seen by its
 * readers through their operands, so the layers themselves are not rebuilt.
 */
#include "qavren/qir/pass/FloatPrecisionPasses.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "qavren/qir/pass/PassServices.h"
#include "qavren/target/CompilerOptions.h"
#include "qir/pass/InsertLayer.h"

namespace qavren::qir::pass {
namespace {

constexpr DataType kFloat16(DataType::Float16);
constexpr DataType kFloat32(DataType::Float32);

/// A new constant of `source`'s extents and the type `type`, whose elements of type To are
/// those of `source`, of type From, converted.
template <typename From, typename To>
Constant* ConvertConstant(const Context& context, const Constant& source, DataType type) {
    const ArrayRef<From> values = source.GetData<From>();
    To* const converted = context.GetAllocator().allocate<To>(values.size());
    std::transform(values.begin(), values.end(), converted,
                   [](From value) { return static_cast<To>(value); });
    Shape shape = source.GetShape();
    shape.SetDataType(type);
    return Constant::Create(context, shape, converted);
}

/// The boxes of a CropAndResize, which stay Float32 whatever the image is.
bool IsCropAndResizeBoxes(const Use& use) {
    const Layer* const user = use.GetUser();
    // Compares the address of the use and not the tensor, so a tensor read as both image and boxes
    // counts as boxes in operand 1 alone.
    return isa<CropAndResizeLayer>(user) && &use == &user->GetOperands()[1];
}

// Also false for a tensor without uses, so no converted copy is made for one.
bool HasUserOtherThanOutput(const Tensor& tensor) {
    for (const Use& use : tensor.GetUses()) {
        if (!isa<OutputLayer>(use.GetUser())) {
            return true;
        }
    }
    return false;
}

void SetDataType(Tensor& tensor, DataType type) {
    tensor.GetMutableShape().SetDataType(type);
}

}  // namespace

bool ConvertFloat32ToFloat16Pass::CanBeEnabled(const compiler::CompilerOptions& options) {
    return options.graphBridging &&
           GetCoordinatorKind(options) != compiler::TargetId::UnknownTarget && options.relaxFp32;
}

bool ConvertFloat32ToFloat16Pass::Run(Graph& graph) {
    const auto* const info = GetResult<ModuleInfoPass>();
    // Float32 at the interface is narrowed as well and noted in mRelaxedIO, but an interface that
    // mixes both widths leaves the graph unchanged. Without a ModuleInfoPass result the conversion
    // goes ahead and mRelaxedIO is not touched.
    if (info != nullptr && info->mHasFloat32IO) {
        if (info->mHasFloat16IO) {
            QAVREN_LOG(INFO) << "Disable --relax-fp32 since there are fp16 inputs or outputs";
            return true;
        }
        mRelaxedIO = true;
    }
    const Context& context = graph.GetContext();
    for (Layer& layer : graph) {
        for (Use& operand : layer.GetOperands()) {
            Tensor* const tensor = operand.GetDefTensor();
            // Results of other layers that arrive here are left alone, because the loop over the
            // results of their own layer retypes them.
            if (tensor->GetShape().GetDataType() != kFloat32 || IsCropAndResizeBoxes(operand)) {
                continue;
            }
            if (auto* const constant = dyn_cast<Constant>(tensor)) {
                Constant* const narrowed =
                    ConvertConstant<float, Float16>(context, *constant, kFloat16);
                // Moves the other readers to the copy at once. With three layers sharing a
                // constant, the first visit converts it and the two later ones find a Float16
                // operand and skip it. A use as boxes keeps the Float32 original.
                constant->ReplaceUsesWithIf(
                    narrowed, [](const Use& use) { return !IsCropAndResizeBoxes(use); });
            } else if (isa<Input>(tensor)) {
                SetDataType(*tensor, kFloat16);
            }
        }
        for (OpResult& result : layer.GetResults()) {
            if (result.GetShape().GetDataType() == kFloat32) {
                SetDataType(result, kFloat16);
            }
        }
    }
    return true;
}

// The order of the steps matters. Input casts give Float32 results, so the loop over results
// passes them by; output casts give Float16 results and are therefore inserted after that loop,
// which would otherwise widen them again.
bool ConvertFloat16ToFloat32Pass::Run(Graph& graph) {
    // A cast takes its location from the layer it is placed before, and an empty graph has none.
    if (graph.GetLayers().empty()) {
        return true;
    }
    const Context& context = graph.GetContext();
    // Outputs fed directly by an input or a constant keep reading the float16 tensor.
    const auto isInside = [](const Use& use) { return !isa<OutputLayer>(use.GetUser()); };

    for (Layer& layer : graph) {
        for (Use& operand : layer.GetOperands()) {
            auto* const constant = dyn_cast<Constant>(operand.GetDefTensor());
            // The last test also stops a second copy: once the inner readers have moved to the
            // Float32 constant, the original has output layers as its remaining readers.
            if (constant == nullptr || constant->GetShape().GetDataType() != kFloat16 ||
                !HasUserOtherThanOutput(*constant)) {
                continue;
            }
            constant->ReplaceUsesWithIf(
                ConvertConstant<Float16, float>(context, *constant, kFloat32), isInside);
        }
    }

    for (Input* const input : graph.GetInputs()) {
        if (input->GetShape().GetDataType() != kFloat16) {
            continue;
        }
        Shape widened = input->GetShape();
        widened.SetDataType(kFloat32);
        CastLayer* const cast = InsertLayer<CastLayer>(graph, graph.begin(), widened, input);
        input->ReplaceUsesWithIf(cast->GetResult(0), [&](const Use& use) {
            // The cast reads the input itself; without this exclusion it would be made to read its
            // own result.
            return use.GetUser() != cast && isInside(use);
        });
    }

    std::vector<std::pair<OutputLayer*, Tensor*>> outputs;
    for (Layer& layer : graph) {
        if (isa<OutputLayer>(layer)) {
            continue;
        }
        for (OpResult& result : layer.GetResults()) {
            if (result.GetShape().GetDataType() != kFloat16) {
                continue;
            }
            SetDataType(result, kFloat32);
            for (Use& use : result.GetUses()) {
                if (auto* const output = dyn_cast<OutputLayer>(use.GetUser())) {
                    // Collected first, because inserting a cast and resetting an operand change
                    // the uses being walked. A result read by one convolution and two output
                    // layers gives two entries, hence two casts, and the convolution reads Float32
                    // directly.
                    outputs.emplace_back(output, &result);
                }
            }
        }
    }
    for (const auto& [output, tensor] : outputs) {
        Shape narrowed = tensor->GetShape();
        narrowed.SetDataType(kFloat16);
        CastLayer* const cast =
            InsertLayer<CastLayer>(graph, PositionOf(*output), narrowed, tensor);
        output->SetOperand(0, cast->GetResult(0));
    }
    return true;
}

}  // namespace qavren::qir::pass
