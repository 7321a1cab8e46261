/*
 * Rewrites layers that the accelerator cannot take as they stand into ones that it can. A visit
 * either emits replacements through a layer builder or emits nothing, which leaves the layer
 * whole. Emitted layers may be visited in turn, so a rewrite must not produce a layer that it
 * would match again; several early returns exist for that. Convolutions too large for the buffers
 * are cut by channel count, found by trial tilings whose answers a shared memo can keep. The
 * remaining helpers work out the shapes, axis orders and pooling windows that the visits need.
 */
#include "qavren/proprietary/krix/legalize/Legalizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/legalize/ConvolutionUtilities.h"
#include "qavren/proprietary/krix/legalize/DirectTransposeConv.h"
#include "qavren/proprietary/krix/legalize/KRIXBufferTrier.h"
#include "qavren/proprietary/krix/legalize/QLSTMDecomposition.h"
#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

// Repeats the single element of a constant once per channel, byte for byte, so it works for any
// element type. The shape is copied and only its dimensions change, which keeps the data type and
// quantisation. For 4 channels of a 2-byte type it fills 8 bytes. A constant of more than one
// element gives null, which callers must check.
qir::Constant* ConvertScalarToVector(const qir::Context& context, const qir::Constant& constant,
                                     uint32_t channels) {
    if (constant.GetShape().GetDimensions().GetSize() != 1) {
        return nullptr;
    }
    qir::Shape shape = constant.GetShape();
    shape.SetDimensions(qir::Dimensions({channels}));
    const size_t elementSize = shape.GetDataType().GetSize();
    auto* const data = context.GetAllocator().allocate<uint8_t>(elementSize * channels);
    const ArrayRef<uint8_t> element = constant.GetData<uint8_t>();
    for (uint32_t channel = 0; channel < channels; ++channel) {
        std::memcpy(data + channel * elementSize, element.data(), elementSize);
    }
    return qir::Constant::Create(context, shape, data);
}

void Legalizer::VisitPReluLayer(const qir::PReluLayer& layer) {
    const auto* const alpha = qir::dyn_cast<qir::Constant>(layer.GetAlpha());
    if (alpha == nullptr || alpha->GetShape().GetRank() == 1) {
        return;
    }
    // The slopes as one per channel: only a slope tensor that holds exactly one per channel has
    // that form.
    const uint32_t channels =
        qir::Dimensions::NormalizeTo4D(alpha->GetShape().GetDimensions())[qir::Dimensions::C];
    // Slopes of shape {1, 1, 32} hold 32 values for 32 channels and become {32}. Slopes of {1, 2,
    // 32} hold 64, so they vary along another axis too and cannot be flattened.
    if (alpha->GetShape().GetDimensions().GetSize() != channels) {
        return;
    }
    qir::Shape shape = alpha->GetShape();
    shape.SetDimensions(qir::Dimensions({channels}));
    qir::Constant* const vector =
        qir::Constant::Create(*mContext, shape, alpha->GetRawData().data());
    MakeBuilder().CreatePRelu(layer.GetResult(0)->GetShape(), layer.GetOperand(0), vector);
}

template <typename T>
void Legalizer::VisitChannelWise(const T& layer) {
    const auto* const operand = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
    if (operand == nullptr) {
        return;
    }
    const uint32_t channels = layer.GetOperand(0)->GetShape().GetDimensions().GetLastSize();
    // A constant with one value per channel is already in the wanted form. The vector built below
    // also passes this test, so the layer made here is not rewritten again. With a single channel,
    // a scalar counts as a vector and is left alone.
    if (operand->GetShape().GetDimensions().GetSize() == channels) {
        return;
    }
    qir::Constant* const vector = ConvertScalarToVector(*mContext, *operand, channels);
    if (vector == nullptr) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    if constexpr (std::is_same_v<T, qir::ChannelWiseAddLayer>) {
        builder.CreateChannelWiseAdd(layer.GetResult(0)->GetShape(), layer.GetOperand(0), vector);
    } else {
        builder.CreateChannelWiseMul(layer.GetResult(0)->GetShape(), layer.GetOperand(0), vector);
    }
}

void Legalizer::VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) {
    VisitChannelWise(layer);
}

void Legalizer::VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) {
    VisitChannelWise(layer);
}

namespace {

/// Input channels of a chunk that any element type takes.
constexpr uint32_t kMaxChunkChannels = 4064;

/// The question of how many input channels of `conv` a chunk takes. The trials read the kind,
/// the tiling options, and of the convolution its attributes and its operands' and result's
/// shapes, which its signature holds, with whether the filter is constant.
std::string SplitSignature(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                           const qir::Conv2DLayer& conv) {
    tile::SignatureText out;
    out.Number(static_cast<uint32_t>(kind)).Put(' ').Number(GetTileOptions(options).mValue);
    out.Text(" split\n");
    tile::WriteLayerSignature(conv, out);
    return std::move(out).Take();
}

/// The input channels of each chunk, and whether a search for them found none and warned.
struct SplitSearch {
    uint32_t channels;
    bool warned;
};

// Searches twice. The first search takes the convolution with its own output type; the second,
// needed only when a split is certain and partial sums have another type, takes chunks that write
// those partial sums. A count of 0 means that nothing fits, and the full channel count means that
// no split is needed.
SplitSearch FindSplitICSize(const qir::Context& context, const qir::Conv2DLayer& conv,
                            compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                            tile::CapabilityMemo* fitMemo) {
    const uint32_t channels =
        Dimensions::NormalizeTo4D(conv.GetInput()->GetShape().GetDimensions())[Dimensions::C];
    // A run-time filter is repacked in blocks of 32 channels.
    const uint32_t granule = conv.HasDynamicWeight() ? 32 : 16;
    KRIXBufferTrier<> trier(context, kind, options, TilerFitTest{fitMemo});
    const uint32_t fitting = trier.FindChannels(
        channels, granule, [&conv](auto& trial, uint32_t count) -> auto& {
            return trial.MakeConv2D(conv, count);
        });
    const qir::Shape& output = conv.GetResult(0)->GetShape();
    const qir::DataType type = output.GetDataType();
    if (fitting == 0 || fitting == channels || Conv2DUtils::PartialSumType(type) == type) {
        return {fitting, fitting == 0};
    }
    // A chunk writes partial sums, wider than an 8-bit output. Chunks that fit only as wide as
    // the output would each be split again, into partials on the grid of their own, which is no
    // longer refined for the number of them: cut the layer into chunks that fit with their
    // partial sums, where those still sum within a step.
    const uint32_t even = trier.FindChannels(
        fitting, granule, [&](auto& trial, uint32_t count) -> auto& {
            // Chunks rounded up, as the last may be narrower: 1000 channels at 256 each give (1000
            // + 255) / 256 = 4. The count goes into the partial sum's shape, so each trial width
            // is tested with the shape that belongs to it.
            const uint32_t chunks = (channels + count - 1) / count;
            return trial.MakeConv2D(conv, count, Conv2DUtils::PartialSumShape(output, chunks));
        });
    const uint32_t chunks = even == 0 ? 0 : (channels + even - 1) / even;
    // The narrower chunks are used only if their partial sums, in that number, still stay within a
    // step. Otherwise the wider count of the first search stands, even though those chunks may be
    // split again. The test on 0 above also keeps a failed search from dividing by zero.
    return {even != 0 && Conv2DUtils::SumsWithinAStep(type, chunks) ? even : fitting, even == 0};
}

}  // namespace

// Answers with the input channels per chunk: 0 if the search found none, or the full count if the
// layer can stay whole. Without a memo the search runs on every call; with one, a repeated
// question for the same target, tiling options and layer signature is looked up.
uint32_t GetConv2DSplitICSize(const qir::Context& context, const qir::Conv2DLayer& conv,
                              compiler::TargetId::Kind kind,
                              const compiler::CompilerOptions& options,
                              tile::CapabilityMemo* fitMemo) {
    if (fitMemo == nullptr) {
        return FindSplitICSize(context, conv, kind, options, fitMemo).channels;
    }
    // The support query and the compile ask this of the same convolutions.
    const std::string signature = SplitSignature(kind, options, conv);
    if (const std::optional<uint32_t> known = fitMemo->FindCount(signature)) {
        return *known;
    }
    const SplitSearch split = FindSplitICSize(context, conv, kind, options, fitMemo);
    // A search that warns is left to warn every asker.
    if (!split.warned) {
        fitMemo->StoreCount(signature, split.channels);
    }
    return split.channels;
}

namespace {

/// Whether splitting the input channels of a convolution that stands for a quantisation layer
/// would only make it again. Partial sums of another type than the result are closed by a
/// requantisation of every channel; from partials as wide as the input, that requantisation
/// becomes this same convolution, and a split of it another, for ever.
bool SplitRemakesItself(const qir::Context& context, const qir::Conv2DLayer& conv) {
    if (conv.GetAttr(qir::Identifier::Get(context, "IsDummyConv")) == nullptr) {
        return false;
    }
    const qir::DataType output = conv.GetResult(0)->GetShape().GetDataType();
    const qir::DataType partial = Conv2DUtils::PartialSumType(output);
    return output != partial &&
           conv.GetInput()->GetShape().GetDataType().GetBitWidth() == partial.GetBitWidth();
}

}  // namespace

// Cuts a convolution with too many input channels into chunks whose partial results are summed. It
// returns false, having emitted nothing, when the shape is dynamic, nothing fits, no cut is needed
// or the chunks would add too much rounding error. VisitConv2DLayer then goes on to its next
// rewrite.
bool Legalizer::LegalizeLongICConv2D(const qir::Conv2DLayer& conv) {
    if (conv.GetResult(0)->GetShape().GetDimensions().IsDynamic()) {
        return false;
    }
    if (SplitRemakesItself(*mContext, conv)) {
        return LegalizeLongConversion(conv);
    }
    const qir::Shape& input = conv.GetInput()->GetShape();
    const uint32_t channels = Dimensions::NormalizeTo4D(input.GetDimensions())[Dimensions::C];
    uint32_t split = GetConv2DSplitICSize(*mContext, conv, mKind, mOptions, mFitMemo);
    // Any real split is capped at the chunk maximum, while an answer that needs no split becomes
    // the full channel count, so that the limit below can still catch it. With 6000 channels of a
    // 16-bit input that would fit whole, split is 6000, exceeds 4095 and drops to 4064, giving two
    // chunks. With an 8-bit input the limit is 8194 and the layer stays whole.
    split = split < channels ? std::min(split, kMaxChunkChannels) : channels;
    const uint32_t limit = QirTypeToKRIXType::Is8BitTarget(input.GetDataType()) ? 8194 : 4095;
    if (split > limit) {
        QAVREN_LOG(WARNING) << "The split IC size " << split << " should be less than " << limit
                            << ", legalized to " << kMaxChunkChannels;
        split = kMaxChunkChannels;
    }
    // A split of 0 passes through the clamping above unchanged and ends here, which also protects
    // the division below.
    if (split == 0 || split >= channels) {
        return false;
    }
    // Left whole, the layer does not fit, and the verifier refuses it.
    const qir::DataType output = conv.GetResult(0)->GetShape().GetDataType();
    if (!Conv2DUtils::SumsWithinAStep(output, (channels + split - 1) / split)) {
        return false;
    }
    if (output.IsQuantized()) {
        QAVREN_LOG(WARNING) << qir::Printing::PrettyLayer(conv, false)
                            << " has IC split and quantized model will have catastrophic "
                               "accuracy issue!";
    }
    SplitIC(conv, split);
    return true;
}

// Cuts a convolution that stands for a quantisation layer into runs of result channels instead of
// chunks with partial sums, since partial sums would need the same conversion again. The bias type
// takes part in choosing the run. If there is no usable run, or one run would cover every channel,
// the layer is left whole.
bool Legalizer::LegalizeLongConversion(const qir::Conv2DLayer& conv) {
    const qir::Shape& result = conv.GetResult(0)->GetShape();
    const uint32_t channels = result.GetDimensions()[Dimensions::C];
    const uint32_t run = FindConversionRun(conv.GetInput()->GetShape(), result,
                                           conv.GetBias()->GetShape().GetDataType());
    if (run == 0 || run >= channels) {
        return false;
    }
    qir::LayerBuilder builder = MakeBuilder();
    Conv2DUtils::SplitConversion(builder, conv, run);
    return true;
}

bool Legalizer::LegalizeLargeDepthwiseConv2D(const qir::DepthwiseConv2DLayer& dw) {
    KRIXBufferTrier<> trier(*mContext, mKind, mOptions, TilerFitTest{mFitMemo});
    // The run-time filter is tested first, so no trial is made for a layer that could not be split
    // here anyway.
    if (dw.HasDynamicWeight() || trier.Fits(dw)) {
        return false;
    }
    const uint32_t channels =
        Dimensions::NormalizeTo4D(dw.GetInput()->GetShape().GetDimensions())[Dimensions::C];
    const uint32_t chunk = trier.FindChannels(
        channels,
        16, [&dw](auto& trial, uint32_t count) -> auto& { return trial.MakeDWConv2D(dw, count); });
    // One chunk of every channel would be the layer itself, rewritten for ever.
    if (chunk == 0 || chunk >= channels || dw.GetMultiplier() != 1) {
        return false;
    }
    // The multiplier is 1 at this point, so input and result have the same number of channels and
    // one chunk size serves for both. The splitter returns a list of its own, which is moved to
    // the end of the new layers without a builder.
    qir::LayerList chunks = ConvICSplitter::SplitDepthwiseConv2D(*mContext, dw, chunk, chunk);
    mNewLayers->splice(mNewLayers->end(), chunks);
    return true;
}

template <typename T>
bool Legalizer::LegalizeAsymmetricDynamicWeight(const T& conv) {
    const qir::DataType weightType = conv.GetFilter()->GetShape().GetDataType();
    if (!conv.HasDynamicWeight() || !weightType.IsQuantized() || !weightType.IsAsymmetric()) {
        return false;
    }
    qir::LayerBuilder builder = MakeBuilder();
    const auto symmetric = [&builder](qir::Tensor* tensor) {
        const qir::Shape& shape = tensor->GetShape();
        qir::QuantParams quant(shape.GetQuantParams().GetScales());
        quant.SetOffsets({0});
        const qir::Shape requantised(qir::DataType(qir::DataType::Int16, true, false),
                                     shape.GetDimensions(), quant);
        return builder.CreateRequantize(requantised, tensor)->GetResult(0);
    };
    qir::Tensor* const input = symmetric(conv.GetInput());
    qir::Tensor* const filter = symmetric(conv.GetFilter());
    const qir::Shape& output = conv.GetResult(0)->GetShape();
    if constexpr (std::is_same_v<T, qir::Conv2DLayer>) {
        builder.CreateConv2D(output, input, filter, conv.GetBias(), conv.mStride, conv.mPadding,
                             conv.mDilationRate);
    } else {
        builder.CreateDepthwiseConv2D(output, input, filter, conv.GetBias(), conv.mStride,
                                      conv.mPadding, conv.mDilationRate);
    }
    return true;
}

// The template's body is in this source file, so code elsewhere can use it only for the types
// instantiated here.
template bool Legalizer::LegalizeAsymmetricDynamicWeight(const qir::Conv2DLayer&);
template bool Legalizer::LegalizeAsymmetricDynamicWeight(const qir::DepthwiseConv2DLayer&);

namespace {

/// Images of one convolution: a larger batch is computed in parts of at most as many.
constexpr uint32_t kMaxConvolutionBatch = 255;

}  // namespace

// Applies at most one rewrite per visit: each helper returns true once it has emitted layers, and
// the chain stops there, so the layer is never replaced twice. The order matters. Batches are cut
// before anything else in the chain, and an asymmetric run-time filter is converted before the
// channel search, whose trials depend on the operand types.
void Legalizer::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    if (mOptions.useSwDilatedConv && LegalizeDilatedConv2D(layer)) {
        return;
    }
    if (LegalizeBatchedConv(layer, kMaxConvolutionBatch) || LegalizeStridedPointwiseConv2D(layer) ||
        LegalizeAsymmetricDynamicWeight(layer) || LegalizeLongICConv2D(layer)) {
        return;
    }
    LegalizeLargeStrideConv2D(layer);
}

// Follows the same first-match rule as VisitConv2DLayer. The split by channels comes last because
// it tries the layer in the buffers, which is pointless for a layer that an earlier rewrite
// replaces.
void Legalizer::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    if (mOptions.useSwDilatedConv && LegalizeDilatedConv2D(layer)) {
        return;
    }
    if (LegalizeBatchedConv(layer, kMaxConvolutionBatch) || Legalize1ToNDepthwiseConv2D(layer) ||
        LegalizeAsymmetricDynamicWeight(layer)) {
        return;
    }
    LegalizeLargeDepthwiseConv2D(layer);
}

void Legalizer::VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) {
    if (!LegalizeBatchedConv(layer, kMaxConvolutionBatch)) {
        LegalizeGroupConv2D(layer);
    }
}

void Legalizer::VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) {
    LegalizeTransposeConv2D(layer);
}

void Legalizer::VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) {
    if (mOptions.useSwDeconv && CanBeDirectTransposeConv2D(layer)) {
        qir::LayerBuilder builder = MakeBuilder();
        MapToDirectTransposeConv2D(layer, builder, mKind, mOptions, *mContext);
    }
}

void Legalizer::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    // The fully connected command takes a batch of 1, 2, 4 or 8 rows of a constant filter.
    const ArrayRef<uint32_t> output = layer.GetResult(0)->GetShape().GetDimensions().GetDims();
    // Rows are the second-last extent of the result, or 1 when it has fewer than two axes. A
    // result of {4, 100} has 4 rows and can keep the command, while {3, 100} becomes a
    // convolution. A dynamic input or a run-time filter leads to a convolution whatever the row
    // count.
    const uint32_t rows = output.size() < 2 ? 1 : output[output.size() - 2];
    const bool commandBatch = rows == 1 || rows == 2 || rows == 4 || rows == 8;
    if (!layer.GetOperand(0)->GetShape().GetDimensions().IsDynamic() && !layer.HasDynamicWeight() &&
        commandBatch) {
        return;
    }
    LegalizeFCtoConv2D(layer);
}

void Legalizer::VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) {
    if (layer.mFilterShape == NNSize{1, 1}) {
        qir::LayerBuilder builder = MakeBuilder();
        MapPoolToStridedSlice(builder, layer);
    }
    if (mOptions.count("cascaded-pooling") > 0) {
        LegalizeAvgPoolByCascaded(layer, 8);
    }
}

template <typename T>
void Legalizer::VisitMinMaxPool(const T& layer) {
    // The maximum or minimum of a single element is that element, so such a pool only picks
    // positions by its stride. It must return here, as the code below would emit a second
    // replacement.
    if (layer.mFilterShape == NNSize{1, 1}) {
        qir::LayerBuilder builder = MakeBuilder();
        MapPoolToStridedSlice(builder, layer);
        return;
    }
    LegalizeLargeMinMaxPoolStride1(
        layer, 8,
        [](qir::LayerBuilder& builder, const qir::Shape& shape, qir::Tensor* input, NNSize filter,
           NNSize stride, NNPadding padding) -> qir::Tensor* {
            return builder.Create<T>(shape, input, filter, stride, padding)->GetResult(0);
        });
}

void Legalizer::VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) {
    VisitMinMaxPool(layer);
}

void Legalizer::VisitMinPool2DLayer(const qir::MinPool2DLayer& layer) {
    VisitMinMaxPool(layer);
}

void Legalizer::VisitQLSTMLayer(const qir::QLSTMLayer& layer) {
    qir::LayerBuilder builder = MakeBuilder();
    const bool useBiasScale =
        mKind != compiler::TargetId::KRIX_2_0 && mKind != compiler::TargetId::KRIX_2_1;
    const auto [cell, output] = DecomposeQLSTM(layer, builder, useBiasScale);
    // The decomposition ends in two values, so each is registered by hand. PushOutput receives no
    // index; the order of the calls, cell state first, is all that ties a value to its result.
    PushOutput(cell);
    PushOutput(output);
}

// Only floating-point planes count, and one side above 64 is enough. A plane of exactly 64 by 64
// needs no shrinking.
bool NeedShrink(const qir::Shape& shape) {
    const Dimensions dims = Dimensions::NormalizeTo4D(shape.GetDimensions());
    return IsFloatingKind(shape.GetDataType()) &&
           (dims[Dimensions::W] > 64 || dims[Dimensions::H] > 64);
}

// Divides out every factor from 8 down to 2, which leaves the extent without its primes 2, 3, 5
// and 7; that rest must be at most 64. 330 goes to 55, then 11, and passes, whereas 134 stops at
// 67 and fails. The test for an extent above 0 is essential, because 0 is divisible by every
// window and the inner loop would not end.
bool IsShrinkableByLocalPooling(uint32_t extent) {
    for (uint32_t window = 8; window >= 2 && extent > 0; --window) {
        while (extent % window == 0) {
            extent /= window;
        }
    }
    return extent <= 64;
}

// Picks the largest window up to 8 that divides the extent exactly, so no element is left over:
// 224 gives 8 and 100 gives 5. When none divides, 1 leaves that side as it is.
uint32_t GetMaxPoolingFilterSize(uint32_t extent) {
    for (uint32_t window = 8; window > 1; --window) {
        if (extent % window == 0) {
            return window;
        }
    }
    return 1;
}

namespace {

/// Whether the mean reduces what the pools below can: the plane, or from KRIX 2.0 on the last
/// axis alone. Axes count from the end when negative.
bool IsPoolableMean(const qir::MeanLayer& mean, compiler::TargetId::Kind kind) {
    const auto rank = static_cast<int32_t>(mean.GetOperand(0)->GetShape().GetRank());
    std::vector<int32_t> axes;
    for (const int32_t axis : mean.GetAxisData()) {
        axes.push_back(axis < 0 ? axis + rank : axis);
    }
    const bool late = kind == compiler::TargetId::KRIX_2_0 || kind == compiler::TargetId::KRIX_2_1;
    if (late && axes.size() == 1) {
        return axes[0] == rank - 1;
    }
    // The plane's two axes may come in either order. For a rank of 4, axes {-2, -3} become {2, 1}
    // and are accepted. This assumes the 4-D layout with height at 1 and width at 2, which
    // NormalizeQir has ensured by the time VisitMeanLayer asks.
    return axes.size() == 2 && ((axes[0] == 1 && axes[1] == 2) || (axes[0] == 2 && axes[1] == 1));
}

}  // namespace

void Legalizer::VisitMeanLayer(const qir::MeanLayer& layer) {
    // The order of these tests matters. NormalizeQir returns true after emitting a 4-D form, which
    // ends this visit; past it, extents can be indexed by N, H, W and C. The axes must be known to
    // be constant before IsPoolableMean reads their values.
    if (NormalizeQir(layer) || !qir::isa<qir::Constant>(layer.GetAxis()) ||
        !IsPoolableMean(layer, mKind) || LegalizeMeanOnChannel(layer)) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* plane = layer.GetOperand(0);
    const auto shrinkable = [](const qir::Shape& shape) {
        const Dimensions& dims = shape.GetDimensions();
        return IsShrinkableByLocalPooling(dims[Dimensions::W]) &&
               IsShrinkableByLocalPooling(dims[Dimensions::H]);
    };
    if (NeedShrink(plane->GetShape()) && shrinkable(plane->GetShape())) {
        // Each round pools with a stride equal to the window, and the windows divide the plane
        // evenly, so the mean of the partial means is the mean of the whole. A side of 1024 goes
        // to 128, then 16. The shrinkable test above guarantees an end: a side over 64 that passes
        // it always has a window of at least 2.
        while (NeedShrink(plane->GetShape())) {
            const Dimensions& dims = plane->GetShape().GetDimensions();
            // NNSize takes the width first, while the extents below list height before width.
            // Swapping them would go unnoticed on square planes.
            const NNSize window{GetMaxPoolingFilterSize(dims[Dimensions::W]),
                                GetMaxPoolingFilterSize(dims[Dimensions::H])};
            const qir::Shape shrunk = WithExtents(
                plane->GetShape(), {dims[Dimensions::N], dims[Dimensions::H] / window.height,
                                    dims[Dimensions::W] / window.width, dims[Dimensions::C]});
            plane = builder.CreateAvgPool2D(shrunk, plane, window, window, {})->GetResult(0);
        }
    }
    const Dimensions& dims = plane->GetShape().GetDimensions();
    // One window over all that is left of the plane gives a single value per channel. A plane that
    // needs no shrinking, or cannot be shrunk, comes here directly at full size. The result takes
    // the layer's own shape, so its readers see no change.
    builder.CreateAvgPool2D(layer.GetResult(0)->GetShape(), plane,
                            {dims[Dimensions::W], dims[Dimensions::H]}, {1, 1}, {});
}

namespace {

/// The most input channels that a convolution standing for a quantisation layer may read.
uint32_t ChannelLimit(const qir::Layer& layer) {
    return layer.GetOperand(0)->GetShape().GetDataType().GetSize() == 1 ? 8194 : 4095;
}

}  // namespace

void Legalizer::VisitQuantizeLayer(const qir::QuantizeLayer& layer) {
    LegalizeQuantOrRequantToConv2D(layer, ChannelLimit(layer));
}

void Legalizer::VisitDequantizeLayer(const qir::DequantizeLayer& layer) {
    LegalizeDequantToConv2D(layer, ChannelLimit(layer));
}

void Legalizer::VisitRequantizeLayer(const qir::RequantizeLayer& layer) {
    // Within one width the channel-wise unit adds real 0 in the new quantisation.
    if (layer.GetOperand(0)->GetShape().GetDataType().GetSize() ==
        layer.GetResult(0)->GetShape().GetDataType().GetSize()) {
        LegalizeRequantToBnAdd(layer);
    } else {
        LegalizeQuantOrRequantToConv2D(layer, ChannelLimit(layer));
    }
}

// The layout layers as the loads, stores and transposes that they become.
void Legalizer::VisitSliceLayer(const qir::SliceLayer& layer) {
    LegalizeSlice(layer);
}

void Legalizer::VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) {
    LegalizeStridedSlice(layer);
}

void Legalizer::VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) {
    LegalizeBatchToSpace(layer);
}

void Legalizer::VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) {
    LegalizeSpaceToBatch(layer);
}

void Legalizer::VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) {
    LegalizeSpaceToDepth(layer);
}

void Legalizer::VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) {
    // The hardware writes a single-channel result one channel per block, which only a graph
    // output takes.
    const qir::OpResult& result = *layer.GetResult(0);
    // Four input channels with a block of 2 give 4 / (2 * 2) = 1 result channel. If a layer other
    // than a graph output reads that result, the rewrite happens even where the hardware supports
    // the layer.
    const bool singleChannel =
        qir::Dimensions::NormalizeTo4D(result.GetShape().GetDimensions())[qir::Dimensions::C] == 1;
    const bool otherReaders = std::ranges::any_of(result.GetUses(), [](const qir::Use& use) {
        return !qir::isa<qir::OutputLayer>(use.GetUser());
    });
    if (IsHWSupport(mOptions, layer) && !(singleChannel && otherReaders)) {
        return;
    }
    LegalizeDepthToSpaceToSplitX(layer);
}

void Legalizer::VisitSquareLayer(const qir::SquareLayer& layer) {
    // No register holds the input's scale, which a quantised square needs twice: it becomes the
    // product of the input with itself on every version, a float square on the early ones.
    const bool early =
        mKind == compiler::TargetId::KRIX_1_5 || mKind == compiler::TargetId::KRIX_1_7;
    if (!early && !layer.GetResult(0)->GetShape().GetDataType().IsQuantized()) {
        return;
    }
    qir::Tensor* const input = layer.GetOperand(0);
    MakeBuilder().CreateElementWiseMul(layer.GetResult(0)->GetShape(), input, input);
}

// Splits a transpose that moves the batch into two that do not. The first, between two reshapes,
// brings the right axis to the front under a batch of 1; the second permutes the other three. Both
// keep axis 0 in place, so this visit leaves them alone. A permutation known only at run time is
// not handled here.
void Legalizer::VisitTransposeLayer(const qir::TransposeLayer& layer) {
    const auto* const constant = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
    if (constant == nullptr) {
        return;
    }
    // Only a transpose of four axes that moves the batch: the accelerator permutes the axes
    // behind it.
    const ArrayRef<int32_t> perm = constant->GetData<int32_t>();
    if (perm.size() != 4 || perm[0] == 0) {
        return;
    }
    const qir::Dimensions dims =
        qir::Dimensions::NormalizeTo4D(layer.GetOperand(0)->GetShape().GetDimensions());
    const uint32_t n = dims[qir::Dimensions::N];
    const uint32_t h = dims[qir::Dimensions::H];
    const uint32_t w = dims[qir::Dimensions::W];
    const uint32_t c = dims[qir::Dimensions::C];
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const input = layer.GetOperand(0);
    qir::Tensor* moved = nullptr;
    std::array<int32_t, 4> order{};
    // The batch goes behind the axis that takes its place, all axes between folded into one.
    switch (perm[0]) {
        case 3:
            // Height and width stay next to each other, so they can travel as one axis: {1, n,
            // h*w, c} becomes {1, c, n, h*w} and is then read as {c, n, h, w}. The order records
            // which original axis now stands at each place, and must match that last reshape.
            moved = MakeReshape(builder, input, {1, n, h * w, c})->GetResult(0);
            moved = MakeTranspose(builder, moved, {0, 3, 1, 2})->GetResult(0);
            moved = MakeReshape(builder, moved, {c, n, h, w})->GetResult(0);
            order = {3, 0, 1, 2};
            break;
        case 2:
            // Batch and height move together behind the width: {1, n*h, w, c} becomes {1, w, n*h,
            // c}, then {w, n, h, c}.
            moved = MakeReshape(builder, input, {1, n * h, w, c})->GetResult(0);
            moved = MakeTranspose(builder, moved, {0, 2, 1, 3})->GetResult(0);
            moved = MakeReshape(builder, moved, {w, n, h, c})->GetResult(0);
            order = {2, 0, 1, 3};
            break;
        case 1:
            // Only batch and height change places; width and channels are folded into one axis
            // that stays last: {1, n, h, w*c} becomes {1, h, n, w*c}, then {h, n, w, c}.
            moved = MakeReshape(builder, input, {1, n, h, w * c})->GetResult(0);
            moved = MakeTranspose(builder, moved, {0, 2, 1, 3})->GetResult(0);
            moved = MakeReshape(builder, moved, {h, n, w, c})->GetResult(0);
            order = {1, 0, 2, 3};
            break;
        default:
            QAVREN_LOG(FATAL) << "Unexpected permutation in Transpose";
            std::abort();
    }
    // What is left of the permutation once the first move is done. For {3, 1, 2, 0} the data is
    // now in order {3, 0, 1, 2}, and the rest is {0, 2, 3, 1}. Its first entry is 0 in each case,
    // as the order starts with perm[0]. If the rest changes nothing, as for {1, 0, 2, 3}, the last
    // reshape is already the result.
    const std::array<int32_t, 4> rest = CalculateNewPerm(perm, order);
    if (!IsRedundantTranspose(rest)) {
        MakeTranspose(builder, moved, rest);
    }
}

bool IsHWSupport(const compiler::CompilerOptions& options, const qir::DepthToSpaceLayer& layer) {
    const uint32_t channels = qir::Dimensions::NormalizeTo4D(
        layer.GetOperand(0)->GetShape().GetDimensions())[qir::Dimensions::C];
    if (layer.mBlockSize != 2 || (channels != 16 && channels != 4)) {
        return false;
    }
    if (channels == 16) {
        return true;
    }
    // The function is given no target, so a four-channel layer is tried with the tiler for KRIX
    // 1.5 whatever the compile is for. Sixteen channels were accepted above without a trial, and a
    // missing tiler counts as no support.
    const std::unique_ptr<tile::ITiler> tiler =
        tile::TilerCreator::Get(options).MakeTiler(compiler::TargetId::KRIX_1_5, layer);
    if (tiler == nullptr) {
        return false;
    }
    tile::TilerCapabilityChecker checker(*tiler, GetLayerLowering(), false, false);
    return checker.CanSupport4C1C(layer);
}

bool IsHWSupport(const compiler::CompilerOptions&, const qir::SpaceToBatchLayer&) {
    return false;
}

bool IsHWSupport(const compiler::CompilerOptions&, const qir::SpaceToDepthLayer&) {
    return false;
}

// For each axis wanted, finds the place where the order now holds it. Both arguments must be
// permutations of 0 to 3: an axis absent from the order would give 4, which is no valid axis for
// MakeTranspose.
std::array<int32_t, 4> CalculateNewPerm(ArrayRef<int32_t> perm, ArrayRef<int32_t> order) {
    std::array<int32_t, 4> result{};
    for (size_t axis = 0; axis < result.size(); ++axis) {
        result[axis] =
            static_cast<int32_t>(std::find(order.begin(), order.end(), perm[axis]) - order.begin());
    }
    return result;
}

bool IsRedundantTranspose(ArrayRef<int32_t> perm) {
    for (size_t axis = 0; axis < perm.size(); ++axis) {
        if (perm[axis] != static_cast<int32_t>(axis)) {
            return false;
        }
    }
    return true;
}

// The type and quantisation come from the operand and only the extents change. The caller must
// keep the number of elements equal, as nothing here checks it.
qir::ReshapeLayer* MakeReshape(qir::LayerBuilder& builder, qir::Tensor* operand,
                               ArrayRef<uint32_t> dimensions) {
    return builder.CreateReshape(WithExtents(operand->GetShape(), dimensions), operand);
}

// Result axis i takes the extent of operand axis perm[i], so {1, 6, 5, 8} under {0, 3, 1, 2}
// becomes {1, 8, 6, 5}. The operand must have four axes and the entries must lie in 0 to 3; a
// negative axis, cast to an unsigned index, would read far outside the extents.
qir::TransposeLayer* MakeTranspose(qir::LayerBuilder& builder, qir::Tensor* operand,
                                   ArrayRef<int32_t> perm) {
    const ArrayRef<uint32_t> extents = operand->GetShape().GetDimensions().GetDims();
    uint32_t permuted[4];
    for (size_t axis = 0; axis < 4; ++axis) {
        permuted[axis] = extents[static_cast<size_t>(perm[axis])];
    }
    return builder.CreateTranspose(WithExtents(operand->GetShape(), permuted), operand,
                                   CreateInt32Vector(builder.GetContext(), perm));
}

}  // namespace qavren::krix::V1_X
