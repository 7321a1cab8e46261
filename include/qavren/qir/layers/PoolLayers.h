#pragma once

#include <tuple>

#include "qavren/common/Geometry.h"
#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

class Pool2DBase : public SingleOutputLayer, public FamilyTest<LayerFamily::Pool2DBase> {
public:
    using FamilyTest::classof;

    Tensor* GetInput() const { return GetOperand(0); }
    void SetInput(Tensor* tensor) { SetOperand(0, tensor); }

    NNSize mFilterShape;
    NNSize mStride;
    NNPadding mPadding;

protected:
    Pool2DBase(Kind kind, const Shape& shape, NNSize filterShape, NNSize stride, NNPadding padding)
        : SingleOutputLayer(kind, shape),
          mFilterShape(filterShape),
          mStride(stride),
          mPadding(padding) {}
};

class Pool3DBase : public SingleOutputLayer, public FamilyTest<LayerFamily::Pool3DBase> {
public:
    using FamilyTest::classof;

    Tensor* GetInput() const { return GetOperand(0); }

    NNSize3D mFilterShape;
    NNSize3D mStride;
    NNPadding3D mPadding;

protected:
    Pool3DBase(Kind kind, const Shape& shape, NNSize3D filterShape, NNSize3D stride,
               NNPadding3D padding)
        : SingleOutputLayer(kind, shape),
          mFilterShape(filterShape),
          mStride(stride),
          mPadding(padding) {}
};

/// Every pooling class takes (shape, input, filter shape, stride, padding).
template <Layer::Kind kKind, typename Base, typename Size, typename Padding>
class PoolLayerBase : public UnaryLayerBase<kKind, Base> {
public:
    PoolLayerBase(const Shape& shape, Operand input, Size filterShape, Size stride, Padding padding)
        : UnaryLayerBase<kKind, Base>({input}, shape, filterShape, stride, padding) {}

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mFilterShape", &Base::mFilterShape, "filterShape"),
        MakeAttribute("mStride", &Base::mStride, "stride"),
        MakeAttribute("mPadding", &Base::mPadding, "padding"),
    };
};

template <Layer::Kind kKind>
using Pool2DLayerBase = PoolLayerBase<kKind, Pool2DBase, NNSize, NNPadding>;
template <Layer::Kind kKind>
using Pool3DLayerBase = PoolLayerBase<kKind, Pool3DBase, NNSize3D, NNPadding3D>;

class AvgPool2DLayer : public Pool2DLayerBase<Layer::Kind::AvgPool2DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class L2Pool2DLayer : public Pool2DLayerBase<Layer::Kind::L2Pool2DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class MaxPool2DLayer : public Pool2DLayerBase<Layer::Kind::MaxPool2DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class MinPool2DLayer : public Pool2DLayerBase<Layer::Kind::MinPool2DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class Recip2DSumLayer : public Pool2DLayerBase<Layer::Kind::Recip2DSumLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class RecipSqrtOf2DMeanLayer : public Pool2DLayerBase<Layer::Kind::RecipSqrtOf2DMeanLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class AvgPool3DLayer : public Pool3DLayerBase<Layer::Kind::AvgPool3DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class L2Pool3DLayer : public Pool3DLayerBase<Layer::Kind::L2Pool3DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class MaxPool3DLayer : public Pool3DLayerBase<Layer::Kind::MaxPool3DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

class MinPool3DLayer : public Pool3DLayerBase<Layer::Kind::MinPool3DLayer> {
public:
    using PoolLayerBase::PoolLayerBase;
};

}  // namespace qavren::qir
