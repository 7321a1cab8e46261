/*
 * Separates type conversions from the layers that compute, and folds them back where the
 * conditions allow. The splitting passes make a layer compute in one representation and put a
 * Quantize, Dequantize or requantisation behind it; the merging passes let a convolution or
 * element-wise layer write the converted type itself and absorb the conversion that follows.
 * Signed constant weights are shifted to unsigned for convolutions with unsigned input. The
 * splitting and merging passes walk a snapshot of the layers, so layers added on the way are not
 * revisited, and absorbed ones are erased only after the walk.
 */
#include "qavren/proprietary/krix/target/QuantizationPasses.h"

#include <new>
#include <vector>

#include "qavren/proprietary/krix/target/ConvRequantSupport.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/proprietary/krix/target/RequantizeLowering.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using Kind = qir::Layer::Kind;

constexpr qir::DataType kAsymUInt8(qir::DataType::UInt8, true, true);
constexpr qir::DataType kSymInt8(qir::DataType::Int8, true, false);
constexpr int32_t kUnsignedZeroPoint = 128;

// Depends on the order of the enumerators: every kind from Conv2DLayer to FullyConnectedLayer is
// taken for a convolution with an input and a filter as operands 0 and 1.
bool IsConvolutionFamily(Kind kind) {
    return kind >= Kind::Conv2DLayer && kind <= Kind::FullyConnectedLayer;
}

/// The layers that convert their own data types and so need no Quantize or Dequantize: the
/// convolutions, and DepthwiseConv2D from KRIX 3.0 on.
bool ConvertsItself(Kind kind, compiler::TargetId::Kind target) {
    return kind == Kind::Conv2DLayer || kind == Kind::TransposeConv2DLayer ||
           kind == Kind::FullyConnectedLayer ||
           (kind == Kind::DepthwiseConv2DLayer && target > compiler::TargetId::KRIX_2_1);
}

/// `shape` with the data type and the first scale and zero point of `source`.
qir::Shape WithQuantisationOf(qir::Shape shape, const qir::Shape& source) {
    // Only one scale is carried over, so a source with a scale per channel gives a shape with a
    // single one. The dimensions stay those of the shape passed in.
    shape.SetDataType(source.GetDataType());
    const qir::QuantParams& params = source.GetQuantParams();
    const float scales[] = {params.GetScale()};
    const int32_t offsets[] = {params.GetOffset()};
    shape.SetQuantParams(qir::QuantParams(scales, offsets));
    return shape;
}

// Turns layer and readers into layer, converter and readers. The layer's result takes the computed
// shape and the converter's result the requested one, so the readers see no change. A layer with a
// float input and a quantised UInt8 output then yields float, and a Quantize makes the UInt8.
template <typename Converter>
void SplitConversion(qir::Graph& graph, qir::Layer& layer, qir::Shape computed) {
    qir::OpResult* const result = layer.GetResult(0);
    // A copy rather than a reference, because the next line overwrites the shape of the result.
    const qir::Shape requested = result->GetShape();
    result->SetShape(computed);
    auto* const converter =
        new (graph.GetContext().GetAllocator().allocate<Converter>()) Converter(requested, result);
    // The converter already reads this result; without the exception it would be made to read its
    // own.
    result->ReplaceAllUsesExcept(converter->GetResult(0), {converter});
    graph.InsertAfter(qir::LayerList::iterator(&layer), converter);
}

/// The single-result layers of the graph, collected before any is rewritten.
std::vector<qir::Layer*> SingleResultLayers(qir::Graph& graph) {
    std::vector<qir::Layer*> layers;
    for (qir::Layer& layer : graph.GetLayers()) {
        if (layer.GetNumResults() == 1) {
            layers.push_back(&layer);
        }
    }
    return layers;
}

// Has to run after the walk over the snapshot, which can still hold absorbed layers: a Requantize
// behind a convolution is a single-result layer itself and comes up in the same walk.
void EraseAll(qir::Graph& graph, const std::vector<qir::Layer*>& layers) {
    for (qir::Layer* const layer : layers) {
        graph.GetLayers().erase(layer->getIterator());
    }
}

}  // namespace

namespace pass {

bool QuantizationPass::Run(qir::Graph& graph) {
    for (qir::Layer* const layer : SingleResultLayers(graph)) {
        // A Quantize has exactly the pattern searched for below, so it is passed over or it would
        // be split into yet another Quantize. The operand count is tested before operand 0 is
        // read.
        if (ConvertsItself(layer->GetKind(), mKind) || layer->GetKind() == Kind::QuantizeLayer ||
            layer->GetNumOperands() == 0) {
            continue;
        }
        const qir::Shape& input = layer->GetOperand(0)->GetShape();
        const qir::Shape& output = layer->GetResult(0)->GetShape();
        // Operand 0 alone decides whether the layer counts as reading quantised data; further
        // operands are not looked at.
        if (input.GetDataType().IsQuantized() || !output.GetDataType().IsQuantized()) {
            continue;
        }
        qir::Shape computed = output;
        computed.SetDataType(input.GetDataType());
        // The layer now computes in the input's unquantised type, so the scale and zero point are
        // dropped here and live on in the Quantize's result.
        computed.SetQuantParams(qir::QuantParams());
        SplitConversion<qir::QuantizeLayer>(graph, *layer, computed);
    }
    return true;
}

bool DequantizationPass::Run(qir::Graph& graph) {
    for (qir::Layer* const layer : SingleResultLayers(graph)) {
        if (ConvertsItself(layer->GetKind(), mKind) || layer->GetKind() == Kind::DequantizeLayer ||
            layer->GetNumOperands() == 0) {
            continue;
        }
        const qir::Shape& input = layer->GetOperand(0)->GetShape();
        const qir::Shape& output = layer->GetResult(0)->GetShape();
        if (!input.GetDataType().IsQuantized() || output.GetDataType().IsQuantized()) {
            continue;
        }
        // The layer keeps computing in the input's type, scale and zero point, and the Dequantize
        // restores the type that the readers expect.
        SplitConversion<qir::DequantizeLayer>(graph, *layer, WithQuantisationOf(output, input));
    }
    return true;
}

bool MergeQuantizationRelatedOpsIntoConvPass::Run(qir::Graph& graph) {
    std::vector<qir::Layer*> absorbed;
    for (qir::Layer* const layer : SingleResultLayers(graph)) {
        qir::OpResult* const result = layer->GetResult(0);
        const Kind kind = layer->GetKind();
        const bool convolution =
            kind == Kind::Conv2DLayer || kind == Kind::TransposeConv2DLayer ||
            kind == Kind::FullyConnectedLayer ||
            (kind == Kind::DepthwiseConv2DLayer && mKind >= compiler::TargetId::KRIX_3_0);
        // With a second reader the unconverted value would still be needed, yet it is gone once
        // the result takes the converted type.
        if (!convolution || !result->HasOneUse()) {
            continue;
        }
        qir::Layer* const user = result->GetUses().begin()->GetUser();
        const Kind userKind = user->GetKind();
        if (userKind != Kind::DequantizeLayer && userKind != Kind::QuantizeLayer &&
            userKind != Kind::RequantizeLayer) {
            continue;
        }
        const auto& conv = *qir::cast<qir::ConvolutionBase>(layer);
        const qir::Shape& input = conv.GetInput()->GetShape();
        const qir::Shape& weights = conv.GetFilter()->GetShape();
        const qir::Shape& converted = user->GetResult(0)->GetShape();
        const bool supported =
            userKind == Kind::DequantizeLayer
                ? conv_rqu::IsSupportedToFp(mKind, input, weights, converted, false)
                : conv_rqu::IsSupportedToInt(mKind, input, weights, converted);
        // Support for the type combination is not enough: the first member returned by
        // GetAcc40BitShiftLength can still veto the merge, and the conversion then stays a layer
        // of its own.
        if (!supported || GetAcc40BitShiftLength(input, weights, converted, 0).first) {
            continue;
        }
        // The dimensions remain those of the convolution. For an unquantised target, as behind a
        // Dequantize, a fresh shape is built so that the old scale and zero point do not survive.
        qir::Shape merged = result->GetShape();
        merged = converted.GetDataType().IsQuantized()
                     ? WithQuantisationOf(merged, converted)
                     : qir::Shape(converted.GetDataType(), merged.GetDimensions());
        result->SetShape(merged);
        // The absorbed layer goes on reading the result until EraseAll. Each convolution is
        // visited once, so in a chain of convolution, Requantize and Dequantize only the
        // Requantize is absorbed.
        user->GetResult(0)->ReplaceAllUsesWith(result);
        absorbed.push_back(user);
    }
    EraseAll(graph, absorbed);
    return true;
}

bool MergeRequantizeIntoEwePass::Run(qir::Graph& graph) {
    std::vector<qir::Layer*> absorbed;
    for (qir::Layer* const layer : SingleResultLayers(graph)) {
        qir::OpResult* const result = layer->GetResult(0);
        const Kind kind = layer->GetKind();
        const bool merges = kind == Kind::ElementWiseMaxLayer ||
                            kind == Kind::ElementWiseMinLayer || kind == Kind::AbsLayer ||
                            kind == Kind::NegLayer || kind == Kind::ReLULayer ||
                            kind == Kind::ReLU1Layer || kind == Kind::ReLU6Layer;
        // The single reader matters here as well: the result is about to change its scale, which
        // another reader would not expect.
        if (!merges || !result->GetShape().GetDataType().IsQuantized() || !result->HasOneUse()) {
            continue;
        }
        qir::Layer* const user = result->GetUses().begin()->GetUser();
        if (user->GetKind() != Kind::RequantizeLayer) {
            continue;
        }
        const qir::Shape& requantized = user->GetResult(0)->GetShape();
        // The type may change but not its width: Int8 to UInt8 can be merged, Int8 to Int16 stays
        // a separate Requantize.
        if (requantized.GetDataType().GetBitWidth() !=
            result->GetShape().GetDataType().GetBitWidth()) {
            continue;
        }
        result->SetShape(WithQuantisationOf(result->GetShape(), requantized));
        user->GetResult(0)->ReplaceAllUsesWith(result);
        absorbed.push_back(user);
    }
    EraseAll(graph, absorbed);
    return true;
}

// Keeps all the scales and sets a zero point of 128, which cancels the shift of the data, so the
// real weights do not change: a stored -1 becomes 127, and 127 - 128 is -1 again.
qir::Constant* LegalizeWeight(const qir::Context& context, const qir::Constant& weights) {
    const qir::Shape& shape = weights.GetShape();
    const int32_t offsets[] = {kUnsignedZeroPoint};
    const qir::Shape unsignedShape(kAsymUInt8, shape.GetDimensions(),
                                   qir::QuantParams(shape.GetQuantParams().GetScales(), offsets));
    const ArrayRef<uint8_t> source = weights.GetRawData();
    // The constant views its data, which lives in the context's arena as long as the constant.
    uint8_t* const bytes = context.GetAllocator().allocate<uint8_t>(source.size());
    // The source bytes are read as unsigned and the sum is formed as an int. For -1, stored as
    // 255, 255 + 128 = 383, and the cast keeps the low 8 bits, 127.
    for (size_t index = 0; index < source.size(); ++index) {
        // Two's complement plus 128: -128 becomes 0 and 127 becomes 255.
        bytes[index] = static_cast<uint8_t>(source[index] + kUnsignedZeroPoint);
    }
    return qir::Constant::Create(context, unsignedShape, bytes);
}

bool LegalizeWeightPass::Run(qir::Graph& graph) {
    // The family test comes first, so operand 0 is read only on layers of the convolution family.
    const auto readsUnsigned = [](const qir::Layer& layer) {
        return IsConvolutionFamily(layer.GetKind()) &&
               layer.GetOperand(0)->GetShape().GetDataType() == kAsymUInt8;
    };
    for (qir::Layer& layer : graph.GetLayers()) {
        if (!readsUnsigned(layer)) {
            continue;
        }
        // Run-time weights are refused by the verifier: only constants are rewritten.
        auto* const weights = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
        if (weights == nullptr || weights->GetShape().GetDataType() != kSymInt8) {
            continue;
        }
        qir::Constant* const converted = LegalizeWeight(graph.GetContext(), *weights);
        // Weights can be shared with a convolution whose input is not unsigned, and that one keeps
        // the signed constant. All qualifying readers move at once, so when the loop reaches the
        // next of them it finds UInt8 weights and does not shift them twice.
        weights->ReplaceUsesWithIf(
            converted, [&](const qir::Use& use) { return readsUnsigned(*use.GetUser()); });
    }
    return true;
}

}  // namespace pass

namespace V1_X::pass {

bool RequantizationPass::Run(qir::Graph& graph) {
    std::vector<qir::Layer*> quantised;
    for (qir::Layer* const layer : SingleResultLayers(graph)) {
        if (layer->GetResult(0)->GetShape().GetDataType().IsQuantized()) {
            quantised.push_back(layer);
        }
    }
    for (qir::Layer* const layer : quantised) {
        const qir::LayerList::iterator position(layer);
        // The chain stops at the first rule that returns true. The rules for average and L2 pools
        // stand before the general Pool2DBase one, since that base covers these pools too and
        // would otherwise see them first.
        if (Requantize<qir::LoadLayer, false>(graph, position) ||
            RequantizeAverage(graph, position) ||
            Requantize<qir::ResizeBase, false>(graph, position) ||
            RequantizeL2Pool(graph, position) ||
            Requantize<qir::Pool2DBase, false>(graph, position) ||
            Requantize<qir::ConcatLayer, true>(graph, position) ||
            RequantizeElementWiseMax(graph, position) ||
            RequantizeElementWiseMin(graph, position)) {
            continue;
        }
        // The check below compares scales, so a convolution with an unquantised input or filter is
        // left alone.
        if (!IsConvolutionFamily(layer->GetKind()) ||
            !layer->GetOperand(0)->GetShape().GetDataType().IsQuantized() ||
            !layer->GetOperand(1)->GetShape().GetDataType().IsQuantized()) {
            continue;
        }
        const auto& conv = *qir::cast<qir::ConvolutionBase>(layer);
        const auto scales = [](const qir::Tensor* tensor) {
            return tensor->GetShape().GetQuantParams().GetScales();
        };
        // Only a convolution whose input, filter and output scales fail the validation together
        // with its bias gets its output requantised; the others stay as they are.
        if (!ValidateConvQuant(mKind, conv.GetBias(), scales(conv.GetInput()),
                               scales(conv.GetFilter()), scales(conv.GetResult(0)))) {
            detail::RequantizeOutputImpl(graph, *layer);
        }
    }
    return true;
}

}  // namespace V1_X::pass
}  // namespace qavren::krix
