#pragma once

#include <cstdint>
#include <iosfwd>
#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Its classes end with the height and width scaling factors, output over input extent.
class ResizeBase : public SingleOutputLayer, public FamilyTest<LayerFamily::ResizeBase> {
public:
    using FamilyTest::classof;

    /// The scaling factor of a dynamic extent.
    static constexpr double kDynamicScale = 4294967295.0;

    uint32_t GetInputHeight() const;
    uint32_t GetInputWidth() const;
    uint32_t GetOutputHeight() const;
    uint32_t GetOutputWidth() const;

    /// The output extent at `index` over the input's, or kDynamicScale when either is dynamic
    /// or missing.
    double ComputeScalingFactor(Dimensions::Index index) const;

protected:
    ResizeBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

/// Operands: image, boxes, box indices.
class CropAndResizeLayer : public TernaryLayerBase<Layer::Kind::CropAndResizeLayer, ResizeBase> {
public:
    enum class Mode : uint32_t { BILINEAR = 0, NEAREST = 1 };

    CropAndResizeLayer(const Shape& shape, Operand image, Operand boxes, Operand boxIndices,
                       float extrapolationValue, Mode mode)
        : FixedOperandLayerBase({image, boxes, boxIndices}, shape),
          mExtrapolationValue(extrapolationValue),
          mMode(mode),
          mHeightScale(ComputeScalingFactor(Dimensions::H)),
          mWidthScale(ComputeScalingFactor(Dimensions::W)) {}

    float mExtrapolationValue;
    Mode mMode;
    double mHeightScale;
    double mWidthScale;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mExtrapolationValue", &CropAndResizeLayer::mExtrapolationValue,
                      "extrapolationValue"),
        MakeAttribute("mMode", &CropAndResizeLayer::mMode, "mode"),
        MakeAttribute<AttributeRole::kComputed>("mHeightScale", &CropAndResizeLayer::mHeightScale,
                                                "heightScale"),
        MakeAttribute<AttributeRole::kComputed>("mWidthScale", &CropAndResizeLayer::mWidthScale,
                                                "widthScale"),
    };
};

class ResizeLayer : public UnaryLayerBase<Layer::Kind::ResizeLayer, ResizeBase> {
public:
    enum class Mode : uint32_t { BILINEAR = 0, NEAREST = 1 };

    ResizeLayer(const Shape& shape, Operand input, Mode mode, bool alignCorners,
                bool halfPixelCenters)
        : FixedOperandLayerBase({input}, shape),
          mMode(mode),
          mAlignCorners(alignCorners),
          mHalfPixelCenters(halfPixelCenters),
          mHeightScale(ComputeScalingFactor(Dimensions::H)),
          mWidthScale(ComputeScalingFactor(Dimensions::W)) {}

    Mode mMode;
    bool mAlignCorners;
    bool mHalfPixelCenters;
    double mHeightScale;
    double mWidthScale;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mMode", &ResizeLayer::mMode, "mode"),
        MakeAttribute("mAlignCorners", &ResizeLayer::mAlignCorners, "alignCorners"),
        MakeAttribute("mHalfPixelCenters", &ResizeLayer::mHalfPixelCenters, "halfPixelCenters"),
        MakeAttribute<AttributeRole::kComputed>("mHeightScale", &ResizeLayer::mHeightScale,
                                                "heightScale"),
        MakeAttribute<AttributeRole::kComputed>("mWidthScale", &ResizeLayer::mWidthScale,
                                                "widthScale"),
    };
};

/// Operands: input, regions of interest, batch indices. Its creator writes the ratios and the
/// sampling counts right after construction.
class RoiAlignLayer : public TernaryLayerBase<Layer::Kind::RoiAlignLayer, SingleOutputLayer> {
public:
    RoiAlignLayer(const Shape& shape, Operand input, Operand regions, Operand batchIndices)
        : FixedOperandLayerBase({input, regions, batchIndices}, shape) {}

    float mHeightRatio = 0;
    float mWidthRatio = 0;
    int32_t mSamplingHeight = 0;
    int32_t mSamplingWidth = 0;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mHeightRatio", &RoiAlignLayer::mHeightRatio,
                                                "heightRatio"),
        MakeAttribute<AttributeRole::kAssigned>("mWidthRatio", &RoiAlignLayer::mWidthRatio,
                                                "widthRatio"),
        MakeAttribute<AttributeRole::kAssigned>("mSamplingHeight", &RoiAlignLayer::mSamplingHeight,
                                                "samplingHeight"),
        MakeAttribute<AttributeRole::kAssigned>("mSamplingWidth", &RoiAlignLayer::mSamplingWidth,
                                                "samplingWidth"),
    };
};

std::ostream& operator<<(std::ostream& out, CropAndResizeLayer::Mode mode);
std::ostream& operator<<(std::ostream& out, ResizeLayer::Mode mode);

}  // namespace qavren::qir
