#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// An operation that the IR does not know, named by its vendor and target, with opaque data.
class CustomLayerBase : public TailAllocatedOpResultList,
                        public FamilyTest<LayerFamily::CustomLayerBase> {
public:
    using FamilyTest::classof;
    static constexpr OperandForm kOperandForm = OperandForm::SmallVector;

    std::span<Use> GetOperandsImpl() { return mOperands.Get(); }
    std::span<const Use> GetOperandsImpl() const { return mOperands.Get(); }

    std::string mOpName;
    std::string mVendorName;
    std::string mTargetName;
    std::vector<uint8_t> mOpData;

protected:
    CustomLayerBase(Kind kind, std::string_view opName, std::string_view vendorName,
                    std::string_view targetName, ArrayRef<Tensor*> operands,
                    ArrayRef<uint8_t> opData)
        : TailAllocatedOpResultList(kind),
          mOpName(opName),
          mVendorName(vendorName),
          mTargetName(targetName),
          mOpData(opData.begin(), opData.end()),
          mOperands(this, operands) {}

private:
    SmallVectorOperandList mOperands;
};

/// The classes of the three custom kinds, which differ only in their kind. They cannot be cloned.
template <Layer::Kind kKind>
class CustomLayer : public KindLayerBase<kKind, CustomLayerBase> {
    using KindBase = KindLayerBase<kKind, CustomLayerBase>;

public:
    using typename KindBase::Self;

    CustomLayer(std::string_view opName, std::string_view vendorName, std::string_view targetName,
                ArrayRef<Tensor*> operands, ArrayRef<Shape> shapes, ArrayRef<uint8_t> opData = {})
        : KindBase(shapes, opName, vendorName, targetName, operands, opData) {}

    static Self* Create(const Context& context, ArrayRef<Shape> shapes, std::string_view opName,
                        std::string_view vendorName, std::string_view targetName,
                        ArrayRef<Tensor*> inputs) {
        return KindBase::ConstructIn(context,
                                     KindBase::template BytesWithTail<OpResult>(shapes.size()),
                                     opName, vendorName, targetName, inputs, shapes);
    }

    /// Also copies the operation data.
    static Self* Create(const Context& context, ArrayRef<Shape> shapes, ArrayRef<Tensor*> inputs,
                        std::string_view opName, std::string_view vendorName,
                        std::string_view targetName, ArrayRef<uint8_t> opData) {
        return KindBase::ConstructIn(context,
                                     KindBase::template BytesWithTail<OpResult>(shapes.size()),
                                     opName, vendorName, targetName, inputs, shapes, opData);
    }
};

class BackendCustomLayer : public CustomLayer<Layer::Kind::BackendCustomLayer> {
public:
    using CustomLayer::CustomLayer;

    /// Fatal.
    BackendCustomLayer* CloneImpl(const Context& context) const;
};

class CommonCustomLayer : public CustomLayer<Layer::Kind::CommonCustomLayer> {
public:
    using CustomLayer::CustomLayer;

    /// Fatal.
    CommonCustomLayer* CloneImpl(const Context& context) const;
};

class CVCommonLayer : public CustomLayer<Layer::Kind::CVCommonLayer> {
public:
    using CustomLayer::CustomLayer;

    /// Fatal.
    CVCommonLayer* CloneImpl(const Context& context) const;
};

/// An operation that no frontend mapping knew.
class UnknownLayer : public TailOperandLayerBase<Layer::Kind::UnknownLayer, SingleOutputLayer> {
public:
    static UnknownLayer* Create(const Context& context, const Shape& shape,
                                ArrayRef<Tensor*> inputs) {
        return ConstructIn(context, BytesWithTail<Use>(inputs.size()), shape, inputs);
    }

    /// Fatal.
    UnknownLayer* CloneImpl(const Context& context) const;

private:
    friend KindLayerBase;

    UnknownLayer(const Shape& shape, ArrayRef<Tensor*> inputs)
        : TailOperandLayerBase(inputs, shape) {}
};

}  // namespace qavren::qir
