#pragma once

#include <cstdint>
#include <iosfwd>
#include <tuple>

#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// Operands: input, block size (a constant), crops (a constant).
class BatchToSpaceLayer
    : public TernaryLayerBase<Layer::Kind::BatchToSpaceLayer, SingleOutputLayer> {
public:
    BatchToSpaceLayer(const Shape& shape, Operand input, Operand blockSize, Operand crops)
        : FixedOperandLayerBase({input, blockSize, crops}, shape) {}
};

class ChannelShuffleLayer
    : public UnaryLayerBase<Layer::Kind::ChannelShuffleLayer, SingleOutputLayer> {
public:
    ChannelShuffleLayer(const Shape& shape, Operand input, uint32_t numGroups, int32_t axis)
        : FixedOperandLayerBase({input}, shape),
          mNumGroups(numGroups),
          mAxis(NormalizeAxis(axis, input->GetShape().GetRank())) {}

    uint32_t mNumGroups;
    uint32_t mAxis;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mNumGroups", &ChannelShuffleLayer::mNumGroups, "numGroups"),
        MakeAttribute("mAxis", &ChannelShuffleLayer::mAxis, "axis"),
    };
};

/// Joins its inputs along an axis, normalised against the output's rank.
class ConcatLayer : public TailOperandLayerBase<Layer::Kind::ConcatLayer, SingleOutputLayer> {
public:
    /// A layer in no list, with room for one input even when there is none.
    static ConcatLayer* Create(const Context& context, const Shape& shape, ArrayRef<Tensor*> inputs,
                               int32_t axis) {
        return ConstructIn(context, BytesWithTail<Use>(inputs.size()), shape, inputs, axis);
    }

    ConcatLayer* CloneImpl(const Context& context) const {
        return Create(context, GetResult(0)->GetShape(), GetInputTensors(), mAxis);
    }

    uint32_t mAxis;

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mAxis", &ConcatLayer::mAxis, "axis")};

private:
    friend KindLayerBase;

    ConcatLayer(const Shape& shape, ArrayRef<Tensor*> inputs, int32_t axis)
        : TailOperandLayerBase(inputs, shape), mAxis(NormalizeAxis(axis, shape.GetRank())) {}
};

/// Its creator writes the block size right after construction.
class DepthToSpaceLayer : public UnaryLayerBase<Layer::Kind::DepthToSpaceLayer, SingleOutputLayer> {
public:
    DepthToSpaceLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}

    int32_t mBlockSize = 0;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mBlockSize", &DepthToSpaceLayer::mBlockSize,
                                                "blockSize"),
    };
};

class GatherLayer : public BinaryLayerBase<Layer::Kind::GatherLayer, SingleOutputLayer> {
public:
    GatherLayer(const Shape& shape, Operand input, Operand indices, int32_t axis)
        : FixedOperandLayerBase({input, indices}, shape),
          mAxis(NormalizeAxis(axis, input->GetShape().GetRank())) {}

    uint32_t mAxis;

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mAxis", &GatherLayer::mAxis, "axis")};
};

/// Operands: input, paddings, and for some kinds more.
class PadBase : public SingleOutputLayer, public FamilyTest<LayerFamily::PadBase> {
public:
    using FamilyTest::classof;

    Tensor* GetPaddings() const { return GetOperand(1); }

protected:
    PadBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

class MirrorPadLayer : public BinaryLayerBase<Layer::Kind::MirrorPadLayer, PadBase> {
public:
    enum class Mode : uint32_t { REFLECT = 0, SYMMETRIC = 1 };

    MirrorPadLayer(const Shape& shape, Operand input, Operand paddings, Mode mode)
        : FixedOperandLayerBase({input, paddings}, shape), mMode(mode) {}

    Mode mMode;

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mMode", &MirrorPadLayer::mMode, "mode")};
};

/// Operands: input, paddings (a constant), pad value: the invalid placeholder when there is none.
class PadLayer : public TernaryLayerBase<Layer::Kind::PadLayer, PadBase> {
public:
    PadLayer(const Shape& shape, Operand input, Operand paddings, Operand padValue)
        : FixedOperandLayerBase({input, paddings, padValue}, shape) {}

    Tensor* GetPadValue() const { return GetOperand(2); }
};

class RepeatPadLayer : public BinaryLayerBase<Layer::Kind::RepeatPadLayer, PadBase> {
public:
    RepeatPadLayer(const Shape& shape, Operand input, Operand paddings)
        : FixedOperandLayerBase({input, paddings}, shape) {}
};

class ReshapeLayer : public UnaryLayerBase<Layer::Kind::ReshapeLayer, SingleOutputLayer> {
public:
    ReshapeLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

/// Operands: input, axis (a constant).
class ReverseLayer : public BinaryLayerBase<Layer::Kind::ReverseLayer, SingleOutputLayer> {
public:
    ReverseLayer(const Shape& shape, Operand input, Operand axis)
        : FixedOperandLayerBase({input, axis}, shape) {}
};

/// Operands: input, begin (a constant), and the slice size or the stride (a constant).
class SliceBase : public SingleOutputLayer, public FamilyTest<LayerFamily::SliceBase> {
public:
    using FamilyTest::classof;

    Tensor* GetBegin() const { return GetOperand(1); }

protected:
    SliceBase(Kind kind, const Shape& shape) : SingleOutputLayer(kind, shape) {}
};

class SliceLayer : public TernaryLayerBase<Layer::Kind::SliceLayer, SliceBase> {
public:
    SliceLayer(const Shape& shape, Operand input, Operand begin, Operand size)
        : FixedOperandLayerBase({input, begin, size}, shape) {}
};

/// The end of each dimension is implied: begin + stride x output extent.
class StridedSliceLayer : public TernaryLayerBase<Layer::Kind::StridedSliceLayer, SliceBase> {
public:
    StridedSliceLayer(const Shape& shape, Operand input, Operand begin, Operand stride)
        : FixedOperandLayerBase({input, begin, stride}, shape) {}
};

class CastLayer : public UnaryLayerBase<Layer::Kind::CastLayer, SingleOutputLayer> {
public:
    CastLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class SpaceToBatchLayer
    : public TernaryLayerBase<Layer::Kind::SpaceToBatchLayer, SingleOutputLayer> {
public:
    SpaceToBatchLayer(const Shape& shape, Operand input, Operand blockSize, Operand paddings)
        : FixedOperandLayerBase({input, blockSize, paddings}, shape) {}

    ArrayRef<int32_t> GetPaddingData() const {
        return cast<Value>(GetOperand(2))->GetData<int32_t>();
    }
};

/// Its creator writes the block size right after construction.
class SpaceToDepthLayer : public UnaryLayerBase<Layer::Kind::SpaceToDepthLayer, SingleOutputLayer> {
public:
    SpaceToDepthLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}

    int32_t mBlockSize = 0;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mBlockSize", &SpaceToDepthLayer::mBlockSize,
                                                "blockSize"),
    };
};

/// Cuts its input along an axis into one result per shape.
class SplitLayer : public UnaryLayerBase<Layer::Kind::SplitLayer, TailAllocatedOpResultList> {
public:
    static SplitLayer* Create(const Context& context, ArrayRef<Shape> shapes, Operand input,
                              int32_t axis, bool equalSize) {
        return ConstructIn(context, BytesWithTail<OpResult>(shapes.size()), shapes, input, axis,
                           equalSize);
    }

    /// Splits the first tensor of `inputs`.
    static SplitLayer* Create(const Context& context, ArrayRef<Shape> shapes,
                              ArrayRef<Tensor*> inputs, int32_t axis, bool equalSize) {
        return Create(context, shapes, inputs.front(), axis, equalSize);
    }

    SplitLayer* CloneImpl(const Context& context) const {
        return Create(context, GetOutputShapes(), GetOperand(0), mAxis, mEqualSize);
    }

    uint32_t mAxis;
    bool mEqualSize;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute("mAxis", &SplitLayer::mAxis, "axis"),
        MakeAttribute("mEqualSize", &SplitLayer::mEqualSize, "equalSize"),
    };

private:
    friend KindLayerBase;

    SplitLayer(ArrayRef<Shape> shapes, Operand input, int32_t axis, bool equalSize)
        : FixedOperandLayerBase({input}, shapes),
          mAxis(NormalizeAxis(axis, input->GetShape().GetRank())),
          mEqualSize(equalSize) {}
};

class TileLayer : public BinaryLayerBase<Layer::Kind::TileLayer, SingleOutputLayer> {
public:
    TileLayer(const Shape& shape, Operand input, Operand multiples)
        : FixedOperandLayerBase({input, multiples}, shape) {}
};

/// Operands: input, permutation (a constant).
class TransposeLayer : public BinaryLayerBase<Layer::Kind::TransposeLayer, SingleOutputLayer> {
public:
    TransposeLayer(const Shape& shape, Operand input, Operand permutation)
        : FixedOperandLayerBase({input, permutation}, shape) {}
};

class IdentityLayer : public UnaryLayerBase<Layer::Kind::IdentityLayer, SingleOutputLayer> {
public:
    IdentityLayer(const Shape& shape, Operand input) : FixedOperandLayerBase({input}, shape) {}
};

class FillLayer : public BinaryLayerBase<Layer::Kind::FillLayer, SingleOutputLayer> {
public:
    FillLayer(const Shape& shape, Operand dims, Operand value)
        : FixedOperandLayerBase({dims, value}, shape) {}
};

/// Stacks its inputs along a new axis, normalised against the output's rank.
class PackLayer : public TailOperandLayerBase<Layer::Kind::PackLayer, SingleOutputLayer> {
public:
    /// A layer in no list, with room for one input even when there is none.
    static PackLayer* Create(const Context& context, const Shape& shape, ArrayRef<Tensor*> inputs,
                             int32_t axis) {
        return ConstructIn(context, BytesWithTail<Use>(inputs.size()), shape, inputs, axis);
    }

    PackLayer* CloneImpl(const Context& context) const {
        return Create(context, GetResult(0)->GetShape(), GetInputTensors(), mAxis);
    }

    uint32_t mAxis;

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mAxis", &PackLayer::mAxis, "axis")};

private:
    friend KindLayerBase;

    PackLayer(const Shape& shape, ArrayRef<Tensor*> inputs, int32_t axis)
        : TailOperandLayerBase(inputs, shape), mAxis(NormalizeAxis(axis, shape.GetRank())) {}
};

/// Unstacks its input along an axis into one result per shape.
class UnpackLayer : public UnaryLayerBase<Layer::Kind::UnpackLayer, TailAllocatedOpResultList> {
public:
    static UnpackLayer* Create(const Context& context, ArrayRef<Shape> shapes, Operand input,
                               int32_t axis) {
        return ConstructIn(context, BytesWithTail<OpResult>(shapes.size()), shapes, input, axis);
    }

    /// Unpacks the first tensor of `inputs`.
    static UnpackLayer* Create(const Context& context, ArrayRef<Shape> shapes,
                               ArrayRef<Tensor*> inputs, int32_t axis) {
        return Create(context, shapes, inputs.front(), axis);
    }

    UnpackLayer* CloneImpl(const Context& context) const {
        return Create(context, GetOutputShapes(), GetOperand(0), mAxis);
    }

    uint32_t mAxis;

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mAxis", &UnpackLayer::mAxis, "axis")};

private:
    friend KindLayerBase;

    UnpackLayer(ArrayRef<Shape> shapes, Operand input, int32_t axis)
        : FixedOperandLayerBase({input}, shapes),
          mAxis(NormalizeAxis(axis, input->GetShape().GetRank())) {}
};

std::ostream& operator<<(std::ostream& out, MirrorPadLayer::Mode mode);

}  // namespace qavren::qir
