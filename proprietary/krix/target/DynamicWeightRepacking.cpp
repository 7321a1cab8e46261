/*
 * Rearranges convolution weights that are known only at run time, by inserting reshapes and
 * transposes into the graph so that the data reaches the convolution in packed order. Each pass
 * first collects the convolutions with dynamic weights, then builds the chain and points operand 1
 * at its last result. The final reshape restores the filter's original extents, so the convolution
 * sees the same shape with its elements in another order. Extents are split by integer division,
 * so they have to be multiples of the group sizes used.
 */
#include "qavren/proprietary/krix/target/DynamicWeightRepacking.h"

#include <unordered_map>

#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {
namespace {

using qir::Dimensions;

/// N, H, W and C of the filter's shape.
std::array<uint32_t, 4> GetExtents(const qir::Tensor& filter) {
    // Falls back to the filter's own dimensions if normalizing yields nothing; these must then
    // already have four axes.
    const std::optional<qir::Shape> shape =
        qir::TryGetNormalizedShape(&filter, Dimensions::NormalizeTo4D);
    const qir::Dimensions& dims =
        shape ? shape->GetDimensions() : filter.GetShape().GetDimensions();
    return {dims[Dimensions::N], dims[Dimensions::H], dims[Dimensions::W], dims[Dimensions::C]};
}

bool IsEightBit(const qir::Tensor& weight) {
    return GetTargetUnitSize(weight.GetShape().GetDataType()) == 1;
}

}  // namespace

// Copies the tensor's shape, so that the data type and other properties carry over, and replaces
// only the dimensions. The new layer lives in the context's allocator and belongs to no graph
// until a caller inserts it.
qir::Layer* MakeReshape(const qir::Context& context, qir::Tensor* tensor,
                        std::vector<uint32_t> dimensions) {
    qir::Shape shape = tensor->GetShape();
    shape.SetDimensions(qir::Dimensions(std::move(dimensions)));
    return new (context.GetAllocator().allocate<qir::ReshapeLayer>())
        qir::ReshapeLayer(shape, tensor);
}

// Output axis i takes the extent of input axis permutation[i]: {1, 9, 2, 32} with {0, 2, 1, 3}
// becomes {1, 2, 9, 32}. The tensor must have rank 4.
qir::Layer* MakeTranspose(const qir::Context& context, qir::Tensor* tensor,
                          const std::array<uint32_t, 4>& permutation) {
    const ArrayRef<uint32_t> in = tensor->GetShape().GetDimensions().GetDims();
    qir::Shape shape = tensor->GetShape();
    shape.SetDimensions(qir::Dimensions(std::vector<uint32_t>{
        in[permutation[0]], in[permutation[1]], in[permutation[2]], in[permutation[3]]}));
    qir::Constant* order =
        qir::Constant::Create(context, qir::Shape(qir::DataType::Int32, {4}),
                              {permutation[0], permutation[1], permutation[2], permutation[3]});
    return new (context.GetAllocator().allocate<qir::TransposeLayer>())
        qir::TransposeLayer(shape, tensor, order);
}

// Inserts the layers in the given order, right after the tensor's producer, or at the front of the
// graph if it has none. `position` stays at the end marker until the first insertion. `layers`
// must not be empty, since the last one's result is returned.
qir::Tensor* InsertAfterATensor(qir::Graph& graph, const qir::Tensor& tensor,
                                ArrayRef<qir::Layer*> layers) {
    qir::LayerList& list = graph.GetLayers();
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    qir::Layer* producer = result != nullptr ? result->GetOwner() : nullptr;
    auto position = list.end();
    for (qir::Layer* layer : layers) {
        if (position != list.end()) {
            position = graph.InsertAfter(position, layer);
        } else if (producer != nullptr) {
            position = graph.InsertAfter(producer->getIterator(), layer);
        } else {
            position = graph.InsertAt(list.begin(), layer);
        }
    }
    return layers.back()->GetResult(0);
}

bool DWConv2DDynamicWeightRepackPass::Run(qir::Graph& graph) {
    const qir::Context& context = graph.GetContext();
    std::vector<qir::DepthwiseConv2DLayer*> depthwise;
    for (qir::Layer& layer : graph.GetLayers()) {
        if (auto* candidate = qir::dyn_cast<qir::DepthwiseConv2DLayer>(&layer);
            candidate != nullptr && candidate->HasDynamicWeight()) {
            depthwise.push_back(candidate);
        }
    }
    for (qir::DepthwiseConv2DLayer* layer : depthwise) {
        qir::Tensor* filter = layer->GetFilter();
        const auto [n, h, w, c] = GetExtents(*filter);
        // For an 8-bit filter of {1, 3, 3, 64} the group is 32: {1, 9, 2, 32} is swapped to {1, 2,
        // 9, 32} and reshaped back. All 9 positions of the first 32 channels then lie together,
        // ahead of those of the next 32.
        const uint32_t group = GetTargetUnitSize(filter->GetShape().GetDataType()) == 2 ? 16 : 32;
        qir::Layer* rows = MakeReshape(context, filter, {n, h * w, c / group, group});
        qir::Layer* swapped = MakeTranspose(context, rows->GetResult(0), {0, 2, 1, 3});
        qir::Layer* packed = MakeReshape(context, swapped->GetResult(0), {n, h, w, c});
        // The order matters: each layer has to stand after the one whose result it reads, and all
        // three before the convolution.
        for (qir::Layer* added : {rows, swapped, packed}) {
            graph.InsertAt(layer->getIterator(), added);
        }
        layer->GetOperands()[1].SetDefTensor(packed->GetResult(0));
    }
    return true;
}

bool Conv2DDynamicWeightRepackPass::Run(qir::Graph& graph) {
    const qir::Context& context = graph.GetContext();
    std::vector<qir::Use*> operands;
    for (qir::Layer& layer : graph.GetLayers()) {
        if (auto* conv = qir::dyn_cast<qir::Conv2DLayer>(&layer);
            conv != nullptr && conv->HasDynamicWeight()) {
            operands.push_back(&conv->GetOperands()[1]);
        }
    }
    // Keyed by the original weight's id, so convolutions that share a weight share one chain. This
    // works because the chain sits right after the weight's producer, ahead of all its readers.
    std::unordered_map<uint64_t, qir::Tensor*> repacked;
    for (qir::Use* operand : operands) {
        qir::Tensor* weight = operand->GetDefTensor();
        if (const auto found = repacked.find(weight->GetId()); found != repacked.end()) {
            operand->SetDefTensor(found->second);
            continue;
        }
        const bool eightBit = IsEightBit(*weight);
        qir::Tensor* source = weight;
        if (eightBit) {
            const auto [o, h, w, c] = GetExtents(*weight);
            // Splits each 8-bit kernel into its even and its odd channels. {16, 3, 3, 64} goes
            // through {16, 9, 32, 2} and {16, 2, 9, 32} to {32, 3, 3, 32}, where rows 0 and 1 are
            // the two halves of kernel 0.
            qir::Layer* rows = MakeReshape(context, weight, {o, h * w, c / 2, 2});
            qir::Layer* halves = MakeTranspose(context, rows->GetResult(0), {0, 3, 1, 2});
            qir::Layer* split = MakeReshape(context, halves->GetResult(0), {2 * o, h, w, c / 2});
            source = InsertAfterATensor(graph, *weight, {rows, halves, split});
        }
        const auto [n, h, w, c] = GetExtents(*source);
        const uint32_t block = eightBit ? 32 : 16;
        const uint32_t groups = n / block;
        // Carrying on with {32, 3, 3, 32}, one group of 32 rows: m2 makes the rows the innermost
        // axis, m3 gives {1, 16, 2, 288}, and m4 gives {1, 2, 16, 288}, with the even channels
        // ahead of the odd ones.
        qir::Layer* m1 = MakeReshape(context, source, {groups, block, h * w, c});
        qir::Layer* m2 = MakeTranspose(context, m1->GetResult(0), {0, 3, 2, 1});
        qir::Layer* m3 = MakeReshape(context, m2->GetResult(0), {groups, c / 2, 2, block * h * w});
        qir::Layer* m4 = MakeTranspose(context, m3->GetResult(0), {0, 2, 1, 3});
        // The 8-bit path undoes the earlier split in the extents only, from 32 rows of 32 channels
        // back to {16, 3, 3, 64}.
        qir::Layer* m5 = MakeReshape(context, m4->GetResult(0),
                                     eightBit ? std::vector<uint32_t>{n / 2, h, w, 2 * c}
                                              : std::vector<uint32_t>{n, h, w, c});
        qir::Tensor* packed = InsertAfterATensor(graph, *source, {m1, m2, m3, m4, m5});
        repacked.emplace(weight->GetId(), packed);
        operand->SetDefTensor(packed);
    }
    return true;
}

}  // namespace qavren::krix::V1_X::pass
