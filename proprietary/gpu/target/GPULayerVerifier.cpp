#include "qavren/proprietary/gpu/target/GPULayerVerifier.h"

#include <algorithm>
#include <string>

#include "qavren/proprietary/gpu/target/ArmnnConverter.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"

namespace qavren::gpu {
namespace {

constexpr size_t kMaxRank = 5;

/// The verdicts of the records and the adapter's check go to the scope.
class VerifierSink : public ArmnnSink {
public:
    explicit VerifierSink(GPUVerificationScope& scope)
        : ArmnnSink(ArmnnLibManager::GetInstance(), nullptr), mScope(scope) {}

    bool Fail(std::string_view reason) override {
        mScope.GotoFail(reason);
        return false;
    }
    bool Accept(ArrayRef<const tensor_info*> records, std::string_view reason) override {
        const bool valid = std::ranges::none_of(records, [](const tensor_info* record) {
            return record->data_type == ARMNN_DATA_TYPE_INVALID;
        });
        return valid || Fail(reason);
    }

protected:
    bool Refused() override {
        mScope.FailInArmNN();
        return false;
    }

private:
    GPUVerificationScope& mScope;
};

/// Every tensor of a layer: its results, then its operands.
template <typename F>
bool AnyTensor(const qir::Layer& layer, F predicate) {
    for (const qir::OpResult& result : layer.GetResults()) {
        if (predicate(result)) {
            return true;
        }
    }
    for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
        const qir::Tensor* operand = layer.GetOperand(slot);
        if (operand != nullptr && predicate(*operand)) {
            return true;
        }
    }
    return false;
}

bool IsFloatingType(const qir::Tensor* tensor) {
    return tensor != nullptr && (tensor->GetShape().GetDataType() == qir::DataType::Float32 ||
                                 tensor->GetShape().GetDataType() == qir::DataType::Float16);
}

}  // namespace

GPUVerificationScope::GPUVerificationScope(GPULayerVerifier& verifier, const qir::Layer& layer,
                                           ArrayRef<qir::DataType> types)
    : VerificationScope(verifier, layer) {
    CheckDataType(types);
    RejectDynamicShape();
    CheckDimensionNum();
}

void GPUVerificationScope::GotoFail(std::string_view reason) {
    compiler::ErrorReporter<GPUVerificationScope> reporter(*this);
    reporter.stream() << reason;
}

void GPUVerificationScope::CheckDataType(ArrayRef<qir::DataType> types) {
    for (const qir::OpResult& result : layer.GetResults()) {
        const qir::DataType type = result.GetShape().GetDataType();
        if (std::ranges::find(types, type) == types.end()) {
            GotoFail("unsupport data type: " + std::string(type.GetName()));
            return;
        }
    }
}

void GPUVerificationScope::RejectDynamicShape() {
    if (AnyTensor(layer, [](const qir::Tensor& tensor) {
            return tensor.GetShape().GetDimensions().IsDynamic();
        })) {
        GotoFail("Dynamic shape not supported.");
    }
}

void GPUVerificationScope::CheckDimensionNum() {
    if (AnyTensor(layer, [](const qir::Tensor& tensor) {
            return tensor.GetShape().GetRank() > kMaxRank;
        })) {
        GotoFail("Rank > " + std::to_string(kMaxRank) + " is not supported.");
    }
}

void GPULayerVerifier::CheckInArmNN(GPUVerificationScope& scope) {
    if (scope.ok) {
        VerifierSink sink(scope);
        HandArmnnOperation(scope.layer, sink);
    }
}

bool GPULayerVerifier::RequireConstantWeights(GPUVerificationScope& scope,
                                              const qir::ConvolutionBase& layer) {
    if (!qir::isa<qir::Constant>(layer.GetFilter())) {
        scope.GotoFail("DynamicWeight is unsupported.");
    } else if (!qir::isa<qir::Constant>(layer.GetBias())) {
        scope.GotoFail("bias should be constant.");
    }
    return scope.ok;
}

#define QAVREN_GPU_PLAIN_RULE(Class)                                                   \
    void GPULayerVerifier::Visit##Class(const qir::Class& layer) {                     \
        GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes); \
        CheckInArmNN(scope);                                                           \
    }
QAVREN_GPU_PLAIN_KINDS(QAVREN_GPU_PLAIN_RULE)
#undef QAVREN_GPU_PLAIN_RULE

void GPULayerVerifier::VisitPReluLayer(const qir::PReluLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && !qir::isa<qir::Constant>(layer.GetOperand(1))) {
        scope.GotoFail("alpha should be a constant tensor.");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) {
    static constexpr qir::DataType kTypes[] = {qir::DataType::Float32};
    GPUVerificationScope scope(*this, layer, kTypes);
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitArgMaxLayer(const qir::ArgMaxLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && layer.GetOperand(0)->GetShape().GetDataType().IsQuantized()) {
        scope.GotoFail("ArgMax doesn't support the quant datatype");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitArgMinLayer(const qir::ArgMinLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && layer.GetOperand(0)->GetShape().GetDataType().IsQuantized()) {
        scope.GotoFail("ArgMin doesn't support the quant datatype");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && RequireConstantWeights(scope, layer)) {
        CheckInArmNN(scope);
    }
}

void GPULayerVerifier::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && RequireConstantWeights(scope, layer)) {
        CheckInArmNN(scope);
    }
}

void GPULayerVerifier::VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && RequireConstantWeights(scope, layer)) {
        CheckInArmNN(scope);
    }
}

void GPULayerVerifier::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && RequireConstantWeights(scope, layer)) {
        CheckInArmNN(scope);
    }
}

void GPULayerVerifier::VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (!scope.ok || !RequireConstantWeights(scope, layer)) {
        return;
    }
    if (layer.mDilationRate.width != 1 || layer.mDilationRate.height != 1) {
        scope.GotoFail("Dilation is unsupported.");
        return;
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (!scope.ok) {
        return;
    }
    if (!IsFloatingType(layer.GetOperand(1))) {
        scope.GotoFail("Unsupported gamma tensor type");
    } else if (!IsFloatingType(layer.GetOperand(2))) {
        scope.GotoFail("Unsupported beta tensor type");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitReshapeLayer(const qir::ReshapeLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (!scope.ok) {
        return;
    }
    if (layer.GetOperand(0)->GetShape().GetRank() == 0) {
        scope.GotoFail("Input Rank < 1 is not supported.");
    } else if (layer.GetResults()[0].GetShape().GetRank() == 0) {
        scope.GotoFail("Output Rank < 1 is not supported.");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitResizeLayer(const qir::ResizeLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && (layer.mAlignCorners || layer.mHalfPixelCenters)) {
        scope.GotoFail("ArmNN doesn't support align corners and half pixel centers");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (scope.ok && !qir::isa<qir::Constant>(layer.GetOperand(1))) {
        scope.GotoFail("Block sizes can't be dynamic.");
    }
    CheckInArmNN(scope);
}

void GPULayerVerifier::VisitSplitLayer(const qir::SplitLayer& layer) {
    GPUVerificationScope scope(*this, layer, GPUVerificationScope::kDefaultTypes);
    if (!scope.ok) {
        return;
    }
    if (BuildArmnnTensorInfo(layer.GetOperand(0)).data_type == ARMNN_DATA_TYPE_INVALID) {
        scope.GotoFail(kInvalidArmnnType);
    } else if (!layer.mEqualSize) {
        scope.GotoFail("Tensor should be split into equal size");
    }
    CheckInArmNN(scope);
}

}  // namespace qavren::gpu
