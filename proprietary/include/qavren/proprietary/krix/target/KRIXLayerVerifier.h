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
#include "qavren/proprietary/krix/target/KRIXCapability.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

namespace tile {
class CapabilityMemo;
struct LayerLowering;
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
    /// Checks the data types against `offered` in place of the version's table, so that a rule
    /// can be asked for types that the table keeps away from it. The table outlives the
    /// verifier.
    KRIXLayerVerifier(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                      const qir::LayerList& layers, bool collectReports,
                      const CapabilityTable& offered, tile::CapabilityMemo* memo = nullptr);

    compiler::TargetId::Kind GetKind() const { return mKind; }
    /// The version's record, with the table that the data types are checked against.
    compiler::TargetCapability GetCapability() const;

    void VisitOutputLayer(const qir::OutputLayer& layer) override { SkipVerification(layer); }
    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) override;
    void VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) override;
    void VisitConv3DLayer(const qir::Conv3DLayer& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;

    void VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) override;
    void VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) override;
    void VisitMinPool2DLayer(const qir::MinPool2DLayer& layer) override;
    void VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) override;
    void VisitAvgPool3DLayer(const qir::AvgPool3DLayer& layer) override;
    void VisitL2Pool3DLayer(const qir::L2Pool3DLayer& layer) override;
    void VisitMaxPool3DLayer(const qir::MaxPool3DLayer& layer) override;
    void VisitMinPool3DLayer(const qir::MinPool3DLayer& layer) override;

    void VisitReLULayer(const qir::ReLULayer& layer) override;
    void VisitReLU1Layer(const qir::ReLU1Layer& layer) override;
    void VisitReLU6Layer(const qir::ReLU6Layer& layer) override;
    void VisitSigmoidLayer(const qir::SigmoidLayer& layer) override;
    void VisitTanhLayer(const qir::TanhLayer& layer) override;
    void VisitClipLayer(const qir::ClipLayer& layer) override;
    void VisitEluLayer(const qir::EluLayer& layer) override;
    void VisitPReluLayer(const qir::PReluLayer& layer) override;
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override;
    void VisitAbsLayer(const qir::AbsLayer& layer) override;
    void VisitNegLayer(const qir::NegLayer& layer) override;
    void VisitSquareLayer(const qir::SquareLayer& layer) override;
    void VisitExpLayer(const qir::ExpLayer& layer) override;
    void VisitRecipLayer(const qir::RecipLayer& layer) override;
    void VisitRSqrtLayer(const qir::RSqrtLayer& layer) override;
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override;
    void VisitPowLayer(const qir::PowLayer& layer) override;
    void VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) override;
    void VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) override;
    void VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) override;
    void VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) override;
    void VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) override;
    void VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) override;
    void VisitElementWiseDivLayer(const qir::ElementWiseDivLayer& layer) override;
    void VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) override;
    void VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) override;
    void VisitSquaredDifferenceLayer(const qir::SquaredDifferenceLayer& layer) override;

    void VisitReshapeLayer(const qir::ReshapeLayer& layer) override;
    void VisitTransposeLayer(const qir::TransposeLayer& layer) override;
    void VisitConcatLayer(const qir::ConcatLayer& layer) override;
    void VisitSliceLayer(const qir::SliceLayer& layer) override;
    void VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) override;
    void VisitSplitLayer(const qir::SplitLayer& layer) override;
    void VisitPackLayer(const qir::PackLayer& layer) override;
    void VisitUnpackLayer(const qir::UnpackLayer& layer) override;
    void VisitPadLayer(const qir::PadLayer& layer) override;
    void VisitMirrorPadLayer(const qir::MirrorPadLayer& layer) override;
    void VisitTileLayer(const qir::TileLayer& layer) override;
    void VisitReverseLayer(const qir::ReverseLayer& layer) override;
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override;
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) override;
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override;
    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) override;
    void VisitResizeLayer(const qir::ResizeLayer& layer) override;
    void VisitCropAndResizeLayer(const qir::CropAndResizeLayer& layer) override;
    void VisitCastLayer(const qir::CastLayer& layer) override;
    void VisitStoreLayer(const qir::StoreLayer& layer) override;

    void VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) override;
    void VisitLayerNormLayer(const qir::LayerNormLayer& layer) override;
    void VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) override;
    void VisitMeanLayer(const qir::MeanLayer& layer) override;
    void VisitReduceMaxLayer(const qir::ReduceMaxLayer& layer) override;
    void VisitReduceMinLayer(const qir::ReduceMinLayer& layer) override;
    void VisitSumLayer(const qir::SumLayer& layer) override;
    void VisitQLSTMLayer(const qir::QLSTMLayer& layer) override;
    void VisitQuantizeLayer(const qir::QuantizeLayer& layer) override;
    void VisitDequantizeLayer(const qir::DequantizeLayer& layer) override;
    void VisitRequantizeLayer(const qir::RequantizeLayer& layer) override;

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
    /// That a constant filter's packed form has a size of 32 bits, whatever channels the
    /// tiling leaves invalid before the first.
    template <bool kCheckBuffer>
    void CheckPackedFilterSize(KRIXVerificationScope<kCheckBuffer>& scope,
                               const qir::ConvolutionBase& convolution);

    /// Validity (when `checkValid`), the strided point-wise rule, then the encoding.
    template <typename Layer>
    void CheckPadding(KRIXScope& scope, const Layer& layer, const NNPadding& padding,
                      bool checkValid);
    void CheckPadding(KRIXScope& scope, const qir::Pool3DBase& layer, const NNPadding3D& padding,
                      bool checkValid);
    void CheckEncoding(KRIXScope& scope, const NNPadding& padding);
    void CheckEncoding(KRIXScope& scope, const NNPadding3D& padding);

    /// Where the buffer-fit check builds its scratch layers.
    const qir::Context& GetScratchContext() const { return mScratch; }
    /// The fit answers of the compile; null when the verifier keeps none.
    tile::CapabilityMemo* GetFitMemo() const { return mMemo; }

    /// Whether the tiler fits the layer's commands on the on-chip buffers; with
    /// `excludeChannelBlocks` without splitting the channels.
    bool FitsOnChip(const qir::Layer& layer, bool excludeChannelBlocks = false);

    /// Batches of a Reshape: below 256 on both sides when they are equal, else batch x height
    /// within 65535 on each side.
    void CheckBatchOfReshapeLayer(const qir::ReshapeLayer& reshape, KRIXScope& scope);
    /// While the layer is supported: at most 255 for the product of the kept extents before
    /// each reduced axis.
    void ReduceCommonCheck(KRIXScope& scope, const qir::ReduceBase& reduce);

    /// The rule that AvgPool2D, MaxPool2D and MinPool2D share: a 1x1, local or global window,
    /// else a large stride-1 window of a maximum or minimum that keeps the plane.
    void CheckPoolCommon(KRIXScope& scope, const qir::Pool2DBase& pool);
    /// The rule of every 3-D pool: a 1x1x1, local or global window.
    void CheckPool3D(KRIXScope& scope, const qir::Pool3DBase& pool);

private:
    /// The shared frame of a visit: the common checks, dynamic shapes, then `rules` while the
    /// layer is still supported; the buffer fit when the scope closes.
    template <typename Rules>
    void Verify(const qir::Layer& layer, Rules rules);
    /// The same bit widths, and batches below 256 for the results and the first input.
    void CheckUnary(KRIXScope& scope, const qir::Layer& layer);
    /// Bit widths, batches and dimensions of two inputs, and with `scales` their quantisation.
    void CheckBinary(KRIXScope& scope, const qir::ElementWiseBase& layer, bool scales, bool isAdd);
    /// Max and Min: CheckBinary, and inputs already in the output's quantisation.
    void CheckSelection(KRIXScope& scope, const qir::ElementWiseBase& layer);
    /// Exp, Recip and Sqrt: only from 2.0 on.
    void CheckLateUnary(KRIXScope& scope, const qir::Layer& layer);
    /// Refuses with `reason` a layer whose first operand or result is quantised in more than 8
    /// bits: one that the unit computes within a step of 8-bit codes alone.
    void CheckEightBitPrecision(KRIXScope& scope, const qir::Layer& layer, std::string_view reason);
    /// Sigmoid, Tanh, Exp, Recip, Sqrt, ELU and hard-swish: their lookup tables in 8 bits only.
    void CheckLookupPrecision(KRIXScope& scope, const qir::Layer& layer);
    /// The replacements that the legalizer makes of the layer in the scratch context.
    qir::LayerList Legalize(const qir::Layer& layer);
    /// One line for each Reshape among the replacements that the accelerator cannot run.
    void CheckReplacedReshapes(KRIXScope& scope, const qir::LayerList& replacements,
                               std::string_view head, uint32_t maxBatch);
    /// On version 1.5, the three lines of a resize whose tiles do not fit, or the two of a crop.
    void CheckResizeTile(KRIXScope& scope, const qir::Layer& layer,
                         std::initializer_list<std::string_view> lines);
    /// The channel rules of DepthToSpace on versions 1.5 and 1.7.
    void CheckDepthToSpaceChannels(KRIXScope& scope, const qir::DepthToSpaceLayer& layer);
    /// The lines of a reduction that the pooling path cannot compute.
    void FailReductionAxes(KRIXScope& scope);

    /// The channel limit and the fit of what the legalizer makes of a fully connected layer.
    void CheckLegalizedFullyConnected(KRIXBaseScope& scope, const qir::FullyConnectedLayer& layer);
    /// Dilation width, then height, in {1, 2, 4, 8}.
    void CheckDilation(KRIXScope& scope, const qir::Convolution2DBase& convolution);
    /// Both strides 1, for a dilated convolution.
    void CheckDilatedStride(KRIXScope& scope, const qir::Convolution2DBase& convolution);
    template <bool kCheckBuffer>
    void CheckQuantizationRule(KRIXVerificationScope<kCheckBuffer>& scope,
                               const qir::ConvolutionBase& convolution);

    compiler::TargetId::Kind mKind;
    const CapabilityTable* mOffered;
    qir::Context mScratch;
    tile::CapabilityMemo* mMemo;
};

template <typename Rules>
void KRIXLayerVerifier::Verify(const qir::Layer& layer, Rules rules) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (scope.ok) {
        rules(scope);
    }
}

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

/// Whether the scales of an addition (`isAdd`) or a multiplication of the two inputs into the
/// output give multipliers and shifts that the element-wise unit encodes; always for floats.
/// Fatal for an element kind that the unit does not compute in.
bool AreScalesValidForKRIX(const qir::Shape& input1, const qir::Shape& input2,
                           const qir::Shape& output, bool isAdd);

/// Whether the multipliers and shifts that the encoder derives for a quantised element-wise or
/// activation layer fit their fields: no zero multiplier for a factor that is not zero, and
/// every shift field within 0 to 31. True for layers of other kinds and for floats.
bool HasEncodableScales(const qir::Layer& layer);

/// How the verifier's tilers lower a layer into commands.
tile::LayerLowering GetLayerLowering();

/// Versions 2.0 and later.
inline bool IsLateVersion(compiler::TargetId::Kind kind) {
    return kind >= compiler::TargetId::KRIX_2_0;
}

/// Whether the Requantize turns AsymUInt8 into AsymInt8 or AsymInt8 into AsymUInt8.
bool Is8BitsRequantDiffSignBit(const qir::RequantizeLayer& requantize);

/// Whether N, H, W or the product N x H x W of the tensor's 4-D form exceeds `limit`.
bool IsNxHxWOverSize(const qir::Tensor& tensor, unsigned limit);

}  // namespace qavren::krix::V1_X
