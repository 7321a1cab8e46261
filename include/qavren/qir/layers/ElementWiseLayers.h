#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Two inputs whose order two bytes keep: input 1 is the slot that the first names. Swapping the
/// bytes exchanges the inputs without relinking a use.
template <LayerFamily kFamily>
class OrderedBinaryBase : public SingleOutputLayer, public FamilyTest<kFamily> {
public:
    using FamilyTest<kFamily>::classof;

    Tensor* GetInput1() const { return GetOperand(mOrder[0]); }
    Tensor* GetInput2() const { return GetOperand(mOrder[1]); }
    void SetInput1(Tensor* tensor) { SetOperand(mOrder[0], tensor); }
    void SetInput2(Tensor* tensor) { SetOperand(mOrder[1], tensor); }

    /// The slots of input 1 and input 2.
    const uint8_t* GetOrder() const { return mOrder; }

protected:
    OrderedBinaryBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}

    void SwapOrder() { std::swap(mOrder[0], mOrder[1]); }

private:
    uint8_t mOrder[2] = {0, 1};
};

/// The binary element-wise kinds. Kinds 41 and 42 turn into each other when their inputs are
/// swapped, so their whole state lies here and their classes add nothing.
class ElementWiseBase : public OrderedBinaryBase<LayerFamily::ElementWiseBase> {
public:
    /// Exchanges the inputs of a commutative kind, or turns Sub and RSub into each other with
    /// their inputs exchanged; true when it did. Any other kind stays as it is.
    bool TrySwapInputs();

protected:
    ElementWiseBase(Kind kind, const Shape& shape) : OrderedBinaryBase(kind, shape) {}
};

class ComparisonBase : public OrderedBinaryBase<LayerFamily::ComparisonBase> {
protected:
    ComparisonBase(Kind kind, const Shape& shape) : OrderedBinaryBase(kind, shape) {}
};

class BinaryLogicalBase : public OrderedBinaryBase<LayerFamily::BinaryLogicalBase> {
protected:
    BinaryLogicalBase(Kind kind, const Shape& shape) : OrderedBinaryBase(kind, shape) {}
};

class ChannelWiseBase : public SingleOutputLayer, public FamilyTest<LayerFamily::ChannelWiseBase> {
public:
    using FamilyTest::classof;

protected:
    ChannelWiseBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

class SingleOperandElementWiseBase : public SingleOutputLayer,
                                     public FamilyTest<LayerFamily::SingleOperandElementWiseBase> {
public:
    using FamilyTest::classof;

protected:
    SingleOperandElementWiseBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

class ChannelWiseAddLayer
    : public BinaryLayerBase<Layer::Kind::ChannelWiseAddLayer, ChannelWiseBase> {
public:
    ChannelWiseAddLayer(const Shape& shape, Operand input, Operand operand)
        : FixedOperandLayerBase({input, operand}, shape) {}
};

class ChannelWiseMulLayer
    : public BinaryLayerBase<Layer::Kind::ChannelWiseMulLayer, ChannelWiseBase> {
public:
    ChannelWiseMulLayer(const Shape& shape, Operand input, Operand operand)
        : FixedOperandLayerBase({input, operand}, shape) {}
};

class ChannelWiseMulAddLayer
    : public TernaryLayerBase<Layer::Kind::ChannelWiseMulAddLayer, ChannelWiseBase> {
public:
    ChannelWiseMulAddLayer(const Shape& shape, Operand input, Operand multiplier, Operand addend)
        : FixedOperandLayerBase({input, multiplier, addend}, shape) {}
};

class ChannelWiseSubLayer
    : public BinaryLayerBase<Layer::Kind::ChannelWiseSubLayer, ChannelWiseBase> {
public:
    ChannelWiseSubLayer(const Shape& shape, Operand input, Operand operand)
        : FixedOperandLayerBase({input, operand}, shape) {}
};

class ChannelWiseRSubLayer
    : public BinaryLayerBase<Layer::Kind::ChannelWiseRSubLayer, ChannelWiseBase> {
public:
    ChannelWiseRSubLayer(const Shape& shape, Operand input, Operand operand)
        : FixedOperandLayerBase({input, operand}, shape) {}
};

class ChannelWiseMinLayer
    : public BinaryLayerBase<Layer::Kind::ChannelWiseMinLayer, ChannelWiseBase> {
public:
    ChannelWiseMinLayer(const Shape& shape, Operand input, Operand operand)
        : FixedOperandLayerBase({input, operand}, shape) {}
};

class ChannelWiseMaxLayer
    : public BinaryLayerBase<Layer::Kind::ChannelWiseMaxLayer, ChannelWiseBase> {
public:
    ChannelWiseMaxLayer(const Shape& shape, Operand input, Operand operand)
        : FixedOperandLayerBase({input, operand}, shape) {}
};

class ElementWiseAddLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseAddLayer, ElementWiseBase> {
public:
    ElementWiseAddLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class ElementWiseDivLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseDivLayer, ElementWiseBase> {
public:
    ElementWiseDivLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class ElementWiseMaxLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseMaxLayer, ElementWiseBase> {
public:
    ElementWiseMaxLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class ElementWiseMinLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseMinLayer, ElementWiseBase> {
public:
    ElementWiseMinLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class ElementWiseMulLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseMulLayer, ElementWiseBase> {
public:
    ElementWiseMulLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class ElementWiseRSubLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseRSubLayer, ElementWiseBase> {
public:
    ElementWiseRSubLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class ElementWiseSubLayer
    : public BinaryLayerBase<Layer::Kind::ElementWiseSubLayer, ElementWiseBase> {
public:
    ElementWiseSubLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class SquaredDifferenceLayer
    : public BinaryLayerBase<Layer::Kind::SquaredDifferenceLayer, ElementWiseBase> {
public:
    SquaredDifferenceLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class LessLayer : public BinaryLayerBase<Layer::Kind::LessLayer, ComparisonBase> {
public:
    LessLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class LessEqualLayer : public BinaryLayerBase<Layer::Kind::LessEqualLayer, ComparisonBase> {
public:
    LessEqualLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class EqualLayer : public BinaryLayerBase<Layer::Kind::EqualLayer, ComparisonBase> {
public:
    EqualLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class NotEqualLayer : public BinaryLayerBase<Layer::Kind::NotEqualLayer, ComparisonBase> {
public:
    NotEqualLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class GreaterLayer : public BinaryLayerBase<Layer::Kind::GreaterLayer, ComparisonBase> {
public:
    GreaterLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class GreaterEqualLayer : public BinaryLayerBase<Layer::Kind::GreaterEqualLayer, ComparisonBase> {
public:
    GreaterEqualLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class LogicalNotLayer : public UnaryLayerBase<Layer::Kind::LogicalNotLayer, SingleOutputLayer> {
public:
    LogicalNotLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class LogicalAndLayer : public BinaryLayerBase<Layer::Kind::LogicalAndLayer, BinaryLogicalBase> {
public:
    LogicalAndLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class LogicalOrLayer : public BinaryLayerBase<Layer::Kind::LogicalOrLayer, BinaryLogicalBase> {
public:
    LogicalOrLayer(const Shape& shape, Operand input1, Operand input2)
        : FixedOperandLayerBase({input1, input2}, shape) {}
};

class AbsLayer : public UnaryLayerBase<Layer::Kind::AbsLayer, SingleOperandElementWiseBase> {
public:
    AbsLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class CeilLayer : public UnaryLayerBase<Layer::Kind::CeilLayer, SingleOperandElementWiseBase> {
public:
    CeilLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class FloorLayer : public UnaryLayerBase<Layer::Kind::FloorLayer, SingleOperandElementWiseBase> {
public:
    FloorLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class ExpLayer : public UnaryLayerBase<Layer::Kind::ExpLayer, SingleOperandElementWiseBase> {
public:
    ExpLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class LogLayer : public UnaryLayerBase<Layer::Kind::LogLayer, SingleOperandElementWiseBase> {
public:
    LogLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class NegLayer : public UnaryLayerBase<Layer::Kind::NegLayer, SingleOperandElementWiseBase> {
public:
    NegLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class RecipLayer : public UnaryLayerBase<Layer::Kind::RecipLayer, SingleOperandElementWiseBase> {
public:
    RecipLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class RoundLayer : public UnaryLayerBase<Layer::Kind::RoundLayer, SingleOperandElementWiseBase> {
public:
    RoundLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class RSqrtLayer : public UnaryLayerBase<Layer::Kind::RSqrtLayer, SingleOperandElementWiseBase> {
public:
    RSqrtLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class SqrtLayer : public UnaryLayerBase<Layer::Kind::SqrtLayer, SingleOperandElementWiseBase> {
public:
    SqrtLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class SquareLayer : public UnaryLayerBase<Layer::Kind::SquareLayer, SingleOperandElementWiseBase> {
public:
    SquareLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class PowLayer : public BinaryLayerBase<Layer::Kind::PowLayer, SingleOutputLayer> {
public:
    PowLayer(const Shape& shape, Operand input, Operand exponent)
        : FixedOperandLayerBase({input, exponent}, shape) {}
};

/// Takes each element from the true values where the condition holds, else from the false values.
class SelectLayer : public TernaryLayerBase<Layer::Kind::SelectLayer, SingleOutputLayer> {
public:
    SelectLayer(const Shape& shape, Operand trueValues, Operand falseValues, Operand condition)
        : FixedOperandLayerBase({trueValues, falseValues, condition}, shape) {}
};

class BatchMatMulLayer : public BinaryLayerBase<Layer::Kind::BatchMatMulLayer, SingleOutputLayer> {
public:
    BatchMatMulLayer(const Shape& shape, Operand lhs, Operand rhs, bool adjX, bool adjY)
        : FixedOperandLayerBase({lhs, rhs}, shape), mAdj_x(adjX), mAdj_y(adjY) {}

    bool mAdj_x;
    bool mAdj_y;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mAdj_x", &BatchMatMulLayer::mAdj_x, "adj_x"),
        MakeAttribute("mAdj_y", &BatchMatMulLayer::mAdj_y, "adj_y"),
    };
};

}  // namespace qavren::qir
