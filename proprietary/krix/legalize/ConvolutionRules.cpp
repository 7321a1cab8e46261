/*
 * Replaces convolutions and quantisation conversions with layers of simpler form, created through
 * a builder from MakeBuilder. The rules that return a bool give false before they build anything
 * when their case does not apply. Quantise, requantise and dequantise layers go through
 * MapQuantizationOpsToConv2D, which picks a depthwise, a full or a per-run identity convolution,
 * marks it as a dummy and returns null when it declines. Its callers then leave the layer alone,
 * and otherwise reshape the 4D result to the layer's own extents.
 */
#include <algorithm>
#include <vector>

#include "qavren/proprietary/krix/legalize/ConvolutionUtilities.h"
#include "qavren/proprietary/krix/legalize/FilterTransforms.h"
#include "qavren/proprietary/krix/legalize/KRIXBufferTrier.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/LayerBuilder.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// The single-precision number below 1 nearest to it: 1 - 2^-23.
constexpr float kAlmostOne = 0.99999988f;

/// The element type of a dummy convolution's zero bias over an input of `input`'s shape.
DataType DummyBiasType(const qir::Shape& input) {
    // FindConversionRun is given this same type, so that its trial runs match the convolutions
    // built afterwards.
    return input.GetDataType().IsQuantized() ? DataType(DataType::Int32, true, false)
                                             : input.GetDataType();
}

/// A filter of `shape` whose elements are the zeros that the process shares, which no one
/// writes; null when they are too few.
qir::Constant* SharedZeroFilter(const qir::Context& context, const qir::Shape& shape) {
    // The comparison is in bytes for the whole shape. On null, CreateDummyConvolution builds a
    // filter of its own instead.
    const ArrayRef<std::byte> zeros = SharedZeroBytes();
    if (shape.GetPhysicalSize() > zeros.size()) {
        return nullptr;
    }
    return qir::Constant::Create(context, shape, zeros.data());
}

}  // namespace

qir::QuantParams GetSlicedQuantParams(const qir::Tensor& tensor, size_t start, size_t count) {
    const qir::Shape& shape = tensor.GetShape();
    // An unquantised tensor gets the neutral scale 1 and zero point 0, so callers can set the
    // result on a shape without testing its type first.
    if (!shape.GetDataType().IsQuantized()) {
        return qir::QuantParams({1.0f}, {0});
    }
    return shape.GetQuantParams().SubParams(start, count);
}

void InsertReshapeIfNeeded(qir::LayerBuilder& builder, const qir::Shape& shape, qir::Layer& layer) {
    // Only the extents are compared: the conversions run in 4D, so a result of another rank needs
    // its extents back, while a 4D one gets no extra layer.
    if (layer.GetResult(0)->GetShape().GetDimensions() != shape.GetDimensions()) {
        builder.CreateReshape(shape, layer.GetResult(0));
    }
}

// Builds a 1 x 1 convolution that passes each channel through with weight filterValue, times
// filterScale for a quantised input, so that the conversion comes from the difference between the
// input's and the output's shapes. The layer is allocated from the context but put in no layer
// list; InsertDummyConvolution does that. For 32 channels the depthwise filter has 32 elements and
// the full one 32 * 32 = 1024.
template <bool kDepthwise>
qir::Convolution2DBase* CreateDummyConvolution(const qir::Context& context, qir::Tensor* input,
                                               const qir::Shape& outputShape, float filterScale,
                                               uint32_t /*limit*/, uint32_t filterValue,
                                               bool filterByShape) {
    const qir::Shape& inputShape = input->GetShape();
    const uint32_t channels = inputShape.GetDimensions().GetLastSize();
    qir::Shape filterShape = kDepthwise
                                 ? qir::Shape(inputShape.GetDataType(), {1, 1, 1, channels})
                                 : qir::Shape(inputShape.GetDataType(), {channels, 1, 1, channels});
    if (inputShape.GetDataType().IsQuantized()) {
        filterShape.SetQuantParams(qir::QuantParams({filterScale}, {0}));
    }
    // With filterByShape the filter holds zeros instead of the identity, so only its shape and
    // quantisation mean anything. The identity is built when the shared zeros are too few or not
    // asked for.
    qir::Constant* filter = filterByShape ? SharedZeroFilter(context, filterShape) : nullptr;
    if (filter == nullptr) {
        filter = CreateConv2DDummyFilter(context, filterShape, filterValue, kDepthwise);
    }
    const uint32_t outputChannels = outputShape.GetDimensions().GetLastSize();
    // A quantised bias counts in steps of input scale times filter scale, the unit of the
    // accumulated products, with zero point 0.
    const float biasScale = inputShape.GetDataType().IsQuantized()
                                ? inputShape.GetQuantParams().GetScale() * filterScale
                                : 1.0f;
    const qir::Shape biasShape(DummyBiasType(inputShape), {outputChannels}, biasScale, 0);
    qir::Constant* const bias = qir::Constant::Create(context, biasShape, int32_t{0});
    using Convolution = std::conditional_t<kDepthwise, qir::DepthwiseConv2DLayer, qir::Conv2DLayer>;
    return new (context.GetAllocator().allocate<Convolution>())
        Convolution(outputShape, input, filter, bias, NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
}

template qir::Convolution2DBase* CreateDummyConvolution<true>(const qir::Context&, qir::Tensor*,
                                                              const qir::Shape&, float, uint32_t,
                                                              uint32_t, bool);
template qir::Convolution2DBase* CreateDummyConvolution<false>(const qir::Context&, qir::Tensor*,
                                                               const qir::Shape&, float, uint32_t,
                                                               uint32_t, bool);

// Cuts a batch above maxBatch into slices, convolves each with the same filter and bias, and joins
// the results along axis 0. A batch of 10 with maxBatch 4 gives slices of 4, 4 and 2 at offsets 0,
// 4 and 8. maxBatch must be at least 1, since the loop advances by it.
template <typename T>
bool LegalizerBase::LegalizeBatchedConv(const T& conv, uint32_t maxBatch) {
    qir::Tensor* const input = conv.GetInput();
    const qir::Shape& inputShape = input->GetShape();
    // A dynamic shape is refused before its batch extent is compared, because the loop needs a
    // known count to divide.
    if (inputShape.GetDimensions().IsDynamic() ||
        inputShape.GetDimensions()[Dimensions::N] <= maxBatch) {
        return false;
    }
    const qir::Shape& output = conv.GetResult(0)->GetShape();
    const uint32_t batch = inputShape.GetDimensions()[Dimensions::N];
    qir::LayerBuilder builder = MakeBuilder();
    std::vector<qir::Tensor*> chunks;
    for (uint32_t offset = 0; offset < batch; offset += maxBatch) {
        const uint32_t count = std::min(batch - offset, maxBatch);
        qir::Tensor* const slice = builder
                                       .CreateSlice(qir::ShapeBuilder(inputShape).SetIndexN(count),
                                                    input, NNTesseract{offset, 0, 0, 0})
                                       ->GetResult(0);
        chunks.push_back(builder
                             .Create<T>(qir::ShapeBuilder(output).SetIndexN(count), slice,
                                        conv.GetFilter(), conv.GetBias(), conv.mStride,
                                        conv.mPadding, conv.mDilationRate)
                             ->GetResult(0));
    }
    builder.CreateConcat(output, chunks, 0);
    return true;
}

template bool LegalizerBase::LegalizeBatchedConv(const qir::Conv2DLayer&, uint32_t);
template bool LegalizerBase::LegalizeBatchedConv(const qir::DepthwiseConv2DLayer&, uint32_t);
template bool LegalizerBase::LegalizeBatchedConv(const qir::GroupConv2DLayer&, uint32_t);
template bool LegalizerBase::LegalizeBatchedConv(const qir::TransposeConv2DLayer&, uint32_t);

void LegalizerBase::LegalizeFCtoConv2D(const qir::FullyConnectedLayer& fc) {
    qir::LayerBuilder builder = MakeBuilder();
    Conv2DUtils::ConvertFrom(builder, fc);
}

// n is the largest number of input channels per chunk; SplitConv2D adds the partial results up
// again.
void LegalizerBase::SplitIC(const qir::Conv2DLayer& conv, uint32_t n) {
    qir::LayerBuilder builder = MakeBuilder();
    Conv2DUtils::SplitConv2D(builder, conv, n);
}

// When UseSWDilated accepts the layer for this target, one convolution of stride 1 and dilation 1
// per phase replaces the dilated one, and their results are interleaved.
bool LegalizerBase::LegalizeDilatedConv2D(const qir::Convolution2DBase& conv) {
    if (!UseSWDilated(conv, mKind)) {
        return false;
    }
    qir::LayerBuilder builder = MakeBuilder();
    MapToSWDilatedConv2D(conv, builder);
    return true;
}

namespace {

/// One axis of a strided 1 x 1 convolution taken apart: the input elements that the output
/// reads, every stride-th from `begin`, and the outputs before and after them that read only
/// padding.
struct SampledAxis {
    uint32_t begin = 0;
    uint32_t count = 0;
    uint32_t padBefore = 0;
    uint32_t padAfter = 0;

    SampledAxis(uint32_t input, uint32_t output, uint32_t stride, uint32_t pad) {
        // Output r reads input r x stride - pad.
        padBefore = std::min((pad + stride - 1) / stride, output);
        begin = padBefore * stride - pad;
        // Where padBefore was capped at output, begin can have wrapped round to a huge number; the
        // test against input turns that into a count of 0 and also keeps input - 1 - begin from
        // wrapping. The second bound drops samples that no output reads.
        count = begin >= input ? 0 : std::min((input - 1 - begin) / stride + 1, output - padBefore);
        padAfter = output - padBefore - count;
    }
};

}  // namespace

// Moves the stride into a strided slice, so that what is left is a 1 x 1 convolution of stride 1.
// On each axis padBefore + count + padAfter equals the output extent, so the new convolution gives
// the same extents.
bool LegalizerBase::LegalizeStridedPointwiseConv2D(const qir::Conv2DLayer& conv) {
    if (!IsStridedPointwiseConv2D(conv)) {
        return false;
    }
    const Dimensions& in = conv.GetInput()->GetShape().GetDimensions();
    const Dimensions& out = conv.GetResult(0)->GetShape().GetDimensions();
    // The input sampled where the outputs read it; outputs over the padding are padding of the
    // stride-1 convolution, so that a padded one keeps its extent and values.
    const SampledAxis rows(in[Dimensions::H], out[Dimensions::H], conv.mStride.height,
                           conv.mPadding.top);
    const SampledAxis columns(in[Dimensions::W], out[Dimensions::W], conv.mStride.width,
                              conv.mPadding.left);
    qir::LayerBuilder builder = MakeBuilder();
    // The start is in N, H, W, C order, but the multiplier holds the height step, 1 and the width
    // step.
    qir::Tensor* const sampled =
        builder
            .CreateStridedSlice(qir::ShapeBuilder(conv.GetInput()->GetShape())
                                    .SetIndexH(rows.count)
                                    .SetIndexW(columns.count),
                                conv.GetInput(), NNTesseract{0, rows.begin, columns.begin, 0},
                                NNMultiplier{static_cast<int32_t>(conv.mStride.height), 1,
                                             static_cast<int32_t>(conv.mStride.width)})
            ->GetResult(0);
    // NNPadding is in the order top, right, bottom, left, hence the columns' padAfter in second
    // place.
    builder.CreateConv2D(
        conv.GetResult(0)->GetShape(), sampled, conv.GetFilter(), conv.GetBias(), NNSize{1, 1},
        NNPadding{rows.padBefore, columns.padAfter, rows.padAfter, columns.padBefore},
        NNSize{1, 1});
    return true;
}

// With a single input channel every output channel reads that channel, which an ordinary
// convolution with one input channel does too. Only the filter's layout differs: a depthwise
// filter counts outputs along its last axis, an ordinary one along N, so the weights are reordered
// first.
bool LegalizerBase::Legalize1ToNDepthwiseConv2D(const qir::DepthwiseConv2DLayer& dw) {
    // The filter must be a constant, since its elements are rearranged here and the cast below
    // expects one.
    if (dw.HasDynamicWeight() || dw.GetMultiplier() == 1 ||
        dw.GetInput()->GetShape().GetDimensions()[Dimensions::C] != 1) {
        return false;
    }
    qir::Constant* const filter =
        Reorder1toNDepthwiseConv2DFilter(*mContext, *qir::cast<qir::Constant>(dw.GetFilter()));
    // The dilation stays the layer's own.
    MakeBuilder().CreateConv2D(dw.GetResult(0)->GetShape(), dw.GetInput(), filter, dw.GetBias(),
                               dw.mStride, dw.mPadding, dw.mDilationRate);
    return true;
}

// Grows the filter to the stride on each axis where the stride is larger than the kernel. The
// extra rows and columns go at the bottom and right, so that each window still starts on the same
// input element. A 1 x 1 kernel with stride 3 becomes 3 x 3.
bool LegalizerBase::LegalizeLargeStrideConv2D(const qir::Conv2DLayer& conv) {
    const NNSize stride = conv.mStride;
    const Dimensions& filterDims = conv.GetFilter()->GetShape().GetDimensions();
    const uint32_t kH = filterDims[Dimensions::H];
    const uint32_t kW = filterDims[Dimensions::W];
    // Only undilated filters qualify: with dilation, an added filter element would widen the
    // window by more than one input element, while the padding below counts one for each.
    if (conv.mDilationRate != NNSize{1, 1} || conv.HasDynamicWeight() ||
        (stride.height <= kH && stride.width <= kW)) {
        return false;
    }
    const uint32_t extraH = stride.height > kH ? stride.height - kH : 0;
    const uint32_t extraW = stride.width > kW ? stride.width - kW : 0;
    qir::Constant* const filter = CreatePaddedFilter(
        *mContext, *qir::cast<qir::Constant>(conv.GetFilter()), NNPadding{0, extraW, extraH, 0});
    const Dimensions& in = conv.GetInput()->GetShape().GetDimensions();
    const Dimensions& out = conv.GetResult(0)->GetShape().GetDimensions();
    // The grown window may reach past the input and its padding: pad that far, never less.
    const auto growth = [](uint32_t step, uint32_t outExtent, uint32_t kernel, uint32_t grown,
                           uint32_t inExtent) {
        // reach is where the last window starts. With step 3, 4 outputs, kernel 1 grown to 3 and
        // 10 input elements, reach is 9 and the padding grows by 9 + 3 - max(10, 10) = 2. With 15
        // input elements the amount is 12 - 15 = -3, which is why it is signed and then raised to
        // 0.
        const int64_t reach = int64_t{step} * (outExtent - 1);
        const int64_t amount = reach + grown - std::max(reach + kernel, int64_t{inExtent});
        return static_cast<uint32_t>(std::max<int64_t>(amount, 0));
    };
    NNPadding padding = conv.mPadding;
    if (stride.height > kH) {
        padding.bottom += growth(stride.height, out[Dimensions::H], kH, std::max(kH, stride.height),
                                 in[Dimensions::H]);
    }
    if (stride.width > kW) {
        padding.right += growth(stride.width, out[Dimensions::W], kW, std::max(kW, stride.width),
                                in[Dimensions::W]);
    }
    MakeBuilder().CreateConv2D(conv.GetResult(0)->GetShape(), conv.GetInput(), filter,
                               conv.GetConstBias() != nullptr ? conv.GetBias() : nullptr, stride,
                               padding, conv.mDilationRate);
    return true;
}

void LegalizerBase::LegalizeTransposeConv2D(const qir::TransposeConv2DLayer& tconv) {
    MakeBuilder().Create<qir::TransposeConv2DVariant>(tconv);
}

// Splits a grouped convolution into one ordinary convolution per group and joins the results along
// the channels. Nothing is built unless filter and bias are constants and there is at least one
// group. With 8 input channels, 16 filters and 2 groups, group 1 reads channels 4 to 7 and yields
// outputs 8 to 15. The divisions drop remainders, so both counts must be multiples of the groups.
void LegalizerBase::LegalizeGroupConv2D(const qir::GroupConv2DLayer& gconv) {
    const auto* filter = qir::dyn_cast<qir::Constant>(gconv.GetFilter());
    const auto* bias = qir::dyn_cast<qir::Constant>(gconv.GetBias());
    const uint32_t groups = gconv.mNumGroups;
    if (filter == nullptr || bias == nullptr || groups == 0) {
        return;
    }
    qir::Tensor* const input = gconv.GetInput();
    const qir::Shape& inputShape = input->GetShape();
    const Dimensions& in = inputShape.GetDimensions();
    const Dimensions& filterDims = filter->GetShape().GetDimensions();
    const qir::Shape& output = gconv.GetResult(0)->GetShape();
    const uint32_t n = in[Dimensions::N];
    const uint32_t h = in[Dimensions::H];
    const uint32_t w = in[Dimensions::W];
    const uint32_t groupInputs = in[Dimensions::C] / groups;
    const uint32_t groupOutputs = filterDims[Dimensions::N] / groups;
    const uint32_t filterInputs = filterDims[Dimensions::C];
    // Outputs are the filter's outermost axis, so the weights of a group are one contiguous block
    // of this many elements. For 16 filters of 3 x 3 x 4 in 2 groups it is 576 / 2 = 288.
    const uint64_t filterCount = filterDims.GetSize() / groups;
    const uint32_t biasCount =
        static_cast<uint32_t>(bias->GetShape().GetDimensions().GetSize() / groups);
    qir::LayerBuilder builder = MakeBuilder();
    std::vector<qir::Tensor*> results;
    for (uint32_t g = 0; g < groups; ++g) {
        qir::Shape sliceShape = WithExtents(inputShape, {n, h, w, groupInputs});
        // Per-channel scales and zero points must be cut at the same offset as the channels, or a
        // later group would be read with the first group's. The filter, bias and result below are
        // treated alike.
        sliceShape.SetQuantParams(
            GetSlicedQuantParams(*input, size_t{g} * groupInputs, groupInputs));
        // The shape's channel extent is groupInputs and the size vector's is filterInputs, so the
        // filter's C axis has to equal the input channels over the groups.
        qir::Tensor* const slice =
            builder
                .CreateSlice(
                    sliceShape, input,
                    CreateInt32Vector(*mContext, {0, 0, 0, static_cast<int32_t>(g * groupInputs)}),
                    CreateInt32Vector(
                        *mContext,
                        std::vector<int32_t>{static_cast<int32_t>(n), static_cast<int32_t>(h),
                                             static_cast<int32_t>(w),
                                             static_cast<int32_t>(filterInputs)}))
                ->GetResult(0);
        qir::Shape filterShape = WithExtents(
            filter->GetShape(),
            {groupOutputs, filterDims[Dimensions::H], filterDims[Dimensions::W], filterInputs});
        filterShape.SetQuantParams(
            GetSlicedQuantParams(*filter, size_t{g} * groupOutputs, groupOutputs));
        qir::Shape biasShape = WithExtents(bias->GetShape(), {biasCount});
        biasShape.SetQuantParams(GetSlicedQuantParams(*bias, size_t{g} * biasCount, biasCount));
        qir::Shape groupOutput = qir::ShapeBuilder(output).SetIndexC(groupOutputs);
        groupOutput.SetQuantParams(
            GetSlicedQuantParams(*gconv.GetResult(0), size_t{g} * groupOutputs, groupOutputs));
        results.push_back(
            builder
                .CreateConv2D(groupOutput, slice,
                              GroupConvGetData(*mContext, *filter, filterShape, filterCount, g),
                              GroupConvGetData(*mContext, *bias, biasShape, biasCount, g),
                              gconv.mStride, gconv.mPadding, gconv.mDilationRate)
                ->GetResult(0));
    }
    builder.CreateConcat(output, results, 3);
}

// Asks the trier how many channels one identity convolution can take, using trial runs from
// MakeConversionRun. The caller builds a single convolution both for 0 and for a count that covers
// every channel.
uint32_t LegalizerBase::FindConversionRun(const qir::Shape& input, const qir::Shape& result,
                                          DataType bias) const {
    const uint32_t channels = result.GetDimensions().GetLastSize();
    KRIXBufferTrier<> trier(*mContext, mKind, mOptions, TilerFitTest{mFitMemo});
    return trier.FindChannels(
        channels, 16, [&](auto& trial, uint32_t count) -> auto& {
            return trial.MakeConversionRun(input, result, bias, count);
        });
}

// Turns a conversion layer into an identity convolution over 4D shapes and returns the last layer
// built, or null if it declines. The caller must test for null and must bring the result back to
// the layer's own rank.
qir::Layer* LegalizerBase::MapQuantizationOpsToConv2D(qir::LayerBuilder& builder,
                                                      const qir::Layer& layer, float filterScale,
                                                      uint32_t limit, uint32_t filterValue) {
    qir::Tensor* input = layer.GetOperand(0);
    const qir::Shape& inputShape = input->GetShape();
    const Dimensions& dims = inputShape.GetDimensions();
    const qir::Shape& output = layer.GetResult(0)->GetShape();
    // Equal widths, such as 8 bits to 8 bits, or a target that comes after KRIX_2_1 in the
    // enumeration, take the depthwise form, whose filter grows with the channels and not with
    // their square.
    const bool depthwise =
        inputShape.GetDataType().GetBitWidth() == output.GetDataType().GetBitWidth() ||
        mKind > compiler::TargetId::KRIX_2_1;
    // The identity filter holds the square of the channels: past what one convolution takes, the
    // conversion would be that square split into partial sums, and one of a quantised result
    // would need the same conversion again.
    if (!depthwise && dims.GetLastSize() > limit) {
        return nullptr;
    }
    const Dimensions fourD =
        dims.GetRank() == 2 ? Dimensions::Normalize2DTo4DNC(dims) : Dimensions::NormalizeTo4D(dims);
    if (fourD != dims) {
        input =
            builder.CreateReshape(WithExtents(inputShape, fourD.GetDims()), input)->GetResult(0);
    }
    const qir::Shape convolved = WithExtents(output, fourD.GetDims());
    if (depthwise) {
        return InsertDummyConvolution(
            builder, CreateDummyConvolution<true>(*mContext, input, convolved, filterScale, limit,
                                                  filterValue));
    }
    // Where one convolution over every channel does not fit, each run of channels converts
    // through its own block of the identity, so that the whole square is never built.
    const uint32_t channels = fourD[Dimensions::C];
    const uint32_t run =
        FindConversionRun(input->GetShape(), convolved, DummyBiasType(input->GetShape()));
    // A run that covers all channels needs no split, and with 0 the loop below would have no
    // length to advance by.
    if (run == 0 || run >= channels) {
        return InsertDummyConvolution(
            builder, CreateDummyConvolution<false>(*mContext, input, convolved, filterScale, limit,
                                                   filterValue, mFiltersByShape));
    }
    std::vector<qir::Tensor*> runs;
    // With 100 channels and runs of 48 the sizes are 48, 48 and 4, and the filters hold 2304 +
    // 2304 + 16 = 4624 elements instead of 10000. The blocks left out lie off the diagonal, where
    // an identity is zero.
    for (uint32_t start = 0; start < channels; start += run) {
        const uint32_t size = std::min(channels - start, run);
        qir::Tensor* const slice = CreateSlice(builder, input, start, size)->GetResult(0);
        qir::Shape part = qir::ShapeBuilder(convolved).SetIndexC(size);
        // The parameters are cut where the channels are, so that each part keeps the scales of its
        // own channels.
        if (part.GetDataType().IsQuantized()) {
            part.SetQuantParams(part.GetQuantParams().SubParams(start, size));
        }
        qir::Convolution2DBase* const convolution = CreateDummyConvolution<false>(
            *mContext, slice, part, filterScale, limit, filterValue, mFiltersByShape);
        runs.push_back(InsertDummyConvolution(builder, convolution)->GetResult(0));
    }
    return builder.CreateConcat(convolved, runs, 3);
}

// The convolution was allocated outside the builder, so it has to be inserted by hand.
// SplitConversion sets the same attribute, so a conversion stays marked after it is split.
qir::Layer* LegalizerBase::InsertDummyConvolution(qir::LayerBuilder& builder,
                                                  qir::Convolution2DBase* convolution) const {
    convolution->SetAttr(qir::Identifier::Get(*mContext, "IsDummyConv"),
                         qir::AttrBool::Create(*mContext, true));
    builder.InsertImpl(convolution);
    return convolution;
}

void LegalizerBase::LegalizeQuantOrRequantToConv2D(const qir::Layer& layer, uint32_t limit) {
    qir::LayerBuilder builder = MakeBuilder();
    // For a quantised input, weight 1 at scale kAlmostOne stands for a real factor just under 1.
    // On null the layer is left as it is.
    qir::Layer* const convolution =
        MapQuantizationOpsToConv2D(builder, layer, kAlmostOne, limit, 1);
    if (convolution != nullptr) {
        InsertReshapeIfNeeded(builder, layer.GetResult(0)->GetShape(), *convolution);
    }
}

void LegalizerBase::LegalizeDequantToConv2D(const qir::DequantizeLayer& dequantize,
                                            uint32_t limit) {
    qir::LayerBuilder builder = MakeBuilder();
    // Scale and weight must change together, as their product is the factor applied: 64 * 0.015625
    // is exactly 1, and 1 * kAlmostOne falls short of 1 by about 1.2e-7.
    const bool oneX = mKind < compiler::TargetId::KRIX_2_0;
    qir::Layer* const convolution = MapQuantizationOpsToConv2D(
        builder, dequantize, oneX ? 0.015625f : kAlmostOne, limit, oneX ? 64 : 1);
    if (convolution != nullptr) {
        InsertReshapeIfNeeded(builder, dequantize.GetResult(0)->GetShape(), *convolution);
    }
}

// Adds zero to the input and lets the result's shape do the requantising. The zero has no extents,
// so one element serves all channels; with an input zero point of 10 it is stored as 10.
void LegalizerBase::LegalizeRequantToBnAdd(const qir::RequantizeLayer& requantize) {
    qir::Tensor* const input = requantize.GetOperand(0);
    const qir::Shape& inputShape = input->GetShape();
    // Real 0 in the input's own steps: its zero point, so that the sum changes only the
    // quantisation.
    const qir::Shape zeroShape = WithExtents(inputShape, ArrayRef<uint32_t>{});
    qir::Constant* const zero = qir::Constant::Create(*mContext, zeroShape, 0.0f);
    MakeBuilder().CreateChannelWiseAdd(requantize.GetResult(0)->GetShape(), input, zero);
}

}  // namespace qavren::krix
