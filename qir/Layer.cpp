/*
 * Answers questions about a layer, and clones or destroys it, through dispatch, which hands the
 * layer to a generic lambda as its concrete class so that the class's own Impl method is called.
 * GetOperands and GetResults are built this way, and the index, use and shape queries work on
 * those two spans. Operands are linked into the use lists of the tensors they refer to, so
 * DropReferences must run before a layer is destroyed, which Destroy takes care of.
 */
#include "qavren/qir/Layer.h"

#include <algorithm>
#include <ostream>

#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

// Filled from LayerKinds.def in the order of its entries, with the number ignored, so the entries
// must follow the values of Layer::Kind without gaps or the names shift.
constexpr std::string_view kKindNames[] = {
#define QAVREN_LAYER(number, Class, ...) #Class,
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
};

}  // namespace

// A kind past the end of the table yields an empty name instead of an out-of-bounds read.
std::string_view LayerKindId::GetKindName(Layer::Kind kind) {
    const auto index = static_cast<size_t>(kind);
    return index < std::size(kKindNames) ? kKindNames[index] : std::string_view();
}

std::ostream& operator<<(std::ostream& out, Layer::Kind kind) {
    return out << LayerKindId::GetKindName(kind);
}

std::string_view Layer::GetName() const {
    return LayerKindId::GetKindName(mKind);
}

std::span<Use> Layer::GetOperands() {
    return dispatch(*this, [](auto& layer) { return layer.GetOperandsImpl(); });
}

std::span<const Use> Layer::GetOperands() const {
    return dispatch(*this, [](const auto& layer) { return layer.GetOperandsImpl(); });
}

std::span<OpResult> Layer::GetResults() {
    return dispatch(*this, [](auto& layer) { return layer.GetResultsImpl(); });
}

std::span<const OpResult> Layer::GetResults() const {
    return dispatch(*this, [](const auto& layer) { return layer.GetResultsImpl(); });
}

Tensor* Layer::GetOperand(size_t index) const {
    const std::span<const Use> operands = GetOperands();
    QAVREN_CHECK_LT(index, operands.size());
    return operands[index].GetDefTensor();
}

void Layer::SetOperand(size_t index, Tensor* tensor) {
    const std::span<Use> operands = GetOperands();
    QAVREN_CHECK_LT(index, operands.size());
    operands[index].SetDefTensor(tensor);
}

OpResult* Layer::GetResult(size_t index) {
    const std::span<OpResult> results = GetResults();
    QAVREN_CHECK_LT(index, results.size());
    return &results[index];
}

const OpResult* Layer::GetResult(size_t index) const {
    return const_cast<Layer*>(this)->GetResult(index);
}

// Finds direct uses only: a layer reached through another layer in between does not count.
bool Layer::IsUsedBy(const Layer& other) const {
    for (const OpResult& result : GetResults()) {
        for (const Use& use : result.GetUses()) {
            if (use.GetUser() == &other) {
                return true;
            }
        }
    }
    return false;
}

std::vector<Tensor*> Layer::GetInputTensors() const {
    std::vector<Tensor*> tensors;
    for (const Use& use : GetOperands()) {
        tensors.push_back(use.GetDefTensor());
    }
    return tensors;
}

std::vector<Shape> Layer::GetOutputShapes() const {
    std::vector<Shape> shapes;
    for (const OpResult& result : GetResults()) {
        shapes.push_back(result.GetShape());
    }
    return shapes;
}

bool Layer::HasDynamicShape() const {
    // Such a kind counts as dynamic even if its present result dimensions look static.
    if (LayerAttr::Has(mKind, LayerAttr::kDataDependentShape)) {
        return true;
    }
    const std::span<const OpResult> results = GetResults();
    return std::any_of(results.begin(), results.end(), [](const OpResult& result) {
        return result.GetShape().GetDimensions().IsDynamic();
    });
}

bool Layer::IsInComposite() const {
    return mParent != nullptr && mParent->IsCompositeList();
}

std::string_view Layer::GetSourceName() const {
    return mLocation != nullptr ? mLocation->GetName().GetText() : std::string_view();
}

Layer* Layer::Clone(const Context& context) const {
    Layer* const clone =
        dispatch(*this, [&](const auto& layer) -> Layer* { return layer.CloneImpl(context); });
    // The clone shares the Location object; only the pointer is copied.
    clone->mLocation = mLocation;
    return clone;
}

void Layer::DropReferences() {
    dispatch(*this, [](auto& layer) {
        using Class = std::remove_cvref_t<decltype(layer)>;
        // A composite passes the call on to its sublayers. Other layers leave the use lists of
        // their operands, and control flow layers also give up their references to graphs.
        if constexpr (std::is_same_v<Class, CompositeLayer>) {
            layer.GetSubLayers().DropReferences();
        } else {
            for (Use& use : layer.GetOperandsImpl()) {
                use.RemoveFromUseList();
            }
            if constexpr (std::is_base_of_v<ControlFlowBase, Class>) {
                layer.DropGraphReferences();
            }
        }
    });
}

void Layer::Destroy(Layer* layer) {
    // Unlinking comes first, since a use list would otherwise keep pointing into the destroyed
    // object. The memory itself is not released here.
    layer->DropReferences();
    dispatch(*layer, [](auto& doomed) { std::destroy_at(&doomed); });
}

Layer* GetFirstLayer(Layer* layer) {
    auto* const composite = dyn_cast<CompositeLayer>(layer);
    // Looks one level deep, and an empty composite is returned as it is.
    if (composite == nullptr || composite->GetSubLayers().empty()) {
        return layer;
    }
    return &composite->GetSubLayers().front();
}

const Layer* GetFirstLayer(const Layer* layer) {
    return GetFirstLayer(const_cast<Layer*>(layer));
}

bool Tensor::IsOutput() const {
    for (const Use& use : GetUses()) {
        if (use.GetUser()->GetKind() == Layer::Kind::OutputLayer) {
            return true;
        }
    }
    return false;
}

uint32_t OpResult::GetResultId() const {
    const std::span<const OpResult> results = std::as_const(*mOwner).GetResults();
    // The id is the distance from the first result, so the third result gives 2. This relies on
    // the results lying side by side in one array.
    return static_cast<uint32_t>(this - results.data());
}

}  // namespace qavren::qir
