// Detection post-processing, normalisations and reductions.

#include <algorithm>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::adapter {
namespace {

using enum MapResult;

}  // namespace

// Each read can end the mapping early, and the layer is built only after the last one, so a
// refused operand leaves no half-made layer behind. Inputs 0 to 2 are passed on as tensors, while
// inputs 3 to 8 are read as plain values and become fixed parameters of the layer.
MapResult ModelMapper::MapBoxNmsLimit(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    constexpr std::string_view kRoutine = "MapBoxNmsLimit";
    QAVREN_MAP_TRY(const qir::Shape scores, OutputShape(outputs, 0, kRoutine));
    QAVREN_MAP_TRY(const qir::Shape boxes, OutputShape(outputs, 1, kRoutine));
    QAVREN_MAP_TRY(const qir::Shape classes, OutputShape(outputs, 2, kRoutine));
    QAVREN_MAP_TRY(const qir::Shape batches, OutputShape(outputs, 3, kRoutine));
    QAVREN_MAP_TRY(const float scoreThreshold, in.FloatLikeInput(3));
    QAVREN_MAP_TRY(const int32_t maxNumBox, in.Int(4));
    QAVREN_MAP_TRY(const int32_t kernelKind, in.Int(5));
    QAVREN_MAP_TRY(const float iouThreshold, in.FloatLikeInput(6));
    QAVREN_MAP_TRY(const float sigma, in.FloatLikeInput(7));
    QAVREN_MAP_TRY(const float nmsScoreThreshold, in.FloatLikeInput(8));
    QAVREN_MAP_TRY(qir::Tensor* const scoresIn, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const boxesIn, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const batchSplit, in.Tensor(2));
    qir::Layer* const layer = mBuilder.CreateBoxNmsLimit(
        scores, boxes, classes, batches, scoresIn, boxesIn, batchSplit, scoreThreshold, maxNumBox,
        kernelKind, iouThreshold, sigma, nmsScoreThreshold);
    // One layer yields all four outputs and binding goes by position, so the shapes above must
    // stay in the order of the layer's results: scores, boxes, classes, batches.
    DefResults(layer, outputs);
    return kMapped;
}

// There are no scalar parameters to read: all four inputs become tensor operands of the layer,
// whose single result is bound directly with DefLayer.
MapResult ModelMapper::MapBboxTransform(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapBboxTransform"));
    QAVREN_MAP_TRY(qir::Tensor* const proposals, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const deltas, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const batchIndices, in.Tensor(2));
    QAVREN_MAP_TRY(qir::Tensor* const imageInfo, in.Tensor(3));
    DefLayer(outputs[0],
             mBuilder.CreateBboxTransform(shape, proposals, deltas, batchIndices, imageInfo));
    return kMapped;
}

// Settles the layout question, then leaves the rest to MapRoiAlignFrom. The ratios and sampling
// points are inputs 5 to 8 and the layout flag is input 9; inputs 3 and 4 are not read.
MapResult ModelMapper::MapRoiAlign(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 9));
    // An absent flag reads as false and passes. The refusal is kNotSupported rather than kInvalid
    // because the model is well formed: a tolerant run can then put an UnknownLayer in its place
    // and go on.
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapRoiAlign: NCHW format not supported";
        return kNotSupported;
    }
    return MapRoiAlignFrom(in, outputs, 5);
}

// The parameters of this variant start one place earlier, at inputs 4 to 7, and no layout flag is
// consulted.
MapResult ModelMapper::MapRoiAlignOem(Indexes inputs, Indexes outputs) {
    return MapRoiAlignFrom(Read(inputs), outputs, 4);
}

MapResult ModelMapper::MapRoiAlignFrom(const OperandReader& in, Indexes outputs,
                                       size_t firstParameter) {
    // Both variants give the name MapRoiAlign here, so the log record of a refused output shape
    // does not tell which of them was being mapped.
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapRoiAlign"));
    // With firstParameter 5 the four reads take inputs 5, 6, 7 and 8; with 4 they take 4, 5, 6 and
    // 7. Height comes before width in both pairs. The two members of a pair have the same type, so
    // exchanging them would still compile and would swap the axes.
    QAVREN_MAP_TRY(const float heightRatio, in.FloatLikeInput(firstParameter));
    QAVREN_MAP_TRY(const float widthRatio, in.FloatLikeInput(firstParameter + 1));
    QAVREN_MAP_TRY(const int32_t samplingHeight, in.Int(firstParameter + 2));
    QAVREN_MAP_TRY(const int32_t samplingWidth, in.Int(firstParameter + 3));
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const regions, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const batchIndices, in.Tensor(2));
    DefLayer(outputs[0], mBuilder.CreateRoiAlign(shape, input, regions, batchIndices, heightRatio,
                                                 widthRatio, samplingHeight, samplingWidth));
    return kMapped;
}

// The layout flag is input 2, right after the two tensors, and is tested first so that an NCHW
// operation is turned down before its shapes are looked at.
MapResult ModelMapper::MapHeatmapMaxKeypoint(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 2));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapHeatmapMaxKeypoint: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape scores, OutputShape(outputs, 0, "MapHeatmapMaxKeypoint"));
    QAVREN_MAP_TRY(const qir::Shape locations, OutputShape(outputs, 1, "MapHeatmapMaxKeypoint"));
    QAVREN_MAP_TRY(qir::Tensor* const heatmaps, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const boxes, in.Tensor(1));
    qir::Layer* const layer = mBuilder.CreateHeatmapMaxKey(scores, locations, heatmaps, boxes);
    // Scores are result 0 and locations result 1, matching outputs[0] and outputs[1].
    DefResults(layer, outputs);
    return kMapped;
}

// Takes its extrapolation value from input 4 and its mode from input 5; input 3 is not read.
MapResult ModelMapper::MapCropAndResize(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapCropAndResize"));
    QAVREN_MAP_TRY(const float extrapolation, in.Float(4));
    QAVREN_MAP_TRY(const int32_t mode, in.Int(5));
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "MapCropAndResize mode: " << mode;
    }
    qir::CropAndResizeLayer::Mode layerMode = qir::CropAndResizeLayer::Mode::BILINEAR;
    // Only the low byte selects the mode, and higher bits are ignored: 0x0102 gives 2 and so
    // NEAREST. The debug record above prints the whole value, so it can show a number that matches
    // no case label.
    switch (mode & 0xFF) {
        case 1:
            layerMode = qir::CropAndResizeLayer::Mode::BILINEAR;
            break;
        case 2:
            layerMode = qir::CropAndResizeLayer::Mode::NEAREST;
            break;
        // An unknown mode is treated as a malformed model, so unlike an unsupported layout it
        // fails the translation in tolerant mode too.
        default:
            QAVREN_LOG(ERROR) << "No vaild crop and resize mode!";
            return kInvalid;
    }
    QAVREN_MAP_TRY(qir::Tensor* const image, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const boxes, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const boxIndices, in.Tensor(2));
    DefLayer(outputs[0], mBuilder.CreateCropAndResize(shape, image, boxes, boxIndices,
                                                      extrapolation, layerMode));
    return kMapped;
}

// Serves both soft-max kinds. They differ in the axis: the logarithmic one must have it as input
// 2, while the plain one may leave it out. The rank comes from the operand's record, because the
// axis is judged against it.
MapResult ModelMapper::MapSoftMax(Indexes inputs, Indexes outputs, OperationType type) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapSoftMax"));
    QAVREN_MAP_TRY(const float beta, in.FloatLikeInput(1));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    const size_t rank = input->dimensions.size();
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    if (type == QAVREN_LOG_SOFTMAX) {
        QAVREN_MAP_TRY(const int32_t axis, in.Axis(2, rank));
        DefLayer(outputs[0], mBuilder.CreateLogSoftMax(shape, tensor, beta, axis));
        return kMapped;
    }
    // Without input 2 the layer is given axis -1, the last one. That needs at least one axis to
    // exist, hence the separate test for rank 0; when the axis is given, in.Axis receives the rank
    // instead.
    int32_t axis = -1;
    if (in.size() >= 3) {
        QAVREN_MAP_TRY(axis, in.Axis(2, rank));
    } else if (rank == 0) {
        QAVREN_LOG(ERROR) << "MapSoftMax: the input has no axis";
        return kInvalid;
    }
    DefLayer(outputs[0], mBuilder.CreateSoftMax(shape, tensor, beta, axis));
    return kMapped;
}

// Gamma and beta are single values that the layer takes as constants, so their bytes must be known
// while mapping, and they are copied rather than passed on as tensors. The layout and
// dynamic-shape refusals come first, before any operand value is read.
MapResult ModelMapper::MapInstanceNorm(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, 4));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapInstanceNorm: NCHW format not supported";
        return kNotSupported;
    }
    if (IsDynamicShape(inputs, outputs)) {
        QAVREN_LOG(INFO) << "MapInstanceNorm does not support dynamic shape.";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "InstanceNorm"));
    QAVREN_MAP_TRY(const OperandInfo* const gammaOperand, in.Info(1));
    const qir::Shape scalarShape = ConvertToQIRShape(GetShape(*gammaOperand));
    // OutputShape makes this test for outputs only, so an input shape has to be tested by hand. It
    // must come before GetSize, since an invalid type has no element size with which to read the
    // bytes.
    if (scalarShape.GetDataType().GetKind() == qir::DataType::Invalid) {
        QAVREN_LOG(INFO) << "InstanceNorm does not support invalid shape.";
        return kNotSupported;
    }
    const size_t size = scalarShape.GetDataType().GetSize();
    QAVREN_MAP_TRY(const uint8_t* const gammaBytes, in.Bytes(1, size));
    QAVREN_MAP_TRY(const uint8_t* const betaBytes, in.Bytes(2, size));
    QAVREN_MAP_TRY(const float epsilon, in.FloatLikeInput(3));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    // Keeps the element type and quantisation of gamma's record but drops its extents, so that
    // both constants are scalars whatever dimensions the operand declares. Exactly one element of
    // `size` bytes is copied for each.
    const qir::Shape gammaShape(scalarShape.GetDataType(), qir::Dimensions(),
                                scalarShape.GetQuantParams());
    qir::Constant* const gamma = CopyConstant(gammaShape, gammaBytes, size);
    qir::Constant* const beta = CopyConstant(gammaShape, betaBytes, size);
    DefLayer(outputs[0], mBuilder.CreateInstanceNorm(shape, tensor, gamma, beta, epsilon));
    return kMapped;
}

// The layer takes its axis as a constant, so a computed axis is refused as not supported. With any
// input count other than 2 the axis stays at -1, the last one.
MapResult ModelMapper::MapL2Norm(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (IsDynamicShape(inputs, outputs)) {
        QAVREN_LOG(INFO) << "MapL2Norm does not support dynamic shape.";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    int32_t axis = -1;
    if (in.size() == 2) {
        if (!in.IsConstant(1)) {
            QAVREN_LOG(INFO) << "MapL2Norm: Not supported axis as input now";
            return kNotSupported;
        }
        QAVREN_MAP_TRY(axis, in.Axis(1, input->dimensions.size()));
    }
    // Empty dimensions make this a scalar constant, not a list of one element. The value is copied
    // into the arena, so the constant does not depend on the local variable.
    qir::Constant* const axisConstant = CreateInt32Constant({axis}, qir::Dimensions());
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapL2Norm"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateL2Norm(shape, tensor, axisConstant));
    return kMapped;
}

// Shared by the mean, sum and other reductions. What it returns holds axes from 0 to rank - 1
// without repeats, which RequireReducedExtents relies on. An empty list passes unchanged.
Expected<qir::Constant*, MapResult> ModelMapper::GetReduceAxes(const OperandReader& in) {
    QAVREN_MAP_TRY(qir::Constant* const axes, in.Constant(1));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    const int32_t rank = static_cast<int32_t>(input->dimensions.size());
    const qir::DataType type = axes->GetShape().GetDataType();
    // GetData below reads the constant as 32-bit integers, so the element type has to be settled
    // first. A scalar and a flat list are both accepted; a higher rank is not.
    if (type.GetKind() != qir::DataType::Int32 || axes->GetShape().GetRank() > 1) {
        QAVREN_LOG(ERROR) << mOperationName << ": the axes are no list of 32-bit integers";
        return kInvalid;
    }
    const ArrayRef<int32_t> values = axes->GetData<int32_t>();
    IntList normalised;
    bool isChanged = false;
    for (const int32_t axis : values) {
        // For rank 4 the accepted axes are -4 to 3. For rank 0 no axis passes, so only an empty
        // list does.
        if (axis < -rank || axis >= rank) {
            QAVREN_LOG(ERROR) << mOperationName << ": axis " << axis << " is outside rank " << rank;
            return kInvalid;
        }
        const int32_t positive = axis < 0 ? axis + rank : axis;
        isChanged = isChanged || positive != axis;
        // Keeps the first occurrence and the order of the rest. With rank 4, {-1, 3, 1} becomes
        // {3, 1}: -1 turns into 3, the given 3 is then a repeat and is dropped, and 1 is added.
        if (std::find(normalised.begin(), normalised.end(), positive) != normalised.end()) {
            isChanged = true;
            continue;
        }
        normalised.push_back(positive);
    }
    // The operand's own constant is reused when nothing was rewritten, so the common case adds no
    // second copy. {1, 2} comes back as it is.
    return isChanged ? CreateInt32Vector(normalised) : axes;
}

// Works out the extents that the reduction must give and compares them with what the model
// declares for outputs[0]. For an input of {2, 8, 8, 3} over axes {1, 2} that is {2, 1, 1, 3} with
// keepDims and {2, 3} without.
MapResult ModelMapper::RequireReducedExtents(const OperandReader& in, Indexes outputs,
                                             const qir::Constant& axes, bool keepDims) const {
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    const ArrayRef<int32_t> reduced = axes.GetData<int32_t>();
    std::vector<uint32_t> extents;
    for (size_t i = 0; i < input->dimensions.size(); ++i) {
        // Plain equality is enough only because the axes are already non-negative. A raw -1 would
        // match no index, and its axis would be counted as kept.
        const bool isReduced =
            std::find(reduced.begin(), reduced.end(), static_cast<int32_t>(i)) != reduced.end();
        if (!isReduced) {
            // An unknown extent is carried over as 0, which the final comparison lets agree with
            // any declared value.
            extents.push_back(input->dimensions[i]);
        } else if (keepDims) {
            extents.push_back(1);
        }
    }
    if (extents.empty()) {
        extents.push_back(1);
    }
    return RequireDeclaredExtents(outputs, 0, extents);
}

MapResult ModelMapper::MapMean(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    // Asked before GetReduceAxes, which needs the axes as a constant, so that computed operands
    // are answered with kNotSupported and a tolerant run can continue.
    if (!in.IsConstant(1) || !in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapMean: does not support axis/keepDim as inputs.";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapMean"));
    QAVREN_MAP_TRY(const int32_t keepDims, in.Int(2));
    QAVREN_MAP_TRY(qir::Constant* const axes, GetReduceAxes(in));
    // The declared output shape goes into the layer as it stands, so a contradiction with the
    // input and axes has to be caught before the layer is created.
    if (const MapResult verdict = RequireReducedExtents(in, outputs, *axes, keepDims != 0);
        verdict != kMapped) {
        return verdict;
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateMean(shape, tensor, axes, keepDims != 0));
    return kMapped;
}

// Follows the same steps as MapMean, but reads the keep flag as a boolean and chooses the layer by
// operation type at the end.
MapResult ModelMapper::MapReduceOps(Indexes inputs, Indexes outputs, OperationType type) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapReduceOps"));
    QAVREN_MAP_TRY(const bool keepDims, in.Bool(2));
    QAVREN_MAP_TRY(qir::Constant* const axes, GetReduceAxes(in));
    if (const MapResult verdict = RequireReducedExtents(in, outputs, *axes, keepDims);
        verdict != kMapped) {
        return verdict;
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    qir::Layer* layer = nullptr;
    switch (type) {
        case QAVREN_REDUCE_ANY:
            layer = mBuilder.CreateReduceAny(shape, tensor, axes, keepDims);
            break;
        case QAVREN_REDUCE_MAX:
            layer = mBuilder.CreateReduceMax(shape, tensor, axes, keepDims);
            break;
        case QAVREN_REDUCE_MIN:
            layer = mBuilder.CreateReduceMin(shape, tensor, axes, keepDims);
            break;
        // Every type without a case of its own becomes a sum, so a further kind of reduction needs
        // a case here before it is routed to this method.
        default:
            layer = mBuilder.CreateSum(shape, tensor, axes, keepDims);
            break;
    }
    DefLayer(outputs[0], layer);
    return kMapped;
}

// Builds the same layer as the default case of MapReduceOps, but first turns down axes that are
// not constant as not supported.
MapResult ModelMapper::MapSum(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(1)) {
        QAVREN_LOG(INFO) << "MapSum: Axis as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapSum"));
    QAVREN_MAP_TRY(const bool keepDims, in.Bool(2));
    QAVREN_MAP_TRY(qir::Constant* const axes, GetReduceAxes(in));
    if (const MapResult verdict = RequireReducedExtents(in, outputs, *axes, keepDims);
        verdict != kMapped) {
        return verdict;
    }
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateSum(shape, tensor, axes, keepDims));
    return kMapped;
}

// Takes one axis as a plain number, checked against the input's rank, rather than the axes
// constant of the reductions above. Any type other than QAVREN_ARGMAX is mapped as the minimum.
MapResult ModelMapper::MapArgOps(Indexes inputs, Indexes outputs, OperationType type) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapArgOps"));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    QAVREN_MAP_TRY(const int32_t axis, in.Axis(1, input->dimensions.size()));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    if (type == QAVREN_ARGMAX) {
        DefLayer(outputs[0], mBuilder.CreateArgMax(shape, tensor, axis));
    } else {
        DefLayer(outputs[0], mBuilder.CreateArgMin(shape, tensor, axis));
    }
    return kMapped;
}

}  // namespace qavren::adapter
