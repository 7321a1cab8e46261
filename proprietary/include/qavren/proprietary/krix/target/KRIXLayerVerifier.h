#pragma once

// Which layers a KRIX version runs, and why it refuses the others. Each visited layer opens a
// scope that checks its data types against the version's capability table and its ranks, then
// the rules of its kind, and at the end whether its commands fit the accelerator.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/compiler/TargetCapability.h"
#include "qavren/compiler/plan/LayerVerifier.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

namespace tile {
class CapabilityMemo;
}  // namespace tile

class KRIXLayerVerifier;

/// The checks of one layer. Opening it checks the data types, then the ranks. With
/// `kCheckBuffer` closing it checks, for a layer still supported, that its commands fit.
template <bool kCheckBuffer>
class KRIXVerificationScope : public compiler::VerificationScope<KRIXLayerVerifier> {
public:
    KRIXVerificationScope(KRIXLayerVerifier& verifier, const qir::Layer& layer);
    ~KRIXVerificationScope();

    void CommonCheck();
    /// Each data input that is no constant, then each result, against the capability table.
    void CheckDataType();
    /// One line for the first tensor above the kind's rank limit.
    void CheckTensorRank();
    compiler::TargetCapability GetTargetCapability() const;

    /// Refuses the layer with one more reason line.
    void Fail(std::string_view message);

    /// Whether what the layer becomes fits: its commands' extents their fields, and their tiles
    /// the on-chip buffers. One line for each layer that does not.
    void CheckKRIXBuffer();
    void CheckKRIXBuffer(const qir::Layer& layer);
    void CheckKRIXBuffer(const qir::LayerList& layers);
};

using KRIXScope = KRIXVerificationScope<true>;
using KRIXBaseScope = KRIXVerificationScope<false>;

/// Visits each layer of one list once, in order. The options and the list outlive it.
class KRIXLayerVerifier : public compiler::LayerVerifierBase {
public:
    /// `memo`, when given, holds the fit answers of earlier questions of the same compile; it
    /// outlives the verifier.
    KRIXLayerVerifier(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                      const qir::LayerList& layers, bool collectReports,
                      tile::CapabilityMemo* memo = nullptr);

    compiler::TargetId::Kind GetKind() const { return mKind; }

    void VisitOutputLayer(const qir::OutputLayer& layer) override { SkipVerification(layer); }
    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) override;
    void VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) override;
    void VisitConv3DLayer(const qir::Conv3DLayer& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;

    /// One line for each result, then operand, with a dynamic extent.
    template <bool kCheckBuffer>
    void RejectDynamicShape(KRIXVerificationScope<kCheckBuffer>& scope, const qir::Layer& layer);
    /// The same: a dynamic batch is refused too.
    template <bool kCheckBuffer>
    void RejectDynamicDimExceptBatch(KRIXVerificationScope<kCheckBuffer>& scope,
                                     const qir::Layer& layer) {
        RejectDynamicShape(scope, layer);
    }
    /// One line for each operand whose bit width differs from the first result's.
    void CheckInputOuputSameBitWidth(KRIXScope& scope, const qir::Layer& layer);
    /// One line for each result, then listed tensor, whose batch is 256 or more.
    void CheckBatch(KRIXScope& scope, const qir::Layer& layer,
                    std::initializer_list<const qir::Tensor*> tensors);
    /// One line for each result, then listed tensor, whose batch is not 1.
    void CheckBatchX2Y(KRIXScope& scope, const qir::Layer& layer,
                       std::initializer_list<const qir::Tensor*> tensors);
    /// A one-channel DepthToSpace or SpaceToBatch must not feed a convolution.
    void CheckX2YUsers(KRIXScope& scope, const qir::Layer& layer);

    template <bool kCheckBuffer>
    void CheckConvFilter(KRIXVerificationScope<kCheckBuffer>& scope,
                         const qir::Convolution2DBase& convolution, uint32_t max);
    template <bool kCheckBuffer>
    void CheckConvStride(KRIXVerificationScope<kCheckBuffer>& scope, NNSize stride,
                         std::initializer_list<uint32_t> list, uint32_t maxH, uint32_t maxW);
    template <bool kCheckBuffer>
    void CheckConvInputChannel(KRIXVerificationScope<kCheckBuffer>& scope,
                               const qir::ConvolutionBase& convolution);
    template <bool kCheckBuffer>
    void CheckConvDynamicWeight(KRIXVerificationScope<kCheckBuffer>& scope,
                                const qir::ConvolutionBase& convolution, qir::Layer::Kind kind);
    template <bool kCheckBuffer>
    void CheckBias(KRIXVerificationScope<kCheckBuffer>& scope,
                   const qir::ConvolutionBase& convolution);
    template <bool kCheckBuffer>
    void CheckFilterType(KRIXVerificationScope<kCheckBuffer>& scope,
                         const qir::ConvolutionBase& convolution);

    /// Validity (when `checkValid`), the strided point-wise rule, then the encoding.
    template <typename Layer>
    void CheckPadding(KRIXScope& scope, const Layer& layer, const NNPadding& padding,
                      bool checkValid);
    void CheckPadding(KRIXScope& scope, const qir::AvgPool3DLayer& layer,
                      const NNPadding3D& padding, bool checkValid);
    void CheckEncoding(KRIXScope& scope, const NNPadding& padding);
    void CheckEncoding(KRIXScope& scope, const NNPadding3D& padding);

    /// Where the buffer-fit check builds its scratch layers.
    const qir::Context& GetScratchContext() const { return mScratch; }

    /// Whether the tiler fits the layer's commands on the on-chip buffers.
    bool FitsOnChip(const qir::Layer& layer);
    /// The layers that the fit is asked of in place of `layer`, which the tiler does not take
    /// itself; none when it does. They read scratch tensors, or the layer's own operands until
    /// they are destroyed.
    std::vector<qir::LayerPtr> GetFitReplacements(const qir::Layer& layer) const;

private:
    /// Dilation width, then height, in {1, 2, 4, 8}.
    void CheckDilation(KRIXScope& scope, const qir::Convolution2DBase& convolution);
    /// Both strides 1, for a dilated convolution.
    void CheckDilatedStride(KRIXScope& scope, const qir::Convolution2DBase& convolution);
    template <bool kCheckBuffer>
    void CheckQuantizationRule(KRIXVerificationScope<kCheckBuffer>& scope,
                               const qir::ConvolutionBase& convolution);

    compiler::TargetId::Kind mKind;
    qir::Context mScratch;
    tile::CapabilityMemo* mMemo;
};

/// Whether the output stage can requantise the convolution's accumulator to its output.
bool CheckQuantization(compiler::TargetId::Kind kind, const qir::ConvolutionBase& convolution,
                       const compiler::CompilerOptions& options);

/// The element-wise requantiser's test, by the output's element kind; fatal for a kind the
/// accelerator does not compute in.
struct CheckElwRquByType {
    static bool Apply(qir::DataType type, const qir::ConvolutionBase& convolution);
};

/// Whether the product of the input and first filter scales over the output scale has a shift
/// below 32 in the batch-norm adder of element type T; true without quantisation, or when every
/// factor is below 1.
template <typename T>
bool CheckQuantizationByElwRqu(const qir::ConvolutionBase& convolution);

/// Whether N, H, W or the product N x H x W of the tensor's 4-D form exceeds `limit`.
bool IsNxHxWOverSize(const qir::Tensor& tensor, unsigned limit);

}  // namespace qavren::krix::V1_X
