/*
 * Brings the tensor shapes of a graph to rank 4 by putting extents of 1 in front, and moves the
 * axes, permutations and slice vectors that refer to them accordingly. NormalizeShapePass::Run
 * sends one visitor through the layers in graph order. A visit changes constants, graph inputs and
 * the layer's own results, since an operand made by another layer gets its shape when that layer
 * is visited. Pack and Unpack need rank 3 on one side, which Reshape layers join to the rank-4
 * rest. A layer that can't be expressed this way is reported through Fail and ends the run.
 */
#include "qavren/qir/pass/NormalizeShapePass.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "qavren/common/SmallVector.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qir/pass/InsertLayer.h"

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
        // Another element kind gives no value, on which NormalizeConstVector returns null and
        // VisitTransposeLayer fails.
        default:
            return std::nullopt;
    }
}

/// A new vector constant of `values`, as elements of type `type`, 32-bit or 64-bit integers.
Constant* CreateVector(const Context& context, DataType type, const Integers& values) {
    // The pointer type picks the width in which the values are stored, so they have to fit 32 bits
    // unless `type` is Int64.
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

/// `dims` at rank `rank`: extents of 1 added or taken away in front.
std::optional<Dimensions> AtRank(const Dimensions& dims, size_t rank) {
    const ArrayRef<uint32_t> extents = dims.GetDims();
    // Leading 1s are dropped until the rest fits: {1, 1, 5, 6} at rank 3 gives {1, 5, 6}, while
    // {2, 3, 4, 5} has no leading 1 to drop and gives no value.
    size_t first = 0;
    while (extents.size() - first > rank) {
        if (extents[first] != 1) {
            return std::nullopt;
        }
        ++first;
    }
    // The loop leaves at most `rank` extents, so this count can't wrap. {5, 6} at rank 3 gets one
    // 1 in front.
    SmallVector<uint32_t, kRank> padded(rank - (extents.size() - first), 1);
    padded.append(extents.begin() + first, extents.end());
    return Dimensions(ArrayRef<uint32_t>(padded));
}

/// Whether every use of the tensor is by `layer`.
bool IsReadOnlyBy(const Tensor& tensor, const Layer& layer) {
    // A tensor without uses passes, and so does one that `layer` reads in several slots.
    for (const Use& use : tensor.GetUses()) {
        if (use.GetUser() != &layer) {
            return false;
        }
    }
    return true;
}

/// A Reshape of `tensor` to `dims`, inserted before `position`.
ReshapeLayer* InsertReshape(const Context& context, LayerList& layers, LayerList::iterator position,
                            Tensor* tensor, const Dimensions& dims, const Location* location) {
    // The copy keeps the element type of the tensor; the extents are what changes.
    Shape shape = tensor->GetShape();
    shape.SetDimensions(dims);
    auto* const reshape =
        new (context.GetAllocator().allocate<ReshapeLayer>()) ReshapeLayer(shape, tensor);
    reshape->SetLocation(location);
    layers.insert(position, reshape);
    return reshape;
}

/// The layer as the visitor may change it: the pass owns the graph it visits.
template <typename T>
T& Mutable(const T& layer) {
    return const_cast<T&>(layer);
}

}  // namespace

// Without `allOperands` just operand 0 is touched, because later operands can be parameters, such
// as the begin vector of a slice, whose shape isn't that of the data.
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

// `rank` is the rank in which the axis counts, so callers read it before the shapes change here.
// The axis moves by the number of extents put in front: axis 1 of a rank-2 result becomes 1 + (4 -
// 2) = 3. `axis` refers to the layer's own field, which is updated in place.
void ShapeNormalizerVisitor::NormalizeAlongAxis(Layer& layer, uint32_t& axis, size_t rank,
                                                bool allOperands) {
    // Tested first, as kRank - rank would wrap around for a larger rank.
    if (rank > kRank) {
        Fail();
        return;
    }
    axis += static_cast<uint32_t>(kRank - rank);
    NormalizeInputs(layer, allOperands);
    NormalizeResults(layer);
}

// An operand that is no constant comes back unchanged, so that null stands for one thing: a
// constant that can't be padded.
Tensor* ShapeNormalizerVisitor::NormalizedVector(Tensor* operand, int32_t fill) const {
    const auto* const vector = dyn_cast<Constant>(operand);
    if (vector == nullptr) {
        return operand;
    }
    return NormalizeConstVector(*mContext, *vector, fill);
}

bool ShapeNormalizerVisitor::NormalizeVectorOperands(Layer& layer, int32_t beginFill,
                                                     int32_t lastFill) {
    // Both vectors are made before either operand is set, so a failure leaves the layer with its
    // old pair.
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
    // {2, 3} with fill 1 becomes {1, 1, 2, 3}. The new vector is Int32 even if the old one was
    // Int64.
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

// Either side may be a constant or a graph input, so the operands after the first are normalised
// too.
void ShapeNormalizerVisitor::VisitElementWiseBase(const ElementWiseBase& layer) {
    NormalizeInputs(Mutable<Layer>(layer), true);
    NormalizeResults(Mutable<Layer>(layer));
}

void ShapeNormalizerVisitor::VisitConcatLayer(const ConcatLayer& layer) {
    ConcatLayer& concat = Mutable(layer);
    NormalizeAlongAxis(concat, concat.mAxis, concat.GetResult(0)->GetShape().GetRank(), true);
}

void ShapeNormalizerVisitor::VisitPackLayer(const PackLayer& layer) {
    // The inputs stay one rank below the result: they become rank 3, through a Reshape where
    // other layers read them at rank 4.
    PackLayer& pack = Mutable(layer);
    const size_t rank = pack.GetResult(0)->GetShape().GetRank();
    if (rank > kRank) {
        Fail();
        return;
    }
    // Packing two {5, 6} tensors on axis 0 gives {2, 5, 6}. Here the operands become {1, 5, 6},
    // the axis 1 and the result {1, 2, 5, 6}.
    pack.mAxis += static_cast<uint32_t>(kRank - rank);
    // Pairs an operand with the result of its Reshape, so a tensor packed in several slots gets a
    // single Reshape.
    SmallVector<std::pair<Tensor*, Tensor*>, 2> reshaped;
    for (size_t slot = 0; slot < pack.GetNumOperands(); ++slot) {
        Tensor* const operand = pack.GetOperand(slot);
        const auto done = std::find_if(reshaped.begin(), reshaped.end(),
                                       [&](const auto& pair) { return pair.first == operand; });
        if (done != reshaped.end()) {
            pack.SetOperand(slot, done->second);
            continue;
        }
        // A constant that no other layer reads can take rank 3 in place. Graph inputs and shared
        // constants go to rank 4 first, as their other readers expect, and reach the pack through
        // a Reshape.
        const bool own = isa<Constant>(operand) && IsReadOnlyBy(*operand, pack);
        if (!own && (isa<Constant>(operand) || isa<Input>(operand))) {
            NormalizeTensor(*operand);
        }
        const std::optional<Dimensions> dims =
            AtRank(operand->GetShape().GetDimensions(), kRank - 1);
        // No value means that an extent other than 1 would have to be dropped.
        if (!dims) {
            Fail();
            return;
        }
        // Also true of the pack's own constant when it turns up in a second slot, after the first
        // gave it rank 3.
        if (*dims == operand->GetShape().GetDimensions()) {
            continue;
        }
        if (own) {
            operand->GetMutableShape().SetDimensions(*dims);
            continue;
        }
        // Placed before the pack, the Reshape is already behind the loop in Run, so its rank-3
        // result isn't normalised to rank 4.
        ReshapeLayer* const reshape = InsertReshape(*mContext, *pack.GetParent(), PositionOf(pack),
                                                    operand, *dims, pack.GetLocation());
        pack.SetOperand(slot, reshape->GetResult(0));
        reshaped.emplace_back(operand, reshape->GetResult(0));
    }
    NormalizeResults(pack);
}

void ShapeNormalizerVisitor::VisitSplitLayer(const SplitLayer& layer) {
    SplitLayer& split = Mutable(layer);
    NormalizeAlongAxis(split, split.mAxis, split.GetResult(0)->GetShape().GetRank(), false);
}

void ShapeNormalizerVisitor::VisitUnpackLayer(const UnpackLayer& layer) {
    // The axis indexes the input, one rank above the results. The results become rank 3, and
    // their readers read them through a Reshape to rank 4.
    UnpackLayer& unpack = Mutable(layer);
    const size_t rank = unpack.GetResult(0)->GetShape().GetRank() + 1;
    if (rank > kRank) {
        Fail();
        return;
    }
    // {2, 5, 6} unpacked on axis 0 becomes {1, 2, 5, 6} unpacked on axis 1, with results {1, 5, 6}
    // that their readers see as {1, 1, 5, 6}.
    unpack.mAxis += static_cast<uint32_t>(kRank - rank);
    NormalizeInputs(unpack, false);
    // Fixed before the loop, so the Reshapes follow the unpack in the order of its results.
    const auto after = std::next(PositionOf(unpack));
    for (OpResult& result : unpack.GetResults()) {
        // With results of rank 3 or less, as tested above on the first one, AtRank just pads and
        // has a value.
        const Dimensions dims = *AtRank(result.GetShape().GetDimensions(), kRank - 1);
        result.GetMutableShape().SetDimensions(dims);
        if (!result.HasUses()) {
            continue;
        }
        ReshapeLayer* const reshape =
            InsertReshape(*mContext, *unpack.GetParent(), after, &result,
                          Dimensions::NormalizeTo4D(dims), unpack.GetLocation());
        // The Reshape is itself a user of the result by now. Moving that use as well would make it
        // read its own output.
        result.ReplaceUsesWithIf(reshape->GetResult(0),
                                 [&](const Use& use) { return use.GetUser() != reshape; });
    }
}

// On a {5, 6} input, begin {1, 2} becomes {0, 0, 1, 2} and the second vector {3, 4} becomes {1, 1,
// 3, 4}.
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
    // From begin 0, a 1 in the second vector covers an added extent whether it is read as a size
    // or as an end.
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
    // At rank 4 the permutation stands as it is and needn't be a constant. Below that its values
    // must be readable, one for each extent.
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
        // At rank 3, {0, 2, 1} becomes 0 followed by the old entries plus 1, that is {0, 1, 3, 2}.
        Integers moved;
        for (int64_t axis = 0; axis < padding; ++axis) {
            moved.push_back(axis);
        }
        for (const int64_t axis : *old) {
            moved.push_back(padding + axis);
        }
        // A new constant leaves the old one as it was for any other reader. `permutation` isn't
        // null here, because `old` has a value.
        transpose.SetOperand(1,
                             CreateVector(*mContext, permutation->GetShape().GetDataType(), moved));
    }
    NormalizeInputs(transpose, false);
    NormalizeResults(transpose);
}

// Returns false at the first failed visit. Layers visited before it keep their new shapes, so the
// graph may then be partly normalised.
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
