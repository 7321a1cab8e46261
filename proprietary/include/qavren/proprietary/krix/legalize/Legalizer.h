#pragma once

// The legalizer of the KRIX 1.x accelerators: the shared rules, and the rewrites of the layer
// kinds whose form these versions need in their own way.

#include <array>
#include <cstdint>

#include "qavren/common/ArrayRef.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::krix::V1_X {

/// Converts one layer at a time into layers that KRIX 1.x runs; every other kind goes to the
/// shared rules. Owns nothing: what it makes lives in its context.
class Legalizer : public LegalizerBase {
public:
    using LegalizerBase::LegalizerBase;

    void VisitPReluLayer(const qir::PReluLayer& layer) override;
    void VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) override;
    void VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) override;
    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) override;
    void VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) override;
    void VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;
    void VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) override;
    void VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) override;
    void VisitMinPool2DLayer(const qir::MinPool2DLayer& layer) override;
    void VisitQLSTMLayer(const qir::QLSTMLayer& layer) override;
    void VisitMeanLayer(const qir::MeanLayer& layer) override;
    void VisitSquareLayer(const qir::SquareLayer& layer) override;
    void VisitQuantizeLayer(const qir::QuantizeLayer& layer) override;
    void VisitDequantizeLayer(const qir::DequantizeLayer& layer) override;
    void VisitRequantizeLayer(const qir::RequantizeLayer& layer) override;
    void VisitSliceLayer(const qir::SliceLayer& layer) override;
    void VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) override;
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) override;
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override;
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override;
    /// Kept when the accelerator rearranges it itself and a single-channel result goes to graph
    /// outputs alone: no reader but an Output layer takes one channel per block.
    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) override;
    /// A transpose that moves the batch as a transpose of two axes between reshapes that fold
    /// the batch into the plane, followed by one that keeps the batch; others are kept.
    void VisitTransposeLayer(const qir::TransposeLayer& layer) override;

    /// A convolution over more input channels than the on-chip buffers take at once, over
    /// chunks of as many as they do.
    bool LegalizeLongICConv2D(const qir::Conv2DLayer& conv);
    /// The convolution of a conversion into a quantised type that does not fit, over runs of as
    /// many channels as do: a split of its input channels would close its partial sums with the
    /// same conversion again.
    bool LegalizeLongConversion(const qir::Conv2DLayer& conv);
    /// A depthwise convolution with a constant filter that does not fit, over chunks of channels
    /// that do.
    bool LegalizeLargeDepthwiseConv2D(const qir::DepthwiseConv2DLayer& dw);
    /// A run-time filter of an asymmetric type: the convolution of input and filter requantised
    /// to symmetric Int16 of their own scales. Instances: Conv2D and DepthwiseConv2D.
    template <typename T>
    bool LegalizeAsymmetricDynamicWeight(const T& conv);

private:
    template <typename T>
    void VisitChannelWise(const T& layer);
    template <typename T>
    void VisitMinMaxPool(const T& layer);
};

/// Whether the accelerator rearranges the DepthToSpace itself: a block of 2 over 16 input
/// channels, or over 4 when the version 1.5 tiler fits its 4- and 1-channel commands.
bool IsHWSupport(const compiler::CompilerOptions& options, const qir::DepthToSpaceLayer& layer);
/// Never: a SpaceToBatch is always rewritten into strided slices.
bool IsHWSupport(const compiler::CompilerOptions& options, const qir::SpaceToBatchLayer& layer);
/// Never: a SpaceToDepth is always rewritten into strided slices.
bool IsHWSupport(const compiler::CompilerOptions& options, const qir::SpaceToDepthLayer& layer);

/// The permutation that takes tensors whose axes are in `order` (of the original's) to `perm`:
/// entry i is the position of perm[i] in `order`. Both hold four axes.
std::array<int32_t, 4> CalculateNewPerm(ArrayRef<int32_t> perm, ArrayRef<int32_t> order);

/// Whether the permutation leaves every axis in place.
bool IsRedundantTranspose(ArrayRef<int32_t> perm);

/// A Reshape of `operand` to its shape with the extents `dimensions`, appended.
qir::ReshapeLayer* MakeReshape(qir::LayerBuilder& builder, qir::Tensor* operand,
                               ArrayRef<uint32_t> dimensions);

/// A Transpose of the four-axis `operand` by `perm`, appended; the permutation is a constant of
/// the builder's context.
qir::TransposeLayer* MakeTranspose(qir::LayerBuilder& builder, qir::Tensor* operand,
                                   ArrayRef<int32_t> perm);

/// The input channels of each chunk that the convolution is computed over so that every chunk
/// fits on chip: its own count when it fits whole; a multiple of 16 (32 with a run-time filter)
/// when the chunk is larger than that; 0 when not even one channel fits. A chunk of an 8-bit
/// output fits with its wider partial sums where their number still sums within a step. The
/// trials' answers and the count go to `fitMemo` when given.
uint32_t GetConv2DSplitICSize(const qir::Context& context, const qir::Conv2DLayer& conv,
                              compiler::TargetId::Kind kind,
                              const compiler::CompilerOptions& options,
                              tile::CapabilityMemo* fitMemo = nullptr);

/// Whether a mean of the plane should first be shrunk by local pools: a floating type with a
/// plane wider or taller than 64.
bool NeedShrink(const qir::Shape& shape);

/// Whether `extent`, divided by the windows from 8 down to 2 as long as each divides it, comes to
/// at most 64.
bool IsShrinkableByLocalPooling(uint32_t extent);

/// The largest window from 8 down to 1 that divides `extent`.
uint32_t GetMaxPoolingFilterSize(uint32_t extent);

/// `constant`, one element of it, repeated into a vector of `channels` elements of its type and
/// quantisation; null unless it has one element.
qir::Constant* ConvertScalarToVector(const qir::Context& context, const qir::Constant& constant,
                                     uint32_t channels);

}  // namespace qavren::krix::V1_X
