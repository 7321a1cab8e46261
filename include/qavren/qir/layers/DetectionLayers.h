#pragma once

#include <cstdint>
#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Results: scores, boxes, classes and batch indices, sized by the data. Its creator writes the
/// thresholds right after construction.
class BoxNmsLimitLayer
    : public TernaryLayerBase<Layer::Kind::BoxNmsLimitLayer, MultipleOutputLayer<4>> {
public:
    BoxNmsLimitLayer(ArrayRef<Shape> shapes, Operand scores, Operand boxes, Operand batchInfo)
        : FixedOperandLayerBase({scores, boxes, batchInfo}, shapes) {}

    float mScoreThreshold = 0;
    int32_t mMaxNumBox = 0;
    int32_t mKernelKind = 0;
    float mIoUThreshold = 0;
    float mSigma = 0;
    float mNmsScoreThreshold = 0;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>(
            "mScoreThreshold", &BoxNmsLimitLayer::mScoreThreshold, "scoreThreshold"),
        MakeAttribute<AttributeRole::kAssigned>("mMaxNumBox", &BoxNmsLimitLayer::mMaxNumBox,
                                                "maxNumBox"),
        MakeAttribute<AttributeRole::kAssigned>("mKernelKind", &BoxNmsLimitLayer::mKernelKind,
                                                "kernelKind"),
        MakeAttribute<AttributeRole::kAssigned>("mIoUThreshold", &BoxNmsLimitLayer::mIoUThreshold,
                                                "iouThreshold"),
        MakeAttribute<AttributeRole::kAssigned>("mSigma", &BoxNmsLimitLayer::mSigma, "sigma"),
        MakeAttribute<AttributeRole::kAssigned>(
            "mNmsScoreThreshold", &BoxNmsLimitLayer::mNmsScoreThreshold, "nmsScoreThreshold"),
    };
};

/// Operands: region proposals, box deltas, batch indices, image dimension info.
class BboxTransformLayer
    : public QuaternaryLayerBase<Layer::Kind::BboxTransformLayer, SingleOutputLayer> {
public:
    BboxTransformLayer(const Shape& shape, Operand proposals, Operand deltas, Operand batchIndices,
                       Operand imageInfo)
        : FixedOperandLayerBase({proposals, deltas, batchIndices, imageInfo}, shape) {}
};

/// Operands: scores, box deltas, anchors, image sizes. Results: scores, boxes and batch indices,
/// sized by the data.
class GenerateProposalsLayer
    : public QuaternaryLayerBase<Layer::Kind::GenerateProposalsLayer, MultipleOutputLayer<3>> {
public:
    GenerateProposalsLayer(ArrayRef<Shape> shapes, Operand scores, Operand deltas, Operand anchors,
                           Operand imageSizes, float spatialHeight, float spatialWidth,
                           int32_t preNMSTopN, int32_t postNMSTopN, float iouThreshold,
                           float minSize)
        : FixedOperandLayerBase({scores, deltas, anchors, imageSizes}, shapes),
          mSpatialHeight(spatialHeight),
          mSpatialWidth(spatialWidth),
          mPreNMSTopN(preNMSTopN),
          mPostNMSTopN(postNMSTopN),
          mIouThreshold(iouThreshold),
          mMinSize(minSize) {}

    float mSpatialHeight;
    float mSpatialWidth;
    int32_t mPreNMSTopN;
    int32_t mPostNMSTopN;
    float mIouThreshold;
    float mMinSize;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mSpatialHeight", &GenerateProposalsLayer::mSpatialHeight, "spatialHeight"),
        MakeAttribute("mSpatialWidth", &GenerateProposalsLayer::mSpatialWidth, "spatialWidth"),
        MakeAttribute("mPreNMSTopN", &GenerateProposalsLayer::mPreNMSTopN, "preNMSTopN"),
        MakeAttribute("mPostNMSTopN", &GenerateProposalsLayer::mPostNMSTopN, "postNMSTopN"),
        MakeAttribute("mIouThreshold", &GenerateProposalsLayer::mIouThreshold, "iouThreshold"),
        MakeAttribute("mMinSize", &GenerateProposalsLayer::mMinSize, "minSize"),
    };
};

/// Results: keypoint scores and keypoint locations.
class HeatmapMaxKeyLayer
    : public BinaryLayerBase<Layer::Kind::HeatmapMaxKeyLayer, MultipleOutputLayer<2>> {
public:
    HeatmapMaxKeyLayer(ArrayRef<Shape> shapes, Operand heatmaps, Operand boxes)
        : FixedOperandLayerBase({heatmaps, boxes}, shapes) {}
};

}  // namespace qavren::qir
