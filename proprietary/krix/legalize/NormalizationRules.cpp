#include "qavren/proprietary/krix/legalize/LegalizerBase.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/LayerBuilder.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// The row-wise form of a [N, H, W, C] tensor: its N x H x W rows laid out as columns.
struct Rows {
    uint32_t count;     ///< N x H x W.
    uint32_t channels;  ///< C.
};

Rows GetRows(const qir::Tensor& tensor) {
    const Dimensions& dims = tensor.GetShape().GetDimensions();
    return {dims[Dimensions::N] * dims[Dimensions::H] * dims[Dimensions::W], dims[Dimensions::C]};
}

qir::Constant* SwapLastTwo(const qir::Context& context) {
    return qir::Constant::Create(context, qir::Shape(DataType::Int32, {4}), {0, 1, 3, 2});
}

/// [N, H, W, C] reshaped to [1, 1, R, C] and transposed to [1, 1, C, R].
qir::Tensor* ToColumns(const qir::Context& context, qir::LayerBuilder& builder,
                       qir::Tensor* input) {
    const Rows rows = GetRows(*input);
    const qir::Shape& shape = input->GetShape();
    qir::Tensor* const reshaped =
        builder.CreateReshape(WithExtents(shape, {1, 1, rows.count, rows.channels}), input)
            ->GetResult(0);
    return builder
        .CreateTranspose(WithExtents(shape, {1, 1, rows.channels, rows.count}), reshaped,
                         SwapLastTwo(context))
        ->GetResult(0);
}

/// The columns transposed back and reshaped to `output`.
qir::Tensor* FromColumns(const qir::Context& context, qir::LayerBuilder& builder,
                         qir::Tensor* columns, const qir::Shape& output) {
    const Dimensions& dims = columns->GetShape().GetDimensions();
    qir::Tensor* const transposed =
        builder
            .CreateTranspose(
                WithExtents(columns->GetShape(), {1, 1, dims[Dimensions::C], dims[Dimensions::W]}),
                columns, SwapLastTwo(context))
            ->GetResult(0);
    return builder.CreateReshape(output, transposed)->GetResult(0);
}

/// One row reduced by the custom pooling `name` of the accelerator: [1, 1, C, R] to [1, 1, 1, R].
qir::Tensor* ReduceRows(qir::LayerBuilder& builder, std::string_view name, qir::Tensor* columns) {
    const uint32_t count = columns->GetShape().GetDimensions()[Dimensions::C];
    return builder
        .CreateCustom(WithExtents(columns->GetShape(), {1, 1, 1, count}), name, "tvx", "krix",
                      {columns})
        ->GetResult(0);
}

/// A normalisation parameter in half precision, dequantised when it is integer.
qir::Tensor* AsHalf(qir::LayerBuilder& builder, qir::Tensor* parameter) {
    const qir::Shape& shape = parameter->GetShape();
    if (!IsIntegerKind(shape.GetDataType())) {
        return parameter;
    }
    return builder
        .CreateDequantize(qir::Shape(DataType::Float16, shape.GetDimensions()), parameter)
        ->GetResult(0);
}

/// The largest element of each row of the columns [1, 1, C, R]: [1, 1, 1, R].
qir::Tensor* RowMaxima(qir::LayerBuilder& builder, qir::Tensor* columns) {
    const qir::Shape& shape = columns->GetShape();
    const Dimensions& dims = shape.GetDimensions();
    const uint32_t count = dims[Dimensions::C];
    return builder
        .CreateMaxPool2D(WithExtents(shape, {1, 1, 1, count}), columns, {dims[Dimensions::W], 1},
                         {1, 1}, {})
        ->GetResult(0);
}

/// The largest finite half-precision value: the largest factor that a product may take.
constexpr float kLargestFactor = 65504.0f;

/// `beta` as the factors of the products that apply it, none for 1. A beta beyond half precision
/// takes several that it holds, since rounded to one it would be infinite; a product between them
/// overflows only where the last would. A beta of 0 or not finite stays one factor.
std::vector<float> BetaFactors(float beta) {
    if (beta == 0.0f || !std::isfinite(beta)) {
        return {beta};
    }
    std::vector<float> factors;
    for (float left = beta; left != 1.0f; left /= factors.back()) {
        factors.push_back(std::clamp(left, -kLargestFactor, kLargestFactor));
    }
    return factors;
}

/// The probabilities of the columns of values less their row's largest: the exponentials of
/// their products by `beta`, each divided by its row's sum.
qir::Tensor* Exponentiate(qir::LayerBuilder& builder, qir::Tensor* shifted, float beta) {
    const qir::Shape& shape = shifted->GetShape();
    for (const float factor : BetaFactors(beta)) {
        qir::Constant* const constant =
            qir::Constant::Create(builder.GetContext(), WithExtents(shape, {1}), factor);
        shifted = builder.CreateElementWiseMul(shape, shifted, constant)->GetResult(0);
    }
    qir::Tensor* const exponential = builder.CreateExp(shape, shifted)->GetResult(0);
    qir::Tensor* const reciprocal = ReduceRows(builder, "Recip2DSum", exponential);
    return builder.CreateElementWiseMul(shape, exponential, reciprocal)->GetResult(0);
}

/// The type that SoftMax computes in: DLFloat16 only on KRIX 3.0 when asked for.
DataType GetSoftMaxType(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options) {
    const bool dlFloat = kind == compiler::TargetId::KRIX_3_0 && options.count("use-dlf16") > 0;
    return DataType(dlFloat ? DataType::DLFloat16 : DataType::Float16);
}

}  // namespace

void LegalizerBase::VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) {
    // The rows below run along the last axis: a softmax over another stays as it is.
    if (layer.mAxis + 1 != layer.GetOperand(0)->GetShape().GetRank()) {
        return;
    }
    if (NormalizeQir(layer)) {
        return;
    }
    const qir::Shape& input = layer.GetOperand(0)->GetShape();
    const DataType type = GetSoftMaxType(mKind, mOptions);
    if (IsIntegerKind(input.GetDataType()) && input.GetDataType().GetSize() == 1) {
        LegalizeEightBitSoftMax(layer, type);
        return;
    }
    if (LegalizeIOToFPType(layer, type)) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const columns = ToColumns(*mContext, builder, layer.GetOperand(0));
    const qir::Shape& shape = columns->GetShape();
    qir::Tensor* const shifted =
        builder.CreateElementWiseSub(shape, columns, RowMaxima(builder, columns))->GetResult(0);
    FromColumns(*mContext, builder, Exponentiate(builder, shifted, layer.mBeta),
                layer.GetResult(0)->GetShape());
}

void LegalizerBase::LegalizeEightBitSoftMax(const qir::SoftMaxLayer& layer, DataType type) {
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const columns = ToColumns(*mContext, builder, layer.GetOperand(0));
    const qir::Shape& codes = columns->GetShape();
    // The differences from the row's largest code, of the input's scale: down from the type's
    // highest code, they fill its range exactly.
    const DataType::Kind kind = codes.GetDataType().GetKind();
    const int32_t highest = kind == DataType::UInt8 ? 255 : 127;
    const float scales[] = {codes.GetQuantParams().GetScale()};
    const int32_t offsets[] = {highest};
    const qir::Shape differences(DataType(kind, true, true), codes.GetDimensions(),
                                 qir::QuantParams(scales, offsets));
    qir::Tensor* const below =
        builder.CreateElementWiseSub(differences, columns, RowMaxima(builder, columns))
            ->GetResult(0);
    const qir::Shape values(type, codes.GetDimensions());
    qir::Tensor* const shifted = builder.CreateDequantize(values, below)->GetResult(0);
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    qir::Tensor* const probabilities =
        FromColumns(*mContext, builder, Exponentiate(builder, shifted, layer.mBeta),
                    qir::Shape(type, output.GetDimensions()));
    builder.CreateQuantize(output, probabilities);
}

void LegalizerBase::VisitLayerNormLayer(const qir::LayerNormLayer& layer) {
    // The rows below run along the last axis: a normalisation over more axes stays as it is.
    const auto rank = static_cast<int32_t>(layer.GetOperand(0)->GetShape().GetRank());
    if (layer.mBeginNormAxis != -1 && layer.mBeginNormAxis != rank - 1) {
        return;
    }
    if (NormalizeQir(layer) || LegalizeIOToFPType(layer, DataType(DataType::Float16))) {
        return;
    }
    // Normalised over the last axis; the parameters' axis is not consulted.
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const columns = ToColumns(*mContext, builder, layer.GetOperand(0));
    const qir::Shape& shape = columns->GetShape();
    const Rows rows = GetRows(*layer.GetOperand(0));
    qir::Tensor* const mean = builder
                                  .CreateAvgPool2D(WithExtents(shape, {1, 1, 1, rows.count}),
                                                   columns, {rows.channels, 1}, {1, 1}, {})
                                  ->GetResult(0);
    qir::Tensor* const centred = builder.CreateElementWiseSub(shape, columns, mean)->GetResult(0);
    qir::Tensor* const square = builder.CreateSquare(shape, centred)->GetResult(0);
    qir::Tensor* const deviation = ReduceRows(builder, "RecipSqrtOf2DMean", square);
    qir::Tensor* const normalized =
        builder.CreateElementWiseMul(shape, centred, deviation)->GetResult(0);
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    qir::Tensor* const rows4D = FromColumns(*mContext, builder, normalized, output);
    qir::Tensor* const scaled =
        builder.CreateElementWiseMul(output, rows4D, AsHalf(builder, layer.GetOperand(1)))
            ->GetResult(0);
    builder.CreateElementWiseAdd(output, scaled, AsHalf(builder, layer.GetOperand(2)));
}

void LegalizerBase::VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) {
    if (NormalizeQir(layer) || LegalizeIOToFPType(layer, DataType(DataType::Float16))) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const input = layer.GetOperand(0);
    const qir::Shape& shape = input->GetShape();
    const Dimensions& dims = shape.GetDimensions();
    const qir::Shape perChannel =
        WithExtents(shape, {dims[Dimensions::N], 1, 1, dims[Dimensions::C]});
    qir::Constant* const plane =
        qir::Constant::Create(*mContext, qir::Shape(DataType::Int32, {2}), {1, 2});
    qir::Tensor* const mean = builder.CreateMean(perChannel, input, plane, true)->GetResult(0);
    qir::Tensor* const centred = builder.CreateElementWiseSub(shape, input, mean)->GetResult(0);
    qir::Tensor* const square = builder.CreateSquare(shape, centred)->GetResult(0);
    qir::Tensor* const variance = builder.CreateMean(perChannel, square, plane, true)->GetResult(0);
    qir::Constant* const epsilon =
        qir::Constant::Create(*mContext, WithExtents(shape, {dims[Dimensions::C]}), layer.mEpsilon);
    qir::Tensor* const shiftedVariance =
        builder.CreateElementWiseAdd(perChannel, variance, epsilon)->GetResult(0);
    qir::Tensor* const deviation = builder.CreateRSqrt(perChannel, shiftedVariance)->GetResult(0);
    qir::Tensor* const scaled =
        builder.CreateElementWiseMul(shape, centred, AsHalf(builder, layer.GetOperand(1)))
            ->GetResult(0);
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    qir::Tensor* const normalized =
        builder.CreateElementWiseMul(output, scaled, deviation)->GetResult(0);
    builder.CreateElementWiseAdd(output, normalized, AsHalf(builder, layer.GetOperand(2)));
}

void LegalizerBase::VisitSumLayer(const qir::SumLayer& layer) {
    if (NormalizeQir(layer) || LegalizeIOToFPType(layer, DataType(DataType::Float16))) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const input = layer.GetOperand(0);
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    const uint64_t inputs = input->GetShape().GetDimensions().GetSize();
    const uint64_t outputs = output.GetDimensions().GetSize();
    const float count = outputs == 0 ? 0.0f : static_cast<float>(inputs / outputs);
    qir::Tensor* const mean =
        builder
            .CreateMean(qir::Shape(input->GetShape().GetDataType(), output.GetDimensions(),
                                   input->GetShape().GetQuantParams()),
                        input, qir::cast<qir::Constant>(layer.GetAxis()), layer.mKeepDims)
            ->GetResult(0);
    builder.CreateElementWiseMul(output, mean,
                                 qir::Constant::Create(*mContext, WithExtents(output, {1}), count));
}

}  // namespace qavren::krix
