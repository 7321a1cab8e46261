#pragma once

#include <cstdint>
#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

class ArgBase : public SingleOutputLayer, public FamilyTest<LayerFamily::ArgBase> {
public:
    using FamilyTest::classof;

    uint32_t mAxis;

protected:
    ArgBase(Kind kind, const Shape& shape, uint32_t axis)
        : SingleOutputLayer(kind, shape), mAxis(axis) {}
};

template <Layer::Kind kKind>
class ArgLayerBase : public UnaryLayerBase<kKind, ArgBase> {
public:
    ArgLayerBase(const Shape& shape, Operand input, int32_t axis)
        : UnaryLayerBase<kKind, ArgBase>({input}, shape,
                                         NormalizeAxis(axis, input->GetShape().GetRank())) {}

    static constexpr auto kAttributes = std::tuple{MakeAttribute("mAxis", &ArgBase::mAxis, "axis")};
};

class ArgMaxLayer : public ArgLayerBase<Layer::Kind::ArgMaxLayer> {
public:
    using ArgLayerBase::ArgLayerBase;
};

class ArgMinLayer : public ArgLayerBase<Layer::Kind::ArgMinLayer> {
public:
    using ArgLayerBase::ArgLayerBase;
};

/// Operands: input, axes (a constant).
class ReduceBase : public SingleOutputLayer, public FamilyTest<LayerFamily::ReduceBase> {
public:
    using FamilyTest::classof;

    Tensor* GetAxis() const { return GetOperand(1); }
    ArrayRef<int32_t> GetAxisData() const { return cast<Value>(GetAxis())->GetData<int32_t>(); }
    size_t GetAxisSize() const { return GetAxis()->GetShape().GetDimensions().GetSize(); }

    bool mKeepDims;

protected:
    ReduceBase(Kind kind, const Shape& shape, bool keepDims)
        : SingleOutputLayer(kind, shape), mKeepDims(keepDims) {}
};

template <Layer::Kind kKind>
class ReduceLayerBase : public BinaryLayerBase<kKind, ReduceBase> {
public:
    ReduceLayerBase(const Shape& shape, Operand input, Operand axes, bool keepDims)
        : BinaryLayerBase<kKind, ReduceBase>({input, axes}, shape, keepDims) {}

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mKeepDims", &ReduceBase::mKeepDims, "keepDims")};
};

class ReduceAnyLayer : public ReduceLayerBase<Layer::Kind::ReduceAnyLayer> {
public:
    using ReduceLayerBase::ReduceLayerBase;
};

class ReduceMaxLayer : public ReduceLayerBase<Layer::Kind::ReduceMaxLayer> {
public:
    using ReduceLayerBase::ReduceLayerBase;
};

class ReduceMinLayer : public ReduceLayerBase<Layer::Kind::ReduceMinLayer> {
public:
    using ReduceLayerBase::ReduceLayerBase;
};

class MeanLayer : public ReduceLayerBase<Layer::Kind::MeanLayer> {
public:
    using ReduceLayerBase::ReduceLayerBase;
};

class SumLayer : public ReduceLayerBase<Layer::Kind::SumLayer> {
public:
    using ReduceLayerBase::ReduceLayerBase;
};

/// Results: the k largest values and their indices.
class TopKLayer : public BinaryLayerBase<Layer::Kind::TopKLayer, MultipleOutputLayer<2>> {
public:
    TopKLayer(ArrayRef<Shape> shapes, Operand input, Operand k)
        : FixedOperandLayerBase({input, k}, shapes) {}

    ArrayRef<int32_t> GetKData() const { return cast<Value>(GetOperand(1))->GetData<int32_t>(); }
};

}  // namespace qavren::qir
