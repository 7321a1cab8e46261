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

private:
    template <typename T>
    void VisitChannelWise(const T& layer);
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

/// `constant`, one element of it, repeated into a vector of `channels` elements of its type and
/// quantisation; null unless it has one element.
qir::Constant* ConvertScalarToVector(const qir::Context& context, const qir::Constant& constant,
                                     uint32_t channels);

}  // namespace qavren::krix::V1_X
