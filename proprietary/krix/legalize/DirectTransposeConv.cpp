/*
 * Computes a transposed convolution as a set of ordinary stride-1 convolutions, one for each
 * output phase, meaning the output rows and columns that share a remainder modulo the stride.
 * MapToDirectTransposeConv2D reverses the filter once, describes rows and columns by an Axis each,
 * then per phase loads the input, picks every stride-th tap and convolves. A store interleaves the
 * phase results, and a pad adds border rows and columns that lie beyond the filter's reach.
 * CanBeDirectTransposeConv2D tests the shapes the mapping relies on and has to hold before it is
 * called.
 */
#include "qavren/proprietary/krix/legalize/DirectTransposeConv.h"

#include <algorithm>
#include <vector>

#include "qavren/proprietary/krix/target/FilterBuilder.h"
#include "qavren/qir/Casting.h"

namespace qavren::krix::V1_X {

using qir::DataType;
using qir::Dimensions;

namespace {

/// The taps of a filter of `extent` that phase block `block` meets at step `step`: every
/// step-th from the block on.
uint32_t CountTaps(uint32_t extent, uint32_t block, uint32_t step) {
    // The test also keeps the unsigned subtraction from wrapping. An extent of 5 from tap 1 at
    // step 2 gives 3 / 2 + 1 = 2, taps 1 and 3.
    return block >= extent ? 0 : (extent - 1 - block) / step + 1;
}

/// One axis of the phase decomposition.
struct Axis {
    uint32_t step;       ///< The transposed convolution's stride.
    uint32_t kernel;     ///< The filter's extent.
    uint32_t padBefore;  ///< The variant's padding.
    uint32_t padAfter;
    uint32_t input;  ///< The input's extent.
    uint32_t core;   ///< The output's extent within the excess padding.
    uint32_t excessBefore;
    uint32_t excessAfter;

    // Padding beyond kernel - 1 yields outputs whose window touches no input element: a kernel of
    // 2 with padding 3 leaves 2 such rows. The kernel must be at least 1, or kernel - 1 wraps.
    Axis(uint32_t step, uint32_t kernel, uint32_t padBefore, uint32_t padAfter, uint32_t input,
         uint32_t output)
        : step(step),
          kernel(kernel),
          padBefore(padBefore),
          padAfter(padAfter),
          input(input),
          excessBefore(padBefore > kernel - 1 ? padBefore - (kernel - 1) : 0),
          excessAfter(padAfter > kernel - 1 ? padAfter - (kernel - 1) : 0) {
        // Set in the body because core is declared before the excess fields; in the initializer
        // list it would read them before they have values.
        core = output - excessBefore - excessAfter;
    }

    // A core shorter than the step leaves the later phases without output.
    uint32_t Phases() const { return std::min(step, core); }

    uint32_t Block(uint32_t phase) const {
        // The first tap that lands on an input element for this phase. Step 2, kernel 3 and
        // padding 1 give tap 1 for phase 0 and tap 0 for phase 1. Adding step first keeps the
        // unsigned difference from going below zero, given phase < step.
        return (step + std::min(padBefore, kernel - 1) - phase) % step;
    }

    uint32_t Taps(uint32_t phase) const { return CountTaps(kernel, Block(phase), step); }

    // The remainder goes to the first phases: a core of 7 at step 3 splits into 3, 2 and 2.
    uint32_t Output(uint32_t phase) const { return core / step + (phase < core % step ? 1 : 0); }

    /// Whether the phase drops the input's first or last element.
    uint32_t SliceBefore(uint32_t phase) const { return padBefore >= phase ? 0 : 1; }
    // The modulo counts the filter taps after the phase's last one. Kernel 3 at step 2 from tap 1
    // leaves 1, so with no padding after, the last input element goes unread and is dropped.
    uint32_t SliceAfter(uint32_t phase) const {
        return padAfter >= (step - 1 + kernel % step - Block(phase)) % step ? 0 : 1;
    }

    uint32_t PadBefore(uint32_t phase) const {
        return padBefore < step - 1 ? 0 : (std::min(padBefore, kernel - 1) - phase) / step;
    }
};

/// The stride-1 padding after a phase's input that makes its convolution yield the phase's
/// output: never negative, as the rows it would drop are read by no output.
uint32_t PadAfter(uint32_t output, uint32_t taps, uint32_t before, uint32_t input) {
    // Solves output = before + input + after - taps + 1 for after. The sum is signed 64-bit so
    // that a negative result reaches the clamp instead of wrapping.
    const int64_t after = int64_t{output} + taps - before - input - 1;
    return static_cast<uint32_t>(std::max<int64_t>(after, 0));
}

}  // namespace

void FilterOrder::AddOrder(uint32_t axis, uint32_t phase, uint32_t block) {
    mBlocks[axis][phase] = block;
}

// Axis 0 holds columns and axis 1 rows; a phase that was not added gives kNone.
uint32_t FilterOrder::GetBlockID(uint32_t axis, uint32_t phase) const {
    const auto found = mBlocks[axis].find(phase);
    return found == mBlocks[axis].end() ? kNone : found->second;
}

// Reverses the filter along both H and W, so that sliding it over the input gathers what the
// transposed convolution would scatter. In a 3 x 3 filter, new (0, 2) takes old (2, 0). The index
// arithmetic relies on a square filter, which CanBeDirectTransposeConv2D requires.
template <typename Source, typename Hardware, hardware::Data kData, bool kQuantised>
qir::Constant* TransposeFilter<Source, Hardware, kData, kQuantised>::Run(
    const qir::Context& context, const qir::Constant& filter) {
    const Dimensions& dims = filter.GetShape().GetDimensions();
    const uint32_t outputs = dims[Dimensions::N];
    const uint32_t height = dims[Dimensions::H];
    const uint32_t width = dims[Dimensions::W];
    const uint32_t channels = dims[Dimensions::C];
    qir::Shape shape = filter.GetShape();
    shape.SetDimensions(Dimensions(outputs, width, height, channels));
    const uint64_t count = dims.GetSize();
    Source* const data = context.GetAllocator().allocate<Source>(count);
    const auto* const from = reinterpret_cast<const Source*>(filter.GetRawData().data());
    // Row r and column c of the new filter, for r below its height (the old width).
    for (uint32_t o = 0; o < outputs; ++o) {
        for (uint32_t r = 0; r < width; ++r) {
            for (uint32_t c = 0; c < height; ++c) {
                const uint64_t source =
                    ((uint64_t{o} * height + (height - 1 - r)) * width + (width - 1 - c)) *
                    channels;
                const uint64_t target = ((uint64_t{o} * width + r) * height + c) * channels;
                std::copy_n(from + source, channels, data + target);
            }
        }
    }
    return qir::Constant::Create(context, shape, data);
}

bool CanBeDirectTransposeConv2D(const qir::TransposeConv2DVariant& variant) {
    const Dimensions& filter = variant.GetFilter()->GetShape().GetDimensions();
    return variant.mDeconvRate.width == variant.mDeconvRate.height &&
           filter[Dimensions::W] == filter[Dimensions::H];
}

void MapToDirectTransposeConv2D(const qir::TransposeConv2DVariant& variant,
                                qir::LayerBuilder& builder, compiler::TargetId::Kind,
                                const compiler::CompilerOptions&, const qir::Context& context) {
    const qir::Tensor* const input = variant.GetInput();
    const qir::Shape& inputShape = input->GetShape();
    const qir::Shape& output = variant.GetResult(0)->GetShape();
    const Dimensions& in = inputShape.GetDimensions();
    const Dimensions& out = output.GetDimensions();
    const auto* const filter = qir::cast<qir::Constant>(variant.GetFilter());
    // The filter with H and W exchanged: the same extents for the square filters taken.
    const Dimensions& filterDims = filter->GetShape().GetDimensions();
    const NNPadding& p = variant.mPadding;
    // mDeconvRate holds the stride minus one.
    const Axis rows(variant.mDeconvRate.height + 1, filterDims[Dimensions::W], p.top, p.bottom,
                    in[Dimensions::H], out[Dimensions::H]);
    const Axis columns(variant.mDeconvRate.width + 1, filterDims[Dimensions::H], p.left, p.right,
                       in[Dimensions::W], out[Dimensions::W]);
    FilterOrder order;
    // Filled for every phase below the step, which covers Phases() and so keeps the lookups in the
    // loop from yielding kNone.
    for (uint32_t i = 0; i < columns.step; ++i) {
        order.AddOrder(0, i, columns.Block(i));
    }
    for (uint32_t i = 0; i < rows.step; ++i) {
        order.AddOrder(1, i, rows.Block(i));
    }
    qir::Constant* const transposed =
        TypeDispatch<TransposeFilter>(filter->GetShape().GetDataType(), context, *filter);
    std::vector<qir::Tensor*> phases;
    std::vector<NNTesseract> offsets;
    for (uint32_t i = 0; i < rows.Phases(); ++i) {
        for (uint32_t j = 0; j < columns.Phases(); ++j) {
            const uint32_t blockH = order.GetBlockID(1, i);
            const uint32_t blockW = order.GetBlockID(0, j);
            // A phase that meets no tap on an axis computes the bias alone, through one tap of
            // the zero point.
            const uint32_t tapsH = CountTaps(rows.kernel, blockH, rows.step);
            const uint32_t tapsW = CountTaps(columns.kernel, blockW, columns.step);
            const uint32_t filterH = std::max(tapsH, 1U);
            const uint32_t filterW = std::max(tapsW, 1U);
            const uint32_t top = rows.SliceBefore(i);
            const uint32_t bottom = rows.SliceAfter(i);
            const uint32_t left = columns.SliceBefore(j);
            const uint32_t right = columns.SliceAfter(j);
            const uint32_t phaseInH = in[Dimensions::H] - top - bottom;
            const uint32_t phaseInW = in[Dimensions::W] - left - right;
            qir::Tensor* const loaded =
                builder
                    .CreateLoad(
                        qir::ShapeBuilder(inputShape).SetIndexH(phaseInH).SetIndexW(phaseInW),
                        variant.GetInput(), NNTesseract{0, top, left, 0}, NNMultiplier{1, 1, 1},
                        false)
                    ->GetResult(0);
            // For input 4, stride 2, kernel 3 and padding 1 on both sides, the output of 7 splits
            // into 4 rows from one tap and 3 rows from two taps, neither of which needs padding.
            const uint32_t outH = rows.Output(i);
            const uint32_t outW = columns.Output(j);
            NNPadding padding;
            padding.top = rows.PadBefore(i);
            padding.left = columns.PadBefore(j);
            padding.right = PadAfter(outW, filterW, padding.left, phaseInW);
            padding.bottom = PadAfter(outH, filterH, padding.top, phaseInH);
            qir::Constant* const subFilter =
                FilterBuilder(context, *transposed)
                    .SetInputOffset(NNSize{blockW, blockH})
                    .SetInputStride(NNSize{columns.step, rows.step})
                    .SetOutputPadding(NNPadding{0, filterW - tapsW, filterH - tapsH, 0})
                    .Build();
            phases.push_back(
                builder
                    .CreateConv2D(qir::ShapeBuilder(output).SetIndexH(outH).SetIndexW(outW), loaded,
                                  subFilter, variant.GetBias(), NNSize{1, 1}, padding, NNSize{1, 1})
                    ->GetResult(0));
            offsets.push_back(NNTesseract{0, i, j, 0});
        }
    }
    const qir::Shape core = qir::ShapeBuilder(output).SetIndexH(rows.core).SetIndexW(columns.core);
    // Phase (i, j) starts at row i, column j and is written stride rows and columns apart, so the
    // phases fill each core element once.
    const std::vector<NNMultiplier> steps(
        phases.size(),
        NNMultiplier{static_cast<int32_t>(rows.step), 1, static_cast<int32_t>(columns.step)});
    qir::Tensor* const stored = builder.CreateStore(core, phases, offsets, steps)->GetResult(0);
    // Without excess the core already has the output's extents, and the store is the final layer.
    if (rows.excessBefore + rows.excessAfter + columns.excessBefore + columns.excessAfter > 0) {
        qir::Constant* const paddings =
            qir::Constant::Create(context, qir::Shape(DataType::Int32, {4, 2}, 1.0f, 0),
                                  {0, 0, rows.excessBefore, rows.excessAfter, columns.excessBefore,
                                   columns.excessAfter, 0, 0});
        builder.CreatePad(output, stored, paddings);
    }
}

}  // namespace qavren::krix::V1_X
