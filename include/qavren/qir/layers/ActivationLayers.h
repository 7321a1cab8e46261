#pragma once

#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

class ActivationBase : public SingleOutputLayer, public FamilyTest<LayerFamily::ActivationBase> {
public:
    using FamilyTest::classof;

protected:
    ActivationBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

class ReLULayer : public UnaryLayerBase<Layer::Kind::ReLULayer, ActivationBase> {
public:
    ReLULayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class ReLU1Layer : public UnaryLayerBase<Layer::Kind::ReLU1Layer, ActivationBase> {
public:
    ReLU1Layer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class ReLU6Layer : public UnaryLayerBase<Layer::Kind::ReLU6Layer, ActivationBase> {
public:
    ReLU6Layer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class SigmoidLayer : public UnaryLayerBase<Layer::Kind::SigmoidLayer, ActivationBase> {
public:
    SigmoidLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class TanhLayer : public UnaryLayerBase<Layer::Kind::TanhLayer, ActivationBase> {
public:
    TanhLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

/// Its creator writes the bounds right after construction.
class ClipLayer : public UnaryLayerBase<Layer::Kind::ClipLayer, ActivationBase> {
public:
    ClipLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}

    float mCeiling = 0;
    float mFloor = 0;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mCeiling", &ClipLayer::mCeiling, "ceiling"),
        MakeAttribute<AttributeRole::kAssigned>("mFloor", &ClipLayer::mFloor, "floor"),
    };
};

/// Its creator writes alpha right after construction.
class EluLayer : public UnaryLayerBase<Layer::Kind::EluLayer, ActivationBase> {
public:
    EluLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}

    float mAlpha = 0;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mAlpha", &EluLayer::mAlpha, "alpha"),
    };
};

class PReluLayer : public BinaryLayerBase<Layer::Kind::PReluLayer, ActivationBase> {
public:
    PReluLayer(const Shape& shape, Operand input, Operand alpha)
        : FixedOperandLayerBase({input, alpha}, shape) {}

    Tensor* GetAlpha() const { return GetOperand(1); }

    /// One alpha for all elements.
    bool IsLeakyRelu() const;
    bool UsePerChannelQuant() const { return GetAlpha()->GetShape().IsPerChannelQuant(); }
};

class SoftMaxLayer : public UnaryLayerBase<Layer::Kind::SoftMaxLayer, ActivationBase> {
public:
    SoftMaxLayer(const Shape& shape, Operand input, float beta, int32_t axis)
        : FixedOperandLayerBase({input}, shape),
          mBeta(beta),
          mAxis(NormalizeAxis(axis, input->GetShape().GetRank())) {}

    float mBeta;
    uint32_t mAxis;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mBeta", &SoftMaxLayer::mBeta, "beta"),
        MakeAttribute("mAxis", &SoftMaxLayer::mAxis, "axis"),
    };
};

class LogSoftMaxLayer : public UnaryLayerBase<Layer::Kind::LogSoftMaxLayer, ActivationBase> {
public:
    LogSoftMaxLayer(const Shape& shape, Operand input, float beta, int32_t axis)
        : FixedOperandLayerBase({input}, shape),
          mBeta(beta),
          mAxis(NormalizeAxis(axis, input->GetShape().GetRank())) {}

    float mBeta;
    uint32_t mAxis;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mBeta", &LogSoftMaxLayer::mBeta, "beta"),
        MakeAttribute("mAxis", &LogSoftMaxLayer::mAxis, "axis"),
    };
};

class HardSwishLayer : public UnaryLayerBase<Layer::Kind::HardSwishLayer, ActivationBase> {
public:
    HardSwishLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

}  // namespace qavren::qir
