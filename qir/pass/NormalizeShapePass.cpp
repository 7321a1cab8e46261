#include "qavren/qir/pass/NormalizeShapePass.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "qavren/common/SmallVector.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass {
namespace {

constexpr size_t kRank = 4;

using Integers = SmallVector<int64_t, kRank>;

/// The elements of a vector of 32-bit or 64-bit integers.
std::optional<Integers> ReadIntegers(const Constant& constant) {
    const auto read = [](auto values) { return Integers(values.begin(), values.end()); };
    switch (constant.GetShape().GetDataType().GetKind()) {
        case DataType::Int32:
            return read(constant.GetData<int32_t>());
        case DataType::Int64:
            return read(constant.GetData<int64_t>());
        default:
            return std::nullopt;
    }
}

/// A new vector constant of `values`, as elements of type `type`, 32-bit or 64-bit integers.
Constant* CreateVector(const Context& context, DataType type, const Integers& values) {
    const auto write = [&](auto* elements) {
        for (size_t index = 0; index < values.size(); ++index) {
            elements[index] = static_cast<std::remove_pointer_t<decltype(elements)>>(values[index]);
        }
        const Shape shape(type, {static_cast<uint32_t>(values.size())});
        return Constant::Create(context, shape, elements);
    };
    if (type.GetKind() == DataType::Int64) {
        return write(context.GetAllocator().allocate<int64_t>(values.size()));
    }
    return write(context.GetAllocator().allocate<int32_t>(values.size()));
}

void NormalizeTensor(Tensor& tensor) {
    tensor.GetMutableShape().GetDimensions().Normalize(Dimensions::NormalizeTo4D);
}

/// The layer as the visitor may change it: the pass owns the graph it visits.
template <typename T>
T& Mutable(const T& layer) {
    return const_cast<T&>(layer);
}

}  // namespace

void ShapeNormalizerVisitor::NormalizeInputs(Layer& layer, bool allOperands) {
    const size_t count =
        allOperands ? layer.GetNumOperands() : std::min<size_t>(1, layer.GetNumOperands());
    for (size_t slot = 0; slot < count; ++slot) {
        Tensor* const operand = layer.GetOperand(slot);
        if (isa<Constant>(operand) || isa<Input>(operand)) {
            NormalizeTensor(*operand);
        }
    }
}

void ShapeNormalizerVisitor::NormalizeResults(Layer& layer) {
    for (OpResult& result : layer.GetResults()) {
        NormalizeTensor(result);
    }
}

void ShapeNormalizerVisitor::NormalizeAlongAxis(Layer& layer, uint32_t& axis, size_t rank,
                                                bool allOperands) {
    if (rank > kRank) {
        Fail();
        return;
    }
    axis += static_cast<uint32_t>(kRank - rank);
    NormalizeInputs(layer, allOperands);
    NormalizeResults(layer);
}

Tensor* ShapeNormalizerVisitor::NormalizedVector(Tensor* operand, int32_t fill) const {
    const auto* const vector = dyn_cast<Constant>(operand);
    if (vector == nullptr) {
        return operand;
    }
    return NormalizeConstVector(*mContext, *vector, fill);
}

bool ShapeNormalizerVisitor::NormalizeVectorOperands(Layer& layer, int32_t beginFill,
                                                     int32_t lastFill) {
    Tensor* const begin = NormalizedVector(layer.GetOperand(1), beginFill);
    Tensor* const last = NormalizedVector(layer.GetOperand(2), lastFill);
    if (begin == nullptr || last == nullptr) {
        Fail();
        return false;
    }
    layer.SetOperand(1, begin);
    layer.SetOperand(2, last);
    return true;
}

Constant* ShapeNormalizerVisitor::NormalizeConstVector(const Context& context,
                                                       const Constant& constant, int32_t fill) {
    const std::optional<Integers> values = ReadIntegers(constant);
    if (!values || values->size() > kRank) {
        return nullptr;
    }
    Integers padded(kRank - values->size(), fill);
    padded.append(values->begin(), values->end());
    return CreateVector(context, DataType(DataType::Int32), padded);
}

void ShapeNormalizerVisitor::VisitLayer(const Layer& layer) {
    NormalizeInputs(Mutable(layer), false);
    NormalizeResults(Mutable(layer));
}

void ShapeNormalizerVisitor::VisitChannelWiseBase(const ChannelWiseBase& layer) {
    NormalizeInputs(Mutable<Layer>(layer), true);
    NormalizeResults(Mutable<Layer>(layer));
}

void ShapeNormalizerVisitor::VisitElementWiseBase(const ElementWiseBase& layer) {
    NormalizeInputs(Mutable<Layer>(layer), true);
    NormalizeResults(Mutable<Layer>(layer));
}

void ShapeNormalizerVisitor::VisitConcatLayer(const ConcatLayer& layer) {
    ConcatLayer& concat = Mutable(layer);
    NormalizeAlongAxis(concat, concat.mAxis, concat.GetResult(0)->GetShape().GetRank(), true);
}

void ShapeNormalizerVisitor::VisitPackLayer(const PackLayer& layer) {
    PackLayer& pack = Mutable(layer);
    NormalizeAlongAxis(pack, pack.mAxis, pack.GetResult(0)->GetShape().GetRank(), true);
}

void ShapeNormalizerVisitor::VisitSplitLayer(const SplitLayer& layer) {
    SplitLayer& split = Mutable(layer);
    NormalizeAlongAxis(split, split.mAxis, split.GetResult(0)->GetShape().GetRank(), false);
}

void ShapeNormalizerVisitor::VisitUnpackLayer(const UnpackLayer& layer) {
    // The axis indexes the input, one rank above the results.
    UnpackLayer& unpack = Mutable(layer);
    NormalizeAlongAxis(unpack, unpack.mAxis, unpack.GetOperand(0)->GetShape().GetRank(), false);
}

void ShapeNormalizerVisitor::VisitSliceLayer(const SliceLayer& layer) {
    SliceLayer& slice = Mutable(layer);
    // Each leading extent that the padding adds is 1, which the slice takes whole.
    if (!NormalizeVectorOperands(slice, 0, 1)) {
        return;
    }
    NormalizeInputs(slice, false);
    NormalizeResults(slice);
}

void ShapeNormalizerVisitor::VisitStridedSliceLayer(const StridedSliceLayer& layer) {
    StridedSliceLayer& slice = Mutable(layer);
    if (!NormalizeVectorOperands(slice, 0, 1)) {
        return;
    }
    NormalizeInputs(slice, false);
    NormalizeResults(slice);
}

void ShapeNormalizerVisitor::VisitTransposeLayer(const TransposeLayer& layer) {
    TransposeLayer& transpose = Mutable(layer);
    const size_t rank = transpose.GetResult(0)->GetShape().GetRank();
    if (rank > kRank) {
        Fail();
        return;
    }
    if (rank != kRank) {
        const auto* const permutation = dyn_cast<Constant>(transpose.GetOperand(1));
        const std::optional<Integers> old =
            permutation != nullptr ? ReadIntegers(*permutation) : std::nullopt;
        if (!old || old->size() != rank) {
            Fail();
            return;
        }
        // The padded extents stay in front, and the old ones follow them moved along.
        const auto padding = static_cast<int64_t>(kRank - rank);
        Integers moved;
        for (int64_t axis = 0; axis < padding; ++axis) {
            moved.push_back(axis);
        }
        for (const int64_t axis : *old) {
            moved.push_back(padding + axis);
        }
        transpose.SetOperand(1,
                             CreateVector(*mContext, permutation->GetShape().GetDataType(), moved));
    }
    NormalizeInputs(transpose, false);
    NormalizeResults(transpose);
}

bool NormalizeShapePass::Run(Graph& graph) {
    ShapeNormalizerVisitor visitor(graph.GetContext());
    for (const Layer& layer : graph) {
        layer.Accept(visitor);
        if (!visitor.Succeeded()) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::qir::pass
