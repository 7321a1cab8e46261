/*
 * Holds rewrites that bring a layer into a common form: four axes on both sides, or one
 * floating-point type on both sides. Each puts conversions around a clone of the layer, closes
 * with the original result shape so that readers notice nothing, and returns false without
 * emitting anything if the layer already has that form. Small helpers for shapes and integer
 * constants serve these and the other rewrites.
 */
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"

#include <algorithm>

#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"

#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Utils.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

qir::Shape WithExtents(const qir::Shape& shape, ArrayRef<uint32_t> extents) {
    return qir::ShapeBuilder(shape).SetDimensions(extents);
}

// The values are copied into memory from the context's allocator, so the caller's array, often a
// temporary, need not outlive the call.
qir::Constant* CreateInt32Vector(const qir::Context& context, ArrayRef<int32_t> values) {
    int32_t* const data = context.GetAllocator().allocate<int32_t>(values.size());
    std::copy(values.begin(), values.end(), data);
    return qir::Constant::Create(
        context, qir::Shape(DataType::Int32, {static_cast<uint32_t>(values.size())}), data);
}

LegalizerBase::LegalizerBase(const qir::Context& context, compiler::TargetId::Kind kind,
                             const compiler::CompilerOptions& options,
                             V1_X::tile::CapabilityMemo* fitMemo)
    : LayerConverter(context), mKind(kind), mOptions(options), mFitMemo(fitMemo) {}

namespace {

qir::Shape WithDimensions(const qir::Shape& shape, const Dimensions& dimensions) {
    qir::Shape copy = shape;
    copy.SetDimensions(dimensions);
    return copy;
}

/// The layer's copy over `input`, with one result of `shape`, appended.
template <typename T>
T* CloneOver(const qir::Context& context, qir::LayerBuilder& builder, const T& layer,
             qir::Tensor* input, const qir::Shape& shape) {
    T* const copy = qir::cast<T>(layer.Clone(context));
    copy->SetOperand(0, input);
    copy->GetResult(0)->SetShape(shape);
    builder.InsertImpl(copy);
    return copy;
}

}  // namespace

template <typename T>
bool LegalizerBase::NormalizeQir(const T& layer) {
    qir::Tensor* input = layer.GetOperand(0);
    const qir::Shape& inputShape = input->GetShape();
    const qir::Shape& outputShape = layer.GetResult(0)->GetShape();
    const size_t inputRank = inputShape.GetRank();
    if (inputRank == 4 && outputShape.GetRank() == 4) {
        return false;
    }
    qir::LayerBuilder builder = MakeBuilder();
    const Dimensions input4D = Dimensions::NormalizeTo4D(inputShape.GetDimensions());
    if (inputRank != 4) {
        input = builder.CreateReshape(WithDimensions(inputShape, input4D), input)->GetResult(0);
    }
    T* normalized = nullptr;
    if constexpr (std::is_same_v<T, qir::SoftMaxLayer>) {
        // The same axis counted from the end.
        const int32_t axis = static_cast<int32_t>(layer.mAxis) - static_cast<int32_t>(inputRank);
        normalized = builder.CreateSoftMax(
            WithDimensions(outputShape, Dimensions::NormalizeTo4D(outputShape.GetDimensions())),
            input, layer.mBeta, axis);
    } else if constexpr (std::is_base_of_v<qir::ReduceBase, T>) {
        // The reduced axes of the 4-D input kept as extents of 1: the output's own 4-D form
        // would put a dropped axis in the wrong place.
        qir::Constant* const axes =
            qir::ConvertAxis(*mContext, qir::cast<qir::Constant>(layer.GetAxis()),
                             static_cast<int32_t>(inputRank) - 4, 4);
        // A mean over axis 1 of {10, 20, 30} runs on {1, 10, 20, 30}, where that axis is number 2,
        // and gives {1, 10, 1, 30}. If the output had dropped the axis, the reshape at the end
        // makes it {10, 30}. Since the reduced axes stay as 1, the clone must be marked to keep
        // them.
        Dimensions reduced = input4D;
        for (const int32_t axis : axes->GetData<int32_t>()) {
            reduced[static_cast<Dimensions::Index>(axis)] = 1;
        }
        normalized =
            CloneOver(*mContext, builder, layer, input, WithDimensions(outputShape, reduced));
        normalized->SetOperand(1, axes);
        normalized->mKeepDims = true;
    } else {
        normalized = CloneOver(
            *mContext, builder, layer, input,
            WithDimensions(outputShape, Dimensions::NormalizeTo4D(outputShape.GetDimensions())));
    }
    // Ranks are compared first, and the extents only when the output has four axes. If both agree,
    // the normalised layer already has the wanted shape and a reshape would do nothing.
    if (outputShape.GetRank() != 4 ||
        normalized->GetResult(0)->GetShape().GetDimensions() != outputShape.GetDimensions()) {
        builder.CreateReshape(outputShape, normalized->GetResult(0));
    }
    return true;
}

template bool LegalizerBase::NormalizeQir(const qir::InstanceNormLayer&);
template bool LegalizerBase::NormalizeQir(const qir::LayerNormLayer&);
template bool LegalizerBase::NormalizeQir(const qir::SoftMaxLayer&);
template bool LegalizerBase::NormalizeQir(const qir::SumLayer&);
template bool LegalizerBase::NormalizeQir(const qir::MeanLayer&);

template <typename T>
bool LegalizerBase::LegalizeIOToFPType(const T& layer, DataType type) {
    qir::Tensor* input = layer.GetOperand(0);
    const qir::Shape& inputShape = input->GetShape();
    const qir::Shape& outputShape = layer.GetResult(0)->GetShape();
    if (inputShape.GetDataType() == type && outputShape.GetDataType() == type) {
        return false;
    }
    qir::LayerBuilder builder = MakeBuilder();
    if (inputShape.GetDataType() != type) {
        const qir::Shape converted(type, inputShape.GetDimensions());
        input = IsIntegerKind(inputShape.GetDataType())
                    ? builder.CreateDequantize(converted, input)->GetResult(0)
                    : builder.CreateCast(converted, input)->GetResult(0);
    }
    T* const computed =
        CloneOver(*mContext, builder, layer, input, qir::Shape(type, outputShape.GetDimensions()));
    // The closing layer takes the original output shape, including its quantisation, so later
    // layers read the same type as before.
    if (outputShape.GetDataType() != type) {
        if (IsIntegerKind(outputShape.GetDataType())) {
            builder.CreateQuantize(outputShape, computed->GetResult(0));
        } else {
            builder.CreateCast(outputShape, computed->GetResult(0));
        }
    }
    return true;
}

// MeanLayer has an instantiation of NormalizeQir above but none here; using this rewrite for it
// from another source file needs a further line.
template bool LegalizerBase::LegalizeIOToFPType(const qir::InstanceNormLayer&, DataType);
template bool LegalizerBase::LegalizeIOToFPType(const qir::LayerNormLayer&, DataType);
template bool LegalizerBase::LegalizeIOToFPType(const qir::SoftMaxLayer&, DataType);
template bool LegalizerBase::LegalizeIOToFPType(const qir::SumLayer&, DataType);

}  // namespace qavren::krix
