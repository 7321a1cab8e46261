#include <cstdint>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

constexpr uint32_t kDynamic = Dimensions::kDynamic;
constexpr uint32_t kBoxCoordinates = 4;

const DataType kInt32(DataType::Int32);
const DataType kSymmetricInt16(DataType::Int16, true, false);
const DataType kAsymmetricInt8(DataType::Int8, true, true);
const DataType kAsymmetricUInt8(DataType::UInt8, true, true);
const DataType kAsymmetricUInt16(DataType::UInt16, true, true);

DataType TypeOf(const Tensor* tensor) {
    return tensor->GetShape().GetDataType();
}

size_t RankOf(const Tensor* tensor) {
    return tensor->GetShape().GetRank();
}

uint32_t ExtentOf(const Tensor* tensor, size_t position) {
    return tensor->GetShape().GetDimensions().GetDims()[position];
}

/// A fixed extent that holds whole boxes of four coordinates.
bool IsWholeBoxes(uint32_t extent) {
    return extent == kDynamic || IsMultipleOf(extent, kBoxCoordinates);
}

/// A fixed second extent of four box coordinates.
bool RequireFixedCoordinates(const Tensor* tensor, std::string_view name) {
    const uint32_t extent = ExtentOf(tensor, 1);
    if (!Require(extent != kDynamic, std::string(name) + " dimension 1 should be fixed.")) {
        return false;
    }
    if (extent != kBoxCoordinates) {
        QAVREN_LOG(WARNING) << name << " dimension 1 should be " << kBoxCoordinates;
        return false;
    }
    return true;
}

}  // namespace

bool VerifyImpl(const BoxNmsLimitLayer& layer) {
    const Tensor* const scores = layer.GetOperand(0);
    const Tensor* const boxes = layer.GetOperand(1);
    const Tensor* const batchInfo = layer.GetOperand(2);
    if (!Require(RankOf(scores) == 2, "Input score rank should be 2.") ||
        !Require(RankOf(boxes) == 2, "Input box rank should be 2.")) {
        return false;
    }
    if (RankOf(batchInfo) != 1) {
        QAVREN_LOG(WARNING) << "Batch index info rank should be 1, but got " << RankOf(batchInfo);
        return false;
    }
    if (!IsWholeBoxes(ExtentOf(boxes, 1))) {
        QAVREN_LOG(WARNING) << "Input box dimension 1 should be multiple of " << kBoxCoordinates;
        return false;
    }
    const uint32_t rois = ExtentOf(scores, 0);
    const bool isFixed =
        rois != kDynamic && ExtentOf(boxes, 0) != kDynamic && ExtentOf(batchInfo, 0) != kDynamic;
    if (isFixed && (!Require(ExtentOf(boxes, 0) == rois,
                             "Input box should have the same ROI number as input score.") ||
                    !Require(ExtentOf(batchInfo, 0) == rois,
                             "Batch index info should have the same ROI number as input score."))) {
        return false;
    }
    // The coordinates' second extent is read: a result of rank below 2 has none.
    return Require(RankOf(layer.GetResult(1)) >= 2, kOutputRankInvalid) &&
           RequireFixedCoordinates(layer.GetResult(1), "Box coordinate's");
}

bool VerifyImpl(const BboxTransformLayer& layer) {
    const Tensor* const regions = layer.GetOperand(0);
    const Tensor* const deltas = layer.GetOperand(1);
    const Tensor* const batchIndices = layer.GetOperand(2);
    const Tensor* const imageInfo = layer.GetOperand(3);
    const DataType regionType = TypeOf(regions);
    const DataType deltaType = TypeOf(deltas);
    const bool isDeltaTypeValid = regionType == kAsymmetricUInt16 ? deltaType == kAsymmetricUInt8 ||
                                                                        deltaType == kAsymmetricInt8
                                                                  : deltaType == regionType;
    if (!Require(ResultShape(layer).GetDataType() == regionType, "Data type of ROIs is invalid.") ||
        !Require(TypeOf(batchIndices) == kInt32, "Data type of batch idx should be Int32.") ||
        !Require(TypeOf(imageInfo) == regionType, "Data type of image dims is invalid.") ||
        !Require(isDeltaTypeValid, "Data type of bbox delta is invalid.") ||
        !Require(RankOf(regions) == 2, "ROI proposals' rank should be two.") ||
        !Require(RankOf(deltas) == 2, "Box delta rank should be two.") ||
        !Require(RankOf(batchIndices) == 1, "Batch index rank should be one.") ||
        !Require(RankOf(imageInfo) == 2, "Image dimension info's rank should be two.") ||
        !RequireFixedCoordinates(regions, "ROI proposal's")) {
        return false;
    }
    if (!IsWholeBoxes(ExtentOf(deltas, 1))) {
        QAVREN_LOG(WARNING) << "Box delta dimension 1 should be multiple of " << kBoxCoordinates;
        return false;
    }
    // A dynamic image-size extent is only reported: the layer can still be valid.
    const uint32_t imageExtent = ExtentOf(imageInfo, 1);
    if (imageExtent == kDynamic) {
        QAVREN_LOG(WARNING) << "Image dimension info's dimension 1 should be fixed.";
    } else if (!Require(imageExtent == 2, "Image dimension info's dimension 1 should be 2.")) {
        return false;
    }
    const uint32_t rois = ExtentOf(regions, 0);
    const bool isFixed = rois != kDynamic && ExtentOf(deltas, 0) != kDynamic &&
                         ExtentOf(batchIndices, 0) != kDynamic;
    if (isFixed && (!Require(ExtentOf(deltas, 0) == rois,
                             "Box delta dimension 0 should be same as number of ROIs") ||
                    !Require(ExtentOf(batchIndices, 0) == rois,
                             "Batch index dimension 0 should be same as number of ROIs"))) {
        return false;
    }
    return Require(ResultDims(layer) == deltas->GetShape().GetDimensions(),
                   "The output tensor should have the same shape as box delta.");
}

bool VerifyImpl(const GenerateProposalsLayer& layer) {
    const Tensor* const scores = layer.GetOperand(0);
    const Tensor* const deltas = layer.GetOperand(1);
    const Tensor* const anchors = layer.GetOperand(2);
    const Tensor* const imageSizes = layer.GetOperand(3);
    const bool isQuantizedU8 = TypeOf(scores) == kAsymmetricUInt8;
    return Require(TypeOf(layer.GetResult(0)) == TypeOf(scores),
                   "Input scores data type should be equal to output scores.") &&
           Require(TypeOf(scores) == TypeOf(deltas),
                   "Input scores data type should be equal to input bbox delta.") &&
           Require(TypeOf(imageSizes) == TypeOf(layer.GetResult(1)),
                   "Input image data type should be equal to output bbox.") &&
           Require(!isQuantizedU8 || TypeOf(anchors) == kSymmetricInt16,
                   "Input anchors data type should be S16 when input scores is U8.") &&
           Require(!isQuantizedU8 || TypeOf(imageSizes) == kAsymmetricUInt16,
                   "Input image data type should be U16 when input scores is U8.") &&
           Require(RankOf(scores) == 4, "Input scores rank should be equal to 4.") &&
           Require(RankOf(deltas) == 4, "Input bbox delta rank should be equal to 4.") &&
           Require(RankOf(anchors) == 2, "Input anchors rank should be equal to 2.") &&
           Require(RankOf(imageSizes) == 2, "Input image sizes rank should be equal to 2.") &&
           Require(TypeOf(layer.GetResult(2)) == kInt32,
                   "Output batch index data type should be int32.") &&
           Require(RankOf(layer.GetResult(0)) == 1, "Output scores rank should be equal to 1.") &&
           Require(RankOf(layer.GetResult(1)) == 2, "Output bbox rank should be equal to 2.") &&
           Require(RankOf(layer.GetResult(2)) == 1,
                   "Output batch index rank should be equal to 1.");
}

bool VerifyImpl(const HeatmapMaxKeyLayer& layer) {
    const Tensor* const heatmap = layer.GetOperand(0);
    const Tensor* const boxes = layer.GetOperand(1);
    const Tensor* const scores = layer.GetResult(0);
    const Tensor* const keypoints = layer.GetResult(1);
    if (!Require(TypeOf(scores) == TypeOf(heatmap), "Invalid input data type.") ||
        !Require(TypeOf(keypoints) == TypeOf(boxes), "Invalid boxes data type.") ||
        !Require(RankOf(heatmap) == 4, kInputRankInvalid) ||
        !Require(RankOf(boxes) == 2, "Boxes rank should be 2.") ||
        !Require(TypeOf(heatmap) != kAsymmetricUInt8 || TypeOf(boxes) == kAsymmetricUInt16,
                 "Invalid boxes data type.") ||
        !Require(ExtentOf(heatmap, 0) == ExtentOf(boxes, 0),
                 "The dimension 0 of input shape and boxes should be both dynamic, or both "
                 "non-dynamic and equal.") ||
        !Require(ExtentOf(boxes, 1) != kDynamic,
                 "The dimension 1 of boxes in HeatmapMaxKeyLayer should not be dynamic.") ||
        !Require(ExtentOf(boxes, 1) == 4, "Size of boxes is invalid.") ||
        !Require(ExtentOf(heatmap, 1) == ExtentOf(heatmap, 2),
                 "The dimension 1 and 2 of input shape should be both dynamic, or both "
                 "non-dynamic and equal.") ||
        !Require(ExtentOf(heatmap, 1) > 1, "Invalid input size.")) {
        return false;
    }
    // The results' extents are read below: results of lower ranks have none to read.
    if (!Require(RankOf(scores) >= 2 && RankOf(keypoints) >= 3, kOutputRankInvalid) ||
        !Require(ExtentOf(heatmap, 0) == ExtentOf(scores, 0),
                 "The dimension 0 of input shape and the shape for the first output should be "
                 "both dynamic, or both non-dynamic and equal.")) {
        return false;
    }
    if (ExtentOf(heatmap, 3) != ExtentOf(scores, 1)) {
        QAVREN_LOG(WARNING) << "The dimension 3 of input shape (" << ExtentOf(heatmap, 3)
                            << ") and dimension 1 of the shape for the first output ("
                            << ExtentOf(scores, 1)
                            << ") should be both dynamic, or both non-dynamic and equal.";
        return false;
    }
    const uint32_t coordinates = ExtentOf(keypoints, 2);
    return Require(ExtentOf(heatmap, 0) == ExtentOf(keypoints, 0),
                   "The dimension 0 of input shape and dimension 0 of the shape for the second "
                   "output should be both dynamic, or both non-dynamic and equal.") &&
           Require(ExtentOf(heatmap, 3) == ExtentOf(keypoints, 1),
                   "The dimension 3 of input shape and dimension 1 of the shape for the second "
                   "output should be both dynamic, or both non-dynamic and equal.") &&
           Require(coordinates == 2 || coordinates == kDynamic, "Invalid output size.");
}

bool VerifyImpl(const RoiAlignLayer& layer) {
    const Tensor* const regions = layer.GetOperand(1);
    const Tensor* const batchIndices = layer.GetOperand(2);
    if (!RequireSameTypeAsOutput(layer) ||
        !Require(TypeOf(batchIndices) == kInt32, "The data type of BatchIdx should be Int32.") ||
        !Require(
            TypeOf(layer.GetOperand(0)) != kAsymmetricUInt8 || TypeOf(regions) == kAsymmetricUInt16,
            "ROI should be Asymmetric UInt16 when input is Asymmetric UInt8.") ||
        !Require(RankOf(layer.GetOperand(0)) == 4, kInputRankInvalid) ||
        !Require(RankOf(regions) == 2, "Roi rank should be 2.") ||
        !Require(RankOf(batchIndices) == 1, "Batch index rank should be 1.") ||
        !Require(ExtentOf(regions, 1) != kDynamic, "ROI coordinate dimension 1 must be fixed.") ||
        !Require(ExtentOf(regions, 1) == 4, "ROI coordinate dimension 1 must be 4.")) {
        return false;
    }
    const uint32_t rois = ExtentOf(regions, 0);
    const Dimensions& indices = batchIndices->GetShape().GetDimensions();
    if (!Require(rois == kDynamic || indices.IsDynamic() || indices.GetSize() == rois,
                 "Input ROI number should be equal to batch index number.") ||
        !Require(ResultShape(layer).GetRank() == 4, kOutputRankInvalid)) {
        return false;
    }
    const uint32_t outputRois = ResultDims(layer).GetDims()[0];
    return Require(rois == kDynamic || outputRois == kDynamic || rois == outputRois,
                   "Input ROI number should be equal to output ROI number.");
}

}  // namespace qavren::qir::verify
