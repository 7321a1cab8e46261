#pragma once

// The rules that every KRIX version's legalizer shares: each turns one layer that the accelerator
// cannot run as it stands into an equivalent run of layers that it can, and states exactly when it
// fires. Support is decided elsewhere, on what the rules emit.

#include <functional>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/LayerConverter.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::tile {
class CapabilityMemo;
}  // namespace qavren::krix::V1_X::tile

namespace qavren::krix {

/// A layer converter for one layer at a time, built on the stack. It owns nothing: every layer,
/// constant and shape that it makes lives in its context. A layer gives the same rewrite each
/// time it is visited, and every rewrite makes progress, so that converting what a rule emits
/// ends.
class LegalizerBase : public qir::LayerConverter {
public:
    /// The shared rules alone, as the version's legalizer applies them. The options outlive it;
    /// so does `fitMemo` when given, the fit answers of the same compile that its trials of
    /// fewer channels share.
    LegalizerBase(const qir::Context& context, compiler::TargetId::Kind kind,
                  const compiler::CompilerOptions& options,
                  V1_X::tile::CapabilityMemo* fitMemo = nullptr);

    /// Makes the identity filters of width-changing conversions as zeros of their shapes, for a
    /// caller that reads what the legalizer makes by shapes alone: a conversion over a thousand
    /// channels has a filter of a million elements.
    void BuildFiltersByShape() { mFiltersByShape = true; }

    void VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) override;
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override;
    void VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) override;
    void VisitElementWiseDivLayer(const qir::ElementWiseDivLayer& layer) override;
    void VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) override;
    void VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) override;
    void VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) override;
    void VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) override;
    void VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) override;
    void VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) override;
    void VisitLayerNormLayer(const qir::LayerNormLayer& layer) override;
    void VisitSumLayer(const qir::SumLayer& layer) override;
    void VisitSquaredDifferenceLayer(const qir::SquaredDifferenceLayer& layer) override;
    void VisitMirrorPadLayer(const qir::MirrorPadLayer& layer) override;
    void VisitPadLayer(const qir::PadLayer& layer) override;
    void VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) override;
    void VisitRecip2DSumLayer(const qir::Recip2DSumLayer& layer) override;
    void VisitRecipSqrtOf2DMeanLayer(const qir::RecipSqrtOf2DMeanLayer& layer) override;
    void VisitAvgPool3DLayer(const qir::AvgPool3DLayer& layer) override;
    void VisitL2Pool3DLayer(const qir::L2Pool3DLayer& layer) override;
    void VisitMaxPool3DLayer(const qir::MaxPool3DLayer& layer) override;
    void VisitMinPool3DLayer(const qir::MinPool3DLayer& layer) override;
    void VisitPowLayer(const qir::PowLayer& layer) override;
    void VisitReduceMaxLayer(const qir::ReduceMaxLayer& layer) override;
    void VisitReduceMinLayer(const qir::ReduceMinLayer& layer) override;
    void VisitReverseLayer(const qir::ReverseLayer& layer) override;
    void VisitRSqrtLayer(const qir::RSqrtLayer& layer) override;
    void VisitSplitLayer(const qir::SplitLayer& layer) override;
    void VisitTileLayer(const qir::TileLayer& layer) override;
    void VisitPackLayer(const qir::PackLayer& layer) override;
    void VisitUnpackLayer(const qir::UnpackLayer& layer) override;

    /// Rebuilds a layer whose input or output is not 4-D between reshapes to and from the 4-D
    /// form; false for a 4-D layer. Instances: InstanceNorm, LayerNorm, SoftMax, Sum and Mean.
    template <typename T>
    bool NormalizeQir(const T& layer);

    /// Computes the layer in `type` between conversions of its input and output; false when
    /// both already have it. Instances: InstanceNorm, LayerNorm, SoftMax and Sum.
    template <typename T>
    bool LegalizeIOToFPType(const T& layer, qir::DataType type);
    /// An 8-bit SoftMax computed in `type`: each code less its row's largest, exact in the
    /// codes, becomes a value of `type` only then, which rounds it at its own small magnitude
    /// rather than at the input's.
    void LegalizeEightBitSoftMax(const qir::SoftMaxLayer& layer, qir::DataType type);

    /// A constant of one element of the shape's data type standing for `value`: for a
    /// quantised type the largest element with the scale that makes it `value`.
    static qir::Constant* CreateConstForHardSwish(const qir::Context& context,
                                                  const qir::Shape& shape, float value);

    /// x x ReLU6(x + 3) / 6, with the intermediate quantisation of element type T.
    template <typename T>
    struct MapHardSwishDispatchee {
        static void Run(const qir::Context& context, const qir::HardSwishLayer& hardSwish,
                        qir::LayerBuilder& builder);
    };

    /// `tensor` broadcast along one more axis towards `target` by the factors of the target's
    /// axes; null when no factor repeats anything.
    qir::Tensor* BroadcastByConcat(qir::Tensor* tensor,
                                   const qir::Dimensions::BroadcastFactors& factors,
                                   const qir::Dimensions& target);

    /// a - b as a channel-wise addition of the negated constant b, for floats.
    bool LegalizeSubToBnAddImpl(const qir::Shape& output, qir::Tensor* a, qir::Tensor* b);

    /// Whether every element of the constant stands for `value`; true for none.
    static bool IsValue(const qir::Constant& constant, float value);

    /// The pool's input sampled at its strides: a pool of a 1 x 1 window.
    static qir::StridedSliceLayer* MapPoolToStridedSlice(qir::LayerBuilder& builder,
                                                         const qir::Pool2DBase& pool);

    /// Builds one border of a padded tensor: (builder, border shape, tensor so far, axis,
    /// whether the border goes before it) to the border.
    using PadFill = std::function<qir::Tensor*(qir::LayerBuilder&, const qir::Shape&, qir::Tensor*,
                                               uint32_t, bool)>;
    /// The pad as concatenations of borders, axis by axis.
    void LegalizePadBase(const qir::PadBase& pad, const PadFill& fill);

    /// Pools a [d, 1, e, b] tensor over the window (W = e, H = 1) into [d, 1, 1, b].
    using ReducePool =
        std::function<qir::Tensor*(qir::LayerBuilder&, const qir::Shape&, qir::Tensor*, NNSize)>;
    /// The reduction as one pooling per reduced axis, between reshapes.
    void LegalizeReduceBase(const qir::ReduceBase& reduce, const ReducePool& pool);

    /// The power of a constant integer exponent by squaring, and its reciprocal for a negative
    /// exponent.
    void LegalizePowerOfN(const qir::PowLayer& pow);

    /// A mean over the channels, from KRIX 2.0 on, as a mean over H and W of the transpose.
    bool LegalizeMeanOnChannel(const qir::MeanLayer& mean);
    /// A mean over H and W as one average pool of the plane, when the window allows it.
    bool LegalizeMeanOnHW(const qir::MeanLayer& mean, uint32_t maxWindow);

    /// Convolutions and quantisation layers as convolutions the accelerator runs. The
    /// conditional ones answer whether they emitted anything.
    /// A batch above `maxBatch` as convolutions of at most that many images, concatenated on N.
    /// Instances: Conv2D, DepthwiseConv2D, GroupConv2D and TransposeConv2D.
    template <typename T>
    bool LegalizeBatchedConv(const T& conv, uint32_t maxBatch);
    void LegalizeFCtoConv2D(const qir::FullyConnectedLayer& fc);
    /// Over chunks of at most `n` input channels, below the convolution's own count.
    void SplitIC(const qir::Conv2DLayer& conv, uint32_t n);
    bool LegalizeDilatedConv2D(const qir::Convolution2DBase& conv);
    /// A strided 1 x 1 convolution of the input sampled at its strides.
    bool LegalizeStridedPointwiseConv2D(const qir::Conv2DLayer& conv);
    /// A depthwise convolution of one input channel as an ordinary one.
    bool Legalize1ToNDepthwiseConv2D(const qir::DepthwiseConv2DLayer& dw);
    /// A stride above the filter with the filter grown to the stride.
    bool LegalizeLargeStrideConv2D(const qir::Conv2DLayer& conv);
    void LegalizeTransposeConv2D(const qir::TransposeConv2DLayer& tconv);
    /// One convolution per group, concatenated on C; nothing for a filter or bias that is not
    /// constant.
    void LegalizeGroupConv2D(const qir::GroupConv2DLayer& gconv);
    /// `limit` is the most channels that one convolution takes of the input's type: a layer
    /// that changes the width over more is kept.
    void LegalizeQuantOrRequantToConv2D(const qir::Layer& layer, uint32_t limit);
    void LegalizeDequantToConv2D(const qir::DequantizeLayer& dequantize, uint32_t limit);
    /// A requantisation between types of one width as a channel-wise addition of real 0.
    void LegalizeRequantToBnAdd(const qir::RequantizeLayer& requantize);
    /// The quantisation layer as a dummy convolution on its 4-D input, or, where one over an
    /// identity filter of every channel does not fit, as dummy convolutions over runs of the
    /// channels concatenated on C; the last layer appended is returned. Nothing is appended, and
    /// null returned, for an identity filter over more than `limit` channels.
    qir::Layer* MapQuantizationOpsToConv2D(qir::LayerBuilder& builder, const qir::Layer& layer,
                                           float filterScale, uint32_t limit, uint32_t filterValue);
    /// The most channels, found as the buffer search finds input channels, over which a run of
    /// a conversion from `input`'s shape into `result`'s with a bias of type `bias` fits: all of
    /// the result's when one convolution does, 0 when not even one channel does. Its trials
    /// build no filter.
    uint32_t FindConversionRun(const qir::Shape& input, const qir::Shape& result,
                               qir::DataType bias) const;
    /// The dummy convolution marked as such and appended.
    qir::Layer* InsertDummyConvolution(qir::LayerBuilder& builder,
                                       qir::Convolution2DBase* convolution) const;

    /// Data movement as loads and stores of 4-D boxes with pitch multipliers: each emits its
    /// replacement and answers true.
    bool LegalizeSlice(const qir::SliceLayer& slice);
    /// Of rank 1 to 4; fatal for another.
    bool LegalizeStridedSlice(const qir::StridedSliceLayer& stridedSlice);
    bool LegalizeBatchToSpace(const qir::BatchToSpaceLayer& batchToSpace);
    /// Exact for an input batch of 1; a padded one is padded first and rewritten again.
    bool LegalizeSpaceToBatch(const qir::SpaceToBatchLayer& spaceToBatch);
    bool LegalizeSpaceToDepth(const qir::SpaceToDepthLayer& spaceToDepth);
    /// Column by column, each column's channels reshaped into its block.
    bool LegalizeDepthToSpaceToSplitX(const qir::DepthToSpaceLayer& depthToSpace);

    /// Builds a MaxPool2D or MinPool2D: (builder, shape, input, filter, stride, padding).
    using CreatePool = std::function<qir::Tensor*(qir::LayerBuilder&, const qir::Shape&,
                                                  qir::Tensor*, NNSize, NNSize, NNPadding)>;
    /// A stride-1 max or min pool of a window above `maxKernel` that keeps the input's extent,
    /// as a cascade of windows of at most `maxKernel`.
    void LegalizeLargeMinMaxPoolStride1(const qir::Pool2DBase& pool, uint32_t maxKernel,
                                        const CreatePool& create);
    /// A global average pool of a plane above the "cascaded-pooling" limit as strided average
    /// pools of at most `maxKernel`, each corrected for its padding, and a last pool.
    void LegalizeAvgPoolByCascaded(const qir::AvgPool2DLayer& avgPool, uint32_t maxKernel);

protected:
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    V1_X::tile::CapabilityMemo* mFitMemo;

private:
    bool mFiltersByShape = false;

    template <typename T>
    void VisitElementWise(const T& layer);

    template <typename T>
    bool TrySwapInputsForBroadcast(const T& layer);
    template <typename T>
    bool TryLegalizeXYBroadcast(const T& layer);
    template <typename T>
    bool TrySwapInputsForConvElwFuse(const T& layer);
    template <typename T>
    bool TryLegalizeElwBroadcast(const T& layer);
    template <typename T>
    bool TryLegalizeElwBroadcastBySplit(const T& layer);
    bool TryLegalizeSubToBnAdd(const qir::ElementWiseSubLayer& layer);
    bool TryLegalizeRSubToBnAdd(const qir::ElementWiseRSubLayer& layer);
    bool TryLegalizeElementWiseDiv(const qir::ElementWiseDivLayer& layer);

    /// `tensor` concatenated with itself along `axis` until it is `count` times as long.
    qir::Tensor* ConcatByDoubling(qir::Tensor* tensor, int32_t axis, uint32_t count);
    /// A concatenation along `axis`, its shape the first's with the extents summed.
    qir::Tensor* Concat(ArrayRef<qir::Tensor*> tensors, int32_t axis);

    template <typename Pool2D, typename Pool3D>
    void LegalizePool3D(const Pool3D& pool);
};

}  // namespace qavren::krix
