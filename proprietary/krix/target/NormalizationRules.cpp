#include <cmath>
#include <sstream>
#include <string>

#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix::V1_X {

namespace {

/// What N, H and W, and their product, may reach for the normalisation units.
constexpr uint32_t kMaxNormalizedPlane = 65535;
/// The largest input scale whose SoftMax keeps its accuracy without the aggressive exponent.
constexpr float kMaxSoftMaxScale = 0.3f;
/// The largest finite half-precision value, beyond which a difference of a quantised softmax's
/// codes is infinite once dequantised, and its exponential 0.
constexpr double kLargestHalf = 65504.0;
/// The codes of an 8-bit type above its lowest: the largest difference from a row's largest.
constexpr double kCodeRange = 255.0;
/// The largest first bias scale of a QLSTM before version 2.0.
constexpr float kMaxQLSTMBiasScale = 1.0f / 1024;
/// The normalisations compute in half precision, whose 11 significant bits fall short of a 16-bit
/// grid and whose range falls short of the squares of 16-bit values.
constexpr const char* kSixteenBitNormalization =
    "16-bit normalizations lose the precision of half floats.";
/// The cell that a quantised LSTM's commands update misses its 16-bit state by more than a step.
constexpr const char* kQuantisedLSTM =
    "quantized LSTM is unsupported: its 16-bit cell state is not kept within a step";
/// Bit 6 of a data type: whether the zero point is in use.
constexpr uint8_t kAsymmetricBit = 0x40;

bool IsAsymmetric8Bit(qir::DataType type) {
    return type.IsAsymmetric() &&
           (type.GetKind() == qir::DataType::UInt8 || type.GetKind() == qir::DataType::Int8);
}

/// Equal but perhaps for whether the zero point is in use.
bool AreCompatible(qir::DataType input, qir::DataType output) {
    return ((input.GetValue() ^ output.GetValue()) & ~kAsymmetricBit) == 0;
}

void CheckCompatibleTypes(KRIXScope& scope, const qir::Layer& layer) {
    if (!AreCompatible(layer.GetOperand(0)->GetShape().GetDataType(),
                       layer.GetResult(0)->GetShape().GetDataType())) {
        scope.Fail("The input and output types are not compatible.");
    }
}

void CheckPlaneSize(KRIXScope& scope, const qir::Tensor& input) {
    if (IsNxHxWOverSize(input, kMaxNormalizedPlane)) {
        std::ostringstream line;
        line << "Cannot support the input of which N * H * W is greater than "
             << kMaxNormalizedPlane << ". Got " << input.GetShape().GetDimensions() << ".";
        scope.Fail(line.str());
    }
}

void CheckAxis(KRIXScope& scope, std::string_view label, int64_t axis, int64_t expected) {
    if (axis != expected) {
        scope.Fail(std::string(label) + "  (" + std::to_string(axis) + ")");
    }
}

bool IsPerChannelInput(const qir::Layer& layer) {
    return layer.GetOperand(0)->GetShape().IsPerChannelQuant();
}

/// Whether the differences of a quantised softmax's codes that half precision cannot hold have
/// probabilities that together stay below half the output's step, as the 0 that they are
/// computed as: each is at most the exponential of the largest half, whatever the input's
/// scale, and every element of a row but its largest may be one. Their sum is missing from the
/// row's, which moves the probabilities kept by as much.
bool AreOverflowsNegligible(const qir::SoftMaxLayer& layer) {
    const qir::Shape& input = layer.GetOperand(0)->GetShape();
    if (input.GetQuantParams().GetScale() * kCodeRange <= kLargestHalf) {
        return true;
    }
    const double others = input.GetDimensions().GetLastSize() - 1.0;
    const float step = layer.GetResult(0)->GetShape().GetQuantParams().GetScale();
    return others * std::exp(-layer.mBeta * kLargestHalf) < step / 2;
}

}  // namespace

bool Is8BitsRequantDiffSignBit(const qir::RequantizeLayer& requantize) {
    const qir::DataType input = requantize.GetOperand(0)->GetShape().GetDataType();
    const qir::DataType output = requantize.GetResult(0)->GetShape().GetDataType();
    return IsAsymmetric8Bit(input) && IsAsymmetric8Bit(output) &&
           input.GetKind() != output.GetKind();
}

void KRIXLayerVerifier::VisitLayerNormLayer(const qir::LayerNormLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        if (!IsLateVersion(mKind)) {
            scope.Fail("LayerNorm is supported for KRIX 2.0 and later.");
            return;
        }
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        CheckAxis(scope, "begin norm axis", layer.mBeginNormAxis, -1);
        CheckAxis(scope, "begin params axis", layer.mBeginParamsAxis, -1);
        CheckCompatibleTypes(scope, layer);
        CheckPlaneSize(scope, *layer.GetOperand(0));
        CheckEightBitPrecision(scope, layer, kSixteenBitNormalization);
    });
}

void KRIXLayerVerifier::VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        if (!IsLateVersion(mKind)) {
            scope.Fail("SoftMax is supported for KRIX 2.0 and later.");
            return;
        }
        const qir::Shape& input = layer.GetOperand(0)->GetShape();
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        CheckAxis(scope, "softmax axis", layer.mAxis, static_cast<int64_t>(input.GetRank()) - 1);
        CheckCompatibleTypes(scope, layer);
        CheckPlaneSize(scope, *layer.GetOperand(0));
        // The exponentials are taken of the differences from the row's largest value, which only
        // a beta of 0 or more keeps at 1 or below.
        if (!(layer.mBeta >= 0.0f && std::isfinite(layer.mBeta))) {
            scope.Fail("SoftMax beta must be finite and not negative.");
        }
        if (input.GetDataType().IsQuantized() &&
            input.GetQuantParams().GetScale() > kMaxSoftMaxScale && !GetOptions().optAggressive) {
            scope.Fail("Large scale quant Softmax may have accuracy issue. Try --opt-aggressive?");
        }
        if (input.GetDataType().IsQuantized() && !AreOverflowsNegligible(layer)) {
            scope.Fail(
                "Quant Softmax of this scale needs a larger beta: the differences of its "
                "codes overflow half floats.");
        }
        // Its commands compute in half precision, whose 11 significant bits fall short of a
        // 16-bit grid.
        CheckEightBitPrecision(scope, layer, "16-bit Softmax loses the precision of half floats.");
    });
}

void KRIXLayerVerifier::VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        if (!IsLateVersion(mKind)) {
            scope.Fail("InstanceNorm is supported for KRIX 2.0 and later.");
            return;
        }
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        if (layer.GetOperand(0)->GetShape().GetDataType() !=
            layer.GetResult(0)->GetShape().GetDataType()) {
            scope.Fail("");
        }
        CheckEightBitPrecision(scope, layer, kSixteenBitNormalization);
    });
}

void KRIXLayerVerifier::VisitQLSTMLayer(const qir::QLSTMLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        scope.Fail(kQuantisedLSTM);
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        if (layer.HasDynamicWeight()) {
            scope.Fail("");
        }
        if (layer.HasDynamicBias()) {
            scope.Fail("");
        }
        if (!IsLateVersion(mKind) &&
            !(layer.GetOperand(9)->GetShape().GetQuantParams().GetScale() < kMaxQLSTMBiasScale)) {
            std::ostringstream line;
            line << "Only support bias scale smaller than " << kMaxQLSTMBiasScale;
            scope.Fail(line.str());
        }
    });
}

void KRIXLayerVerifier::VisitQuantizeLayer(const qir::QuantizeLayer& layer) {
    Verify(layer, [](KRIXScope&) {});
}

void KRIXLayerVerifier::VisitDequantizeLayer(const qir::DequantizeLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (IsPerChannelInput(layer)) {
        scope.Fail("DequantizeLayer doesn't support per channel quantized input");
    }
}

void KRIXLayerVerifier::VisitRequantizeLayer(const qir::RequantizeLayer& layer) {
    KRIXScope scope(*this, layer);
    RejectDynamicShape(scope, layer);
    if (IsPerChannelInput(layer)) {
        scope.Fail("RequantizeLayer doesn't support per channel quantized input");
    }
    if (Is8BitsRequantDiffSignBit(layer)) {
        scope.Fail("RequantizeLayer doesn't support UInt8 -> Int8, or Int8 -> UInt8");
    }
}

}  // namespace qavren::krix::V1_X
