#include <cmath>
#include <optional>
#include <vector>

#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/LayerBuilder.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// A product of extents that stays dynamic when either is.
uint32_t Times(uint32_t a, uint32_t b) {
    return a == Dimensions::kDynamic || b == Dimensions::kDynamic ? Dimensions::kDynamic : a * b;
}

bool IsUnsignedKind(DataType type) {
    return type.GetKind() >= DataType::UInt4 && type.GetKind() <= DataType::UInt64;
}

/// The pool's input sampled at its strides, in the input's type with the output's extents, for a
/// layer to follow.
qir::Tensor* SampleForPool(qir::LayerBuilder& builder, const qir::Pool2DBase& pool) {
    const qir::Tensor* const input = pool.GetInput();
    const qir::Shape sampled =
        WithExtents(input->GetShape(), pool.GetResult(0)->GetShape().GetDimensions().GetDims());
    return builder
        .CreateStridedSlice(sampled, pool.GetInput(),
                            NNMultiplier{static_cast<int32_t>(pool.mStride.height), 1,
                                         static_cast<int32_t>(pool.mStride.width)})
        ->GetResult(0);
}

bool IsOneByOne(const qir::Pool2DBase& pool) {
    return pool.mFilterShape == NNSize{1, 1};
}

/// The one step of two quantised inputs of a scale each, when it is the same.
std::optional<float> SharedInputStep(const qir::Shape& input1, const qir::Shape& input2) {
    const qir::QuantParams& first = input1.GetQuantParams();
    const qir::QuantParams& second = input2.GetQuantParams();
    if (!input1.GetDataType().IsQuantized() || !input2.GetDataType().IsQuantized() ||
        input1.IsPerChannelQuant() || input2.IsPerChannelQuant() ||
        first.GetScale() != second.GetScale()) {
        return std::nullopt;
    }
    return first.GetScale();
}

/// The difference of a quantised squared difference: its own range, centred on the middle of
/// the output type, wide enough for the square root of the output's largest value either way.
/// Its step is the inputs' one where they share it and that range still reaches, so that the
/// difference is exact; a difference beyond the range squares past the largest value anyway.
qir::Shape DifferenceShape(const qir::Shape& output, const qir::Shape& input1,
                           const qir::Shape& input2) {
    if (!output.GetDataType().IsQuantized() || !IsIntegerKind(output.GetDataType())) {
        return output;
    }
    const uint32_t bits = output.GetDataType().GetBitWidth();
    const bool isUnsigned = IsUnsignedKind(output.GetDataType());
    const double lowest = isUnsigned ? 0.0 : -std::ldexp(1.0, static_cast<int>(bits) - 1);
    const double highest = lowest + std::ldexp(1.0, static_cast<int>(bits)) - 1.0;
    const qir::QuantParams& quant = output.GetQuantParams();
    const double largest = quant.GetScale() * (highest - quant.GetOffset());
    const double reach = std::sqrt(std::max(largest, 0.0));
    const double zeroPoint = std::floor((lowest + highest + 1.0) / 2.0);
    // The positive side is the shorter one: it sets the step.
    double scale = reach > 0.0 ? reach / (highest - zeroPoint) : quant.GetScale();
    if (const std::optional<float> step = SharedInputStep(input1, input2);
        step.has_value() && *step * (highest - zeroPoint) >= reach) {
        scale = *step;
    }
    qir::Shape difference = output;
    difference.SetQuantParams(
        qir::QuantParams({static_cast<float>(scale)}, {static_cast<int32_t>(zeroPoint)}));
    return difference;
}

}  // namespace

qir::StridedSliceLayer* LegalizerBase::MapPoolToStridedSlice(qir::LayerBuilder& builder,
                                                             const qir::Pool2DBase& pool) {
    return builder.CreateStridedSlice(pool.GetResult(0)->GetShape(), pool.GetInput(),
                                      NNMultiplier{static_cast<int32_t>(pool.mStride.height), 1,
                                                   static_cast<int32_t>(pool.mStride.width)});
}

template <typename Pool2D, typename Pool3D>
void LegalizerBase::LegalizePool3D(const Pool3D& pool) {
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& inputShape = pool.GetInput()->GetShape();
    const qir::Shape& outputShape = pool.GetResult(0)->GetShape();
    const Dimensions& in = inputShape.GetDimensions();
    const Dimensions& out = outputShape.GetDimensions();
    const uint32_t n = in.GetDims()[0];
    const uint32_t inH = in.GetDims()[2];
    const uint32_t inW = in.GetDims()[3];
    const uint32_t c = in.GetDims()[4];
    const uint32_t outD = out.GetDims()[1];
    const uint32_t outH = out.GetDims()[2];
    const uint32_t outW = out.GetDims()[3];
    const NNPadding3D& pad = pool.mPadding;

    // The plane of every depth slice first, then the depth over the flattened planes.
    qir::Tensor* const slices =
        builder
            .CreateReshape(WithExtents(inputShape, {Times(n, in.GetDims()[1]), inH, inW, c}),
                           pool.GetInput())
            ->GetResult(0);
    qir::Tensor* const planes =
        builder
            .Create<Pool2D>(WithExtents(inputShape, {Times(n, in.GetDims()[1]), outH, outW, c}),
                            slices, NNSize{pool.mFilterShape.width, pool.mFilterShape.height},
                            NNSize{pool.mStride.width, pool.mStride.height},
                            NNPadding{pad.top, pad.right, pad.bottom, pad.left})
            ->GetResult(0);
    qir::Tensor* const columns =
        builder
            .CreateReshape(WithExtents(inputShape, {n, in.GetDims()[1], outH * outW, c}), planes)
            ->GetResult(0);
    // The depth pool computes the result: it and the last shape carry the output's type.
    qir::Tensor* const depths =
        builder
            .Create<Pool2D>(WithExtents(outputShape, {n, outD, outH * outW, c}), columns,
                            NNSize{1, pool.mFilterShape.depth}, NNSize{1, pool.mStride.depth},
                            NNPadding{pad.front, 0, pad.back, 0})
            ->GetResult(0);
    builder.CreateReshape(outputShape, depths);
}

void LegalizerBase::VisitAvgPool3DLayer(const qir::AvgPool3DLayer& layer) {
    LegalizePool3D<qir::AvgPool2DLayer>(layer);
}

void LegalizerBase::VisitL2Pool3DLayer(const qir::L2Pool3DLayer& layer) {
    LegalizePool3D<qir::L2Pool2DLayer>(layer);
}

void LegalizerBase::VisitMaxPool3DLayer(const qir::MaxPool3DLayer& layer) {
    LegalizePool3D<qir::MaxPool2DLayer>(layer);
}

void LegalizerBase::VisitMinPool3DLayer(const qir::MinPool3DLayer& layer) {
    LegalizePool3D<qir::MinPool2DLayer>(layer);
}

void LegalizerBase::VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) {
    if (!IsOneByOne(layer)) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& input = layer.GetInput()->GetShape();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    // The norm of one element is its magnitude, which an unsigned element already is unless its
    // zero point puts negative values below it.
    const bool isMagnitude =
        IsUnsignedKind(output.GetDataType()) &&
        (!input.GetDataType().IsQuantized() || input.GetQuantParams().GetOffset() == 0);
    if (isMagnitude) {
        MapPoolToStridedSlice(builder, layer);
        return;
    }
    builder.CreateAbs(output, SampleForPool(builder, layer));
}

void LegalizerBase::VisitRecip2DSumLayer(const qir::Recip2DSumLayer& layer) {
    if (!IsOneByOne(layer)) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    builder.CreateRecip(layer.GetResult(0)->GetShape(), SampleForPool(builder, layer));
}

void LegalizerBase::VisitRecipSqrtOf2DMeanLayer(const qir::RecipSqrtOf2DMeanLayer& layer) {
    if (!IsOneByOne(layer)) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    qir::Tensor* const sampled = SampleForPool(builder, layer);
    qir::Tensor* const root =
        builder
            .CreateSqrt(WithExtents(output, sampled->GetShape().GetDimensions().GetDims()), sampled)
            ->GetResult(0);
    builder.CreateRecip(output, root);
}

void LegalizerBase::VisitSplitLayer(const qir::SplitLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    const size_t rank = layer.GetOperand(0)->GetShape().GetRank();
    int32_t start = 0;
    for (const qir::OpResult& result : layer.GetResults()) {
        std::vector<int32_t> begin(rank, 0);
        begin[layer.mAxis] = start;
        PushOutput(builder
                       .CreateSlice(result.GetShape(), layer.GetOperand(0),
                                    CreateInt32Vector(*mContext, begin))
                       ->GetResult(0));
        start += static_cast<int32_t>(result.GetShape().GetDimensions().GetDims()[layer.mAxis]);
    }
}

void LegalizerBase::VisitUnpackLayer(const qir::UnpackLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& input = layer.GetOperand(0)->GetShape();
    const uint32_t count = input.GetDimensions().GetDims()[layer.mAxis];
    std::vector<uint32_t> extents(input.GetDimensions().begin(), input.GetDimensions().end());
    extents[layer.mAxis] = 1;
    const std::vector<qir::Shape> pieces(count, WithExtents(input, extents));
    qir::SplitLayer* const split = qir::SplitLayer::Create(*mContext, pieces, layer.GetOperand(0),
                                                           static_cast<int32_t>(layer.mAxis), true);
    builder.InsertImpl(split);
    const qir::Shape& first = layer.GetResult(0)->GetShape();
    for (uint32_t index = 0; index < count; ++index) {
        PushOutput(builder.CreateReshape(first, split->GetResult(index))->GetResult(0));
    }
}

void LegalizerBase::VisitPackLayer(const qir::PackLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    std::vector<uint32_t> extents(output.GetDimensions().begin(), output.GetDimensions().end());
    extents[layer.mAxis] = 1;
    std::vector<qir::Tensor*> pieces;
    for (qir::Tensor* input : layer.GetInputTensors()) {
        pieces.push_back(
            builder.CreateReshape(WithExtents(input->GetShape(), extents), input)->GetResult(0));
    }
    builder.CreateConcat(output, pieces, static_cast<int32_t>(layer.mAxis));
}

void LegalizerBase::VisitTileLayer(const qir::TileLayer& layer) {
    const ArrayRef<int32_t> multiples =
        qir::cast<qir::Constant>(layer.GetOperand(1))->GetData<int32_t>();
    qir::Tensor* current = layer.GetOperand(0);
    for (size_t axis = 0; axis < multiples.size(); ++axis) {
        if (multiples[axis] != 1) {
            const std::vector<qir::Tensor*> copies(static_cast<size_t>(multiples[axis]), current);
            current = Concat(copies, static_cast<int32_t>(axis));
        }
    }
    if (current == layer.GetOperand(0)) {
        // Tiled once: the layer is still replaced.
        MakeBuilder().CreateReshape(current->GetShape(), current);
    }
}

void LegalizerBase::VisitReverseLayer(const qir::ReverseLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* input = layer.GetOperand(0);
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    const bool isFourD = input->GetShape().GetRank() == 4;
    qir::Shape sliced = output;
    if (!isFourD) {
        input = builder
                    .CreateReshape(
                        WithExtents(
                            input->GetShape(),
                            Dimensions::NormalizeTo4D(input->GetShape().GetDimensions()).GetDims()),
                        input)
                    ->GetResult(0);
        sliced = WithExtents(output, Dimensions::NormalizeTo4D(output.GetDimensions()).GetDims());
    }
    const Dimensions& dims = sliced.GetDimensions();
    const auto rank = static_cast<int32_t>(output.GetRank());
    NNTesseract begin;
    NNMultiplier strides{1, 1, 1};
    for (int32_t axis : qir::cast<qir::Constant>(layer.GetOperand(1))->GetData<int32_t>()) {
        axis = axis < 0 ? axis + rank : axis;
        // Only height and width reverse; the verifier takes no other axis.
        if (rank == axis + 3) {
            begin.h = dims[Dimensions::H] - 1;
            strides.mWidth = -1;
        } else if (rank == axis + 2) {
            begin.w = dims[Dimensions::W] - 1;
            strides.mChannel = -1;
        }
    }
    qir::Tensor* const reversed =
        builder.CreateStridedSlice(sliced, input, begin, strides)->GetResult(0);
    if (!isFourD) {
        builder.CreateReshape(output, reversed);
    }
}

void LegalizerBase::VisitRSqrtLayer(const qir::RSqrtLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& shape = layer.GetOperand(0)->GetShape();
    builder.CreateRecip(shape, builder.CreateSqrt(shape, layer.GetOperand(0))->GetResult(0));
}

void LegalizerBase::VisitSquaredDifferenceLayer(const qir::SquaredDifferenceLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    qir::Tensor* const difference =
        builder
            .CreateElementWiseSub(DifferenceShape(output, layer.GetInput1()->GetShape(),
                                                  layer.GetInput2()->GetShape()),
                                  layer.GetInput1(), layer.GetInput2())
            ->GetResult(0);
    builder.CreateSquare(output, difference);
}

}  // namespace qavren::krix
