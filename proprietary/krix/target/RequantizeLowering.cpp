#include "qavren/proprietary/krix/target/RequantizeLowering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/target/ElementWiseRules.h"
#include "qavren/proprietary/krix/target/InputMapper.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/verify/NeedRequant.h"

namespace qavren::krix {
namespace {

/// A Requantize of `input` to `shape` in the graph's arena, in no list, at the location of the
/// layer it serves.
qir::RequantizeLayer* CreateRequantize(qir::Graph& graph, const qir::Layer& served,
                                       const qir::Shape& shape, qir::Tensor* input) {
    auto* const requantize =
        new (graph.GetContext().GetAllocator().allocate<qir::RequantizeLayer>())
            qir::RequantizeLayer(shape, input);
    requantize->SetLocation(served.GetLocation());
    return requantize;
}

qir::LayerList::iterator PositionOf(qir::Layer& layer) {
    return qir::LayerList::iterator(&layer);
}

float FirstScale(const qir::Tensor* tensor) {
    return tensor->GetShape().GetQuantParams().GetScale();
}

/// `scale` rounded away from zero to the next float, as one scale with the old zero points.
void SetOutputScale(qir::Tensor& output, float scale) {
    qir::Shape shape = output.GetShape();
    const float raised = std::nextafter(scale, std::numeric_limits<float>::infinity());
    const float scales[] = {raised};
    shape.SetQuantParams(qir::QuantParams(scales, shape.GetQuantParams().GetOffsets()));
    output.SetShape(shape);
}

/// Puts a Requantize to the requested shape behind the layer and reads it in place of the
/// layer's output everywhere.
void ConvertOutputTo(qir::Graph& graph, qir::Layer& layer, const qir::Shape& requested) {
    qir::Tensor* const output = layer.GetResult(0);
    qir::RequantizeLayer* const requantize = CreateRequantize(graph, layer, requested, output);
    output->ReplaceAllUsesExcept(requantize->GetResult(0), {requantize});
    graph.InsertAfter(PositionOf(layer), requantize);
}

/// The lowest code of a quantised integer type: the zero point at which it holds no negative
/// value.
int32_t LowestCode(qir::DataType type) {
    const bool isUnsigned =
        type.GetKind() >= qir::DataType::UInt4 && type.GetKind() <= qir::DataType::UInt64;
    return isUnsigned ? 0 : -(int32_t{1} << (8 * type.GetSize() - 1));
}

/// The highest code of a quantised integer type.
int64_t HighestCode(qir::DataType type) {
    const bool isUnsigned =
        type.GetKind() >= qir::DataType::UInt4 && type.GetKind() <= qir::DataType::UInt64;
    return isUnsigned ? (int64_t{1} << (8 * type.GetSize())) - 1
                      : (int64_t{1} << (8 * type.GetSize() - 1)) - 1;
}

/// Whether every value of `inner` is a value of `outer`'s range.
bool HoldsRange(const qir::Shape& outer, const qir::Shape& inner) {
    const auto bound = [](const qir::Shape& shape, int64_t code) {
        const qir::QuantParams& quant = shape.GetQuantParams();
        return double{quant.GetScale()} * static_cast<double>(code - quant.GetOffset());
    };
    return bound(outer, LowestCode(outer.GetDataType())) <=
               bound(inner, LowestCode(inner.GetDataType())) &&
           bound(inner, HighestCode(inner.GetDataType())) <=
               bound(outer, HighestCode(outer.GetDataType()));
}

/// Whether the layer averages or interpolates its input's values.
bool Averages(const qir::Layer& layer) {
    if (const auto* resize = qir::dyn_cast<qir::ResizeLayer>(&layer)) {
        return resize->mMode == qir::ResizeLayer::Mode::BILINEAR;
    }
    if (const auto* crop = qir::dyn_cast<qir::CropAndResizeLayer>(&layer)) {
        return crop->mMode == qir::CropAndResizeLayer::Mode::BILINEAR;
    }
    return qir::isa<qir::AvgPool2DLayer>(layer);
}

/// Whether the layer averages quantised values of which its output's range would cut some.
bool AveragesBeyondTheOutputsRange(const qir::Layer& layer) {
    if (!Averages(layer)) {
        return false;
    }
    const qir::Shape& read = layer.GetOperand(0)->GetShape();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    return read.GetDataType().IsQuantized() && output.GetDataType().IsQuantized() &&
           qir::NeedRequant(read, output) && !HoldsRange(output, read);
}

}  // namespace

namespace detail {

void RequantizeInputImpl(qir::Graph& graph, qir::Layer& layer) {
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    for (qir::Tensor* const input : InputMapper().GetInputs(layer)) {
        if (!qir::NeedRequant(input->GetShape(), output)) {
            continue;
        }
        const qir::Shape shape(output.GetDataType(), input->GetShape().GetDimensions(),
                               output.GetQuantParams());
        qir::RequantizeLayer* const requantize = CreateRequantize(graph, layer, shape, input);
        for (qir::Use& use : input->GetUses()) {
            if (use.GetUser() == &layer) {
                use.SetDefTensor(requantize->GetResult(0));
                break;
            }
        }
        graph.InsertAt(PositionOf(layer), requantize);
    }
}

void RequantizeOutputImpl(qir::Graph& graph, qir::Layer& layer) {
    const std::vector<qir::Tensor*> inputs = InputMapper().GetInputs(layer);
    qir::Tensor& output = *layer.GetResult(0);
    const qir::Shape requested = output.GetShape();
    if (layer.GetKind() == qir::Layer::Kind::ConcatLayer) {
        const bool mixed = std::any_of(inputs.begin(), inputs.end(), [&](qir::Tensor* input) {
            return qir::NeedRequant(input->GetShape(), inputs.front()->GetShape());
        });
        if (mixed) {
            RequantizeInputImpl(graph, layer);
            return;
        }
        if (!qir::NeedRequant(inputs.front()->GetShape(), requested)) {
            return;
        }
        qir::Shape shape = requested;
        shape.SetQuantParams(inputs.front()->GetShape().GetQuantParams());
        output.SetShape(shape);
    } else if (layer.GetKind() == qir::Layer::Kind::AvgPool2DLayer) {
        // The average of inputs clipped to a narrower output range is not the clipped average:
        // the pool averages in its input's quantisation, which its type must then share.
        const qir::Shape& input = inputs.front()->GetShape();
        if (input.GetDataType() != requested.GetDataType()) {
            RequantizeInputImpl(graph, layer);
            return;
        }
        if (!qir::NeedRequant(input, requested)) {
            return;
        }
        qir::Shape shape = requested;
        shape.SetQuantParams(input.GetQuantParams());
        output.SetShape(shape);
    } else {
        const auto weightScales = layer.GetOperand(1)->GetShape().GetQuantParams().GetScales();
        QAVREN_CHECK(!weightScales.empty()) << ": the accumulator's scale needs quantised weights";
        const float largest = *std::max_element(weightScales.begin(), weightScales.end());
        SetOutputScale(output, largest * FirstScale(layer.GetOperand(0)));
    }
    ConvertOutputTo(graph, layer, requested);
}

void RequantizeElwMulOutputImpl(qir::Graph& graph, qir::Layer& layer) {
    qir::Tensor& output = *layer.GetResult(0);
    const qir::Shape requested = output.GetShape();
    SetOutputScale(output, FirstScale(layer.GetOperand(0)) * FirstScale(layer.GetOperand(1)));
    ConvertOutputTo(graph, layer, requested);
}

}  // namespace detail

template <typename T, bool onOutput>
bool Requantize(qir::Graph& graph, qir::LayerList::iterator position) {
    if (!qir::isa<T>(*position)) {
        return false;
    }
    if constexpr (onOutput) {
        detail::RequantizeOutputImpl(graph, *position);
    } else {
        detail::RequantizeInputImpl(graph, *position);
    }
    return true;
}

// The layers that read their input in the output's quantisation, and the average pool and the
// concatenation, which write in their inputs' one.
template bool Requantize<qir::ElementWiseMaxLayer, false>(qir::Graph&, qir::LayerList::iterator);
template bool Requantize<qir::ElementWiseMinLayer, false>(qir::Graph&, qir::LayerList::iterator);
template bool Requantize<qir::LoadLayer, false>(qir::Graph&, qir::LayerList::iterator);
template bool Requantize<qir::ResizeBase, false>(qir::Graph&, qir::LayerList::iterator);
template bool Requantize<qir::Pool2DBase, false>(qir::Graph&, qir::LayerList::iterator);
template bool Requantize<qir::AvgPool2DLayer, true>(qir::Graph&, qir::LayerList::iterator);
template bool Requantize<qir::ConcatLayer, true>(qir::Graph&, qir::LayerList::iterator);

bool RequantizeL2Pool(qir::Graph& graph, qir::LayerList::iterator position) {
    auto* const pool = qir::dyn_cast<qir::L2Pool2DLayer>(&*position);
    if (pool == nullptr) {
        return false;
    }
    qir::Tensor* const input = pool->GetInput();
    const qir::Shape& read = input->GetShape();
    qir::Tensor& output = *pool->GetResult(0);
    const qir::Shape requested = output.GetShape();
    if (!read.GetDataType().IsQuantized() || !requested.GetDataType().IsQuantized()) {
        return true;
    }
    // The norm of a window is that of its magnitudes, which every code of the input's range
    // reaches in its scale counted from the lowest code; the norm stays within the largest of
    // them. A symmetric input holds all but the lowest code's magnitude as it is.
    qir::Shape magnitudes = read;
    if (read.GetDataType().IsAsymmetric()) {
        const float scales[] = {read.GetQuantParams().GetScale()};
        const int32_t offsets[] = {LowestCode(read.GetDataType())};
        magnitudes.SetQuantParams(qir::QuantParams(scales, offsets));
    }
    if (qir::NeedRequant(read, magnitudes)) {
        auto* const abs = new (graph.GetContext().GetAllocator().allocate<qir::AbsLayer>())
            qir::AbsLayer(magnitudes, input);
        abs->SetLocation(pool->GetLocation());
        for (qir::Use& use : input->GetUses()) {
            if (use.GetUser() == pool) {
                use.SetDefTensor(abs->GetResult(0));
                break;
            }
        }
        graph.InsertAt(position, abs);
    }
    if (!qir::NeedRequant(magnitudes, requested)) {
        return true;
    }
    qir::Shape computed = requested;
    computed.SetQuantParams(magnitudes.GetQuantParams());
    output.SetShape(computed);
    ConvertOutputTo(graph, *pool, requested);
    return true;
}

bool RequantizeAverage(qir::Graph& graph, qir::LayerList::iterator position) {
    qir::Layer& layer = *position;
    if (!Averages(layer)) {
        return false;
    }
    if (!AveragesBeyondTheOutputsRange(layer)) {
        detail::RequantizeInputImpl(graph, layer);
        return true;
    }
    const qir::Shape& read = layer.GetOperand(0)->GetShape();
    qir::Tensor& output = *layer.GetResult(0);
    const qir::Shape requested = output.GetShape();
    output.SetShape(
        qir::Shape(read.GetDataType(), requested.GetDimensions(), read.GetQuantParams()));
    ConvertOutputTo(graph, layer, requested);
    return true;
}

bool KeepsAverageWithinAStep(const qir::Layer& layer) {
    // Averaged in the input's step and brought to the output's, the result misses by half of
    // each.
    return !AveragesBeyondTheOutputsRange(layer) ||
           layer.GetOperand(0)->GetShape().GetQuantParams().GetScale() <=
               layer.GetResult(0)->GetShape().GetQuantParams().GetScale();
}

template <typename T>
bool RequantizeElwMulOutput(qir::Graph& graph, qir::LayerList::iterator position) {
    if (!qir::isa<T>(*position)) {
        return false;
    }
    detail::RequantizeElwMulOutputImpl(graph, *position);
    return true;
}

template bool RequantizeElwMulOutput<qir::ElementWiseMulLayer>(qir::Graph&,
                                                               qir::LayerList::iterator);

namespace detail {

template <typename T>
bool RequantizeElementWiseInputs(qir::Graph& graph, qir::LayerList::iterator position) {
    if (!qir::isa<T>(*position)) {
        return false;
    }
    if (qir::NeedRequant(position->GetOperand(0)->GetShape(),
                         position->GetOperand(1)->GetShape())) {
        return Requantize<T, false>(graph, position);
    }
    return true;
}

template <typename T>
bool RequantizeElementWiseMulOutput(qir::Graph& graph, qir::LayerList::iterator position) {
    if (!qir::isa<T>(*position)) {
        return false;
    }
    const qir::Tensor& input1 = *position->GetOperand(0);
    const qir::Tensor& input2 = *position->GetOperand(1);
    if (input1.GetShape().GetDataType().IsQuantized() &&
        !V3_0::elw_helper::CheckElwShiftInRange<true>(input1, *position->GetResult(0), input2)) {
        return RequantizeElwMulOutput<T>(graph, position);
    }
    return true;
}

}  // namespace detail

bool RequantizeElementWiseMax(qir::Graph& graph, qir::LayerList::iterator position) {
    return detail::RequantizeElementWiseInputs<qir::ElementWiseMaxLayer>(graph, position);
}

bool RequantizeElementWiseMin(qir::Graph& graph, qir::LayerList::iterator position) {
    return detail::RequantizeElementWiseInputs<qir::ElementWiseMinLayer>(graph, position);
}

bool RequantizeElementWiseMul(qir::Graph& graph, qir::LayerList::iterator position) {
    return detail::RequantizeElementWiseMulOutput<qir::ElementWiseMulLayer>(graph, position);
}

}  // namespace qavren::krix
