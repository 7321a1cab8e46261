/*
 * Creates layers for a graph and appends them to its layer list, so they end up in the order of
 * the calls. Many methods forward the result shape, operands and attributes to Create, while
 * classes with their own static Create are given the context and then inserted through InsertImpl.
 * No result shapes are inferred: callers supply finished ones. SetLocation has to precede the
 * layers it describes. ShapeBuilder, at the end, edits the dimensions of a Shape in chained calls.
 */
#include "qavren/qir/LayerBuilder.h"

#include <algorithm>

#include "qavren/common/SmallVector.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

/// A new Int32 constant of extents [values.size()] over a copy of `values` in the arena.
Constant* CreateInt32Vector(const Context& context, ArrayRef<int32_t> values) {
    // The values are copied into memory from the context's allocator, since callers pass arrays
    // from their own stack frame that are gone once they return.
    int32_t* const data = context.GetAllocator().allocate<int32_t>(values.size());
    std::copy(values.begin(), values.end(), data);
    const uint32_t count = static_cast<uint32_t>(values.size());
    return Constant::Create(context, Shape(DataType::Int32, {count}), data);
}

}  // namespace

// Appends go straight to the graph's own list, so the graph must outlive the builder. Constants
// made here also come from the graph's context.
LayerBuilder::LayerBuilder(Graph& graph)
    : mContext(&graph.GetContext()), mLayers(&graph.GetLayers()), mGraph(&graph) {}

void LayerBuilder::InsertImpl(Layer* layer) {
    // The layer takes whatever location is current now, replacing one it had before; a later
    // SetLocation does not touch it.
    layer->SetLocation(mLocation);
    mLayers->push_back(layer);
}

// Holds for the layers inserted from here on until the next call. Each call makes a new Location,
// so layers inserted between two calls share one.
void LayerBuilder::SetLocation(LayerIndex index, std::string_view name) {
    mLocation = Location::Create(*mContext, index, name);
}

// Needs a builder that has a graph, and checks this first. Graph::CreateOutput registers the
// output in the graph's outputs, and this method then adds it to the layer list.
OutputLayer* LayerBuilder::SetOutput(Operand tensor, uint64_t index, bool isFrontend) {
    QAVREN_CHECK(mGraph != nullptr) << "for an output of a builder without a graph";
    OutputLayer* const output = mGraph->CreateOutput(tensor, index, isFrontend);
    // CreateOutput returns null for an out-of-order index in the entry graph: with one output
    // present, link id 1 is accepted and 2 is refused. Nothing is inserted then, and the caller
    // gets the null.
    if (output != nullptr) {
        mLayers->push_back(output);
    }
    return output;
}

Invalid* LayerBuilder::GetInvalid() {
    // Made on first demand and kept, so layers of this builder that lack an operand can refer to
    // the same tensor.
    if (mInvalid == nullptr) {
        mInvalid = mContext->CreateTensor<Invalid>();
    }
    return mInvalid;
}

// Layers that take their operands and nothing else.

#define QAVREN_UNARY_LAYER(Name)                                                 \
    Name##Layer* LayerBuilder::Create##Name(const Shape& shape, Operand input) { \
        return Create<Name##Layer>(shape, input);                                \
    }
// The order of first and second matters for layers such as Less, ElementWiseSub, ElementWiseDiv
// and Pow; they are passed on unswapped.
#define QAVREN_BINARY_LAYER(Name)                                                                \
    Name##Layer* LayerBuilder::Create##Name(const Shape& shape, Operand first, Operand second) { \
        return Create<Name##Layer>(shape, first, second);                                        \
    }

// Applies X to each name in the list. The entry Abs becomes CreateAbs, which returns
// Create<AbsLayer>(shape, input), so an added name needs a class with the Layer suffix and a
// matching declaration in LayerBuilder. Cast and Quantize take no argument for the target type; it
// has to come from the data type in the result shape.
#define QAVREN_UNARY_LAYERS(X) \
    X(ReLU)                    \
    X(ReLU1)                   \
    X(ReLU6)                   \
    X(Sigmoid)                 \
    X(Tanh)                    \
    X(HardSwish)               \
    X(Abs)                     \
    X(Floor)                   \
    X(Exp)                     \
    X(Log)                     \
    X(Neg)                     \
    X(Recip)                   \
    X(RSqrt)                   \
    X(Sqrt)                    \
    X(Square)                  \
    X(LogicalNot)              \
    X(Dequantize)              \
    X(Quantize)                \
    X(Requantize)              \
    X(Reshape)                 \
    X(Cast)

// Fill and Tile are in this list because their second argument is passed as an operand like the
// first, not as a plain number.
#define QAVREN_BINARY_LAYERS(X) \
    X(Less)                     \
    X(LessEqual)                \
    X(Equal)                    \
    X(NotEqual)                 \
    X(Greater)                  \
    X(GreaterEqual)             \
    X(ElementWiseAdd)           \
    X(ElementWiseDiv)           \
    X(ElementWiseMax)           \
    X(ElementWiseMin)           \
    X(ElementWiseMul)           \
    X(ElementWiseSub)           \
    X(SquaredDifference)        \
    X(LogicalAnd)               \
    X(LogicalOr)                \
    X(ChannelWiseAdd)           \
    X(ChannelWiseMul)           \
    X(PRelu)                    \
    X(Pow)                      \
    X(Fill)                     \
    X(Tile)

QAVREN_UNARY_LAYERS(QAVREN_UNARY_LAYER)
QAVREN_BINARY_LAYERS(QAVREN_BINARY_LAYER)

#undef QAVREN_UNARY_LAYERS
#undef QAVREN_BINARY_LAYERS
#undef QAVREN_UNARY_LAYER
#undef QAVREN_BINARY_LAYER

// Layers with attributes or constant operands.

ClipLayer* LayerBuilder::CreateClip(const Shape& shape, Operand input, float ceiling, float floor) {
    // ClipLayer is created from shape and input alone, so both limits are written afterwards. The
    // ceiling comes before the floor in the argument list, and swapped floats would compile
    // without complaint.
    ClipLayer* const layer = Create<ClipLayer>(shape, input);
    layer->mCeiling = ceiling;
    layer->mFloor = floor;
    return layer;
}

EluLayer* LayerBuilder::CreateElu(const Shape& shape, Operand input, float alpha) {
    EluLayer* const layer = Create<EluLayer>(shape, input);
    layer->mAlpha = alpha;
    return layer;
}

SoftMaxLayer* LayerBuilder::CreateSoftMax(const Shape& shape, Operand input, float beta,
                                          int32_t axis) {
    return Create<SoftMaxLayer>(shape, input, beta, axis);
}

LogSoftMaxLayer* LayerBuilder::CreateLogSoftMax(const Shape& shape, Operand input, float beta,
                                                int32_t axis) {
    return Create<LogSoftMaxLayer>(shape, input, beta, axis);
}

ArgMaxLayer* LayerBuilder::CreateArgMax(const Shape& shape, Operand input, int32_t axis) {
    return Create<ArgMaxLayer>(shape, input, axis);
}

ArgMinLayer* LayerBuilder::CreateArgMin(const Shape& shape, Operand input, int32_t axis) {
    return Create<ArgMinLayer>(shape, input, axis);
}

BatchToSpaceLayer* LayerBuilder::CreateBatchToSpace(const Shape& shape, Operand input,
                                                    Constant* blockSize, Constant* crops) {
    return Create<BatchToSpaceLayer>(shape, input, blockSize, crops);
}

BoxNmsLimitLayer* LayerBuilder::CreateBoxNmsLimit(const Shape& scoresShape, const Shape& boxesShape,
                                                  const Shape& classesShape,
                                                  const Shape& batchShape, Operand scores,
                                                  Operand boxes, Operand batchSplit,
                                                  float scoreThreshold, int32_t maxNumBox,
                                                  int32_t kernelKind, float iouThreshold,
                                                  float sigma, float nmsScoreThreshold) {
    // The shapes go over in the order scores, boxes, classes, batch. This order decides which
    // result gets which shape, so it must stay in step with the layer's results.
    const Shape shapes[] = {scoresShape, boxesShape, classesShape, batchShape};
    BoxNmsLimitLayer* const layer =
        Create<BoxNmsLimitLayer>(ArrayRef<Shape>(shapes), scores, boxes, batchSplit);
    // The six settings are plain fields set after creation, so a field added to the layer must be
    // set here too or it keeps its initial value.
    layer->mScoreThreshold = scoreThreshold;
    layer->mMaxNumBox = maxNumBox;
    layer->mKernelKind = kernelKind;
    layer->mIoUThreshold = iouThreshold;
    layer->mSigma = sigma;
    layer->mNmsScoreThreshold = nmsScoreThreshold;
    return layer;
}

BboxTransformLayer* LayerBuilder::CreateBboxTransform(const Shape& shape, Operand proposals,
                                                      Operand deltas, Operand batchIndices,
                                                      Operand imageInfo) {
    return Create<BboxTransformLayer>(shape, proposals, deltas, batchIndices, imageInfo);
}

ChannelShuffleLayer* LayerBuilder::CreateChannelShuffle(const Shape& shape, Operand input,
                                                        uint32_t numGroups, int32_t axis) {
    return Create<ChannelShuffleLayer>(shape, input, numGroups, axis);
}

ConcatLayer* LayerBuilder::CreateConcat(const Shape& shape, ArrayRef<Tensor*> inputs,
                                        int32_t axis) {
    // The number of inputs is known only at run time, and ConcatLayer has its own factory for
    // that. It gets the context but not the layer list, which is why InsertImpl has to follow;
    // without it the layer would exist outside the graph.
    ConcatLayer* const layer = ConcatLayer::Create(*mContext, shape, inputs, axis);
    InsertImpl(layer);
    return layer;
}

IfLayer* LayerBuilder::CreateIf(ArrayRef<Shape> shapes, ArrayRef<Tensor*> inputs, Graph* thenGraph,
                                Graph* elseGraph) {
    // thenGraph and elseGraph have the same type, so swapping them compiles and silently inverts
    // the branch. CreateWhile needs the same care with its condition and body graphs.
    IfLayer* const layer = IfLayer::Create(*mContext, shapes, inputs, thenGraph, elseGraph);
    InsertImpl(layer);
    return layer;
}

WhileLayer* LayerBuilder::CreateWhile(ArrayRef<Shape> shapes, ArrayRef<Tensor*> inputs,
                                      Graph* conditionGraph, Graph* bodyGraph) {
    WhileLayer* const layer =
        WhileLayer::Create(*mContext, shapes, inputs, conditionGraph, bodyGraph);
    InsertImpl(layer);
    return layer;
}

// Common path of the convolutions and the fully connected layer: settle the bias, then create the
// layer with the remaining attributes in the order given. The attribute types are deduced, so a
// wrapper names only the layer class, but the attributes must match the tail of what that class is
// constructed from.
template <typename T, typename... Attributes>
T* LayerBuilder::CreateConvolution(const Shape& shape, Operand input, Operand weight, Tensor* bias,
                                   Attributes... attributes) {
    // The layer must be built on the returned tensor, not on bias, since the helper may supply a
    // replacement. It is given the result shape, input and weight along with the bias.
    Tensor* const settledBias = CreateDummyBiasIfNeeded(*mContext, shape, input, weight, bias);
    return Create<T>(shape, input, weight, settledBias, attributes...);
}

Conv2DLayer* LayerBuilder::CreateConv2D(const Shape& shape, Operand input, Operand weight,
                                        Tensor* bias, NNSize stride, NNPadding padding,
                                        NNSize dilation) {
    // Stride and dilation are both NNSize, so only their positions on either side of padding keep
    // them apart.
    return CreateConvolution<Conv2DLayer>(shape, input, weight, bias, stride, padding, dilation);
}

DepthwiseConv2DLayer* LayerBuilder::CreateDepthwiseConv2D(const Shape& shape, Operand input,
                                                          Operand weight, Tensor* bias,
                                                          NNSize stride, NNPadding padding,
                                                          NNSize dilation) {
    return CreateConvolution<DepthwiseConv2DLayer>(shape, input, weight, bias, stride, padding,
                                                   dilation);
}

GroupConv2DLayer* LayerBuilder::CreateGroupConv2D(const Shape& shape, Operand input, Operand weight,
                                                  Tensor* bias, NNSize stride, NNPadding padding,
                                                  NNSize dilation) {
    return CreateConvolution<GroupConv2DLayer>(shape, input, weight, bias, stride, padding,
                                               dilation);
}

TransposeConv2DLayer* LayerBuilder::CreateTransposeConv2D(const Shape& shape, Operand input,
                                                          Operand weight, Tensor* bias,
                                                          NNSize stride, NNPadding padding,
                                                          NNSize dilation) {
    return CreateConvolution<TransposeConv2DLayer>(shape, input, weight, bias, stride, padding,
                                                   dilation);
}

Conv3DLayer* LayerBuilder::CreateConv3D(const Shape& shape, Operand input, Operand weight,
                                        Tensor* bias, NNSize3D stride, NNPadding3D padding,
                                        NNSize3D dilation) {
    return CreateConvolution<Conv3DLayer>(shape, input, weight, bias, stride, padding, dilation);
}

FullyConnectedLayer* LayerBuilder::CreateFullyConnected(const Shape& shape, Operand input,
                                                        Operand weight, Tensor* bias) {
    // Passes no attributes, so the pack is empty and Create gets just the shape and three
    // operands.
    return CreateConvolution<FullyConnectedLayer>(shape, input, weight, bias);
}

DepthToSpaceLayer* LayerBuilder::CreateDepthToSpace(const Shape& shape, Operand input,
                                                    int32_t blockSize) {
    // The block size is not checked against the shape. For a block of 2, an input of {1, 4, 4, 12}
    // has to come with a result shape of {1, 8, 8, 3}, worked out by the caller.
    DepthToSpaceLayer* const layer = Create<DepthToSpaceLayer>(shape, input);
    layer->mBlockSize = blockSize;
    return layer;
}

SpaceToDepthLayer* LayerBuilder::CreateSpaceToDepth(const Shape& shape, Operand input,
                                                    int32_t blockSize) {
    SpaceToDepthLayer* const layer = Create<SpaceToDepthLayer>(shape, input);
    layer->mBlockSize = blockSize;
    return layer;
}

GatherLayer* LayerBuilder::CreateGather(const Shape& shape, Operand input, Operand indices,
                                        int32_t axis) {
    return Create<GatherLayer>(shape, input, indices, axis);
}

HeatmapMaxKeyLayer* LayerBuilder::CreateHeatmapMaxKey(const Shape& scoresShape,
                                                      const Shape& locationsShape, Operand heatmaps,
                                                      Operand boxes) {
    const Shape shapes[] = {scoresShape, locationsShape};
    return Create<HeatmapMaxKeyLayer>(ArrayRef<Shape>(shapes), heatmaps, boxes);
}

InitOnceLayer* LayerBuilder::CreateInitOnce(const Shape& shape, Operand input,
                                            Constant* initialValue) {
    return Create<InitOnceLayer>(shape, input, initialValue);
}

L2NormLayer* LayerBuilder::CreateL2Norm(const Shape& shape, Operand input, Constant* axis) {
    return Create<L2NormLayer>(shape, input, axis);
}

InstanceNormLayer* LayerBuilder::CreateInstanceNorm(const Shape& shape, Operand input,
                                                    Constant* gamma, Constant* beta,
                                                    float epsilon) {
    return Create<InstanceNormLayer>(shape, input, gamma, beta, epsilon);
}

LayerNormLayer* LayerBuilder::CreateLayerNorm(const Shape& shape, Operand input, Constant* gamma,
                                              Constant* beta, int32_t beginNormAxis,
                                              int32_t beginParamsAxis) {
    return Create<LayerNormLayer>(shape, input, gamma, beta, beginNormAxis, beginParamsAxis);
}

// The two shorter overloads end up here, so a change to how loads are made belongs in this one.
LoadLayer* LayerBuilder::CreateLoad(const Shape& shape, Operand input, NNTesseract offset,
                                    NNMultiplier pitchMultiplier, bool volatility) {
    return Create<LoadLayer>(shape, input, offset, pitchMultiplier, volatility);
}

LoadLayer* LayerBuilder::CreateLoad(const Shape& shape, Operand input, NNTesseract offset) {
    // Offset only: the multipliers are 1 in all three fields and volatility is false.
    return CreateLoad(shape, input, offset, NNMultiplier{1, 1, 1}, false);
}

LoadLayer* LayerBuilder::CreateLoad(const Shape& shape, Operand input,
                                    NNMultiplier pitchMultiplier) {
    // Multiplier only: the offset is a default-constructed NNTesseract.
    return CreateLoad(shape, input, NNTesseract(), pitchMultiplier, false);
}

PadLayer* LayerBuilder::CreatePad(const Shape& shape, Operand input, Constant* paddings,
                                  Tensor* padValue) {
    // A missing pad value may arrive as null or as an Invalid tensor, perhaps from another
    // builder. Both are mapped to this builder's own Invalid, so absent values look alike to code
    // that reads the layer.
    if (padValue == nullptr || isa<Invalid>(padValue)) {
        padValue = GetInvalid();
    }
    return Create<PadLayer>(shape, input, paddings, padValue);
}

PadLayer* LayerBuilder::CreatePad(const Shape& shape, Operand input, Constant* paddings) {
    return CreatePad(shape, input, paddings, nullptr);
}

AvgPool2DLayer* LayerBuilder::CreateAvgPool2D(const Shape& shape, Operand input, NNSize filter,
                                              NNSize stride, NNPadding padding) {
    // Filter and stride share a type, so their order matters. The shape has to fit them already:
    // without padding, a 2 by 2 filter with stride 2 on {1, 8, 8, 3} calls for {1, 4, 4, 3}.
    return Create<AvgPool2DLayer>(shape, input, filter, stride, padding);
}

L2Pool2DLayer* LayerBuilder::CreateL2Pool2D(const Shape& shape, Operand input, NNSize filter,
                                            NNSize stride, NNPadding padding) {
    return Create<L2Pool2DLayer>(shape, input, filter, stride, padding);
}

MaxPool2DLayer* LayerBuilder::CreateMaxPool2D(const Shape& shape, Operand input, NNSize filter,
                                              NNSize stride, NNPadding padding) {
    return Create<MaxPool2DLayer>(shape, input, filter, stride, padding);
}

MinPool2DLayer* LayerBuilder::CreateMinPool2D(const Shape& shape, Operand input, NNSize filter,
                                              NNSize stride, NNPadding padding) {
    return Create<MinPool2DLayer>(shape, input, filter, stride, padding);
}

AvgPool3DLayer* LayerBuilder::CreateAvgPool3D(const Shape& shape, Operand input, NNSize3D filter,
                                              NNSize3D stride, NNPadding3D padding) {
    return Create<AvgPool3DLayer>(shape, input, filter, stride, padding);
}

MaxPool3DLayer* LayerBuilder::CreateMaxPool3D(const Shape& shape, Operand input, NNSize3D filter,
                                              NNSize3D stride, NNPadding3D padding) {
    return Create<MaxPool3DLayer>(shape, input, filter, stride, padding);
}

QLSTMLayer* LayerBuilder::CreateQLSTM(const Shape& outputStateShape, const Shape& outputShape,
                                      const std::array<Tensor*, 15>& operands) {
    // The output state comes before the output. The operands come in an array type that fixes
    // their number at 15, so a caller cannot drop one by shortening a list.
    const Shape shapes[] = {outputStateShape, outputShape};
    return Create<QLSTMLayer>(ArrayRef<Shape>(shapes), operands);
}

StoreLayer* LayerBuilder::CreateStore(const Shape& shape, ArrayRef<Tensor*> inputs,
                                      ArrayRef<NNTesseract> offsets,
                                      ArrayRef<NNMultiplier> pitchMultipliers) {
    // Inputs, offsets and pitch multipliers come as three lists whose lengths are not compared
    // here.
    StoreLayer* const layer =
        StoreLayer::Create(*mContext, shape, inputs, offsets, pitchMultipliers);
    InsertImpl(layer);
    return layer;
}

ReduceAnyLayer* LayerBuilder::CreateReduceAny(const Shape& shape, Operand input, Constant* axes,
                                              bool keepDims) {
    // keepDims is handed on without adjusting the shape, which must already agree with it.
    // Reducing axis 1 of {2, 3, 4} needs {2, 1, 4} when it is true and {2, 4} when it is false.
    // The same goes for the other reductions below.
    return Create<ReduceAnyLayer>(shape, input, axes, keepDims);
}

ReduceMaxLayer* LayerBuilder::CreateReduceMax(const Shape& shape, Operand input, Constant* axes,
                                              bool keepDims) {
    return Create<ReduceMaxLayer>(shape, input, axes, keepDims);
}

ReduceMinLayer* LayerBuilder::CreateReduceMin(const Shape& shape, Operand input, Constant* axes,
                                              bool keepDims) {
    return Create<ReduceMinLayer>(shape, input, axes, keepDims);
}

MeanLayer* LayerBuilder::CreateMean(const Shape& shape, Operand input, Constant* axes,
                                    bool keepDims) {
    return Create<MeanLayer>(shape, input, axes, keepDims);
}

SumLayer* LayerBuilder::CreateSum(const Shape& shape, Operand input, Constant* axes,
                                  bool keepDims) {
    return Create<SumLayer>(shape, input, axes, keepDims);
}

ReverseLayer* LayerBuilder::CreateReverse(const Shape& shape, Operand input, Constant* axes) {
    return Create<ReverseLayer>(shape, input, axes);
}

CropAndResizeLayer* LayerBuilder::CreateCropAndResize(const Shape& shape, Operand input,
                                                      Operand boxes, Operand boxIndices,
                                                      float extrapolationValue,
                                                      CropAndResizeLayer::Mode mode) {
    return Create<CropAndResizeLayer>(shape, input, boxes, boxIndices, extrapolationValue, mode);
}

ResizeLayer* LayerBuilder::CreateResize(const Shape& shape, Operand input, ResizeLayer::Mode mode,
                                        bool alignCorners, bool halfPixelCenters) {
    // alignCorners and halfPixelCenters are neighbouring bools, so a swap goes unnoticed by the
    // compiler. Whether the two may be set together is not checked here.
    return Create<ResizeLayer>(shape, input, mode, alignCorners, halfPixelCenters);
}

RoiAlignLayer* LayerBuilder::CreateRoiAlign(const Shape& shape, Operand input, Operand regions,
                                            Operand batchIndices, float heightRatio,
                                            float widthRatio, int32_t samplingHeight,
                                            int32_t samplingWidth) {
    // Only the tensors are passed at creation; the ratios and sampling counts follow as fields,
    // height before width in both pairs.
    RoiAlignLayer* const layer = Create<RoiAlignLayer>(shape, input, regions, batchIndices);
    layer->mHeightRatio = heightRatio;
    layer->mWidthRatio = widthRatio;
    layer->mSamplingHeight = samplingHeight;
    layer->mSamplingWidth = samplingWidth;
    return layer;
}

SliceLayer* LayerBuilder::CreateSlice(const Shape& shape, Operand input, Constant* begin,
                                      Constant* size) {
    return Create<SliceLayer>(shape, input, begin, size);
}

SliceLayer* LayerBuilder::CreateSlice(const Shape& shape, Operand input, Constant* begin) {
    // Without an explicit size the slice covers what the result shape says: for {1, 8, 8, 3} the
    // size constant holds 1, 8, 8, 3 and itself has extents {4}. The begin still comes from the
    // caller.
    const ArrayRef<uint32_t> extents = shape.GetDimensions().GetDims();
    // Extents are unsigned while the constant is Int32, so they are converted on copying and must
    // fit in 31 bits.
    const SmallVector<int32_t, 5> size(extents.begin(), extents.end());
    return CreateSlice(shape, input, begin, CreateInt32Vector(*mContext, size));
}

SliceLayer* LayerBuilder::CreateSlice(const Shape& shape, Operand input, NNTesseract begin) {
    const ArrayRef<uint32_t> extents = shape.GetDimensions().GetDims();
    // The lines below read four extents by index; a shape of lower rank, such as {8, 8}, is
    // stopped here instead of being read past its end.
    QAVREN_CHECK_GE(extents.size(), 4u);
    // Offsets are laid out as n, h, w, c, matching the order of the extents. A begin with h 2, w 4
    // and zeros elsewhere, with a result of {1, 8, 8, 3}, gives begins 0, 2, 4, 0 and sizes 1, 8,
    // 8, 3.
    const int32_t begins[] = {static_cast<int32_t>(begin.n), static_cast<int32_t>(begin.h),
                              static_cast<int32_t>(begin.w), static_cast<int32_t>(begin.c)};
    const int32_t sizes[] = {static_cast<int32_t>(extents[0]), static_cast<int32_t>(extents[1]),
                             static_cast<int32_t>(extents[2]), static_cast<int32_t>(extents[3])};
    return CreateSlice(shape, input, CreateInt32Vector(*mContext, begins),
                       CreateInt32Vector(*mContext, sizes));
}

StridedSliceLayer* LayerBuilder::CreateStridedSlice(const Shape& shape, Operand input,
                                                    Constant* begin, Constant* strides) {
    // Begin and strides are ready-made constants here; the overloads below build them and come
    // back to this one.
    return Create<StridedSliceLayer>(shape, input, begin, strides);
}

StridedSliceLayer* LayerBuilder::CreateStridedSlice(const Shape& shape, Operand input,
                                                    NNTesseract begin, NNMultiplier strides) {
    const int32_t begins[] = {static_cast<int32_t>(begin.n), static_cast<int32_t>(begin.h),
                              static_cast<int32_t>(begin.w), static_cast<int32_t>(begin.c)};
    const int32_t steps[] = {strides.mHeight, strides.mWidth, strides.mChannel, 1};
    return CreateStridedSlice(shape, input, CreateInt32Vector(*mContext, begins),
                              CreateInt32Vector(*mContext, steps));
}

StridedSliceLayer* LayerBuilder::CreateStridedSlice(const Shape& shape, Operand input,
                                                    NNMultiplier strides) {
    return CreateStridedSlice(shape, input, NNTesseract(), strides);
}

RelayoutLayer* LayerBuilder::CreateRelayout(const Shape& shape, Operand input, Pitch inputPitch,
                                            Pitch outputPitch) {
    RelayoutLayer* const layer = Create<RelayoutLayer>(shape, input);
    layer->mInputPitch = inputPitch;
    layer->mOutputPitch = outputPitch;
    return layer;
}

SelectLayer* LayerBuilder::CreateSelect(const Shape& shape, Operand trueValues, Operand falseValues,
                                        Operand condition) {
    // The condition comes last, after the two value tensors. All three are operands, so the
    // compiler does not catch a wrong order.
    return Create<SelectLayer>(shape, trueValues, falseValues, condition);
}

SpaceToBatchLayer* LayerBuilder::CreateSpaceToBatch(const Shape& shape, Operand input,
                                                    Operand blockSize, Constant* paddings) {
    return Create<SpaceToBatchLayer>(shape, input, blockSize, paddings);
}

SplitLayer* LayerBuilder::CreateSplit(ArrayRef<Shape> shapes, Operand input, int32_t axis,
                                      bool equalSize) {
    SplitLayer* const layer = SplitLayer::Create(*mContext, shapes, input, axis, equalSize);
    InsertImpl(layer);
    return layer;
}

TopKLayer* LayerBuilder::CreateTopK(const Shape& valuesShape, const Shape& indicesShape,
                                    Operand input, Constant* k) {
    // Values come first and indices second, so this order must match the order of the layer's two
    // results.
    const Shape shapes[] = {valuesShape, indicesShape};
    return Create<TopKLayer>(ArrayRef<Shape>(shapes), input, k);
}

TransposeLayer* LayerBuilder::CreateTranspose(const Shape& shape, Operand input,
                                              Constant* permutation) {
    return Create<TransposeLayer>(shape, input, permutation);
}

UpdateInputLayer* LayerBuilder::CreateUpdateInput(Operand operand, IOLink link) {
    // No result shape is passed, unlike for the other layers: just the operand and the link.
    return Create<UpdateInputLayer>(operand, link);
}

CustomLayerBase* LayerBuilder::CreateCustom(ArrayRef<Shape> shapes, std::string_view opName,
                                            std::string_view vendorName,
                                            std::string_view targetName,
                                            ArrayRef<Tensor*> operands) {
    CustomLayerBase* layer = nullptr;
    // The prefix is tested before the target, so an op named tcv_resize with target common becomes
    // a CVCommonLayer. Both tests are case-sensitive, and a target spelled Common would lead to a
    // BackendCustomLayer.
    if (opName.starts_with("tcv_")) {
        layer = CVCommonLayer::Create(*mContext, shapes, opName, vendorName, targetName, operands);
    } else if (targetName == "common") {
        layer =
            CommonCustomLayer::Create(*mContext, shapes, opName, vendorName, targetName, operands);
    } else {
        layer =
            BackendCustomLayer::Create(*mContext, shapes, opName, vendorName, targetName, operands);
    }
    // One insertion serves the three branches. A new branch must set layer as well, because
    // InsertImpl dereferences it.
    InsertImpl(layer);
    return layer;
}

CustomLayerBase* LayerBuilder::CreateCustom(const Shape& shape, std::string_view opName,
                                            std::string_view vendorName,
                                            std::string_view targetName,
                                            ArrayRef<Tensor*> operands) {
    // Wraps the single shape as a list of length 1 over the caller's object, without an array of
    // its own.
    return CreateCustom(ArrayRef<Shape>(&shape, 1), opName, vendorName, targetName, operands);
}

UnknownLayer* LayerBuilder::CreateUnknown(const Shape& shape, ArrayRef<Tensor*> operands) {
    UnknownLayer* const layer = UnknownLayer::Create(*mContext, shape, operands);
    InsertImpl(layer);
    return layer;
}

// Replaces the dimensions as a whole, whatever the rank was before, and returns the builder for
// chaining.
ShapeBuilder& ShapeBuilder::SetDimensions(std::initializer_list<uint32_t> extents) {
    mShape.SetDimensions(Dimensions(extents));
    return *this;
}

ShapeBuilder& ShapeBuilder::SetDimensions(ArrayRef<uint32_t> extents) {
    mShape.SetDimensions(Dimensions(extents));
    return *this;
}

// Raises the rank by putting ones in front: {3, 5} with rank 4 becomes {1, 1, 3, 5}, so the
// element count stays the same. A shape of equal or higher rank is left alone.
ShapeBuilder& ShapeBuilder::TryNormalizeToND(size_t rank) {
    const ArrayRef<uint32_t> extents = mShape.GetDimensions().GetDims();
    if (extents.size() < rank) {
        // The condition above keeps this unsigned subtraction from wrapping. The old extents are
        // appended to the ones before the shape is overwritten.
        SmallVector<uint32_t, 5> padded(rank - extents.size(), 1);
        padded.append(extents.begin(), extents.end());
        mShape.SetDimensions(Dimensions(ArrayRef<uint32_t>(padded)));
    }
    return *this;
}

// Changes one extent and keeps the rank: position 3 and extent 16 turn {1, 8, 8, 3} into {1, 8, 8,
// 16}. The position must lie below the rank, so this cannot add a dimension.
ShapeBuilder& ShapeBuilder::SetExtent(size_t position, uint32_t extent) {
    const ArrayRef<uint32_t> extents = mShape.GetDimensions().GetDims();
    QAVREN_CHECK_LT(position, extents.size());
    SmallVector<uint32_t, 5> edited(extents.begin(), extents.end());
    edited[position] = extent;
    mShape.SetDimensions(Dimensions(ArrayRef<uint32_t>(edited)));
    return *this;
}

}  // namespace qavren::qir
