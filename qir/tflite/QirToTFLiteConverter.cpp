/*
 * Turns a graph into a TFLite model by visiting its layers in graph order and adding an operator
 * for each one that TFLite can express. Most visit methods choose a builder method and its
 * options, then hand a callback to Emit, which registers the layer's tensors, runs the callback,
 * maps the new operator to its source layer and extends the description. Tensors are registered
 * once per id in a shared map, so an operator refers to its neighbours' tensors by index. A
 * refusal is logged and clears a success flag without stopping the walk; the model is then left
 * unfinished.
 */
#include "qavren/qir/tflite/QirToTFLiteConverter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir {
namespace {

using Activation = tflite::ActivationFunctionType;
using Indices = TFLiteModelBuilder::Indices;

// Stands in for an index when a tensor's type has no TFLite counterpart. It can enter an
// operator's tensor lists, but by then the conversion is marked as failed and the model is not
// finished.
constexpr int32_t kRefusedTensor = -1;
// Recorded in the source info for layers that have no location.
constexpr uint32_t kNoLocationIndex = 0xFFFFFFFF;
/// Per-channel weights of a depthwise convolution vary along their last axis.
constexpr int32_t kChannelDimension = 3;
// Counts in the order of OperandsInOrder, before invalid operands are dropped.
constexpr size_t kDepthwiseWeightOperand = 1;

// Converts without a range check. Values above the int32_t maximum come out negative, which
// SignedExtents relies on for dynamic extents.
int32_t Signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

// Looks at the kind alone; quantization travels separately, as scales and zero points. A kind
// without an entry makes AddTFLiteTensor refuse the tensor.
std::optional<tflite::TensorType> TensorTypeOf(DataType type) {
    switch (type.GetKind()) {
        case DataType::Boolean:
            return tflite::TensorType_BOOL;
        case DataType::Int8:
            return tflite::TensorType_INT8;
        case DataType::Int16:
            return tflite::TensorType_INT16;
        case DataType::Int32:
            return tflite::TensorType_INT32;
        case DataType::UInt8:
            return tflite::TensorType_UINT8;
        case DataType::Float16:
            return tflite::TensorType_FLOAT16;
        case DataType::Float32:
            return tflite::TensorType_FLOAT32;
        default:
            return std::nullopt;
    }
}

std::vector<int32_t> SignedExtents(const Tensor& tensor) {
    const ArrayRef<uint32_t> dims = tensor.GetShape().GetDimensions().GetDims();
    std::vector<int32_t> extents;
    extents.reserve(dims.size());
    for (const uint32_t extent : dims) {
        // A dynamic extent becomes -1, TFLite's unknown extent.
        extents.push_back(Signed(extent));
    }
    return extents;
}

/// The height and width of an NHWC tensor, or of an OHWI or 1HWO filter; nothing for another
/// rank.
std::optional<NNSize> SpatialExtents(const Tensor& tensor) {
    const Dimensions& dims = tensor.GetShape().GetDimensions();
    if (dims.GetRank() != 4) {
        return std::nullopt;
    }
    // NNSize takes the width first: [1, 224, 320, 3] gives a width of 320 and a height of 224.
    return NNSize{dims.GetDims()[2], dims.GetDims()[1]};
}

/// One spatial axis of a sliding window over an input extent.
struct WindowAxis {
    uint32_t input;
    uint32_t filter;
    uint32_t stride;
    uint32_t dilation;
};

/// The head and tail padding of TFLite's SAME on one axis: as much as the window needs to produce
/// ceil(input / stride) outputs, the odd element at the tail.
std::pair<uint32_t, uint32_t> SameAmounts(const WindowAxis& axis) {
    // Signed 64-bit arithmetic lets the total below go negative before it is clamped.
    const int64_t input = axis.input;
    const int64_t outputs = (input + axis.stride - 1) / axis.stride;
    // The input elements covered by a dilated window: a filter of 3 with dilation 2 spans 5.
    const int64_t span = (int64_t{axis.filter} - 1) * axis.dilation + 1;
    // Input 224, stride 2 and filter 3 need 112 outputs, so 111 * 2 + 3 - 224 = 1 element, split
    // as 0 and 1. Input 4, stride 2 and filter 1 give -1, clamped to 0, because the stride skips
    // the last element.
    const int64_t total = std::max<int64_t>((outputs - 1) * axis.stride + span - input, 0);
    return {static_cast<uint32_t>(total / 2), static_cast<uint32_t>(total - total / 2)};
}

/// VALID without padding, SAME for exactly SAME's amounts; nothing for any other padding, which
/// TFLite cannot express.
std::optional<tflite::Padding> PaddingOf(const NNPadding& padding, const WindowAxis& height,
                                         const WindowAxis& width) {
    if (!padding.HasPadding()) {
        return tflite::Padding_VALID;
    }
    // SAME cannot be computed for these axes: a dynamic extent is no number, a stride of zero
    // would divide by zero, and an empty filter has no span.
    for (const WindowAxis& axis : {height, width}) {
        if (axis.input == Dimensions::kDynamic || axis.stride == 0 || axis.filter == 0) {
            return std::nullopt;
        }
    }
    const auto [top, bottom] = SameAmounts(height);
    const auto [left, right] = SameAmounts(width);
    // The fields of NNPadding run clockwise from the top. The match is exact: padding of 1 on both
    // sides is refused where SAME would put 0 at the head and 1 at the tail.
    if (padding != NNPadding{top, right, bottom, left}) {
        return std::nullopt;
    }
    return tflite::Padding_SAME;
}

/// A transposed convolution's padding is that of the forward convolution from its output back to
/// its input.
std::optional<tflite::Padding> ConvolutionPadding(const Convolution2DBase& layer,
                                                  bool isTransposed) {
    // Decided before the shapes are looked at, so a layer without padding needs neither rank 4 nor
    // static extents here.
    if (!layer.mPadding.HasPadding()) {
        return tflite::Padding_VALID;
    }
    const Tensor& imageTensor =
        isTransposed ? static_cast<const Tensor&>(*layer.GetResult(0)) : *layer.GetInput();
    const std::optional<NNSize> image = SpatialExtents(imageTensor);
    const std::optional<NNSize> filter = SpatialExtents(*layer.GetFilter());
    if (!image || !filter) {
        return std::nullopt;
    }
    return PaddingOf(
        layer.mPadding,
        {image->height, filter->height, layer.mStride.height, layer.mDilationRate.height},
        {image->width, filter->width, layer.mStride.width, layer.mDilationRate.width});
}

// The window comes from the layer's own filter shape instead of a filter tensor, and a dilation of
// 1 makes its span equal to the filter.
std::optional<tflite::Padding> PoolPadding(const Pool2DBase& layer) {
    if (!layer.mPadding.HasPadding()) {
        return tflite::Padding_VALID;
    }
    const std::optional<NNSize> image = SpatialExtents(*layer.GetInput());
    if (!image) {
        return std::nullopt;
    }
    return PaddingOf(layer.mPadding,
                     {image->height, layer.mFilterShape.height, layer.mStride.height, 1},
                     {image->width, layer.mFilterShape.width, layer.mStride.width, 1});
}

/// The operands in the order of the operation: the ordered binary kinds name their inputs.
std::vector<Tensor*> OperandsInOrder(const Layer& layer) {
    // The order matters for kinds such as SUB and LESS, where swapping the inputs changes the
    // result. Slot numbers in CollectTensors count in this order too.
    if (const auto* binary = dyn_cast<ElementWiseBase>(&layer)) {
        return {binary->GetInput1(), binary->GetInput2()};
    }
    if (const auto* comparison = dyn_cast<ComparisonBase>(&layer)) {
        return {comparison->GetInput1(), comparison->GetInput2()};
    }
    if (const auto* logical = dyn_cast<BinaryLogicalBase>(&layer)) {
        return {logical->GetInput1(), logical->GetInput2()};
    }
    return layer.GetInputTensors();
}

/// The kinds that TFLite fuses an activation into, with their tags.
struct FusableKind {
    // The tag has no trailing dash; EmitFusable appends the suffix that tells a plain operator
    // from a fused one.
    Layer::Kind kind;
    std::string_view tag;
};

// Keep this in step with the switch in EmitFusable. A kind listed here without a case there is
// reported as unsupported; a case without an entry here gets an empty tag and cannot head a
// composite.
constexpr FusableKind kFusableKinds[] = {
    {Layer::Kind::Conv2DLayer, "CONV_2D"},
    {Layer::Kind::DepthwiseConv2DLayer, "DEPTHWISE_CONV_2D"},
    {Layer::Kind::FullyConnectedLayer, "FULLY_CONNECTED"},
    {Layer::Kind::ElementWiseAddLayer, "ADD"},
    {Layer::Kind::ElementWiseMulLayer, "MUL"},
    {Layer::Kind::ElementWiseSubLayer, "SUB"},
    {Layer::Kind::AvgPool2DLayer, "AVERAGE_POOL_2D"},
    {Layer::Kind::L2Pool2DLayer, "L2_POOL_2D"},
    {Layer::Kind::MaxPool2DLayer, "MAX_POOL_2D"},
};

// Returns a pointer into the static table, or null for a kind that cannot take a fused activation.
const FusableKind* FindFusableKind(Layer::Kind kind) {
    const auto* const found =
        std::find_if(std::begin(kFusableKinds), std::end(kFusableKinds),
                     [kind](const FusableKind& entry) { return entry.kind == kind; });
    return found != std::end(kFusableKinds) ? found : nullptr;
}

/// The fused form of an activation layer; nothing for the others. TFLite's kernels apply the
/// clamping activations only: a fused TANH is read and then left out of the computation.
std::optional<Activation> FusedActivationOf(Layer::Kind kind) {
    // For a kind without a fused form, VisitCompositeLayer emits the sublayers separately instead.
    switch (kind) {
        case Layer::Kind::ReLULayer:
            return tflite::ActivationFunctionType_RELU;
        case Layer::Kind::ReLU1Layer:
            return tflite::ActivationFunctionType_RELU_N1_TO_1;
        case Layer::Kind::ReLU6Layer:
            return tflite::ActivationFunctionType_RELU6;
        default:
            return std::nullopt;
    }
}

// Compares raw bytes, so it is strict: a float -0.0 does not count as zero. A tensor that is not a
// constant is never taken as zero, while a constant without bytes is.
bool IsZeroConstant(const Tensor& tensor) {
    const auto* const constant = dyn_cast<Constant>(&tensor);
    if (constant == nullptr) {
        return false;
    }
    const ArrayRef<uint8_t> bytes = constant->GetRawData();
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

/// Whether every result has the same extent on the axis.
bool HasEqualParts(const SplitLayer& layer) {
    // The first result is compared with itself first, which proves that its rank covers the axis
    // before later results are compared with it. Extents 4, 4 pass and 4, 6 fail.
    const auto results = layer.GetResults();
    return std::all_of(results.begin(), results.end(), [&](const OpResult& result) {
        const Dimensions& dims = result.GetShape().GetDimensions();
        const Dimensions& first = results.front().GetShape().GetDimensions();
        return layer.mAxis < dims.GetRank() &&
               dims.GetDims()[layer.mAxis] == first.GetDims()[layer.mAxis];
    });
}

}  // namespace

QirToTFLiteConverter::QirToTFLiteConverter(const Graph& graph) : mGraph(graph) {
    mTensorMap.max_load_factor(1.0f);
}

// Goes on after a refusal, so one run logs every unsupported layer it meets. The model is finished
// last because inputs, outputs and description grow during the walk; nothing here resets them, so
// a converter serves a single conversion.
bool QirToTFLiteConverter::Convert() {
    for (const Layer& layer : mGraph) {
        layer.Accept(*this);
    }
    if (!mSucceeded) {
        return false;
    }
    mBuilder.FinishModel(mInputs, mOutputs, mDescription.c_str());
    return true;
}

// Returns the tensor's index, adding it on first use. That first call also settles the quantized
// dimension: a later call with another channel flag gets the existing index unchanged.
int32_t QirToTFLiteConverter::AddTFLiteTensor(const Tensor& tensor, bool channel) {
    if (const auto found = mTensorMap.find(tensor.GetId()); found != mTensorMap.end()) {
        return found->second;
    }
    const Shape& shape = tensor.GetShape();
    const std::optional<tflite::TensorType> type = TensorTypeOf(shape.GetDataType());
    if (!type) {
        // A refused tensor is not entered in the map, so each further use is refused and logged
        // again.
        QAVREN_LOG(ERROR) << "TFLite does not support this type: " << shape.GetDataType().GetName();
        mSucceeded = false;
        return kRefusedTensor;
    }

    // A scale and zero point of 0 go with tensors that are not quantized, the same pair as in
    // AddInt32Tensor.
    std::vector<float> scales = {0.0f};
    std::vector<int64_t> zeroPoints = {0};
    int32_t quantizedDimension = 0;
    if (shape.GetDataType().IsQuantized()) {
        const QuantParams& quantParams = shape.GetQuantParams();
        scales.assign(quantParams.GetScales().begin(), quantParams.GetScales().end());
        // One zero point per scale: a single zero point is repeated.
        const ArrayRef<int32_t> offsets = quantParams.HasOffsetPerChannel()
                                              ? quantParams.GetOffsets()
                                              : ArrayRef<int32_t>(&quantParams.GetOffsets()[0], 1);
        zeroPoints.assign(offsets.begin(), offsets.end());
        // Three scales with the single offset 128 give {128, 128, 128}. Taking the maximum keeps
        // the list from shrinking when there are more offsets than scales.
        zeroPoints.resize(std::max(zeroPoints.size(), scales.size()), offsets.front());
        // Axis 0 is the output channel of an OHWI filter, as in a plain convolution; a depthwise
        // filter has its channels last.
        quantizedDimension = channel ? kChannelDimension : 0;
    }

    // Stays empty for tensors that are not constants, whose contents are not part of the model.
    ArrayRef<uint8_t> data;
    if (const auto* const constant = dyn_cast<Constant>(&tensor)) {
        const ArrayRef<uint8_t> bytes = constant->GetRawData();
        // The length is capped by the bytes the constant holds, so a larger physical size of the
        // shape does not read past them.
        data = {bytes.data(),
                static_cast<size_t>(std::min<uint64_t>(shape.GetPhysicalSize(), bytes.size()))};
    }
    // The tensor's id in decimal is its name in the model, which ties a TFLite tensor back to the
    // graph.
    const std::string name = std::to_string(tensor.GetId());
    const int32_t index =
        mBuilder.AddTensor(SignedExtents(tensor), data.data(), static_cast<uint32_t>(data.size()),
                           name.c_str(), *type, scales, zeroPoints, quantizedDimension);
    // Entered only after the tensor was added. The Record methods therefore treat a missing id as
    // a tensor that is not in the model.
    mTensorMap.emplace(tensor.GetId(), index);
    return index;
}

QirToTFLiteConverter::OperatorTensors QirToTFLiteConverter::AddInputOutputTensor(
    const Layer& layer) {
    return CollectTensors(layer, kNoChannelOperand);
}

// Registers a layer's operands and results and returns their indices. For a fused composite the
// inputs come from its first sublayer and the outputs from the composite itself, so the tensor
// between the sublayers does not enter the model.
QirToTFLiteConverter::OperatorTensors QirToTFLiteConverter::CollectTensors(const Layer& layer,
                                                                           size_t channelOperand) {
    OperatorTensors tensors;
    // A composite's operands are those of its first layer.
    const std::vector<Tensor*> operands = OperandsInOrder(*GetFirstLayer(&layer));
    for (size_t slot = 0; slot < operands.size(); ++slot) {
        const Tensor& operand = *operands[slot];
        // Absent operands are dropped, which shifts the later entries of inputs: inputs[i] need
        // not be operand i. The slot still counts them, so the channel operand is matched
        // correctly.
        if (operand.GetKind() == Tensor::Kind::Invalid) {
            continue;
        }
        // Registration has to precede recording, because RecordModelInput finds the index through
        // the map.
        tensors.inputs.push_back(AddTFLiteTensor(operand, slot == channelOperand));
        RecordModelInput(operand);
    }
    for (const OpResult& result : layer.GetResults()) {
        tensors.outputs.push_back(AddTFLiteTensor(result, false));
        RecordModelOutput(result);
    }
    return tensors;
}

// Model inputs are listed in the order of their first use in the walk. Several layers may read the
// same input, hence the search for an existing entry.
void QirToTFLiteConverter::RecordModelInput(const Tensor& tensor) {
    const auto found = mTensorMap.find(tensor.GetId());
    if (tensor.GetKind() != Tensor::Kind::Input || found == mTensorMap.end()) {
        return;
    }
    if (std::find(mInputs.begin(), mInputs.end(), found->second) == mInputs.end()) {
        mInputs.push_back(found->second);
    }
}

// A result comes here when its producing layer is collected, so no earlier entry is searched for.
// Outputs that are not results are added by VisitOutputLayer.
void QirToTFLiteConverter::RecordModelOutput(const Tensor& tensor) {
    const auto found = mTensorMap.find(tensor.GetId());
    if (tensor.IsOutput() && found != mTensorMap.end()) {
        mOutputs.push_back(found->second);
    }
}

// The source name is recorded even when the layer has no location.
void QirToTFLiteConverter::AddSourceInfoMapping(uint32_t operatorIndex, const Layer& layer) {
    const Location* const location = layer.GetLocation();
    const uint32_t index = location != nullptr ? location->GetLayerIndex() : kNoLocationIndex;
    mSourceInfo.AddSourceInfoAt(operatorIndex, index, layer.GetSourceName());
}

// The shared path for adding an operator. The layer's tensors are collected before the callback
// runs, so tensors created in the callback get later indices. The callback must return the index
// of the new operator, and may take its tensors by value to extend them.
template <typename Add>
void QirToTFLiteConverter::Emit(const Layer& layer, std::string_view tag, Add add,
                                size_t channelOperand) {
    const auto index = static_cast<uint32_t>(add(CollectTensors(layer, channelOperand)));
    // A fused operator stands for two layers, so it is mapped to both the first and the last
    // sublayer.
    if (const auto* const composite = dyn_cast<CompositeLayer>(&layer)) {
        AddSourceInfoMapping(index, composite->GetSubLayers().front());
        AddSourceInfoMapping(index, composite->GetSubLayers().back());
    } else {
        AddSourceInfoMapping(index, layer);
    }
    // Tags pile up in emission order and bring their own separator: a fused convolution followed
    // by a softmax reads CONV_2D_ACT-SOFTMAX-.
    mDescription += tag;
}

// For builder methods that need nothing but the input and output indices.
void QirToTFLiteConverter::EmitPlain(const Layer& layer, std::string_view tag, PlainAdder adder) {
    Emit(layer, tag, [&](const OperatorTensors& tensors) {
        return (mBuilder.*adder)(tensors.inputs, tensors.outputs);
    });
}

// The tag goes into the description and the custom code into the operator; the two may differ, as
// they do for requantization.
void QirToTFLiteConverter::EmitCustom(const Layer& layer, std::string_view tag, CustomAdder adder,
                                      const char* customCode) {
    Emit(layer, tag, [&](const OperatorTensors& tensors) {
        return (mBuilder.*adder)(tensors.inputs, tensors.outputs, customCode);
    });
}

// Adds a one-dimensional constant for parameters that an operator takes as a tensor. Two values
// give the shape [2] and 8 bytes. It bypasses the tensor map, so each call adds a new tensor.
int32_t QirToTFLiteConverter::AddInt32Tensor(ArrayRef<int32_t> values, const char* name) {
    const int32_t shape[] = {static_cast<int32_t>(values.size())};
    const float scales[] = {0.0f};
    const int64_t zeroPoints[] = {0};
    return mBuilder.AddTensor(shape, values.data(),
                              static_cast<uint32_t>(values.size() * sizeof(int32_t)), name,
                              tflite::TensorType_INT32, scales, zeroPoints, 0);
}

// Logs the layer and marks the conversion as failed, but returns normally, so the walk goes on to
// the next layer.
void QirToTFLiteConverter::ReportUnsupported(const Layer& layer) {
    QAVREN_LOG(ERROR) << "Unsupported TFLite Op Conversion: " << layer;
    mSucceeded = false;
}

void QirToTFLiteConverter::VisitLayer(const Layer& layer) {
    ReportUnsupported(layer);
}

// The kinds that become an operator without options over exactly their tensors.
#define QAVREN_PLAIN_LAYER(Class, Adder, Tag)                     \
    void QirToTFLiteConverter::Visit##Class(const Class& layer) { \
        EmitPlain(layer, Tag, &TFLiteModelBuilder::Adder);        \
    }
// Parameters such as the begin and size of a slice are operands, so they reach the operator as
// input tensors. The ReLU kinds land here when they stand alone; fused ones become an option of
// the operator before them.
QAVREN_PLAIN_LAYER(ReLULayer, AddReluOperator, "RELU-")
QAVREN_PLAIN_LAYER(ReLU1Layer, AddRelu1Operator, "RELU1-")
QAVREN_PLAIN_LAYER(ReLU6Layer, AddRelu6Operator, "RELU6-")
QAVREN_PLAIN_LAYER(SigmoidLayer, AddLogisticOperator, "LOGISTIC-")
QAVREN_PLAIN_LAYER(TanhLayer, AddTanhOperator, "TANH-")
QAVREN_PLAIN_LAYER(PReluLayer, AddPreluOperator, "PRELU-")
QAVREN_PLAIN_LAYER(HardSwishLayer, AddHardSwishOperator, "HARD_SWISH-")
QAVREN_PLAIN_LAYER(ElementWiseMinLayer, AddMinimumOperator, "MIN-")
QAVREN_PLAIN_LAYER(LessLayer, AddLessOperator, "LESS-")
QAVREN_PLAIN_LAYER(LessEqualLayer, AddLessEqualOperator, "LESS_EQUAL-")
QAVREN_PLAIN_LAYER(EqualLayer, AddEqualOperator, "EQUAL-")
QAVREN_PLAIN_LAYER(NotEqualLayer, AddNotEqualOperator, "NOT_EQUAL-")
QAVREN_PLAIN_LAYER(GreaterLayer, AddGreaterOperator, "GREATER-")
QAVREN_PLAIN_LAYER(GreaterEqualLayer, AddGreaterEqualOperator, "GREATER_EQUAL-")
QAVREN_PLAIN_LAYER(LogicalNotLayer, AddLogicalNotOperator, "LOGICAL_NOT-")
QAVREN_PLAIN_LAYER(LogicalAndLayer, AddLogicalAndOperator, "LOGICAL_AND-")
QAVREN_PLAIN_LAYER(LogicalOrLayer, AddLogicalOrOperator, "LOGICAL_OR-")
QAVREN_PLAIN_LAYER(DequantizeLayer, AddDequantizeOperator, "DEQUANTIZE-")
QAVREN_PLAIN_LAYER(PowLayer, AddPowOperator, "POW-")
QAVREN_PLAIN_LAYER(QuantizeLayer, AddQuantizeOperator, "QUANTIZE-")
QAVREN_PLAIN_LAYER(ReverseLayer, AddReverseV2Operator, "REVERSE-")
QAVREN_PLAIN_LAYER(AbsLayer, AddAbsOperator, "ABS-")
QAVREN_PLAIN_LAYER(ExpLayer, AddExpOperator, "EXP-")
QAVREN_PLAIN_LAYER(NegLayer, AddNegOperator, "NEG-")
QAVREN_PLAIN_LAYER(SquareLayer, AddSquareOperator, "SQUARE-")
QAVREN_PLAIN_LAYER(SliceLayer, AddSliceOperator, "SLICE-")
QAVREN_PLAIN_LAYER(TransposeLayer, AddTransposeOperator, "TRANSPOSE-")
#undef QAVREN_PLAIN_LAYER

void QirToTFLiteConverter::VisitCastLayer(const CastLayer& layer) {
    EmitCustom(layer, "TVXEXT_CAST-", &TFLiteModelBuilder::AddTvxExtCastOperator, "TVXEXT_CAST");
}

void QirToTFLiteConverter::VisitRequantizeLayer(const RequantizeLayer& layer) {
    EmitCustom(layer, "REQUANTIZE-", &TFLiteModelBuilder::AddRequantizeOperator, "TVX_REQUANTIZE");
}

void QirToTFLiteConverter::VisitEluLayer(const EluLayer& layer) {
    // The custom operator has no alpha.
    if (layer.mAlpha != 1.0f) {
        return ReportUnsupported(layer);
    }
    EmitCustom(layer, "TVX_ELU-", &TFLiteModelBuilder::AddTvxEluOperator, "TVX_ELU");
}

// Compares the axis plus one with the rank, so for rank 4 only axis 3 passes. Subtracting one from
// the rank instead would wrap for rank 0.
void QirToTFLiteConverter::VisitSoftMaxLayer(const SoftMaxLayer& layer) {
    // TFLite's softmax runs along the last axis only.
    if (layer.mAxis + 1 != layer.GetOperand(0)->GetShape().GetRank()) {
        return ReportUnsupported(layer);
    }
    Emit(layer, "SOFTMAX-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddSoftmaxOperator(tensors.inputs, tensors.outputs, layer.mBeta);
    });
}

// Concatenation is not in the table of fusable kinds, so its activation is fixed to NONE.
void QirToTFLiteConverter::VisitConcatLayer(const ConcatLayer& layer) {
    Emit(layer, "CONCAT-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddConcatenationOperator(tensors.inputs, tensors.outputs,
                                                 Signed(layer.mAxis),
                                                 tflite::ActivationFunctionType_NONE);
    });
}

// Options are read from first, while tensors and source mapping come from layer. The two are the
// same object for a plain layer; for a composite, first is its leading sublayer. Padding is
// settled before Emit, so a refused layer leaves no tensors or operator behind.
void QirToTFLiteConverter::EmitFusable(const Layer& layer, const Layer& first,
                                       Activation activation, std::string_view tagSuffix) {
    const FusableKind* const fusable = FindFusableKind(first.GetKind());
    // The tag stays empty for kinds that the switch below does not handle, and those never reach
    // Emit.
    const std::string tag =
        fusable != nullptr ? std::string(fusable->tag) + std::string(tagSuffix) : std::string();
    switch (first.GetKind()) {
        case Layer::Kind::Conv2DLayer: {
            const auto& conv = cast<Conv2DLayer>(first);
            const std::optional<tflite::Padding> padding = ConvolutionPadding(conv, false);
            if (!padding) {
                // Leaves the switch, not the method, and so ends in the report at the bottom.
                break;
            }
            return Emit(layer, tag, [&](const OperatorTensors& tensors) {
                // The builder takes widths before heights, for strides and dilations alike.
                return mBuilder.AddConv2DOperator(
                    tensors.inputs, tensors.outputs, *padding, Signed(conv.mStride.width),
                    Signed(conv.mStride.height), activation, Signed(conv.mDilationRate.width),
                    Signed(conv.mDilationRate.height));
            });
        }
        case Layer::Kind::DepthwiseConv2DLayer: {
            const auto& conv = cast<DepthwiseConv2DLayer>(first);
            const std::optional<tflite::Padding> padding = ConvolutionPadding(conv, false);
            if (!padding) {
                break;
            }
            // Same as the plain convolution but for the multiplier and the marked weight operand,
            // whose per-channel scales then run along the last axis.
            return Emit(
                layer, tag,
                [&](const OperatorTensors& tensors) {
                    return mBuilder.AddDepthwiseConv2DOperator(
                        tensors.inputs, tensors.outputs, *padding, Signed(conv.mStride.width),
                        Signed(conv.mStride.height), Signed(conv.GetMultiplier()), activation,
                        Signed(conv.mDilationRate.width), Signed(conv.mDilationRate.height));
                },
                kDepthwiseWeightOperand);
        }
        // This kind and the element-wise ones below have no padding to match, so they are emitted
        // without a check.
        case Layer::Kind::FullyConnectedLayer:
            return Emit(layer, tag, [&](const OperatorTensors& tensors) {
                return mBuilder.AddFullyConnectedOperator(
                    tensors.inputs, tensors.outputs, activation,
                    tflite::FullyConnectedOptionsWeightsFormat_DEFAULT, /*keepNumDims=*/false,
                    /*asymmetricQuantizeInputs=*/false);
            });
        case Layer::Kind::ElementWiseAddLayer:
            return Emit(layer, tag, [&](const OperatorTensors& tensors) {
                return mBuilder.AddAddOperator(tensors.inputs, tensors.outputs, activation,
                                               /*potScaleInt16=*/true);
            });
        case Layer::Kind::ElementWiseMulLayer:
            return Emit(layer, tag, [&](const OperatorTensors& tensors) {
                return mBuilder.AddMulOperator(tensors.inputs, tensors.outputs, activation);
            });
        case Layer::Kind::ElementWiseSubLayer:
            return Emit(layer, tag, [&](const OperatorTensors& tensors) {
                return mBuilder.AddSubOperator(tensors.inputs, tensors.outputs, activation,
                                               /*potScaleInt16=*/true);
            });
        // The three pools take the same arguments, so one call serves them all and just the
        // builder method differs.
        case Layer::Kind::AvgPool2DLayer:
        case Layer::Kind::L2Pool2DLayer:
        case Layer::Kind::MaxPool2DLayer: {
            const auto& pool = cast<Pool2DBase>(first);
            const std::optional<tflite::Padding> padding = PoolPadding(pool);
            if (!padding) {
                break;
            }
            const auto adder = first.GetKind() == Layer::Kind::AvgPool2DLayer
                                   ? &TFLiteModelBuilder::AddAveragePool2DOperator
                               : first.GetKind() == Layer::Kind::L2Pool2DLayer
                                   ? &TFLiteModelBuilder::AddL2Pool2DOperator
                                   : &TFLiteModelBuilder::AddMaxPool2DOperator;
            return Emit(layer, tag, [&](const OperatorTensors& tensors) {
                return (mBuilder.*adder)(tensors.inputs, tensors.outputs, *padding,
                                         Signed(pool.mStride.width), Signed(pool.mStride.height),
                                         Signed(pool.mFilterShape.width),
                                         Signed(pool.mFilterShape.height), activation);
            });
        }
        default:
            break;
    }
    // Reached by kinds without a case and by padding that is neither VALID nor SAME. It names the
    // whole layer, so for a composite the log shows the composite.
    ReportUnsupported(layer);
}

// Unfused, the layer fills both roles and is tagged CONV_2D-; within a composite the same code
// yields CONV_2D_ACT-. The other fusable kinds below work alike.
void QirToTFLiteConverter::VisitConv2DLayer(const Conv2DLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitDepthwiseConv2DLayer(const DepthwiseConv2DLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitFullyConnectedLayer(const FullyConnectedLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitElementWiseAddLayer(const ElementWiseAddLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitElementWiseMulLayer(const ElementWiseMulLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitElementWiseSubLayer(const ElementWiseSubLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitAvgPool2DLayer(const AvgPool2DLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitL2Pool2DLayer(const L2Pool2DLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

void QirToTFLiteConverter::VisitMaxPool2DLayer(const MaxPool2DLayer& layer) {
    EmitFusable(layer, layer, tflite::ActivationFunctionType_NONE, "-");
}

// Padding is matched against the output image, and the operator's inputs are reordered: output
// shape, weights, input, then an optional bias.
void QirToTFLiteConverter::VisitTransposeConv2DLayer(const TransposeConv2DLayer& layer) {
    const std::optional<tflite::Padding> padding = ConvolutionPadding(layer, true);
    const Dimensions& output = layer.GetResult(0)->GetShape().GetDimensions();
    // The operator has no dilation, and takes the output's four extents as a tensor.
    const bool hasInputs = layer.GetInput()->GetKind() != Tensor::Kind::Invalid &&
                           layer.GetFilter()->GetKind() != Tensor::Kind::Invalid;
    // Rank 4 is needed to read the four extents below. Both inputs must be present because
    // CollectTensors drops absent ones, which would make positions 0 and 1 name the wrong tensors.
    if (!padding || layer.mDilationRate != NNSize{1, 1} || output.GetRank() != 4 || !hasInputs) {
        return ReportUnsupported(layer);
    }
    Emit(layer, "TRANSPOSE_CONV-", [&](const OperatorTensors& tensors) {
        const ArrayRef<uint32_t> extents = output.GetDims();
        // Created in the graph's context as a real constant, so it can be registered like other
        // tensors and gets its name from its id.
        Constant* const outputShape =
            Constant::Create(mGraph.GetContext(), Shape(DataType::Int32, {4}, 1.0f, 0),
                             {extents[0], extents[1], extents[2], extents[3]});
        // Input, weight and bias come in this order; an all-zero bias says nothing.
        std::vector<int32_t> inputs = {AddTFLiteTensor(*outputShape, false), tensors.inputs[1],
                                       tensors.inputs[0]};
        // The count tells whether there is a bias at all, and is tested before the bias is
        // dereferenced. A zero bias is left out of the operator's inputs, though its tensor has
        // already been registered.
        if (tensors.inputs.size() > 2 && !IsZeroConstant(*layer.GetBias())) {
            inputs.push_back(tensors.inputs[2]);
        }
        return mBuilder.AddTransposeConvOperator(inputs, tensors.outputs, *padding,
                                                 Signed(layer.mStride.width),
                                                 Signed(layer.mStride.height));
    });
}

// Goes out as a custom operator, unlike its counterpart for space to depth, which passes no custom
// code.
void QirToTFLiteConverter::VisitDepthToSpaceLayer(const DepthToSpaceLayer& layer) {
    Emit(layer, "DEPTH_TO_SPACE-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddTvxDepthToSpaceOperator(tensors.inputs, tensors.outputs,
                                                   "TVX_DEPTH_TO_SPACE", layer.mBlockSize);
    });
}

// Division is not in the table of fusable kinds either, so a composite that starts with one is
// refused and this method passes NONE.
void QirToTFLiteConverter::VisitElementWiseDivLayer(const ElementWiseDivLayer& layer) {
    Emit(layer, "DIV-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddDivOperator(tensors.inputs, tensors.outputs,
                                       tflite::ActivationFunctionType_NONE);
    });
}

void QirToTFLiteConverter::VisitGatherLayer(const GatherLayer& layer) {
    Emit(layer, "GATHER-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddGatherOperator(tensors.inputs, tensors.outputs, Signed(layer.mAxis));
    });
}

void QirToTFLiteConverter::VisitLayerNormLayer(const LayerNormLayer& layer) {
    // Taken by value because the two axes are appended as constant tensors behind the layer's own
    // inputs, the norm axis before the params axis.
    Emit(layer, "TVX_LAYER_NORMALIZATION-", [&](OperatorTensors tensors) {
        tensors.inputs.push_back(AddInt32Tensor({layer.mBeginNormAxis}, "begin_norm_axis"));
        tensors.inputs.push_back(AddInt32Tensor({layer.mBeginParamsAxis}, "begin_params_axis"));
        return mBuilder.AddTvxLayerNormalizationOperator(tensors.inputs, tensors.outputs,
                                                         "TVX_LAYER_NORMALIZATION");
    });
}

void QirToTFLiteConverter::VisitMirrorPadLayer(const MirrorPadLayer& layer) {
    // Any mode other than REFLECT becomes SYMMETRIC.
    const tflite::MirrorPadMode mode = layer.mMode == MirrorPadLayer::Mode::REFLECT
                                           ? tflite::MirrorPadMode_REFLECT
                                           : tflite::MirrorPadMode_SYMMETRIC;
    Emit(layer, "MIRROR_PAD-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddMirrorPadOperator(tensors.inputs, tensors.outputs, mode);
    });
}

void QirToTFLiteConverter::VisitPadLayer(const PadLayer& layer) {
    const Tensor& padValue = *layer.GetPadValue();
    // An absent pad value is also skipped when the tensors are collected, so PAD receives just the
    // remaining operands.
    if (padValue.GetKind() == Tensor::Kind::Invalid) {
        return EmitPlain(layer, "PAD-", &TFLiteModelBuilder::AddPadOperator);
    }
    // PAD takes no pad value; PADV2 takes it as a constant.
    if (!isa<Constant>(&padValue)) {
        return ReportUnsupported(layer);
    }
    EmitPlain(layer, "PADV2-", &TFLiteModelBuilder::AddPadV2Operator);
}

// The reductions over the axes of their second operand.
#define QAVREN_REDUCE_LAYER(Class, Adder, Tag)                                       \
    void QirToTFLiteConverter::Visit##Class(const Class& layer) {                    \
        Emit(layer, Tag, [&](const OperatorTensors& tensors) {                       \
            return mBuilder.Adder(tensors.inputs, tensors.outputs, layer.mKeepDims); \
        });                                                                          \
    }
// The axes arrive as an input tensor, so the flag for keeping reduced dimensions is the one option
// to pass.
QAVREN_REDUCE_LAYER(ReduceMaxLayer, AddReduceMaxOperator, "Reduce_Max-")
QAVREN_REDUCE_LAYER(ReduceMinLayer, AddReduceMinOperator, "Reduce_Min-")
QAVREN_REDUCE_LAYER(MeanLayer, AddMeanOperator, "MEAN-")
QAVREN_REDUCE_LAYER(SumLayer, AddSumOperator, "SUM-")
#undef QAVREN_REDUCE_LAYER

void QirToTFLiteConverter::VisitReshapeLayer(const ReshapeLayer& layer) {
    // The target shape is read from the layer's result, not from an operand. A dynamic extent
    // becomes -1, which TFLite's reshape infers from the element count.
    const std::vector<int32_t> newShape = SignedExtents(*layer.GetResult(0));
    Emit(layer, "RESHAPE-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddReshapeOperator(tensors.inputs, tensors.outputs, newShape);
    });
}

void QirToTFLiteConverter::VisitResizeLayer(const ResizeLayer& layer) {
    // The operator takes the output's height and width as a tensor.
    const std::optional<NNSize> size = SpatialExtents(*layer.GetResult(0));
    if (!size) {
        return ReportUnsupported(layer);
    }
    const bool isNearest = layer.mMode == ResizeLayer::Mode::NEAREST;
    // Both resize operators take the same arguments, so the mode decides just the builder method
    // and the tag.
    const auto adder = isNearest ? &TFLiteModelBuilder::AddResizeNearestNeighborOperator
                                 : &TFLiteModelBuilder::AddResizeBilinearOperator;
    Emit(layer, isNearest ? "RESIZE_NEAREST_NEIGHBOR-" : "RESIZE_BILINEAR-",
         [&](OperatorTensors tensors) {
             // Height comes first here, the reverse of NNSize: a result of [1, 64, 96, 3] gives
             // {64, 96}.
             const int32_t extents[] = {Signed(size->height), Signed(size->width)};
             tensors.inputs.push_back(AddInt32Tensor(extents, "resize data"));
             return (mBuilder.*adder)(tensors.inputs, tensors.outputs, layer.mAlignCorners,
                                      layer.mHalfPixelCenters);
         });
}

void QirToTFLiteConverter::VisitSpaceToDepthLayer(const SpaceToDepthLayer& layer) {
    Emit(layer, "SPACE_TO_DEPTH-", [&](const OperatorTensors& tensors) {
        return mBuilder.AddSpaceToDepthOperator(tensors.inputs, tensors.outputs, layer.mBlockSize);
    });
}

void QirToTFLiteConverter::VisitSplitLayer(const SplitLayer& layer) {
    // SPLIT cuts into equal parts only.
    if (!HasEqualParts(layer)) {
        return ReportUnsupported(layer);
    }
    Emit(layer, "SPLIT-", [&](OperatorTensors tensors) {
        const int32_t axis = Signed(layer.mAxis);
        // SPLIT expects the axis as its first input, ahead of the tensor to cut, so it is inserted
        // in front instead of appended.
        tensors.inputs.insert(tensors.inputs.begin(), AddInt32Tensor({axis}, "split_axis"));
        return mBuilder.AddSplitOperator(tensors.inputs, tensors.outputs,
                                         static_cast<int32_t>(tensors.outputs.size()));
    });
}

void QirToTFLiteConverter::VisitPackLayer(const PackLayer& layer) {
    Emit(layer, "PACK-", [&](const OperatorTensors& tensors) {
        // The count is that of the collected inputs, so it agrees with the list passed beside it
        // even when an absent operand was dropped.
        return mBuilder.AddPackOperator(tensors.inputs, tensors.outputs,
                                        static_cast<int32_t>(tensors.inputs.size()),
                                        Signed(layer.mAxis));
    });
}

void QirToTFLiteConverter::VisitUnpackLayer(const UnpackLayer& layer) {
    Emit(layer, "UNPACK-", [&](const OperatorTensors& tensors) {
        // The number of parts is the number of the layer's results; the extent of the axis is not
        // consulted.
        return mBuilder.AddUnpackOperator(tensors.inputs, tensors.outputs,
                                          static_cast<int32_t>(tensors.outputs.size()),
                                          Signed(layer.mAxis));
    });
}

// Tries to turn two sublayers into one operator. A composite of another length, or with a head
// that cannot take an activation, fails the conversion; a second layer without a fused form just
// loses the fusion.
void QirToTFLiteConverter::VisitCompositeLayer(const CompositeLayer& layer) {
    const LayerList& subLayers = layer.GetSubLayers();
    // The length is tested first, so the front of an empty list is never read.
    if (subLayers.size() != 2 || FindFusableKind(subLayers.front().GetKind()) == nullptr) {
        QAVREN_LOG(ERROR) << "Unknow CompositeLayer combination";
        mSucceeded = false;
        return;
    }
    // A convolution followed by TANH has no fused form, so its sublayers are visited one by one
    // and the tags read CONV_2D-TANH-.
    const std::optional<Activation> activation = FusedActivationOf(subLayers.back().GetKind());
    if (!activation) {
        // The second layer cannot be fused: it follows as an operator of its own.
        return layer.AcceptEachSubLayer(*this);
    }
    // A convolution followed by ReLU6 becomes a single CONV_2D with the RELU6 activation, tagged
    // CONV_2D_ACT-.
    EmitFusable(layer, subLayers.front(), *activation, "_ACT-");
}

// Covers outputs that no layer produces, such as a graph input or a constant passed straight
// through. No operator is added for them.
void QirToTFLiteConverter::VisitOutputLayer(const OutputLayer& layer) {
    // A layer's result is recorded by its producer.
    const Tensor& tensor = *layer.GetOperand(0);
    if (isa<OpResult>(&tensor) || tensor.GetKind() == Tensor::Kind::Invalid) {
        return;
    }
    // The tensor may not have been used by any layer yet, so it is registered here; if it was, its
    // existing index comes back.
    const int32_t index = AddTFLiteTensor(tensor, false);
    // A graph input that is also an output has to appear in both lists.
    RecordModelInput(tensor);
    // Several output layers may name the same tensor, which is listed once. A refused tensor is
    // kept out of the list.
    if (index != kRefusedTensor &&
        std::find(mOutputs.begin(), mOutputs.end(), index) == mOutputs.end()) {
        mOutputs.push_back(index);
    }
}

}  // namespace qavren::qir
