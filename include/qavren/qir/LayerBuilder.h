#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ResizeLayers.h"

namespace qavren::qir {

class Graph;

/// Makes layers: each in the context's arena, stamped with the current location and appended to
/// the target list. A small value that is copied freely; it owns nothing, and everything it makes
/// belongs to the context. Operands that are constants by their role (axes, permutations,
/// paddings, begins, sizes, strides, gamma and beta) are taken as `Constant*`.
class LayerBuilder {
public:
    /// A builder that appends to `layers`, which has no graph for SetOutput.
    LayerBuilder(const Context& context, LayerList& layers)
        : mContext(&context), mLayers(&layers) {}

    /// A builder that appends to the graph's own list.
    explicit LayerBuilder(Graph& graph);

    const Context& GetContext() const { return *mContext; }
    LayerList& GetLayers() const { return *mLayers; }

    /// Stamps `layer` with the current location and appends it to the target list.
    void InsertImpl(Layer* layer);

    /// Makes the location (index, name) the one of every layer made from now on.
    void SetLocation(LayerIndex index, std::string_view name);

    /// The graph's output layer over `tensor`, appended without a location; null, with nothing
    /// appended, when the graph refuses it (Graph::CreateOutput). The builder needs a graph.
    OutputLayer* SetOutput(Operand tensor, uint64_t index, bool isFrontend);

    /// The placeholder of absent optional operands, made in the context on the first call.
    Invalid* GetInvalid();

    /// A layer of class T from the constructor arguments, inserted. A layer given where the
    /// constructor takes an operand stands for its first result. No bias rule is applied.
    template <typename T, typename... Arguments>
    T* Create(Arguments&&... arguments) {
        T* const layer = new (mContext->GetAllocator().allocate<T>())
            T(AsOperand(std::forward<Arguments>(arguments))...);
        InsertImpl(layer);
        return layer;
    }

    ReLULayer* CreateReLU(const Shape& shape, Operand input);
    ReLU1Layer* CreateReLU1(const Shape& shape, Operand input);
    ReLU6Layer* CreateReLU6(const Shape& shape, Operand input);
    SigmoidLayer* CreateSigmoid(const Shape& shape, Operand input);
    TanhLayer* CreateTanh(const Shape& shape, Operand input);
    HardSwishLayer* CreateHardSwish(const Shape& shape, Operand input);
    AbsLayer* CreateAbs(const Shape& shape, Operand input);
    FloorLayer* CreateFloor(const Shape& shape, Operand input);
    ExpLayer* CreateExp(const Shape& shape, Operand input);
    LogLayer* CreateLog(const Shape& shape, Operand input);
    NegLayer* CreateNeg(const Shape& shape, Operand input);
    RecipLayer* CreateRecip(const Shape& shape, Operand input);
    RSqrtLayer* CreateRSqrt(const Shape& shape, Operand input);
    SqrtLayer* CreateSqrt(const Shape& shape, Operand input);
    SquareLayer* CreateSquare(const Shape& shape, Operand input);
    LogicalNotLayer* CreateLogicalNot(const Shape& shape, Operand input);
    DequantizeLayer* CreateDequantize(const Shape& shape, Operand input);
    QuantizeLayer* CreateQuantize(const Shape& shape, Operand input);
    RequantizeLayer* CreateRequantize(const Shape& shape, Operand input);
    ReshapeLayer* CreateReshape(const Shape& shape, Operand input);
    CastLayer* CreateCast(const Shape& shape, Operand input);

    LessLayer* CreateLess(const Shape& shape, Operand input1, Operand input2);
    LessEqualLayer* CreateLessEqual(const Shape& shape, Operand input1, Operand input2);
    EqualLayer* CreateEqual(const Shape& shape, Operand input1, Operand input2);
    NotEqualLayer* CreateNotEqual(const Shape& shape, Operand input1, Operand input2);
    GreaterLayer* CreateGreater(const Shape& shape, Operand input1, Operand input2);
    GreaterEqualLayer* CreateGreaterEqual(const Shape& shape, Operand input1, Operand input2);
    ElementWiseAddLayer* CreateElementWiseAdd(const Shape& shape, Operand input1, Operand input2);
    ElementWiseDivLayer* CreateElementWiseDiv(const Shape& shape, Operand input1, Operand input2);
    ElementWiseMaxLayer* CreateElementWiseMax(const Shape& shape, Operand input1, Operand input2);
    ElementWiseMinLayer* CreateElementWiseMin(const Shape& shape, Operand input1, Operand input2);
    ElementWiseMulLayer* CreateElementWiseMul(const Shape& shape, Operand input1, Operand input2);
    ElementWiseSubLayer* CreateElementWiseSub(const Shape& shape, Operand input1, Operand input2);
    SquaredDifferenceLayer* CreateSquaredDifference(const Shape& shape, Operand input1,
                                                    Operand input2);
    LogicalAndLayer* CreateLogicalAnd(const Shape& shape, Operand input1, Operand input2);
    LogicalOrLayer* CreateLogicalOr(const Shape& shape, Operand input1, Operand input2);
    ChannelWiseAddLayer* CreateChannelWiseAdd(const Shape& shape, Operand input, Operand operand);
    ChannelWiseMulLayer* CreateChannelWiseMul(const Shape& shape, Operand input, Operand operand);
    PReluLayer* CreatePRelu(const Shape& shape, Operand input, Operand slope);
    PowLayer* CreatePow(const Shape& shape, Operand base, Operand exponent);
    FillLayer* CreateFill(const Shape& shape, Operand dims, Operand value);
    TileLayer* CreateTile(const Shape& shape, Operand input, Operand multiples);

    ClipLayer* CreateClip(const Shape& shape, Operand input, float ceiling, float floor);
    EluLayer* CreateElu(const Shape& shape, Operand input, float alpha);
    SoftMaxLayer* CreateSoftMax(const Shape& shape, Operand input, float beta, int32_t axis);
    LogSoftMaxLayer* CreateLogSoftMax(const Shape& shape, Operand input, float beta, int32_t axis);
    ArgMaxLayer* CreateArgMax(const Shape& shape, Operand input, int32_t axis);
    ArgMinLayer* CreateArgMin(const Shape& shape, Operand input, int32_t axis);
    BatchToSpaceLayer* CreateBatchToSpace(const Shape& shape, Operand input, Constant* blockSize,
                                          Constant* crops);

    /// Results: scores, boxes, classes, batch indices.
    BoxNmsLimitLayer* CreateBoxNmsLimit(const Shape& scoresShape, const Shape& boxesShape,
                                        const Shape& classesShape, const Shape& batchShape,
                                        Operand scores, Operand boxes, Operand batchSplit,
                                        float scoreThreshold, int32_t maxNumBox, int32_t kernelKind,
                                        float iouThreshold, float sigma, float nmsScoreThreshold);
    BboxTransformLayer* CreateBboxTransform(const Shape& shape, Operand proposals, Operand deltas,
                                            Operand batchIndices, Operand imageInfo);
    ChannelShuffleLayer* CreateChannelShuffle(const Shape& shape, Operand input, uint32_t numGroups,
                                              int32_t axis);
    ConcatLayer* CreateConcat(const Shape& shape, ArrayRef<Tensor*> inputs, int32_t axis);

    /// Graph 0 runs when the condition, the first input, holds; graph 1 otherwise.
    IfLayer* CreateIf(ArrayRef<Shape> shapes, ArrayRef<Tensor*> inputs, Graph* thenGraph,
                      Graph* elseGraph);
    WhileLayer* CreateWhile(ArrayRef<Shape> shapes, ArrayRef<Tensor*> inputs, Graph* conditionGraph,
                            Graph* bodyGraph);

    /// The convolutions replace a null or invalid bias by a zero one (CreateDummyBiasIfNeeded).
    Conv2DLayer* CreateConv2D(const Shape& shape, Operand input, Operand weight, Tensor* bias,
                              NNSize stride, NNPadding padding, NNSize dilation);
    DepthwiseConv2DLayer* CreateDepthwiseConv2D(const Shape& shape, Operand input, Operand weight,
                                                Tensor* bias, NNSize stride, NNPadding padding,
                                                NNSize dilation);
    GroupConv2DLayer* CreateGroupConv2D(const Shape& shape, Operand input, Operand weight,
                                        Tensor* bias, NNSize stride, NNPadding padding,
                                        NNSize dilation);
    TransposeConv2DLayer* CreateTransposeConv2D(const Shape& shape, Operand input, Operand weight,
                                                Tensor* bias, NNSize stride, NNPadding padding,
                                                NNSize dilation);
    Conv3DLayer* CreateConv3D(const Shape& shape, Operand input, Operand weight, Tensor* bias,
                              NNSize3D stride, NNPadding3D padding, NNSize3D dilation);
    FullyConnectedLayer* CreateFullyConnected(const Shape& shape, Operand input, Operand weight,
                                              Tensor* bias);

    DepthToSpaceLayer* CreateDepthToSpace(const Shape& shape, Operand input, int32_t blockSize);
    SpaceToDepthLayer* CreateSpaceToDepth(const Shape& shape, Operand input, int32_t blockSize);
    GatherLayer* CreateGather(const Shape& shape, Operand input, Operand indices, int32_t axis);

    /// Results: keypoint scores, keypoint locations.
    HeatmapMaxKeyLayer* CreateHeatmapMaxKey(const Shape& scoresShape, const Shape& locationsShape,
                                            Operand heatmaps, Operand boxes);
    InitOnceLayer* CreateInitOnce(const Shape& shape, Operand input, Constant* initialValue);
    L2NormLayer* CreateL2Norm(const Shape& shape, Operand input, Constant* axis);
    InstanceNormLayer* CreateInstanceNorm(const Shape& shape, Operand input, Constant* gamma,
                                          Constant* beta, float epsilon);
    LayerNormLayer* CreateLayerNorm(const Shape& shape, Operand input, Constant* gamma,
                                    Constant* beta, int32_t beginNormAxis, int32_t beginParamsAxis);

    LoadLayer* CreateLoad(const Shape& shape, Operand input, NNTesseract offset,
                          NNMultiplier pitchMultiplier, bool volatility);
    /// Pitch multipliers 1, not volatile.
    LoadLayer* CreateLoad(const Shape& shape, Operand input, NNTesseract offset);
    /// Offset 0, not volatile.
    LoadLayer* CreateLoad(const Shape& shape, Operand input, NNMultiplier pitchMultiplier);

    /// A null or invalid pad value becomes the shared placeholder.
    PadLayer* CreatePad(const Shape& shape, Operand input, Constant* paddings, Tensor* padValue);
    PadLayer* CreatePad(const Shape& shape, Operand input, Constant* paddings);

    AvgPool2DLayer* CreateAvgPool2D(const Shape& shape, Operand input, NNSize filter, NNSize stride,
                                    NNPadding padding);
    L2Pool2DLayer* CreateL2Pool2D(const Shape& shape, Operand input, NNSize filter, NNSize stride,
                                  NNPadding padding);
    MaxPool2DLayer* CreateMaxPool2D(const Shape& shape, Operand input, NNSize filter, NNSize stride,
                                    NNPadding padding);
    MinPool2DLayer* CreateMinPool2D(const Shape& shape, Operand input, NNSize filter, NNSize stride,
                                    NNPadding padding);
    AvgPool3DLayer* CreateAvgPool3D(const Shape& shape, Operand input, NNSize3D filter,
                                    NNSize3D stride, NNPadding3D padding);
    MaxPool3DLayer* CreateMaxPool3D(const Shape& shape, Operand input, NNSize3D filter,
                                    NNSize3D stride, NNPadding3D padding);

    QLSTMLayer* CreateQLSTM(const Shape& outputStateShape, const Shape& outputShape,
                            const std::array<Tensor*, 15>& operands);
    StoreLayer* CreateStore(const Shape& shape, ArrayRef<Tensor*> inputs,
                            ArrayRef<NNTesseract> offsets, ArrayRef<NNMultiplier> pitchMultipliers);

    ReduceAnyLayer* CreateReduceAny(const Shape& shape, Operand input, Constant* axes,
                                    bool keepDims);
    ReduceMaxLayer* CreateReduceMax(const Shape& shape, Operand input, Constant* axes,
                                    bool keepDims);
    ReduceMinLayer* CreateReduceMin(const Shape& shape, Operand input, Constant* axes,
                                    bool keepDims);
    MeanLayer* CreateMean(const Shape& shape, Operand input, Constant* axes, bool keepDims);
    SumLayer* CreateSum(const Shape& shape, Operand input, Constant* axes, bool keepDims);
    ReverseLayer* CreateReverse(const Shape& shape, Operand input, Constant* axes);

    CropAndResizeLayer* CreateCropAndResize(const Shape& shape, Operand input, Operand boxes,
                                            Operand boxIndices, float extrapolationValue,
                                            CropAndResizeLayer::Mode mode);
    ResizeLayer* CreateResize(const Shape& shape, Operand input, ResizeLayer::Mode mode,
                              bool alignCorners, bool halfPixelCenters);
    RoiAlignLayer* CreateRoiAlign(const Shape& shape, Operand input, Operand regions,
                                  Operand batchIndices, float heightRatio, float widthRatio,
                                  int32_t samplingHeight, int32_t samplingWidth);

    SliceLayer* CreateSlice(const Shape& shape, Operand input, Constant* begin, Constant* size);
    /// The size is the result's extents.
    SliceLayer* CreateSlice(const Shape& shape, Operand input, Constant* begin);
    /// Begin (N, H, W, C) of the tesseract; the size is the result's first four extents, which
    /// it must have.
    SliceLayer* CreateSlice(const Shape& shape, Operand input, NNTesseract begin);

    StridedSliceLayer* CreateStridedSlice(const Shape& shape, Operand input, Constant* begin,
                                          Constant* strides);
    /// Begin (N, H, W, C); strides (mHeight, mWidth, mChannel, 1), as the multiplier steps N, H
    /// and W.
    StridedSliceLayer* CreateStridedSlice(const Shape& shape, Operand input, NNTesseract begin,
                                          NNMultiplier strides);
    /// The same from a begin of 0.
    StridedSliceLayer* CreateStridedSlice(const Shape& shape, Operand input, NNMultiplier strides);

    RelayoutLayer* CreateRelayout(const Shape& shape, Operand input, Pitch inputPitch,
                                  Pitch outputPitch);

    /// Each element from the true values where the condition holds, else from the false values.
    SelectLayer* CreateSelect(const Shape& shape, Operand trueValues, Operand falseValues,
                              Operand condition);
    SpaceToBatchLayer* CreateSpaceToBatch(const Shape& shape, Operand input, Operand blockSize,
                                          Constant* paddings);
    SplitLayer* CreateSplit(ArrayRef<Shape> shapes, Operand input, int32_t axis, bool equalSize);

    /// Results: values, indices.
    TopKLayer* CreateTopK(const Shape& valuesShape, const Shape& indicesShape, Operand input,
                          Constant* k);
    TransposeLayer* CreateTranspose(const Shape& shape, Operand input, Constant* permutation);
    UpdateInputLayer* CreateUpdateInput(Operand operand, IOLink link);

    /// A CVCommonLayer for an op name that begins "tcv_", else a CommonCustomLayer for the
    /// target "common", else a BackendCustomLayer.
    CustomLayerBase* CreateCustom(ArrayRef<Shape> shapes, std::string_view opName,
                                  std::string_view vendorName, std::string_view targetName,
                                  ArrayRef<Tensor*> operands);
    CustomLayerBase* CreateCustom(const Shape& shape, std::string_view opName,
                                  std::string_view vendorName, std::string_view targetName,
                                  ArrayRef<Tensor*> operands);

    UnknownLayer* CreateUnknown(const Shape& shape, ArrayRef<Tensor*> operands);

private:
    /// A mutable layer pointer as its first result; anything else as it is.
    template <typename Argument>
    static decltype(auto) AsOperand(Argument&& argument) {
        using Pointee = std::remove_pointer_t<std::remove_cvref_t<Argument>>;
        if constexpr (std::is_pointer_v<std::remove_cvref_t<Argument>> &&
                      std::is_base_of_v<Layer, Pointee> && !std::is_const_v<Pointee>) {
            return static_cast<Tensor*>(argument->GetResult(0));
        } else {
            return std::forward<Argument>(argument);
        }
    }

    /// A convolution of class T whose bias the bias rule has settled.
    template <typename T, typename... Attributes>
    T* CreateConvolution(const Shape& shape, Operand input, Operand weight, Tensor* bias,
                         Attributes... attributes);

    const Context* mContext;
    LayerList* mLayers;
    Graph* mGraph = nullptr;
    const Location* mLocation = nullptr;
    Invalid* mInvalid = nullptr;
};

/// Edits a copy of a shape, for the result of a new layer. Each setter returns the builder, and
/// the builder passes where a shape is taken.
class ShapeBuilder {
public:
    explicit ShapeBuilder(const Shape& shape) : mShape(shape) {}

    /// Replaces all extents; the rank may change.
    ShapeBuilder& SetDimensions(std::initializer_list<uint32_t> extents);
    ShapeBuilder& SetDimensions(ArrayRef<uint32_t> extents);

    /// Extent 0, 1, 2 or 3, which the shape must have.
    ShapeBuilder& SetIndexN(uint32_t extent) { return SetExtent(0, extent); }
    ShapeBuilder& SetIndexH(uint32_t extent) { return SetExtent(1, extent); }
    ShapeBuilder& SetIndexW(uint32_t extent) { return SetExtent(2, extent); }
    ShapeBuilder& SetIndexC(uint32_t extent) { return SetExtent(3, extent); }

    /// Prepends extents of 1 up to rank `rank`; a shape of that rank or more stays.
    ShapeBuilder& TryNormalizeToND(size_t rank);

    const Shape& GetShape() const { return mShape; }
    operator const Shape&() const { return mShape; }

private:
    ShapeBuilder& SetExtent(size_t position, uint32_t extent);

    Shape mShape;
};

}  // namespace qavren::qir
