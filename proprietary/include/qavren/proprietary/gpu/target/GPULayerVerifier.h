#pragma once

// Which layers the GPU takes, and why it refuses the others. A layer is taken when it passes the
// common checks of its results and operands, the rule of its kind and the adapter's own check of
// the records that the converter would give it.

#include <string_view>

#include "qavren/common/ArrayRef.h"
#include "qavren/compiler/plan/LayerVerifier.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::gpu {

class GPULayerVerifier;

/// The checks of one layer. Opening it runs the common checks: the result types, then dynamic
/// extents, then ranks; each adds at most one reason.
class GPUVerificationScope : public compiler::VerificationScope<GPULayerVerifier> {
public:
    /// The result types that a layer may have unless its kind says otherwise.
    static constexpr qir::DataType kDefaultTypes[] = {qir::DataType::Float16,
                                                      qir::DataType::Float32, qir::DataType::Int32,
                                                      qir::DataType::Boolean};

    GPUVerificationScope(GPULayerVerifier& verifier, const qir::Layer& layer,
                         ArrayRef<qir::DataType> types);

    /// Refuses the layer with one more reason line.
    void GotoFail(std::string_view reason);
    void FailInArmNN() { GotoFail("Unsupported operation in ArmNN"); }

private:
    void CheckDataType(ArrayRef<qir::DataType> types);
    void RejectDynamicShape();
    void CheckDimensionNum();
};

/// Visits each layer of a list once, in order. Takes no lock: the adapter's checks are stateless.
class GPULayerVerifier : public compiler::LayerVerifierBase {
public:
    GPULayerVerifier(const compiler::CompilerOptions& options, const qir::LayerList& layers,
                     bool collectReports)
        : LayerVerifierBase("GPU", options, layers, collectReports) {}

#define QAVREN_GPU_PLAIN_KIND(Class) void Visit##Class(const qir::Class& layer) override;
// clang-format off
#define QAVREN_GPU_PLAIN_KINDS(X) \
        X(ReLULayer) X(ReLU1Layer) X(ReLU6Layer) \
        X(SigmoidLayer) X(TanhLayer) X(EluLayer) \
        X(HardSwishLayer) X(SqrtLayer) X(BatchToSpaceLayer) \
        X(ConcatLayer) X(DepthToSpaceLayer) X(SpaceToDepthLayer) \
        X(ElementWiseAddLayer) X(ElementWiseDivLayer) X(ElementWiseMaxLayer) \
        X(ElementWiseMinLayer) X(ElementWiseMulLayer) X(ElementWiseSubLayer) \
        X(DequantizeLayer) X(QuantizeLayer) X(LSTMLayer) \
        X(QLSTMLayer) X(MeanLayer) X(AbsLayer) \
        X(NegLayer) X(RSqrtLayer) X(PadLayer) \
        X(AvgPool2DLayer) X(L2Pool2DLayer) X(MaxPool2DLayer) \
        X(StridedSliceLayer) X(TransposeLayer)
    // clang-format on
    QAVREN_GPU_PLAIN_KINDS(QAVREN_GPU_PLAIN_KIND)
#undef QAVREN_GPU_PLAIN_KIND

    void VisitPReluLayer(const qir::PReluLayer& layer) override;
    void VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) override;
    void VisitArgMaxLayer(const qir::ArgMaxLayer& layer) override;
    void VisitArgMinLayer(const qir::ArgMinLayer& layer) override;
    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;
    void VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) override;
    void VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) override;
    void VisitReshapeLayer(const qir::ReshapeLayer& layer) override;
    void VisitResizeLayer(const qir::ResizeLayer& layer) override;
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override;
    void VisitSplitLayer(const qir::SplitLayer& layer) override;
    void VisitOutputLayer(const qir::OutputLayer& layer) override {
        SkipVerification(layer);
    }

private:
    /// The adapter's check, after the scope's checks, for a layer that has passed them so far.
    void CheckInArmNN(GPUVerificationScope& scope);
    /// Refuses a layer whose weights or bias are not constants.
    bool RequireConstantWeights(GPUVerificationScope& scope, const qir::ConvolutionBase& layer);
};

}  // namespace qavren::gpu
