#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/TypeDispatch.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

std::vector<uint32_t> ExtentsOf(const qir::Shape& shape) {
    return {shape.GetDimensions().begin(), shape.GetDimensions().end()};
}

/// Element `index` of a constant as a real number.
float RealElement(const qir::Constant& constant, size_t index) {
    float value = 0;
    qir::TypeDispatch<qir::GetFloat>(constant.GetShape().GetDataType(), constant, value, index);
    return value;
}

/// One axis of a stride-1 pool while its window is cut into stages: the extent reached and the
/// padding not used yet.
struct LocalPoolConf {
    uint32_t extent;
    uint32_t padBefore;
    uint32_t padAfter;
};

/// One stage of a cascaded stride-1 pool along one axis: its window and padding. Advances the
/// axis to what the stage leaves.
struct LocalPoolStage {
    uint32_t kernel;
    uint32_t padBefore;
    uint32_t padAfter;
};

LocalPoolStage GenLegalizedLocalPoolConf(uint32_t inputExtent, uint32_t maxKernel,
                                         LocalPoolConf& conf) {
    const uint32_t usedBefore = std::min(conf.padBefore, maxKernel - 1);
    const uint32_t usedAfter = std::min(conf.padAfter, maxKernel - 1);
    const uint32_t reach = conf.extent + usedBefore + usedAfter;
    const uint32_t kernel = std::min(maxKernel, reach - inputExtent + 1);
    const LocalPoolStage stage{kernel, std::min(conf.padBefore, kernel - 1),
                               std::min(conf.padAfter, kernel - 1)};
    conf = {reach - kernel + 1, conf.padBefore - usedBefore, conf.padAfter - usedAfter};
    return stage;
}

/// One axis of a strided stage of a cascaded global average.
struct CascadedPoolConf {
    uint32_t kernel = 1;
    uint32_t pad = 0;
    uint32_t output = 1;
    /// The share of its window that the last, padded window averages, and the factor that
    /// turns averages over the padded extent into averages over the real one.
    double lastWindowScale = 1.0;
    double totalScale = 1.0;
};

CascadedPoolConf GenCascadedPool(uint32_t maxKernel, uint32_t extent) {
    CascadedPoolConf conf;
    if (extent <= 1) {
        return conf;
    }
    if (extent <= maxKernel) {
        conf.kernel = extent;
        return conf;
    }
    const uint32_t rest = extent % maxKernel;
    conf.pad = rest > 0 ? maxKernel - rest : 0;
    conf.kernel = maxKernel;
    conf.output = (extent + conf.pad) / maxKernel;
    conf.lastWindowScale = conf.pad > 0 ? static_cast<double>(rest) / conf.kernel : 1.0;
    conf.totalScale = static_cast<double>(extent + conf.pad) / extent;
    return conf;
}

/// The correction of one cascaded stage as a constant of the pool's type.
template <typename T>
struct CorrectionDispatchee {
    static qir::Constant* Run(const qir::Context& context, const qir::Shape& shape,
                              const CascadedPoolConf& h, const CascadedPoolConf& w) {
        const uint32_t rows = h.output;
        const uint32_t columns = w.output;
        T* const data = context.GetAllocator().allocate<T>(size_t{rows} * columns);
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t column = 0; column < columns; ++column) {
                double value = h.totalScale * w.totalScale;
                if (row + 1 == rows) {
                    value *= h.lastWindowScale;
                }
                if (column + 1 == columns) {
                    value *= w.lastWindowScale;
                }
                data[size_t{row} * columns + column] =
                    qir::ConvertElement<T>(static_cast<float>(value));
            }
        }
        return qir::Constant::Create(context, shape, data);
    }
};

}  // namespace

void LegalizerBase::LegalizePadBase(const qir::PadBase& pad, const PadFill& fill) {
    const ArrayRef<int32_t> paddings =
        qir::cast<qir::Constant>(pad.GetOperand(1))->GetData<int32_t>();
    const std::vector<uint32_t> output = ExtentsOf(pad.GetResult(0)->GetShape());
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* current = pad.GetOperand(0);
    for (uint32_t axis = 0; axis < output.size(); ++axis) {
        const int32_t before = paddings[2 * axis];
        const int32_t after = paddings[2 * axis + 1];
        if (before == 0 && after == 0) {
            continue;
        }
        std::vector<uint32_t> border = ExtentsOf(current->GetShape());
        std::vector<qir::Tensor*> pieces;
        if (before > 0) {
            border[axis] = static_cast<uint32_t>(before);
            pieces.push_back(
                fill(builder, WithExtents(current->GetShape(), border), current, axis, true));
        }
        pieces.push_back(current);
        if (after > 0) {
            border[axis] = static_cast<uint32_t>(after);
            pieces.push_back(
                fill(builder, WithExtents(current->GetShape(), border), current, axis, false));
        }
        std::vector<uint32_t> padded = ExtentsOf(current->GetShape());
        padded[axis] = output[axis];
        current = builder
                      .CreateConcat(WithExtents(current->GetShape(), padded), pieces,
                                    static_cast<int32_t>(axis))
                      ->GetResult(0);
    }
}

void LegalizerBase::VisitPadLayer(const qir::PadLayer& layer) {
    const auto* value = qir::dyn_cast<qir::Constant>(layer.GetPadValue());
    const qir::Context& context = *mContext;
    LegalizePadBase(layer,
                    [&](qir::LayerBuilder&, const qir::Shape& shape, qir::Tensor*, uint32_t,
                        bool) -> qir::Tensor* {
                        // Without a value the border is the real 0: the zero point of a quantised
                        // input.
                        return qir::Constant::Create(context, shape,
                                                     value ? RealElement(*value, 0) : 0.0f);
                    });
}

void LegalizerBase::VisitMirrorPadLayer(const qir::MirrorPadLayer& layer) {
    const bool reflect = layer.mMode == qir::MirrorPadLayer::Mode::REFLECT;
    const qir::Context& context = *mContext;
    const std::vector<uint32_t> input = ExtentsOf(layer.GetOperand(0)->GetShape());
    LegalizePadBase(
        layer,
        [&](qir::LayerBuilder& builder, const qir::Shape& shape, qir::Tensor* current,
            uint32_t axis, bool before) -> qir::Tensor* {
            const auto border = static_cast<int32_t>(shape.GetDimensions().GetDims()[axis]);
            const auto extent = static_cast<int32_t>(input[axis]);
            std::vector<int32_t> begin(shape.GetRank(), 0);
            begin[axis] =
                before ? (reflect ? 1 : 0) : (reflect ? extent - border - 1 : extent - border);
            const std::vector<uint32_t> extents = ExtentsOf(shape);
            qir::Tensor* const slice =
                builder
                    .CreateSlice(shape, current, CreateInt32Vector(context, begin),
                                 CreateInt32Vector(
                                     context, std::vector<int32_t>(extents.begin(), extents.end())))
                    ->GetResult(0);
            return builder
                .CreateReverse(shape, slice,
                               CreateInt32Vector(context, {static_cast<int32_t>(axis)}))
                ->GetResult(0);
        });
}

void LegalizerBase::LegalizeReduceBase(const qir::ReduceBase& reduce, const ReducePool& pool) {
    const qir::Shape& inputShape = reduce.GetOperand(0)->GetShape();
    const qir::Shape& outputShape = reduce.GetResult(0)->GetShape();
    const std::vector<uint32_t> extents = ExtentsOf(inputShape);
    const auto rank = static_cast<int32_t>(extents.size());
    std::vector<bool> reduced(extents.size(), false);
    for (const int32_t axis : reduce.GetAxisData()) {
        reduced[static_cast<size_t>(axis < 0 ? axis + rank : axis)] = true;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* current = reduce.GetOperand(0);
    uint64_t outer = 1;
    uint64_t inner = inputShape.GetDimensions().GetSize();
    for (size_t axis = 0; axis < extents.size(); ++axis) {
        const uint32_t extent = extents[axis];
        inner /= extent;
        if (!reduced[axis]) {
            outer *= extent;
            continue;
        }
        const auto d = static_cast<uint32_t>(outer);
        const auto b = static_cast<uint32_t>(inner);
        current =
            builder.CreateReshape(WithExtents(current->GetShape(), {d, 1, extent, b}), current)
                ->GetResult(0);
        current = pool(builder, WithExtents(outputShape, {d, 1, 1, b}), current, NNSize{extent, 1});
    }
    builder.CreateReshape(outputShape, current);
}

void LegalizerBase::VisitReduceMaxLayer(const qir::ReduceMaxLayer& layer) {
    LegalizeReduceBase(layer, [](qir::LayerBuilder& builder, const qir::Shape& shape,
                                 qir::Tensor* input, NNSize window) {
        return builder.CreateMaxPool2D(shape, input, window, window, NNPadding{})->GetResult(0);
    });
}

void LegalizerBase::VisitReduceMinLayer(const qir::ReduceMinLayer& layer) {
    LegalizeReduceBase(layer, [](qir::LayerBuilder& builder, const qir::Shape& shape,
                                 qir::Tensor* input, NNSize window) {
        return builder.CreateMinPool2D(shape, input, window, window, NNPadding{})->GetResult(0);
    });
}

void LegalizerBase::VisitPowLayer(const qir::PowLayer& layer) {
    LegalizePowerOfN(layer);
}

void LegalizerBase::LegalizePowerOfN(const qir::PowLayer& pow) {
    const auto* exponent = qir::dyn_cast<qir::Constant>(pow.GetOperand(1));
    if (exponent == nullptr) {
        return;
    }
    // The verifier takes only exponents whose elements agree; the first stands for them all.
    const float power = RealElement(*exponent, 0);
    uint64_t n = static_cast<uint64_t>(std::llabs(static_cast<long long>(power)));
    const qir::Shape& output = pow.GetResult(0)->GetShape();
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* result = nullptr;
    qir::Tensor* base = pow.GetOperand(0);
    bool emitted = false;
    while (n > 0) {
        if (n % 2 == 1) {
            result = result == nullptr
                         ? base
                         : builder.CreateElementWiseMul(output, base, result)->GetResult(0);
            emitted = emitted || result != base;
            n -= 1;
        } else {
            base = mKind > compiler::TargetId::KRIX_1_7
                       ? builder.CreateSquare(output, base)->GetResult(0)
                       : builder.CreateElementWiseMul(output, base, base)->GetResult(0);
            emitted = true;
            n /= 2;
        }
    }
    if (result == nullptr) {
        result = qir::Constant::Create(*mContext, output, 1.0f);
    }
    if (power < 0) {
        builder.CreateRecip(output, result);
    } else if (!emitted && result->GetShape().GetQuantParams() != output.GetQuantParams()) {
        // The first power in another quantisation: its codes change.
        builder.CreateRequantize(output, result);
    } else if (!emitted) {
        builder.CreateReshape(output, result);
    }
}

bool LegalizerBase::LegalizeMeanOnChannel(const qir::MeanLayer& mean) {
    const qir::Shape& inputShape = mean.GetOperand(0)->GetShape();
    const auto rank = static_cast<int32_t>(inputShape.GetRank());
    if (mKind < compiler::TargetId::KRIX_2_0 || rank < 1 || rank > 4 || mean.GetAxisSize() != 1) {
        return false;
    }
    const int32_t axis = mean.GetAxisData()[0];
    if (axis != rank - 1 && axis != -1) {
        return false;
    }
    const Dimensions dims = Dimensions::NormalizeTo4D(inputShape.GetDimensions());
    const uint32_t n = dims[Dimensions::N];
    const uint32_t plane = dims[Dimensions::H] * dims[Dimensions::W];
    const uint32_t c = dims[Dimensions::C];
    const qir::Shape& output = mean.GetResult(0)->GetShape();
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const rows =
        builder.CreateReshape(WithExtents(inputShape, {n, 1, plane, c}), mean.GetOperand(0))
            ->GetResult(0);
    qir::Tensor* const columns =
        builder
            .CreateTranspose(
                WithExtents(inputShape, {n, 1, c, plane}), rows,
                qir::Constant::Create(*mContext, qir::Shape(DataType::Int32, {4}), {0, 1, 3, 2}))
            ->GetResult(0);
    qir::Tensor* const averaged = builder
                                      .CreateMean(WithExtents(output, {n, 1, 1, plane}), columns,
                                                  CreateInt32Vector(*mContext, {1, 2}), true)
                                      ->GetResult(0);
    builder.CreateReshape(output, averaged);
    return true;
}

bool LegalizerBase::LegalizeMeanOnHW(const qir::MeanLayer& mean, uint32_t maxWindow) {
    const qir::Shape& inputShape = mean.GetOperand(0)->GetShape();
    const auto rank = static_cast<int32_t>(inputShape.GetRank());
    if (rank <= 2 || mean.GetAxisSize() != 2) {
        return false;
    }
    std::vector<int32_t> axes;
    for (const int32_t axis : mean.GetAxisData()) {
        axes.push_back(axis < 0 ? axis + rank : axis);
    }
    std::sort(axes.begin(), axes.end());
    if (axes[0] != rank - 3 || axes[1] != rank - 2) {
        return false;
    }
    const std::vector<uint32_t> extents = ExtentsOf(inputShape);
    const uint32_t h = extents[static_cast<size_t>(rank - 3)];
    const uint32_t w = extents[static_cast<size_t>(rank - 2)];
    const bool cascaded =
        IsFloatingKind(inputShape.GetDataType()) && mOptions.count("cascaded-pooling") > 0;
    if (uint64_t{h} * w > maxWindow && !cascaded) {
        return false;
    }
    MakeBuilder().CreateAvgPool2D(mean.GetResult(0)->GetShape(), mean.GetOperand(0), NNSize{w, h},
                                  NNSize{1, 1}, NNPadding{});
    return true;
}

void LegalizerBase::LegalizeLargeMinMaxPoolStride1(const qir::Pool2DBase& pool, uint32_t maxKernel,
                                                   const CreatePool& create) {
    if ((!qir::isa<qir::MaxPool2DLayer>(&pool) && !qir::isa<qir::MinPool2DLayer>(&pool)) ||
        (pool.mFilterShape.width <= maxKernel && pool.mFilterShape.height <= maxKernel) ||
        pool.mStride != NNSize{1, 1}) {
        return;
    }
    const NNPadding& padding = pool.mPadding;
    // The cascade reaches the input's extent only when each axis pads by its window less one;
    // the verifier refuses the other large windows.
    if (padding.top + padding.bottom + 1 != pool.mFilterShape.height ||
        padding.left + padding.right + 1 != pool.mFilterShape.width) {
        return;
    }
    const Dimensions& in = pool.GetInput()->GetShape().GetDimensions();
    const uint32_t inH = in[Dimensions::H];
    const uint32_t inW = in[Dimensions::W];
    LocalPoolConf h{inH, padding.top, padding.bottom};
    LocalPoolConf w{inW, padding.left, padding.right};
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* current = pool.GetInput();
    const qir::Shape& output = pool.GetResult(0)->GetShape();
    while (h.extent + h.padBefore + h.padAfter != inH ||
           w.extent + w.padBefore + w.padAfter != inW) {
        const LocalPoolStage stageH = GenLegalizedLocalPoolConf(inH, maxKernel, h);
        const LocalPoolStage stageW = GenLegalizedLocalPoolConf(inW, maxKernel, w);
        const qir::Shape shape = qir::ShapeBuilder(output).SetIndexH(h.extent).SetIndexW(w.extent);
        current =
            create(builder, shape, current, NNSize{stageW.kernel, stageH.kernel}, NNSize{1, 1},
                   NNPadding{stageH.padBefore, stageW.padAfter, stageH.padAfter, stageW.padBefore});
    }
}

void LegalizerBase::LegalizeAvgPoolByCascaded(const qir::AvgPool2DLayer& avgPool,
                                              uint32_t maxKernel) {
    // Every stage shrinks the plane by at least its window, so the limit is kept at or above it.
    const uint32_t given = mOptions.count("cascaded-pooling") > 0
                               ? mOptions.GetAs<uint32_t>("cascaded-pooling").value_or(128)
                               : 128;
    const uint32_t limit = std::max(given, maxKernel);
    const qir::Shape& output = avgPool.GetResult(0)->GetShape();
    const Dimensions& in = avgPool.GetInput()->GetShape().GetDimensions();
    const Dimensions& out = output.GetDimensions();
    uint32_t h = in[Dimensions::H];
    uint32_t w = in[Dimensions::W];
    if (out[Dimensions::H] != 1 || out[Dimensions::W] != 1 ||
        avgPool.mFilterShape != NNSize{w, h} || (limit >= h && limit >= w) ||
        !IsFloatingKind(output.GetDataType())) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* current = avgPool.GetInput();
    while (limit < h || limit < w) {
        const CascadedPoolConf confH = GenCascadedPool(maxKernel, h);
        const CascadedPoolConf confW = GenCascadedPool(maxKernel, w);
        const qir::Shape shape =
            qir::ShapeBuilder(output).SetIndexH(confH.output).SetIndexW(confW.output);
        const NNSize window{confW.kernel, confH.kernel};
        qir::Tensor* const pooled = builder
                                        .CreateAvgPool2D(shape, current, window, window,
                                                         NNPadding{0, confW.pad, confH.pad, 0})
                                        ->GetResult(0);
        const qir::Shape correctionShape =
            qir::ShapeBuilder(output).SetDimensions({1, confH.output, confW.output, 1});
        qir::Constant* const correction = qir::TypeDispatch<CorrectionDispatchee>(
            output.GetDataType(), *mContext, correctionShape, confH, confW);
        current = builder.CreateElementWiseMul(shape, pooled, correction)->GetResult(0);
        h = confH.output;
        w = confW.output;
    }
    if (h > 1 || w > 1) {
        builder.CreateAvgPool2D(output, current, NNSize{w, h}, NNSize{w, h}, NNPadding{});
    }
}

}  // namespace qavren::krix
