// Convolutions, the fully connected layer and the batched matrix product. Inputs are NHWC,
// 2-D filters [output channels, kernel height, kernel width, input channels]; a missing bias
// adds nothing.

#include <cstdint>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

double BiasOf(const Array& bias, size_t channel) {
    // An empty array stands for a missing bias. Otherwise the channel is indexed directly, so
    // callers run RequireBias first.
    return bias.values.empty() ? 0.0 : bias.values[channel];
}

void RequireBias(const Step& step, size_t channels) {
    const Array& bias = step.Operand(2);
    // A missing bias passes. The count is compared, not the rank, so a bias of extents [1, 1, 1,
    // 8] serves eight channels as well as one of [8].
    if (!bias.values.empty() && bias.GetSize() != channels) {
        Refuse(step.layer, "the bias does not have one element per output channel");
    }
}

/// The extent of a convolution's output along one axis; refuses an empty one.
uint32_t OutputExtent(const Step& step, int64_t input, int64_t pads, int64_t kernel, int64_t stride,
                      int64_t dilation) {
    // The distance the kernel covers once dilated: a kernel of 3 with dilation 2 spans 5 elements.
    const int64_t span = dilation * (kernel - 1) + 1;
    // The arithmetic is signed and 64 bits wide so that a window larger than the padded input
    // shows up as a negative number instead of wrapping around.
    if (stride <= 0 || input + pads - span < 0) {
        Refuse(step.layer, "its window does not fit the padded input");
    }
    // The first window always fits at this point, and each further whole stride adds one. Input 7
    // with pads 2, span 5 and stride 2 gives 4 / 2 + 1 = 3; a remainder smaller than the stride is
    // dropped.
    return static_cast<uint32_t>((input + pads - span) / stride + 1);
}

/// Each group of output channels reads its own group of input channels; the filter holds the
/// input channels of one group.
Array GroupedConv2D(const Step& step, uint32_t groups) {
    // The shared base class supplies stride, dilation and padding, which lets plain and grouped
    // convolutions use this one body.
    const auto& layer = step.As<qir::Convolution2DBase>();
    const Array& input = step.Operand(0);
    const Array& filter = step.Operand(1);
    const Array& bias = step.Operand(2);
    RequireRank(step.layer, input, 4, "the input");
    RequireRank(step.layer, filter, 4, "the filter");
    const uint32_t batches = input.GetExtent(0);
    const uint32_t height = input.GetExtent(1);
    const uint32_t width = input.GetExtent(2);
    const uint32_t outChannels = filter.GetExtent(0);
    const uint32_t kernelH = filter.GetExtent(1);
    const uint32_t kernelW = filter.GetExtent(2);
    const uint32_t groupInChannels = filter.GetExtent(3);
    // Zero groups are tested first, since the remainder and the division below would otherwise
    // divide by zero. Eight input channels in two groups need a filter with four input channels
    // and an even number of output channels.
    if (groups == 0 || groupInChannels * groups != input.GetExtent(3) ||
        outChannels % groups != 0) {
        Refuse(step.layer, "the filter's channels do not fit the input's");
    }
    RequireBias(step, outChannels);
    const uint32_t groupOutChannels = outChannels / groups;
    const NNSize stride = layer.mStride;
    const NNSize dilation = layer.mDilationRate;
    const NNPadding pad = layer.mPadding;
    const uint32_t outH =
        OutputExtent(step, height, pad.top + pad.bottom, kernelH, stride.height, dilation.height);
    const uint32_t outW =
        OutputExtent(step, width, pad.left + pad.right, kernelW, stride.width, dilation.width);
    Array output = Filled(input.dataType, {batches, outH, outW, outChannels});
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t oh = 0; oh < outH; ++oh) {
            for (uint32_t ow = 0; ow < outW; ++ow) {
                for (uint32_t o = 0; o < outChannels; ++o) {
                    // Picks the block of input channels that belongs to this output channel's
                    // group. With 6 outputs in 2 groups and 4 input channels per group, output 4
                    // is in group 4 / 3 = 1 and starts reading at channel 4.
                    const uint32_t firstInChannel = (o / groupOutChannels) * groupInChannels;
                    double sum = BiasOf(bias, o);
                    for (uint32_t kh = 0; kh < kernelH; ++kh) {
                        // Signed arithmetic is needed because positions in the leading padding are
                        // negative: the first output row with a top padding of 1 starts at row -1.
                        const int64_t ih =
                            int64_t{oh} * stride.height - pad.top + int64_t{kh} * dilation.height;
                        for (uint32_t kw = 0; kw < kernelW; ++kw) {
                            const int64_t iw = int64_t{ow} * stride.width - pad.left +
                                               int64_t{kw} * dilation.width;
                            // Padding contributes nothing. Arrays hold real values, so it stands
                            // for a real zero whatever the zero point of a quantised input is.
                            if (ih < 0 || ih >= height || iw < 0 || iw >= width) {
                                continue;
                            }
                            for (uint32_t i = 0; i < groupInChannels; ++i) {
                                sum += At(input, n, ih, iw, firstInChannel + i) *
                                       At(filter, o, kh, kw, i);
                            }
                        }
                    }
                    // The sum stays in double precision here; rounding to the result's type is a
                    // separate step applied to every result.
                    At(output, n, oh, ow, o) = sum;
                }
            }
        }
    }
    return output;
}

Arrays Conv2D(const Step& step) {
    // With one group the check in GroupedConv2D demands that the filter hold all of the input's
    // channels.
    return {GroupedConv2D(step, 1)};
}

Arrays GroupConv2D(const Step& step) {
    // The number of groups is worked out from the extents: 8 input channels over a filter with 4
    // make 2 groups. An inexact quotient such as 9 / 4 = 2 is refused in GroupedConv2D, because 2
    // * 4 is not 9.
    const uint32_t filterChannels = step.Operand(1).GetExtent(3);
    return {GroupedConv2D(step,
                          filterChannels == 0 ? 0 : step.Operand(0).GetExtent(3) / filterChannels)};
}

/// Filter [1, kernel height, kernel width, C x multiplier]: output channel o reads input
/// channel o / multiplier.
Arrays DepthwiseConv2D(const Step& step) {
    const auto& layer = step.As<qir::DepthwiseConv2DLayer>();
    const Array& input = step.Operand(0);
    const Array& filter = step.Operand(1);
    const Array& bias = step.Operand(2);
    RequireRank(step.layer, input, 4, "the input");
    RequireRank(step.layer, filter, 4, "the filter");
    const uint32_t batches = input.GetExtent(0);
    const uint32_t height = input.GetExtent(1);
    const uint32_t width = input.GetExtent(2);
    const uint32_t inChannels = input.GetExtent(3);
    const uint32_t kernelH = filter.GetExtent(1);
    const uint32_t kernelW = filter.GetExtent(2);
    const uint32_t outChannels = filter.GetExtent(3);
    // The zero test has to precede the remainder. The output channel count comes from the filter's
    // last extent here, not from its first as in the other 2-D rules.
    if (filter.GetExtent(0) != 1 || inChannels == 0 || outChannels % inChannels != 0) {
        Refuse(step.layer, "the filter's channels do not fit the input's");
    }
    RequireBias(step, outChannels);
    // Four input channels and a filter with eight give a multiplier of 2, so output channels 4 and
    // 5 both read input channel 2.
    const uint32_t multiplier = outChannels / inChannels;
    const NNSize stride = layer.mStride;
    const NNSize dilation = layer.mDilationRate;
    const NNPadding pad = layer.mPadding;
    const uint32_t outH =
        OutputExtent(step, height, pad.top + pad.bottom, kernelH, stride.height, dilation.height);
    const uint32_t outW =
        OutputExtent(step, width, pad.left + pad.right, kernelW, stride.width, dilation.width);
    Array output = Filled(input.dataType, {batches, outH, outW, outChannels});
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t oh = 0; oh < outH; ++oh) {
            for (uint32_t ow = 0; ow < outW; ++ow) {
                for (uint32_t o = 0; o < outChannels; ++o) {
                    // There is no loop over input channels below, since each output channel reads
                    // exactly one.
                    double sum = BiasOf(bias, o);
                    for (uint32_t kh = 0; kh < kernelH; ++kh) {
                        const int64_t ih =
                            int64_t{oh} * stride.height - pad.top + int64_t{kh} * dilation.height;
                        for (uint32_t kw = 0; kw < kernelW; ++kw) {
                            const int64_t iw = int64_t{ow} * stride.width - pad.left +
                                               int64_t{kw} * dilation.width;
                            // Window positions in the padding are left out of the sum, which is
                            // the same as reading zeros there.
                            if (ih >= 0 && ih < height && iw >= 0 && iw < width) {
                                sum +=
                                    At(input, n, ih, iw, o / multiplier) * At(filter, 0, kh, kw, o);
                            }
                        }
                    }
                    At(output, n, oh, ow, o) = sum;
                }
            }
        }
    }
    return {output};
}

/// Each input element, times the filter, lands on the output at its position times the stride,
/// less the top and left padding, plus the dilated kernel offset. The output extents are the
/// result's.
Arrays TransposeConv2D(const Step& step) {
    const auto& layer = step.As<qir::TransposeConv2DLayer>();
    const Array& input = step.Operand(0);
    const Array& filter = step.Operand(1);
    const Array& bias = step.Operand(2);
    RequireRank(step.layer, input, 4, "the input");
    RequireRank(step.layer, filter, 4, "the filter");
    const uint32_t batches = input.GetExtent(0);
    const uint32_t outChannels = filter.GetExtent(0);
    const uint32_t kernelH = filter.GetExtent(1);
    const uint32_t kernelW = filter.GetExtent(2);
    const uint32_t inChannels = input.GetExtent(3);
    if (filter.GetExtent(3) != inChannels) {
        Refuse(step.layer, "the filter's channels do not fit the input's");
    }
    RequireBias(step, outChannels);
    // The input does not settle the output size: with kernel 3, stride 2 and no padding, a forward
    // convolution maps both 7 and 8 elements to 3. The extents are therefore taken from the result
    // shape.
    const qir::Dimensions& result = step.ResultDims();
    const uint32_t outH = result.GetDims()[1];
    const uint32_t outW = result.GetDims()[2];
    const NNSize stride = layer.mStride;
    const NNSize dilation = layer.mDilationRate;
    const NNPadding pad = layer.mPadding;
    Array output = Filled(input.dataType, {batches, outH, outW, outChannels});
    // The bias of a batch is written before any product is added, because the loops after it
    // accumulate into the same elements.
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t oh = 0; oh < outH; ++oh) {
            for (uint32_t ow = 0; ow < outW; ++ow) {
                for (uint32_t o = 0; o < outChannels; ++o) {
                    At(output, n, oh, ow, o) = BiasOf(bias, o);
                }
            }
        }
        for (uint32_t ih = 0; ih < input.GetExtent(1); ++ih) {
            for (uint32_t iw = 0; iw < input.GetExtent(2); ++iw) {
                for (uint32_t kh = 0; kh < kernelH; ++kh) {
                    // Here the input position is multiplied by the stride to find an output row.
                    // Input row 1 with stride 2, top padding 1 and kernel row 2 lands on 2 - 1 + 2
                    // = 3.
                    const int64_t oh =
                        int64_t{ih} * stride.height - pad.top + int64_t{kh} * dilation.height;
                    for (uint32_t kw = 0; kw < kernelW; ++kw) {
                        const int64_t ow =
                            int64_t{iw} * stride.width - pad.left + int64_t{kw} * dilation.width;
                        // Contributions that land in the padded border, or past the extents of the
                        // result, are dropped.
                        if (oh < 0 || oh >= outH || ow < 0 || ow >= outW) {
                            continue;
                        }
                        for (uint32_t o = 0; o < outChannels; ++o) {
                            for (uint32_t i = 0; i < inChannels; ++i) {
                                // The addition has to accumulate: when the kernel's span exceeds
                                // the stride, neighbouring input elements write to the same output
                                // element.
                                At(output, n, oh, ow, o) +=
                                    At(input, n, ih, iw, i) * At(filter, o, kh, kw, i);
                            }
                        }
                    }
                }
            }
        }
    }
    return {output};
}

/// A convolution over the input with `mDeconvRate` zeros between neighbouring elements. The
/// kernel is applied turned by half a circle, which is what makes the variant of a transposed
/// convolution, over the same filter, compute the same values.
Arrays TransposeConv2DVariant(const Step& step) {
    const auto& layer = step.As<qir::TransposeConv2DVariant>();
    const Array& input = step.Operand(0);
    const Array& filter = step.Operand(1);
    const Array& bias = step.Operand(2);
    RequireRank(step.layer, input, 4, "the input");
    RequireRank(step.layer, filter, 4, "the filter");
    const uint32_t batches = input.GetExtent(0);
    const uint32_t outChannels = filter.GetExtent(0);
    const uint32_t kernelH = filter.GetExtent(1);
    const uint32_t kernelW = filter.GetExtent(2);
    const uint32_t inChannels = input.GetExtent(3);
    // Empty spatial extents are refused because one is subtracted from them below, and in unsigned
    // arithmetic zero would wrap to a huge extent.
    if (filter.GetExtent(3) != inChannels || input.GetExtent(1) == 0 || input.GetExtent(2) == 0) {
        Refuse(step.layer, "the filter's channels do not fit the input's");
    }
    RequireBias(step, outChannels);
    // The distance between neighbouring input elements after the zeros are put in: a rate of 1
    // gives a step of 2.
    const uint32_t stepH = layer.mDeconvRate.height + 1;
    const uint32_t stepW = layer.mDeconvRate.width + 1;
    // Zeros go between elements and not after the last one, so 3 elements at step 2 stretch to 5.
    const uint32_t stretchedH = (input.GetExtent(1) - 1) * stepH + 1;
    const uint32_t stretchedW = (input.GetExtent(2) - 1) * stepW + 1;
    const NNSize stride = layer.mStride;
    const NNSize dilation = layer.mDilationRate;
    const NNPadding pad = layer.mPadding;
    // The window slides over the stretched input. Two elements at step 2 stretch to 3, and with a
    // kernel of 3, pads of 2 on both sides and stride 1 the result has 5 rows, as many as an
    // unpadded transposed convolution with stride 2 produces.
    const uint32_t outH = OutputExtent(step, stretchedH, pad.top + pad.bottom, kernelH,
                                       stride.height, dilation.height);
    const uint32_t outW =
        OutputExtent(step, stretchedW, pad.left + pad.right, kernelW, stride.width, dilation.width);
    Array output = Filled(input.dataType, {batches, outH, outW, outChannels});
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t oh = 0; oh < outH; ++oh) {
            for (uint32_t ow = 0; ow < outW; ++ow) {
                for (uint32_t o = 0; o < outChannels; ++o) {
                    double sum = BiasOf(bias, o);
                    for (uint32_t kh = 0; kh < kernelH; ++kh) {
                        // This is a row of the stretched input, which is never built in memory; it
                        // is mapped back to a real row further down.
                        const int64_t sh =
                            int64_t{oh} * stride.height - pad.top + int64_t{kh} * dilation.height;
                        for (uint32_t kw = 0; kw < kernelW; ++kw) {
                            const int64_t sw = int64_t{ow} * stride.width - pad.left +
                                               int64_t{kw} * dilation.width;
                            // Range comes first, then divisibility: at step 2 the odd positions
                            // are inserted zeros and add nothing.
                            if (sh < 0 || sh >= stretchedH || sw < 0 || sw >= stretchedW ||
                                sh % stepH != 0 || sw % stepW != 0) {
                                continue;  // outside, or one of the inserted zeros
                            }
                            for (uint32_t i = 0; i < inChannels; ++i) {
                                // Dividing by the step recovers the real element, so stretched row
                                // 4 at step 2 is input row 2. The kernel is read from its far end:
                                // with 3 rows, window row 0 uses kernel row 2.
                                sum += At(input, n, sh / stepH, sw / stepW, i) *
                                       At(filter, o, kernelH - 1 - kh, kernelW - 1 - kw, i);
                            }
                        }
                    }
                    At(output, n, oh, ow, o) = sum;
                }
            }
        }
    }
    return {output};
}

/// Input [N, D, H, W, C], filter [O, kernel depth, height, width, C / groups].
Arrays Conv3D(const Step& step) {
    const auto& layer = step.As<qir::Conv3DLayer>();
    const Array& input = step.Operand(0);
    const Array& filter = step.Operand(1);
    const Array& bias = step.Operand(2);
    RequireRank(step.layer, input, 5, "the input");
    RequireRank(step.layer, filter, 5, "the filter");
    const uint32_t batches = input.GetExtent(0);
    // Spatial values are kept in arrays ordered depth, height, width. The stride, dilation and
    // padding arrays must follow the same order, since one index addresses them all.
    const uint32_t inExtent[3] = {input.GetExtent(1), input.GetExtent(2), input.GetExtent(3)};
    const uint32_t inChannels = input.GetExtent(4);
    const uint32_t outChannels = filter.GetExtent(0);
    const uint32_t kernel[3] = {filter.GetExtent(1), filter.GetExtent(2), filter.GetExtent(3)};
    const uint32_t groupInChannels = filter.GetExtent(4);
    // The filter's channel count is tested for zero before it is used as a divisor.
    if (groupInChannels == 0 || inChannels % groupInChannels != 0 ||
        outChannels % (inChannels / groupInChannels) != 0) {
        Refuse(step.layer, "the filter's channels do not fit the input's");
    }
    RequireBias(step, outChannels);
    // Eight input channels over a filter with four make two groups, so six output channels split
    // into three per group.
    const uint32_t groupOutChannels = outChannels / (inChannels / groupInChannels);
    const NNSize3D s = layer.mStride;
    const NNSize3D d = layer.mDilationRate;
    const NNPadding3D p = layer.mPadding;
    const uint32_t stride[3] = {s.depth, s.height, s.width};
    const uint32_t dilation[3] = {d.depth, d.height, d.width};
    // Padding is split by side because only the leading part shifts the window, while the output
    // extent depends on the sum of both.
    const uint32_t before[3] = {p.front, p.top, p.left};
    const uint32_t after[3] = {p.back, p.bottom, p.right};
    uint32_t out[3];
    for (int axis = 0; axis < 3; ++axis) {
        out[axis] = OutputExtent(step, inExtent[axis], before[axis] + after[axis], kernel[axis],
                                 stride[axis], dilation[axis]);
    }
    const qir::Dimensions inDims = input.dimensions;
    const qir::Dimensions filterDims = filter.dimensions;
    Array output = Filled(input.dataType, {batches, out[0], out[1], out[2], outChannels});
    // A running index suffices because the loops visit output elements in storage order, channels
    // fastest. Reordering the loops, or leaving an iteration early before the store, would break
    // it.
    size_t flat = 0;
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t od = 0; od < out[0]; ++od) {
            for (uint32_t oh = 0; oh < out[1]; ++oh) {
                for (uint32_t ow = 0; ow < out[2]; ++ow) {
                    for (uint32_t o = 0; o < outChannels; ++o) {
                        const uint32_t firstInChannel = (o / groupOutChannels) * groupInChannels;
                        double sum = BiasOf(bias, o);
                        for (uint32_t kd = 0; kd < kernel[0]; ++kd) {
                            // Signed for the same reason as in the 2-D rules: the front padding
                            // puts the first window positions below zero.
                            const int64_t id =
                                int64_t{od} * stride[0] - before[0] + int64_t{kd} * dilation[0];
                            for (uint32_t kh = 0; kh < kernel[1]; ++kh) {
                                const int64_t ih =
                                    int64_t{oh} * stride[1] - before[1] + int64_t{kh} * dilation[1];
                                for (uint32_t kw = 0; kw < kernel[2]; ++kw) {
                                    const int64_t iw = int64_t{ow} * stride[2] - before[2] +
                                                       int64_t{kw} * dilation[2];
                                    // The test must stand before the conversions to unsigned
                                    // below, which would turn a negative position into a large
                                    // index.
                                    if (id < 0 || id >= inExtent[0] || ih < 0 ||
                                        ih >= inExtent[1] || iw < 0 || iw >= inExtent[2]) {
                                        continue;
                                    }
                                    for (uint32_t i = 0; i < groupInChannels; ++i) {
                                        const auto x = static_cast<uint32_t>(id);
                                        const auto y = static_cast<uint32_t>(ih);
                                        const auto z = static_cast<uint32_t>(iw);
                                        // FlatIndex takes the full coordinate list of a rank 5
                                        // array and turns it into a position in the flat values.
                                        sum +=
                                            input.values[FlatIndex(
                                                inDims, {n, x, y, z, firstInChannel + i})] *
                                            filter
                                                .values[FlatIndex(filterDims, {o, kd, kh, kw, i})];
                                    }
                                }
                            }
                        }
                        output.values[flat++] = sum;
                    }
                }
            }
        }
    }
    return {output};
}

/// The input, flattened into rows of the filter's input width, times the transposed filter
/// ([O, K] or [O, 1, 1, K]), plus the bias: [rows, O].
Arrays FullyConnected(const Step& step) {
    const Array& input = step.Operand(0);
    const Array& filter = step.Operand(1);
    const Array& bias = step.Operand(2);
    if (filter.GetRank() != 2 && filter.GetRank() != 4) {
        Refuse(step.layer, "the filter has neither rank 2 nor rank 4");
    }
    const uint32_t outChannels = filter.GetExtent(0);
    const uint32_t width = filter.GetExtent(filter.GetRank() - 1);
    // The size test forces the middle extents of a rank 4 filter to multiply to 1, so its values
    // can be read as an [O, K] matrix. A zero width is ruled out before it serves as divisor.
    if (width == 0 || filter.GetSize() != size_t{outChannels} * width ||
        input.GetSize() % width != 0) {
        Refuse(step.layer, "the input does not split into rows of the filter's width");
    }
    RequireBias(step, outChannels);
    // The input's own extents do not matter beyond their product: [2, 3, 4] with a filter width of
    // 12 gives 2 rows, and with a width of 4 it gives 6.
    const auto rows = static_cast<uint32_t>(input.GetSize() / width);
    Array output = Filled(input.dataType, {rows, outChannels});
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t o = 0; o < outChannels; ++o) {
            double sum = BiasOf(bias, o);
            for (uint32_t k = 0; k < width; ++k) {
                // Both operands are walked along their last extent, so no transposition takes
                // place. The products are widened to size_t so that large arrays do not overflow
                // 32 bits.
                sum += input.values[size_t{row} * width + k] * filter.values[size_t{o} * width + k];
            }
            output.values[size_t{row} * outChannels + o] = sum;
        }
    }
    return {output};
}

/// The product of the last two extents of each batch, either operand taken transposed.
Arrays BatchMatMul(const Step& step) {
    const auto& layer = step.As<qir::BatchMatMulLayer>();
    const Array& lhs = step.Operand(0);
    const Array& rhs = step.Operand(1);
    const size_t rank = lhs.GetRank();
    if (rank < 2 || rhs.GetRank() != rank) {
        Refuse(step.layer, "its operands do not have the same rank of at least 2");
    }
    // Starts from the left operand's extents; the batch extents stay and the last two are replaced
    // once the product's size is known.
    std::vector<uint32_t> extents(lhs.dimensions.begin(), lhs.dimensions.end());
    size_t batches = 1;
    // Written as axis + 2 < rank so that nothing is subtracted from an unsigned number. Batch
    // extents must be equal; an extent of 1 is not broadcast. Rank 2 operands skip the loop and
    // form one batch.
    for (size_t axis = 0; axis + 2 < rank; ++axis) {
        if (lhs.GetExtent(axis) != rhs.GetExtent(axis)) {
            Refuse(step.layer, "the batch extents of its operands differ");
        }
        batches *= lhs.GetExtent(axis);
    }
    const uint32_t lhsRows = lhs.GetExtent(rank - 2);
    const uint32_t lhsColumns = lhs.GetExtent(rank - 1);
    const uint32_t rhsRows = rhs.GetExtent(rank - 2);
    const uint32_t rhsColumns = rhs.GetExtent(rank - 1);
    // Rows, inner and columns describe the operands after transposition. A stored left operand of
    // [2, 3] taken transposed has 3 rows and an inner extent of 2.
    const uint32_t rows = layer.mAdj_x ? lhsColumns : lhsRows;
    const uint32_t inner = layer.mAdj_x ? lhsRows : lhsColumns;
    const uint32_t columns = layer.mAdj_y ? rhsRows : rhsColumns;
    if ((layer.mAdj_y ? rhsColumns : rhsRows) != inner) {
        Refuse(step.layer, "the inner extents of its operands differ");
    }
    extents[rank - 2] = rows;
    extents[rank - 1] = columns;
    Array output =
        Filled(lhs.dataType, qir::Dimensions(ArrayRef<uint32_t>(extents.data(), extents.size())));
    // The distance between batches depends on the stored extents and is the same whether or not an
    // operand is transposed.
    const size_t lhsSize = size_t{lhsRows} * lhsColumns;
    const size_t rhsSize = size_t{rhsRows} * rhsColumns;
    for (size_t batch = 0; batch < batches; ++batch) {
        for (uint32_t i = 0; i < rows; ++i) {
            for (uint32_t j = 0; j < columns; ++j) {
                double sum = 0;
                for (uint32_t k = 0; k < inner; ++k) {
                    // Transposition swaps the roles of the two indices and moves no data: element
                    // (i, k) of the transposed matrix is stored at (k, i). The row width stays the
                    // stored column count in both cases.
                    const size_t a =
                        layer.mAdj_x ? size_t{k} * lhsColumns + i : size_t{i} * lhsColumns + k;
                    const size_t b =
                        layer.mAdj_y ? size_t{j} * rhsColumns + k : size_t{k} * rhsColumns + j;
                    sum += lhs.values[batch * lhsSize + a] * rhs.values[batch * rhsSize + b];
                }
                // Batches, rows and columns are laid out one after another, so with 3 rows and 4
                // columns element (2, 1) of batch 1 is at (3 + 2) * 4 + 1 = 21. An empty inner
                // extent leaves zeros.
                output.values[(batch * rows + i) * columns + j] = sum;
            }
        }
    }
    return {output};
}

// Pairs each layer kind with the function that evaluates it. Conv2D and GroupConv2D are separate
// entries although they share one body, since they find the number of groups differently.
const RuleRow kRows[] = {
    {Kind::Conv2DLayer, Conv2D},
    {Kind::DepthwiseConv2DLayer, DepthwiseConv2D},
    {Kind::GroupConv2DLayer, GroupConv2D},
    {Kind::TransposeConv2DLayer, TransposeConv2D},
    {Kind::TransposeConv2DVariant, TransposeConv2DVariant},
    {Kind::Conv3DLayer, Conv3D},
    {Kind::FullyConnectedLayer, FullyConnected},
    {Kind::BatchMatMulLayer, BatchMatMul},
};

}  // namespace

// Refers to the static table without copying it, so the result can be kept for the whole run.
ArrayRef<RuleRow> ConvolutionRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
