#pragma once

#include <cstdint>
#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Operands: input, axis (a constant).
class L2NormLayer : public BinaryLayerBase<Layer::Kind::L2NormLayer, SingleOutputLayer> {
public:
    L2NormLayer(const Shape& shape, Operand input, Operand axis)
        : FixedOperandLayerBase({input, axis}, shape) {}
};

/// Operands: input, gamma and beta (constants).
class InstanceNormLayer
    : public TernaryLayerBase<Layer::Kind::InstanceNormLayer, SingleOutputLayer> {
public:
    InstanceNormLayer(const Shape& shape, Operand input, Operand gamma, Operand beta, float epsilon)
        : FixedOperandLayerBase({input, gamma, beta}, shape),
          mEpsilon(epsilon),
          mPerChannel(gamma->GetShape().GetRank() != 0) {}

    float mEpsilon;
    /// Gamma has an extent.
    bool mPerChannel;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mEpsilon", &InstanceNormLayer::mEpsilon, "epsilon"),
        MakeAttribute<AttributeRole::kComputed>("mPerChannel", &InstanceNormLayer::mPerChannel,
                                                "perChannel"),
    };
};

/// Operands: input, gamma and beta (constants). A begin axis of 1 or more is stored counted from
/// the input's rank, as a negative axis; 0 and negative axes are stored as they are.
class LayerNormLayer : public TernaryLayerBase<Layer::Kind::LayerNormLayer, SingleOutputLayer> {
public:
    LayerNormLayer(const Shape& shape, Operand input, Operand gamma, Operand beta,
                   int32_t beginNormAxis, int32_t beginParamsAxis)
        : FixedOperandLayerBase({input, gamma, beta}, shape),
          mBeginNormAxis(FromEnd(beginNormAxis, input)),
          mBeginParamsAxis(FromEnd(beginParamsAxis, input)) {}

    int32_t mBeginNormAxis;
    int32_t mBeginParamsAxis;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mBeginNormAxis", &LayerNormLayer::mBeginNormAxis, "beginNormAxis"),
        MakeAttribute("mBeginParamsAxis", &LayerNormLayer::mBeginParamsAxis, "beginParamsAxis"),
    };

private:
    static int32_t FromEnd(int32_t axis, const Tensor* input) {
        return axis >= 1 ? axis - static_cast<int32_t>(input->GetShape().GetRank()) : axis;
    }
};

class LRNLayer : public UnaryLayerBase<Layer::Kind::LRNLayer, SingleOutputLayer> {
public:
    LRNLayer(const Shape& shape, Operand input, int32_t radius, float bias, float alpha, float beta)
        : FixedOperandLayerBase({input}, shape),
          mRadius(radius),
          mBias(bias),
          mAlpha(alpha),
          mBeta(beta) {}

    int32_t mRadius;
    float mBias;
    float mAlpha;
    float mBeta;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mRadius", &LRNLayer::mRadius, "radius"),
        MakeAttribute("mBias", &LRNLayer::mBias, "bias"),
        MakeAttribute("mAlpha", &LRNLayer::mAlpha, "alpha"),
        MakeAttribute("mBeta", &LRNLayer::mBeta, "beta"),
    };
};

class QuantizeLayer : public UnaryLayerBase<Layer::Kind::QuantizeLayer, SingleOutputLayer> {
public:
    QuantizeLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class DequantizeLayer : public UnaryLayerBase<Layer::Kind::DequantizeLayer, SingleOutputLayer> {
public:
    DequantizeLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class RequantizeLayer : public UnaryLayerBase<Layer::Kind::RequantizeLayer, SingleOutputLayer> {
public:
    RequantizeLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

}  // namespace qavren::qir
