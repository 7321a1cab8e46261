#pragma once

// Translation of one adapter graph into one QIR graph.

#include <cstdint>
#include <string_view>
#include <vector>

#include "adapter/mapper/OperandReader.h"
#include "adapter/mapper/TensorMap.h"
#include "qavren/adapter/Model.h"
#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Shape.h"

namespace qavren::adapter {

/// What an operand's record says of its value: type, extents (0 unknown) and quantisation.
struct Shape {
    OperandType type = 0;
    std::vector<uint32_t> dimensions;
    float scale = 0.0F;
    int32_t zeroPoint = 0;
    SymmPerChannelQuantParams extraParams;
};

/// The shape of an operand's record.
Shape GetShape(const OperandInfo& operand);

/// The QIR element type of an operand type; UInt32 for codes outside the vocabulary.
qir::DataType GetDataType(const Shape& shape);

/// The name of a built-in operation; "EXTENSION", after an ERROR record, for any other code.
std::string_view GetOperationName(OperationType type);

/// Same-size padding (scheme 1) of one axis: the head and tail that centre a filter of extent
/// `filter` over `in` at `stride`, which must be at least 1. Every other scheme pads nothing.
void CalculateExplicitPadding(int64_t in, int64_t stride, int64_t filter, int32_t scheme,
                              int64_t& head, int64_t& tail);

/// The index that a strided slice starts or ends at on an axis of `extent` elements: clamped
/// into the axis and taken modulo the extent, as the stride's direction reads it.
int64_t ClampedIndex(int64_t index, int64_t extent, bool positiveStride);

/// The output shape of a strided slice of `input`, and the begin of every axis after clamping
/// and masks. kInvalid for a stride of 0, a begin, end or stride list shorter than the rank, or a
/// shrunk axis that does not keep exactly one element with a positive stride; kNotSupported for
/// an empty result, or an unknown extent that the slice does not take whole with stride 1.
MapResult StridedSlicePrepare(const Shape& input, ArrayRef<int32_t> begins, ArrayRef<int32_t> ends,
                              ArrayRef<int32_t> strides, int32_t beginMask, int32_t endMask,
                              int32_t shrinkMask, Shape& output,
                              std::vector<int32_t>* clampedBegins);

/// Translates one graph of an adapter model into a QIR graph: operands with data become tensors,
/// operations become layers, and the graph's outputs become output layers. For one call of Map.
///
/// In strict mode any operation that cannot be mapped fails the translation. In tolerant mode
/// (support queries) an operation that is merely not supported becomes one UnknownLayer per
/// output, so that targets can still judge the rest. A malformed model fails in both modes,
/// with an ERROR record that says why; nothing in it can make the mapper read out of bounds.
class ModelMapper {
public:
    /// The QIR graphs of the model's referenced subgraphs, by subgraph index.
    using GraphList = std::vector<qir::Graph*>;

    /// Maps graph `subgraphIndex` of `model` (-1 for the main graph) over `operands` into
    /// `graph`. The model and the operands must outlive the mapper.
    ModelMapper(const Model& model, const std::vector<OperandInfo>& operands, int subgraphIndex,
                qir::Graph& graph);

    /// The graphs that IF and WHILE operations call; to be set before Map.
    void SetGraphList(const GraphList* graphs) { mGraphs = graphs; }

    /// Checks the graph's operand indexes, prepares the tensors, maps every operation and
    /// declares the outputs; false when any step fails.
    bool Map(bool tolerant);

    /// Every operation input and output and every graph input and output names an operand.
    bool CheckIndexes() const;

    /// Graph inputs and constants become tensors; false for a malformed operand.
    bool PrepareTensors();

    /// 0 when every operation mapped; QAVREN_OPERATION_FAILED at the first that did not.
    int MapOperations(bool tolerant);

    MapResult MapOperation(const Operation& operation, bool tolerant);

    /// An output layer for each graph output; false when some output has no tensor.
    bool SetOutputs();

    /// One UnknownLayer per output, over the inputs that are graph inputs or computed.
    MapResult MapUnknown(Indexes inputs, Indexes outputs);

    /// The QIR shape of an adapter shape: unknown extents become dynamic, quantisation parameters
    /// go to the context's arena. Shape::Invalid() for a type without a QIR element type.
    qir::Shape ConvertToQIRShape(const Shape& shape) const;

    const std::vector<OperandInfo>& GetOperands() const { return *mOperands; }
    const TensorMap& GetTensorMap() const { return mTensorMap; }

private:
    friend class OperandReader;

    /// The operation's graph: the main one or a referenced one.
    const Subgraph& GetSubgraph() const;
    const qir::Context& GetContext() const { return mBuilder.GetContext(); }

    OperandReader Read(Indexes inputs) const { return OperandReader(*this, inputs); }

    void DefLayer(uint32_t operandIndex, qir::Layer* layer) {
        mTensorMap.DefLayer(operandIndex, layer);
    }
    /// Binds result i of `layer` to outputs[i], for as many as both have.
    void DefResults(qir::Layer* layer, Indexes outputs) {
        TensorMap::ResultMapper results(layer, mTensorMap);
        for (const uint32_t index : outputs) {
            results.DefResult(index);
        }
    }

    /// Exactly `inputCount` inputs and, when checkOutputs, `outputCount` outputs, none absent.
    template <bool checkOutputs>
    bool AreParametersPresent(Indexes inputs, Indexes outputs, size_t inputCount,
                              size_t outputCount, const Operation& operation) const;
    bool IsAbsent(uint32_t operandIndex) const;

    /// Whether input `position` is given and holds a true layout flag (NCHW).
    Expected<bool, MapResult> IsNchwFormat(const OperandReader& in, size_t position) const;
    bool Is4DPlusShape(Indexes inputs, Indexes outputs) const;
    bool IsDynamicShape(Indexes inputs, Indexes outputs) const;

    /// The activation of a fuse code 1 to 3 after `layer`; null for any other code.
    qir::Layer* HandleFuseCode(const qir::Shape& shape, qir::Layer* layer, int32_t fuseCode);
    /// `layer`, or its fused activation, bound to out[0]; kInvalid for a bad fuse code.
    MapResult BindFused(Indexes outputs, const qir::Shape& shape, qir::Layer* layer,
                        int32_t fuseCode);

    /// The converted shape of out[position]; kNotSupported, after INFO "<routine> does not
    /// support invalid shape.", when it has no QIR type.
    Expected<qir::Shape, MapResult> OutputShape(Indexes outputs, size_t position,
                                                std::string_view routine) const;
    /// Every output's converted shape, without a validity test.
    std::vector<qir::Shape> OutputShapes(Indexes outputs) const;
    /// kInvalid, after a WARNING and an ERROR that names the operand, when out[position] declares
    /// a rank or a known extent other than `derived` gives; an extent of 0 on either side, and
    /// no extents on either side, are not known and agree with anything.
    MapResult RequireDeclaredExtents(Indexes outputs, size_t position,
                                     ArrayRef<uint32_t> derived) const;
    /// Whether every layer bound to an output of the operation just mapped verifies, but for
    /// control flow; a failure closes with an ERROR that names the output operand.
    bool VerifyOutputLayers(Indexes outputs) const;
    /// `last` and the layers before it that the same operation made, such as a convolution
    /// before its fused activation, verify.
    bool VerifyMappedLayers(const qir::Layer& last) const;

    /// An Int32 constant of extents `dims` over a copy of `values` in the arena.
    qir::Constant* CreateInt32Constant(ArrayRef<int32_t> values, qir::Dimensions dims);
    qir::Constant* CreateInt32Vector(ArrayRef<int32_t> values);
    /// A constant of `shape` over a copy of `bytes` in the arena.
    qir::Constant* CopyConstant(const qir::Shape& shape, const void* bytes, size_t length);

    /// A constant for operand `index` of lifetime 3 or 4; false when its value does not fill its
    /// shape.
    bool PrepareConstant(uint32_t index, const OperandInfo& operand);

    // Convolution, pooling and fully connected operations.
    struct Conv2DConfigs {
        NNSize stride;
        NNPadding padding;
        bool isExplicitPadding = false;
        int32_t fuseCode = 0;
        bool isNchw = false;
        NNSize dilation{1, 1};
    };
    struct Conv3DConfigs {
        NNSize3D stride;
        NNPadding3D padding;
        bool isExplicitPadding = false;
        int32_t fuseCode = 0;
        bool isNchw = false;
        NNSize3D dilation{1, 1, 1};
    };
    Expected<Conv2DConfigs, MapResult> GetConv2DConfigs(Indexes inputs, OperationType type,
                                                        bool noLayout) const;
    Expected<Conv3DConfigs, MapResult> GetConv3DConfigsOem(Indexes inputs) const;
    Expected<qir::Tensor*, MapResult> GetBiasOfConvOps(Indexes inputs);
    MapResult GetPool2DConfigs(Indexes inputs, NNPadding& padding, NNSize& stride, NNSize& filter,
                               int32_t& fuseCode) const;
    MapResult GetPool3DConfigsOem(Indexes inputs, NNPadding3D& padding, NNSize3D& stride,
                                  NNSize3D& filter, int32_t& fuseCode) const;
    MapResult MapConv2D(Indexes inputs, Indexes outputs, OperationType type, bool noLayout);
    MapResult MapTransposeConv2D(Indexes inputs, Indexes outputs);
    MapResult MapTransposeConv2DExt(Indexes inputs, Indexes outputs, std::string_view name);
    MapResult MapConv3DOem(Indexes inputs, Indexes outputs);
    MapResult MapFullyConnected(Indexes inputs, Indexes outputs);
    MapResult MapPool2D(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapPool3DOem(Indexes inputs, Indexes outputs, std::string_view name);

    // Element-wise, activation, comparison, logical and unary operations.
    MapResult MapElementWiseOp(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapActivation(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapElu(Indexes inputs, Indexes outputs);
    MapResult MapEluExt(Indexes inputs, Indexes outputs);
    MapResult MapHardSwish(Indexes inputs, Indexes outputs);
    MapResult MapPRelu(Indexes inputs, Indexes outputs);
    MapResult MapPow(Indexes inputs, Indexes outputs);
    MapResult MapSquaredDifference(Indexes inputs, Indexes outputs);
    MapResult MapComparisonOp(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapLogicalOp(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapLogicalNot(Indexes inputs, Indexes outputs);
    MapResult MapAbs(Indexes inputs, Indexes outputs);
    MapResult MapExp(Indexes inputs, Indexes outputs);
    MapResult MapFloor(Indexes inputs, Indexes outputs);
    MapResult MapLog(Indexes inputs, Indexes outputs);
    MapResult MapNeg(Indexes inputs, Indexes outputs);
    MapResult MapSqrtOps(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapSquare(Indexes inputs, Indexes outputs);
    MapResult MapCast(Indexes inputs, Indexes outputs);
    /// A layer of class T over in[0] (and in[1] when binary), refused as `routine`.
    template <typename T, size_t operandCount>
    MapResult MapSimple(Indexes inputs, Indexes outputs, std::string_view routine,
                        bool refuse5DDynamic);

    // Shape and data-movement operations.
    MapResult MapReshapeOps(Indexes inputs, Indexes outputs);
    MapResult MapConcat(Indexes inputs, Indexes outputs);
    MapResult MapSplit(Indexes inputs, Indexes outputs);
    MapResult MapSlice(Indexes inputs, Indexes outputs);
    MapResult MapStridedSlice(Indexes inputs, Indexes outputs);
    MapResult MapTranspose(Indexes inputs, Indexes outputs);
    MapResult MapGather(Indexes inputs, Indexes outputs);
    MapResult MapTile(Indexes inputs, Indexes outputs);
    MapResult MapPad(Indexes inputs, Indexes outputs);
    MapResult MapPadV2(Indexes inputs, Indexes outputs);
    MapResult MapSpaceToBatch(Indexes inputs, Indexes outputs);
    MapResult MapBatchToSpace(Indexes inputs, Indexes outputs);
    MapResult MapSpaceToDepth(Indexes inputs, Indexes outputs);
    MapResult MapDepthToSpace(Indexes inputs, Indexes outputs);
    MapResult MapChannelShuffle(Indexes inputs, Indexes outputs);
    MapResult MapResizeBilinear(Indexes inputs, Indexes outputs);
    MapResult MapResizeNearestNeighbor(Indexes inputs, Indexes outputs);
    MapResult MapResizeBilinearOem(Indexes inputs, Indexes outputs);
    /// The extents a resize of in[0] gives from its constant size or scale operands in[1] (width)
    /// and in[2] (height); none, which agrees with any declaration, when they are not constant
    /// or in[0] has no rank 4. A size or scale that gives no extent leaves it unknown.
    Expected<std::vector<uint32_t>, MapResult> ResizedExtents(const OperandReader& in) const;
    MapResult MapTopKV2(Indexes inputs, Indexes outputs);
    MapResult MapSelect(Indexes inputs, Indexes outputs);
    MapResult MapFill(Indexes inputs, Indexes outputs);

    // Detection, normalisation and reduction operations.
    MapResult MapBoxNmsLimit(Indexes inputs, Indexes outputs);
    MapResult MapBboxTransform(Indexes inputs, Indexes outputs);
    MapResult MapRoiAlign(Indexes inputs, Indexes outputs);
    MapResult MapRoiAlignOem(Indexes inputs, Indexes outputs);
    /// The two differ only in where their four parameters begin: the ratios, height first, then
    /// the sampling points.
    MapResult MapRoiAlignFrom(const OperandReader& in, Indexes outputs, size_t firstParameter);
    MapResult MapHeatmapMaxKeypoint(Indexes inputs, Indexes outputs);
    MapResult MapCropAndResize(Indexes inputs, Indexes outputs);
    MapResult MapSoftMax(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapInstanceNorm(Indexes inputs, Indexes outputs);
    MapResult MapL2Norm(Indexes inputs, Indexes outputs);
    MapResult MapMean(Indexes inputs, Indexes outputs);
    MapResult MapReduceOps(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapSum(Indexes inputs, Indexes outputs);
    MapResult MapArgOps(Indexes inputs, Indexes outputs, OperationType type);
    /// The axes constant of a reduction over in[0]: the operand's own, or a copy without negative
    /// or repeated axes.
    Expected<qir::Constant*, MapResult> GetReduceAxes(const OperandReader& in);
    /// RequireDeclaredExtents for a reduction of in[0] over `axes`, which lie inside its rank
    /// and repeat none: each kept as 1 or dropped, and [1] when every one is dropped.
    MapResult RequireReducedExtents(const OperandReader& in, Indexes outputs,
                                    const qir::Constant& axes, bool keepDims) const;

    // Control flow, quantisation, recurrent, custom and vendor operations.
    MapResult MapIf(Indexes inputs, Indexes outputs);
    MapResult MapWhile(Indexes inputs, Indexes outputs);
    MapResult MapQuantizeOps(Indexes inputs, Indexes outputs, OperationType type);
    MapResult MapRequantize(Indexes inputs, Indexes outputs);
    MapResult MapQLSTM(Indexes inputs, Indexes outputs);
    MapResult MapExtension(Indexes inputs, Indexes outputs, std::string_view name,
                           std::string_view vendor, std::string_view device);
    MapResult MapCustom(Indexes inputs, Indexes outputs, std::string_view name,
                        std::string_view vendor, std::string_view device);
    MapResult MapGeneralOpration(Indexes inputs, Indexes outputs, const Operation& operation);

    struct BuiltinEntry;
    struct VendorEntry;
    static const BuiltinEntry kBuiltinOperations[];
    static const VendorEntry kVendorOperations[];

    const GraphList* mGraphs = nullptr;
    const Model* mModel;
    const std::vector<OperandInfo>* mOperands;
    qir::Graph* mGraph;
    TensorMap mTensorMap;
    qir::LayerBuilder mBuilder;
    int mSubgraphIndex;
    /// The name of the operation being mapped, for messages.
    std::string_view mOperationName;
};

}  // namespace qavren::adapter
