/*
 * Builds the replacement layers behind the convolution rules: splits by input channels, by runs of
 * an identity filter and by depthwise chunks, the convolution form of a fully connected layer, and
 * the phases of a dilated convolution. Constant data is cut by CopyBlock and CopyColumns into new
 * memory from the context, and other tensors by slice or load layers; additions, a concatenation
 * or a store then join the pieces. SplitDepthwiseConv2D returns a layer list of its own, while the
 * other splitters add to the caller's builder. SplitConv2D relies on PartialSumShape for the grid
 * on which its pieces are summed.
 */
#include "qavren/proprietary/krix/legalize/ConvolutionUtilities.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <vector>

#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Utils.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// How many times finer than an 8-bit output's steps the partial sums of its chunks lie at most:
/// 16 bits then hold twice the output's range on either side of zero.
constexpr uint32_t kMaxRefinement = 64;

// The sum is taken in 64 bits, so that a + b - 1 does not wrap for 32-bit arguments; b must not be
// 0. 11 over 4 gives (11 + 3) / 4 = 3.
uint32_t CeilDivide(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

/// The shape with its quantisation narrowed to channels [start, start + count).
qir::Shape WithChannelQuant(qir::Shape shape, size_t start, size_t count) {
    // Unquantised shapes pass through unchanged, so callers need not test the type.
    if (shape.GetDataType().IsQuantized()) {
        shape.SetQuantParams(shape.GetQuantParams().SubParams(start, count));
    }
    return shape;
}

/// A new constant of `shape` holding, of `rows` rows of `rowLength` elements of the source from
/// row `firstRow` on, the `count` elements from position `start`.
qir::Constant* CopyBlock(const qir::Context& context, const qir::Constant& source,
                         const qir::Shape& shape, uint32_t rowLength, uint64_t firstRow,
                         uint64_t rows, uint32_t start, uint32_t count) {
    const size_t size = source.GetDataSize();
    // The copy is packed, with count elements per row and no gaps, in memory that belongs to the
    // context's allocator.
    uint8_t* const data = context.GetAllocator().allocate<uint8_t>(rows * count * size);
    const uint8_t* const from = source.GetRawData().data();
    for (uint64_t row = 0; row < rows; ++row) {
        // The offset is counted in elements and turned into bytes last. With rowLength 8, firstRow
        // 4 and start 4, the first element copied is (4 + 0) * 8 + 4 = 36. firstRow and row are 64
        // bits wide, so the product does not wrap at 32 bits.
        std::copy_n(from + ((firstRow + row) * rowLength + start) * size, size_t{count} * size,
                    data + row * count * size);
    }
    return qir::Constant::Create(context, shape, data);
}

/// A new constant of `shape` holding, of every row of `rowLength` elements of the source, the
/// `count` elements from position `start`.
qir::Constant* CopyColumns(const qir::Context& context, const qir::Constant& source,
                           const qir::Shape& shape, uint32_t rowLength, uint32_t start,
                           uint32_t count) {
    // A filter of 16 x 3 x 3 x 8 with rowLength 8 has 144 rows; a bias whose whole length is
    // passed as rowLength is a single row.
    const uint64_t rows = source.GetShape().GetDimensions().GetSize() / rowLength;
    return CopyBlock(context, source, shape, rowLength, 0, rows, start, count);
}

}  // namespace

qir::SliceLayer* CreateSlice(qir::LayerBuilder& builder, qir::Tensor* tensor, uint32_t start,
                             uint32_t size) {
    return builder.CreateSlice(qir::ShapeBuilder(tensor->GetShape()).SetIndexC(size), tensor,
                               NNTesseract{0, 0, 0, start});
}

namespace Conv2DUtils {

// SplitConv2D compares this type with the output's at its end: an 8-bit output differs from it and
// gets a requantise, while a float output keeps its own type and needs none.
DataType PartialSumType(DataType output) {
    return output.IsQuantized() ? DataType(DataType::Int16, true, false) : output;
}

// Each partial sum is off by at most half a fine step, so the total error is chunks * 0.5 /
// kMaxRefinement output steps once the refinement is at its limit. 128 chunks give 128 * 0.5 / 64
// = 1 step, the most that is accepted. Outputs that are not quantised to 8 bits pass with any
// count.
bool SumsWithinAStep(DataType output, uint32_t chunks) {
    return !output.IsQuantized() || output.GetBitWidth() != 8 || chunks <= 2 * kMaxRefinement;
}

qir::Shape PartialSumShape(const qir::Shape& output, uint32_t chunks) {
    // Partial sums of a quantised output are kept wider. Each is rounded once, so those of an
    // 8-bit output lie on a grid as many times finer as there are chunks (to a power of two) and
    // together miss by half a step at most; but no more than kMaxRefinement times finer, so that
    // 16 bits still hold sums of chunks that reach past the output's range before others bring
    // them back. A 16-bit output's own steps are the finest that 16 bits hold.
    qir::Shape partial = output;
    if (output.GetDataType().IsQuantized()) {
        const bool eightBit = output.GetDataType().GetBitWidth() == 8;
        const float refinement =
            eightBit ? static_cast<float>(std::min(std::bit_ceil(chunks), kMaxRefinement)) : 1.0f;
        // Every scale is divided, so a per-channel output keeps a per-channel grid. With 3 chunks
        // the refinement is bit_ceil(3) = 4, a scale of 0.5 becomes 0.125, and the three roundings
        // add up to at most 3 * 0.5 / 4 = 0.375 of an output step.
        std::vector<float> scales(output.GetQuantParams().GetScales().begin(),
                                  output.GetQuantParams().GetScales().end());
        for (float& scale : scales) {
            scale /= refinement;
        }
        partial.SetDataType(PartialSumType(output.GetDataType()));
        // With zero point 0 the stored sums add directly; with another, each summand would bring
        // in its own copy of the offset.
        partial.SetQuantParams(qir::QuantParams(scales, {0}));
    } else {
        partial.SetQuantParams(qir::QuantParams({1.0f}, {0}));
    }
    return partial;
}

// Splits a convolution by input channels into chunks of at most n and adds the partial results.
// With 100 channels and n = 48 the chunks take 48, 48 and 4 channels, and the sums of an 8-bit
// output lie on a grid 4 times finer than its own. n must not be 0: the chunk count divides by it
// and the loop advances by it.
void SplitConv2D(qir::LayerBuilder& builder, const qir::Conv2DLayer& conv2D, uint32_t n) {
    const qir::Context& context = builder.GetContext();
    qir::Tensor* const input = conv2D.GetInput();
    qir::Tensor* const filter = conv2D.GetFilter();
    const qir::Shape& output = conv2D.GetResult(0)->GetShape();
    const uint32_t channels = filter->GetShape().GetDimensions()[Dimensions::C];
    const qir::Shape partial = PartialSumShape(output, (channels + n - 1) / n);
    // The bias belongs to the whole sum, so only the first chunk gets it; the others take this
    // one, or the bias would be counted once per chunk.
    qir::Tensor* const zeroBias =
        qir::CreateDummyBiasIfNeeded(context, output, input, filter, builder.GetInvalid());
    std::deque<qir::Tensor*> sums;
    for (uint32_t start = 0; start < channels; start += n) {
        const uint32_t size = std::min(channels - start, n);
        qir::Tensor* const inputChunk = CreateSlice(builder, input, start, size)->GetResult(0);
        qir::Tensor* filterChunk = nullptr;
        const qir::Shape filterShape = qir::ShapeBuilder(filter->GetShape()).SetIndexC(size);
        // Constant weights are cut here and stay constants; weights known only at run time are cut
        // by a slice layer.
        if (const auto* constant = qir::dyn_cast<qir::Constant>(filter)) {
            filterChunk = CopyColumns(context, *constant, filterShape, channels, start, size);
        } else {
            filterChunk = CreateSlice(builder, filter, start, size)->GetResult(0);
        }
        // The dilation is the convolution's own in every chunk.
        sums.push_back(builder
                           .CreateConv2D(partial, inputChunk, filterChunk,
                                         start == 0 ? conv2D.GetBias() : zeroBias, conv2D.mStride,
                                         conv2D.mPadding, conv2D.mDilationRate)
                           ->GetResult(0));
    }
    // Sums are taken from the front and put back at the end, which pairs them as a tree: 5 chunks
    // need 4 additions, but only 3 in a row where a chain would need 4. Every sum keeps the
    // partial shape, so equal grids are added and no further rounding comes in. A single chunk
    // skips the loop.
    while (sums.size() > 1) {
        qir::Tensor* const first = sums.front();
        sums.pop_front();
        qir::Tensor* const second = sums.front();
        sums.pop_front();
        sums.push_back(
            builder.CreateElementWiseAdd(first->GetShape(), first, second)->GetResult(0));
    }
    // For an 8-bit output this takes the 16-bit sum back to the output's own scale and zero point.
    if (partial.GetDataType() != output.GetDataType()) {
        builder.CreateRequantize(output, sums.front());
    }
}

// Splits an identity convolution into runs of at most n channels, each with the diagonal block of
// the filter for its own channels. The blocks off the diagonal are not copied, so the result holds
// only if they are zero. The filter has to be a constant of channels x 1 x 1 x channels, and n
// must not be 0.
void SplitConversion(qir::LayerBuilder& builder, const qir::Conv2DLayer& conv2D, uint32_t n) {
    const qir::Context& context = builder.GetContext();
    qir::Tensor* const input = conv2D.GetInput();
    const auto& filter = qir::cast<qir::Constant>(*conv2D.GetFilter());
    const auto* const bias = qir::dyn_cast<qir::Constant>(conv2D.GetBias());
    const qir::Shape& output = conv2D.GetResult(0)->GetShape();
    const uint32_t channels = output.GetDimensions()[Dimensions::C];
    std::vector<qir::Tensor*> runs;
    for (uint32_t start = 0; start < channels; start += n) {
        const uint32_t size = std::min(channels - start, n);
        qir::Tensor* const inputRun = CreateSlice(builder, input, start, size)->GetResult(0);
        const qir::Shape filterShape =
            WithChannelQuant(WithExtents(filter.GetShape(), {size, 1, 1, size}), start, size);
        // Rows and columns start at the same channel. For start 48 and size 48 this copies rows 48
        // to 95 and, of each, elements 48 to 95.
        qir::Tensor* const filterRun =
            CopyBlock(context, filter, filterShape, channels, start, size, start, size);
        qir::Tensor* biasRun = builder.GetInvalid();
        if (bias != nullptr) {
            const qir::Shape biasShape =
                WithChannelQuant(WithExtents(bias->GetShape(), {size}), start, size);
            // The row length is the whole bias here, so CopyColumns sees one row and takes size
            // elements from start.
            biasRun = CopyColumns(context, *bias, biasShape, channels, start, size);
        }
        qir::Layer* const run = builder.CreateConv2D(
            WithChannelQuant(qir::ShapeBuilder(output).SetIndexC(size), start, size), inputRun,
            filterRun, biasRun, conv2D.mStride, conv2D.mPadding, conv2D.mDilationRate);
        // Each run is a conversion in itself and is marked like the ones from
        // InsertDummyConvolution.
        run->SetAttr(qir::Identifier::Get(context, "IsDummyConv"),
                     qir::AttrBool::Create(context, true));
        runs.push_back(run->GetResult(0));
    }
    builder.CreateConcat(output, runs, 3);
}

// Lays the rows of a fully connected layer along H of a 1 x 1 convolution, which handles each
// position on its own. 8 rows of 512 inputs and 1000 outputs become 1 x 8 x 1 x 512 and 1 x 8 x 1
// x 1000, and the last reshape gives the layer's own extents back.
void ConvertFrom(qir::LayerBuilder& builder, const qir::FullyConnectedLayer& fc) {
    const qir::Context& context = builder.GetContext();
    const qir::Shape& output = fc.GetResult(0)->GetShape();
    const Dimensions& outputDims = output.GetDimensions();
    const uint32_t batch =
        outputDims.GetRank() >= 2 ? outputDims.GetDims()[outputDims.GetRank() - 2] : 1;
    const uint32_t inputChannels = fc.GetFilterChannelSize();
    const uint32_t outputChannels = fc.GetFilterBatchSize();
    // An unknown batch stays on N, with H at 1, since there is no number to put on H.
    const bool dynamic = fc.GetInput()->GetShape().GetDimensions().IsDynamic(Dimensions::N);
    const std::vector<uint32_t> rows =
        dynamic ? std::vector<uint32_t>{Dimensions::kDynamic, 1, 1, inputChannels}
                : std::vector<uint32_t>{1, batch, 1, inputChannels};
    qir::Tensor* const input =
        builder.CreateReshape(WithExtents(fc.GetInput()->GetShape(), rows), fc.GetInput())
            ->GetResult(0);
    const qir::Shape filterShape =
        WithExtents(fc.GetFilter()->GetShape(), {outputChannels, 1, 1, inputChannels});
    qir::Tensor* filter = nullptr;
    // The weights keep their order, outputs outermost and inputs innermost, so a constant needs
    // only new extents over the same bytes.
    if (const auto* constant = qir::dyn_cast<qir::Constant>(fc.GetFilter())) {
        filter = qir::Constant::Create(context, filterShape, constant->GetRawData().data());
    } else {
        filter = builder.CreateReshape(filterShape, fc.GetFilter())->GetResult(0);
    }
    const std::vector<uint32_t> convolved =
        dynamic ? std::vector<uint32_t>{Dimensions::kDynamic, 1, 1, outputChannels}
                : std::vector<uint32_t>{1, batch, 1, outputChannels};
    qir::Tensor* const result =
        builder
            .CreateConv2D(WithExtents(output, convolved), input, filter, fc.GetBias(), NNSize{1, 1},
                          NNPadding{}, NNSize{1, 1})
            ->GetResult(0);
    builder.CreateReshape(output, result);
}

}  // namespace Conv2DUtils

namespace ConvICSplitter {

// Cuts a depthwise convolution into chunks of icChunk input and ocChunk output channels. The two
// must be above 0 and in the ratio of the channel multiplier: 96 inputs and 192 outputs in chunks
// of 32 and 64 run out together after three rounds. The loop stops as soon as either count reaches
// 0, so other ratios would leave channels out. The filter has to be a constant.
qir::LayerList SplitDepthwiseConv2D(const qir::Context& context,
                                    const qir::DepthwiseConv2DLayer& dw, uint32_t icChunk,
                                    uint32_t ocChunk) {
    qir::LayerList list;
    qir::LayerBuilder builder(context, list);
    qir::Tensor* const input = dw.GetInput();
    const auto* filter = qir::cast<qir::Constant>(dw.GetFilter());
    const auto* bias = qir::dyn_cast<qir::Constant>(dw.GetBias());
    const qir::Shape& output = dw.GetResult(0)->GetShape();
    const uint32_t inputChannels = input->GetShape().GetDimensions()[Dimensions::C];
    const uint32_t outputChannels = output.GetDimensions()[Dimensions::C];
    const uint32_t filterRow = filter->GetShape().GetDimensions().GetLastSize();
    std::vector<qir::Tensor*> chunks;
    uint32_t inputsLeft = inputChannels;
    uint32_t outputsLeft = outputChannels;
    while (inputsLeft > 0 && outputsLeft > 0) {
        const uint32_t inputSize = std::min(inputsLeft, icChunk);
        qir::Tensor* const inputChunk =
            CreateSlice(builder, input, inputChannels - inputsLeft, inputSize)->GetResult(0);
        const uint32_t length = std::min(outputsLeft, ocChunk);
        const uint32_t first = outputChannels - outputsLeft;
        // The depthwise filter's last axis runs over the output channels, so the cut follows the
        // output's position and length, not the input's.
        const qir::Shape filterShape = WithChannelQuant(
            qir::ShapeBuilder(filter->GetShape()).SetIndexC(length), first, length);
        qir::Tensor* const filterChunk =
            CopyColumns(context, *filter, filterShape, filterRow, first, length);
        qir::Tensor* biasChunk = builder.GetInvalid();
        if (bias != nullptr) {
            const qir::Shape biasShape =
                WithChannelQuant(WithExtents(bias->GetShape(), {length}), first, length);
            biasChunk = CopyColumns(context, *bias, biasShape,
                                    bias->GetShape().GetDimensions().GetLastSize(), first, length);
        }
        chunks.push_back(builder
                             .CreateDepthwiseConv2D(qir::ShapeBuilder(output).SetIndexC(length),
                                                    inputChunk, filterChunk, biasChunk, dw.mStride,
                                                    dw.mPadding, dw.mDilationRate)
                             ->GetResult(0));
        inputsLeft -= inputSize;
        outputsLeft -= length;
    }
    builder.CreateConcat(output, chunks, 3);
    return list;
}

}  // namespace ConvICSplitter

// Outputs that are dilation / stride apart read inputs a whole dilation apart, so they form one
// phase that can run undilated. Dilation 4 with stride 2 gives a block of 2. The dilation has to
// be a multiple of the stride, as the division rounds down. The cap at the output extent leaves
// every phase at least one output. NNSize takes the width first.
NNSize GetBlockSize(const qir::Convolution2DBase& conv) {
    const Dimensions& output = conv.GetResult(0)->GetShape().GetDimensions();
    return NNSize{std::min(output[Dimensions::W], conv.mDilationRate.width / conv.mStride.width),
                  std::min(output[Dimensions::H], conv.mDilationRate.height / conv.mStride.height)};
}

uint32_t GetNumSWDilatedConv(const qir::Convolution2DBase& conv, compiler::TargetId::Kind) {
    // There is one convolution per phase, so a 2 x 2 block gives 4.
    const NNSize block = GetBlockSize(conv);
    return block.width * block.height;
}

// Finds the padding of one phase, which reads the padded positions offset, offset + dilation and
// so on. Input 10, padBefore 2, dilation 4, offset 1 and 4 needed rows give positions 1, 5, 9 and
// 13. Position 1 lies in the leading padding and 13 past the end at 12, so the answer is {1, 1}.
std::pair<uint32_t, uint32_t> ComputePadding(uint32_t inputLength, uint32_t neededLength,
                                             uint32_t padBefore, uint32_t dilation,
                                             uint32_t offset) {
    const uint32_t before = offset >= padBefore ? 0 : CeilDivide(padBefore - offset, dilation);
    const uint64_t reach = uint64_t{inputLength} + padBefore;
    // Counts the positions below reach, those in the leading padding included: for reach 12,
    // offset 1 and dilation 4 it is 11 / 4 rounded up, 3. The test keeps the subtraction from
    // wrapping when the phase starts past the end.
    const uint32_t available = reach <= offset ? 0 : CeilDivide(reach - offset, dilation);
    // A phase whose last rows no output reads needs no padding after them.
    const uint32_t after = neededLength > available ? neededLength - available : 0;
    return {before, after};
}

// Runs a dilated convolution as one undilated convolution per phase. Each phase loads every
// dilation-th input element and convolves it at stride 1 with the whole filter and bias; the store
// at the end interleaves the results.
void MapToSWDilatedConv2D(const qir::Convolution2DBase& conv, qir::LayerBuilder& builder) {
    const NNSize block = GetBlockSize(conv);
    const qir::Shape& inputShape = conv.GetInput()->GetShape();
    const qir::Shape& output = conv.GetResult(0)->GetShape();
    const Dimensions& in = inputShape.GetDimensions();
    const Dimensions& out = output.GetDimensions();
    const Dimensions& filter = conv.GetFilter()->GetShape().GetDimensions();
    const NNSize stride = conv.mStride;
    const NNSize dilation = conv.mDilationRate;
    const NNPadding& padding = conv.mPadding;
    const bool depthwise = qir::isa<qir::DepthwiseConv2DLayer>(&conv);
    // Gives the first input element that a phase loads. A C++ remainder keeps the dividend's sign,
    // so a start inside the leading padding comes out negative and is moved up by one step: offset
    // 1, pad 2 and step 4 give -1 and then 3.
    const auto phaseStart = [](uint32_t offset, uint32_t pad, uint32_t step) {
        const int64_t start = (int64_t{offset} - pad) % step;
        return static_cast<uint32_t>(start < 0 ? start + step : start);
    };
    std::vector<qir::Tensor*> phases;
    std::vector<NNTesseract> offsets;
    for (uint32_t i = 0; i < block.height; ++i) {
        for (uint32_t j = 0; j < block.width; ++j) {
            // Counts the outputs i, i + block.height and so on below the extent: 10 outputs in a
            // block of 4 give phases of 3, 3, 2 and 2. GetBlockSize keeps i below the extent, so
            // the subtraction does not wrap.
            const uint32_t phaseH = (out[Dimensions::H] - 1 - i) / block.height + 1;
            const uint32_t phaseW = (out[Dimensions::W] - 1 - j) / block.width + 1;
            // A window of stride 1 over phaseH outputs spans this many rows, padding included; the
            // rows that ComputePadding does not count as padding are the ones loaded.
            const uint32_t rows = phaseH + filter[Dimensions::H] - 1;
            const uint32_t columns = phaseW + filter[Dimensions::W] - 1;
            const auto [top, bottom] = ComputePadding(in[Dimensions::H], rows, padding.top,
                                                      dilation.height, i * stride.height);
            const auto [left, right] = ComputePadding(in[Dimensions::W], columns, padding.left,
                                                      dilation.width, j * stride.width);
            qir::Tensor* const loaded =
                builder
                    .CreateLoad(
                        qir::ShapeBuilder(inputShape)
                            .SetIndexH(rows - top - bottom)
                            .SetIndexW(columns - left - right),
                        conv.GetInput(),
                        NNTesseract{0, phaseStart(i * stride.height, padding.top, dilation.height),
                                    phaseStart(j * stride.width, padding.left, dilation.width), 0},
                        NNMultiplier{static_cast<int32_t>(dilation.height), 1,
                                     static_cast<int32_t>(dilation.width)},
                        false)
                    ->GetResult(0);
            const qir::Shape phaseShape =
                qir::ShapeBuilder(output).SetIndexH(phaseH).SetIndexW(phaseW);
            const NNPadding phasePadding{top, right, bottom, left};
            qir::Tensor* const result =
                depthwise ? builder
                                .CreateDepthwiseConv2D(phaseShape, loaded, conv.GetFilter(),
                                                       conv.GetBias(), NNSize{1, 1}, phasePadding,
                                                       NNSize{1, 1})
                                ->GetResult(0)
                          : builder
                                .CreateConv2D(phaseShape, loaded, conv.GetFilter(), conv.GetBias(),
                                              NNSize{1, 1}, phasePadding, NNSize{1, 1})
                                ->GetResult(0);
            phases.push_back(result);
            // Offsets and phases are filled in the same order, because the store takes them as
            // parallel lists: phase (i, j) starts at output row i and column j.
            offsets.push_back(NNTesseract{0, i, j, 0});
        }
    }
    // All phases advance by the block, so from their different starts they cover each output
    // element exactly once.
    const std::vector<NNMultiplier> steps(
        phases.size(),
        NNMultiplier{static_cast<int32_t>(block.height), 1, static_cast<int32_t>(block.width)});
    builder.CreateStore(output, phases, offsets, steps);
}

}  // namespace qavren::krix
