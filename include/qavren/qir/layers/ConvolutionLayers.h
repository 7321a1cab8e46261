#pragma once

#include <cstdint>
#include <tuple>

#include "qavren/common/Geometry.h"
#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Operands: input, filter, bias.
class ConvolutionBase : public SingleOutputLayer, public FamilyTest<LayerFamily::ConvolutionBase> {
public:
    using FamilyTest::classof;

    Tensor* GetInput() const { return GetOperand(0); }
    Tensor* GetFilter() const { return GetOperand(1); }
    Tensor* GetBias() const { return GetOperand(2); }

    /// The bias when it is a constant, else null.
    const Constant* GetConstBias() const { return dyn_cast<Constant>(GetBias()); }

    bool HasDynamicWeight() const { return !isa<Constant>(GetFilter()); }
    bool UsePerChannelQuant() const { return GetFilter()->GetShape().IsPerChannelQuant(); }

    /// A floating-point input with a quantised filter.
    bool UseHybridQuant() const;

protected:
    ConvolutionBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

class Convolution2DBase : public ConvolutionBase,
                          public FamilyTest<LayerFamily::Convolution2DBase> {
public:
    using FamilyTest<LayerFamily::Convolution2DBase>::classof;

    NNSize mStride;
    NNPadding mPadding;
    NNSize mDilationRate;

protected:
    Convolution2DBase(Kind kind, const Shape& shape, NNSize stride, NNPadding padding,
                      NNSize dilationRate)
        : ConvolutionBase(kind, shape),
          mStride(stride),
          mPadding(padding),
          mDilationRate(dilationRate) {}
};

class Convolution3DBase : public ConvolutionBase,
                          public FamilyTest<LayerFamily::Convolution3DBase> {
public:
    using FamilyTest<LayerFamily::Convolution3DBase>::classof;

    NNSize3D mStride;
    NNPadding3D mPadding;
    NNSize3D mDilationRate;

protected:
    Convolution3DBase(Kind kind, const Shape& shape, NNSize3D stride, NNPadding3D padding,
                      NNSize3D dilationRate)
        : ConvolutionBase(kind, shape),
          mStride(stride),
          mPadding(padding),
          mDilationRate(dilationRate) {}
};

/// The attributes that every two-dimensional convolution passes to its constructor.
inline constexpr auto kConvolution2DAttributes = std::tuple{
    MakeAttribute("mStride", &Convolution2DBase::mStride, "stride"),
    MakeAttribute("mPadding", &Convolution2DBase::mPadding, "padding"),
    MakeAttribute("mDilationRate", &Convolution2DBase::mDilationRate, "dilationRate"),
};

class Conv2DLayer : public TernaryLayerBase<Layer::Kind::Conv2DLayer, Convolution2DBase> {
public:
    Conv2DLayer(const Shape& shape, Operand input, Operand filter, Operand bias, NNSize stride,
                NNPadding padding, NNSize dilationRate)
        : FixedOperandLayerBase({input, filter, bias}, shape, stride, padding, dilationRate) {}

    static constexpr auto kAttributes = kConvolution2DAttributes;
};

class DepthwiseConv2DLayer
    : public TernaryLayerBase<Layer::Kind::DepthwiseConv2DLayer, Convolution2DBase> {
public:
    DepthwiseConv2DLayer(const Shape& shape, Operand input, Operand filter, Operand bias,
                         NNSize stride, NNPadding padding, NNSize dilationRate)
        : FixedOperandLayerBase({input, filter, bias}, shape, stride, padding, dilationRate) {}

    /// Output channels per input channel; 0 for an input without channels.
    uint32_t GetMultiplier() const;

    static constexpr auto kAttributes = kConvolution2DAttributes;
};

class GroupConv2DLayer : public TernaryLayerBase<Layer::Kind::GroupConv2DLayer, Convolution2DBase> {
public:
    GroupConv2DLayer(const Shape& shape, Operand input, Operand filter, Operand bias, NNSize stride,
                     NNPadding padding, NNSize dilationRate)
        : FixedOperandLayerBase({input, filter, bias}, shape, stride, padding, dilationRate),
          mNumGroups(ComputeNumGroups(input, filter)) {}

    /// Input channels over filter channels; 0 for a filter without channels.
    static uint32_t ComputeNumGroups(const Tensor* input, const Tensor* filter);

    uint32_t mNumGroups;

    static constexpr auto kAttributes = std::tuple_cat(
        kConvolution2DAttributes, std::tuple{MakeAttribute<AttributeRole::kComputed>(
                                      "mNumGroups", &GroupConv2DLayer::mNumGroups, "numGroups")});
};

class TransposeConv2DLayer
    : public TernaryLayerBase<Layer::Kind::TransposeConv2DLayer, Convolution2DBase> {
public:
    TransposeConv2DLayer(const Shape& shape, Operand input, Operand filter, Operand bias,
                         NNSize stride, NNPadding padding, NNSize dilationRate)
        : FixedOperandLayerBase({input, filter, bias}, shape, stride, padding, dilationRate) {}

    static constexpr auto kAttributes = kConvolution2DAttributes;
};

/// A transposed convolution as a stride-1 convolution over the input with `mDeconvRate` zeros
/// between its elements.
class TransposeConv2DVariant
    : public TernaryLayerBase<Layer::Kind::TransposeConv2DVariant, Convolution2DBase> {
public:
    static constexpr NNSize kStride = {1, 1};

    TransposeConv2DVariant(const Shape& shape, Operand input, Operand filter, Operand bias,
                           NNPadding padding, NNSize deconvRate, NNSize dilationRate)
        : TransposeConv2DVariant(shape, input, filter, bias, deconvRate, kStride, padding,
                                 dilationRate) {}

    /// For restoring stored layers; every other creator uses kStride.
    TransposeConv2DVariant(const Shape& shape, Operand input, Operand filter, Operand bias,
                           NNSize deconvRate, NNSize stride, NNPadding padding, NNSize dilationRate)
        : FixedOperandLayerBase({input, filter, bias}, shape, stride, padding, dilationRate),
          mDeconvRate(deconvRate) {}

    /// The variant of `transposeConv`, with its operands and result shape.
    explicit TransposeConv2DVariant(const TransposeConv2DLayer& transposeConv);

    /// The padding of the variant: the filter's dilated extent less one, less the transposed
    /// convolution's padding where it has any.
    static NNPadding ComputePadding(const TransposeConv2DLayer& transposeConv);

    TransposeConv2DVariant* CloneImpl(const Context& context) const;

    NNSize mDeconvRate;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mDeconvRate", &TransposeConv2DVariant::mDeconvRate, "deconvRate"),
        MakeAttribute("mStride", &TransposeConv2DVariant::mStride, "stride"),
        MakeAttribute("mPadding", &TransposeConv2DVariant::mPadding, "padding"),
        MakeAttribute("mDilationRate", &TransposeConv2DVariant::mDilationRate, "dilationRate"),
    };
};

class Conv3DLayer : public TernaryLayerBase<Layer::Kind::Conv3DLayer, Convolution3DBase> {
public:
    Conv3DLayer(const Shape& shape, Operand input, Operand filter, Operand bias, NNSize3D stride,
                NNPadding3D padding, NNSize3D dilationRate)
        : FixedOperandLayerBase({input, filter, bias}, shape, stride, padding, dilationRate),
          mNumGroups(ComputeNumGroups(input, filter)) {}

    /// The input's last extent over the filter's; 0 when the filter's is 0.
    static uint32_t ComputeNumGroups(const Tensor* input, const Tensor* filter);

    uint32_t mNumGroups;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mStride", &Conv3DLayer::mStride, "stride"),
        MakeAttribute("mPadding", &Conv3DLayer::mPadding, "padding"),
        MakeAttribute("mDilationRate", &Conv3DLayer::mDilationRate, "dilationRate"),
        MakeAttribute<AttributeRole::kComputed>("mNumGroups", &Conv3DLayer::mNumGroups,
                                                "numGroups"),
    };
};

class FullyConnectedLayer
    : public TernaryLayerBase<Layer::Kind::FullyConnectedLayer, ConvolutionBase> {
public:
    FullyConnectedLayer(const Shape& shape, Operand input, Operand filter, Operand bias)
        : FixedOperandLayerBase({input, filter, bias}, shape) {}

    uint32_t GetFilterBatchSize() const;
    uint32_t GetFilterChannelSize() const;

    /// The output's second-to-last extent is dynamic.
    bool IsDynamicBatch() const;
};

}  // namespace qavren::qir
