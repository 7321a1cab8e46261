// Kernels that combine elements: pooling, softmax, mean, instance normalisation, resizing and
// arg min/max. They accumulate in Float32.

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/xelq/Kernels.h"
#include "host/xelq/Math.h"
#include "host/xelq/Values.h"

namespace host::xelq {
namespace {

using gpu::kMaxRank;
using gpu::OpKind;
using namespace gpu::param;

// Shapes, pads and strides are copied out of the network here, so the returned kernel holds plain
// numbers and refers to neither `network` nor `op`. Tensors are laid out as batch, height, width,
// channels. Scratch must hold one float per channel, which MakeReductionKernel requests.
template <typename T>
Kernel PoolingKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    const uint64_t batches = input.dims[0], height = input.dims[1], width = input.dims[2],
                   channels = input.dims[3];
    const uint64_t outHeight = output.dims[1], outWidth = output.dims[2];
    const int64_t top = op.ints[kPadTop], left = op.ints[kPadLeft];
    const int64_t poolHeight = op.ints[kPoolHeight], poolWidth = op.ints[kPoolWidth];
    const int64_t strideY = op.ints[kStrideY], strideX = op.ints[kStrideX];
    const int32_t kind = op.ints[kPoolKind];
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void* scratch) {
        const T* x = static_cast<const T*>(inputs[0]);
        T* y = static_cast<T*>(outputs[0]);
        float* sums = static_cast<float*>(scratch);
        for (uint64_t n = 0; n < batches; ++n) {
            for (uint64_t oy = 0; oy < outHeight; ++oy) {
                // The window, clipped to the input: padding takes no part.
                const int64_t y0 = std::max<int64_t>(oy * strideY - top, 0);
                // `oy * strideY - top` is computed unsigned and wraps below zero; the conversion
                // to int64_t turns it back into the negative value that the clamp needs. With
                // stride 2, top 1 and a pool of 3, row 0 covers -1 to 2 and is clipped to input
                // rows 0 and 1.
                const int64_t y1 = std::min<int64_t>(oy * strideY - top + poolHeight, height);
                for (uint64_t ox = 0; ox < outWidth; ++ox) {
                    const int64_t x0 = std::max<int64_t>(ox * strideX - left, 0);
                    const int64_t x1 = std::min<int64_t>(ox * strideX - left + poolWidth, width);
                    // Each window starts from the neutral value of its operation: minus infinity
                    // for a maximum, so that negative inputs can win, and 0 for the two sums.
                    std::fill(sums, sums + channels,
                              kind == 0 ? -std::numeric_limits<float>::infinity() : 0.0f);
                    for (int64_t iy = y0; iy < y1; ++iy) {
                        for (int64_t ix = x0; ix < x1; ++ix) {
                            const T* pixel = x + ((n * height + iy) * width + ix) * channels;
                            for (uint64_t c = 0; c < channels; ++c) {
                                const float value = ToFloat(pixel[c]);
                                // Kind 0 keeps the maximum, kind 1 the sum, and the remaining case
                                // the sum of squares.
                                sums[c] = kind == 0   ? std::max(sums[c], value)
                                          : kind == 1 ? sums[c] + value
                                                      : sums[c] + value * value;
                            }
                        }
                    }
                    // The divisor counts clipped pixels, not the full pool. A 3x3 window in a
                    // corner with one row and one column of padding averages over 4 pixels, not 9.
                    const float count = static_cast<float>((y1 - y0) * (x1 - x0));
                    T* out = y + ((n * outHeight + oy) * outWidth + ox) * channels;
                    for (uint64_t c = 0; c < channels; ++c) {
                        // The last case is the root of the mean square: inputs 3 and 4 give
                        // sqrt(25 / 2), about 3.54.
                        const float value = kind == 0   ? sums[c]
                                            : kind == 1 ? sums[c] / count
                                                        : std::sqrt(sums[c] / count);
                        out[c] = FromFloat<T>(value);
                    }
                }
            }
        }
    };
}

/// Splits a tensor around one axis into (outer, axis, inner) extents.
struct Around {
    // Products start at 1, so an axis at either end leaves a neutral extent on that side.
    // Dimensions 2, 3, 4 split around axis 1 give 2, 3, 4; around axis 0 they give 1, 2, 12.
    // Elements along the axis then lie `inner` apart in memory.
    uint64_t outer = 1, extent = 1, inner = 1;

    // `axis` must already be normalised to lie below the rank: a larger one would put all
    // dimensions into `outer` and leave `extent` at 1.
    Around(const Tensor& tensor, uint32_t axis) {
        for (uint32_t dim = 0; dim < tensor.rank; ++dim) {
            (dim < axis ? outer : dim > axis ? inner : extent) *= tensor.dims[dim];
        }
    }
};

// Normalises each line of elements along the axis on its own, in three passes over scratch: scale
// and find the maximum, exponentiate and sum, divide. Scratch holds one float per element of the
// axis. The axis must be one NormalizeAxis accepts, since its result is dereferenced directly.
template <typename T>
Kernel SoftmaxKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Around around(input, *gpu::NormalizeAxis(op.ints[kAxis], input.rank));
    const float beta = op.floats[kA];
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void* scratch) {
        const T* x = static_cast<const T*>(inputs[0]);
        T* y = static_cast<T*>(outputs[0]);
        float* values = static_cast<float*>(scratch);
        for (uint64_t outer = 0; outer < around.outer; ++outer) {
            for (uint64_t inner = 0; inner < around.inner; ++inner) {
                // First element of the line. For dimensions 2, 3, 4 and axis 1, outer 1 and inner
                // 2 give 1 * 3 * 4 + 2 = 14, and the line is elements 14, 18 and 22.
                const uint64_t base = outer * around.extent * around.inner + inner;
                float largest = -std::numeric_limits<float>::infinity();
                for (uint64_t i = 0; i < around.extent; ++i) {
                    values[i] = beta * ToFloat(x[base + i * around.inner]);
                    largest = std::max(largest, values[i]);
                }
                float sum = 0.0f;
                for (uint64_t i = 0; i < around.extent; ++i) {
                    // Subtracting the maximum leaves the quotients unchanged but keeps exponents
                    // at or below 0, so large inputs don't overflow. Scaled values 1000 and 1001
                    // become -1 and 0, which give about 0.27 and 0.73.
                    values[i] = Exp(values[i] - largest);
                    sum += values[i];
                }
                for (uint64_t i = 0; i < around.extent; ++i) {
                    y[base + i * around.inner] = FromFloat<T>(values[i] / sum);
                }
            }
        }
    };
}

// Walks the input once in memory order and adds each element to the output slot its coordinates
// map to, so one loop nest serves any set of reduced axes. The plan is built here because the
// scratch size, one float per output element, comes from the same computation.
template <typename T>
KernelPlan MeanKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    // Output offset of each input coordinate: the kept dimensions' strides, 0 for reduced ones.
    std::array<bool, kMaxRank> reduced{};
    // An axis listed twice only sets its flag again and has no further effect.
    for (const int32_t axis : op.list) {
        reduced[*gpu::NormalizeAxis(axis, input.rank)] = true;
    }
    std::array<uint64_t, kMaxRank> extents{1, 1, 1, 1, 1};
    std::array<uint64_t, kMaxRank> strides{};
    uint64_t stride = 1;
    const uint32_t lead = kMaxRank - input.rank;
    // Strides are built from the last dimension outwards, and a reduced dimension doesn't advance
    // them. Input 2x3x4 reduced over axis 1 has lead 2 and strides 0, 0, 4, 0, 1: coordinate (1,
    // 2, 3) lands in slot 4 + 0 + 3 = 7 of 8. The padded leading dimensions have extent 1, so they
    // loop once.
    for (int dim = input.rank - 1; dim >= 0; --dim) {
        extents[lead + dim] = input.dims[dim];
        strides[lead + dim] = reduced[dim] ? 0 : stride;
        stride *= reduced[dim] ? 1 : input.dims[dim];
    }
    const uint64_t count = output.Elements();
    // The reciprocal of the number of inputs per output: 8 outputs from 24 inputs give 1/3.
    // Multiplying a sum by it yields the mean.
    const float share = static_cast<float>(count) / static_cast<float>(input.Elements());
    Kernel kernel = [=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void* scratch) {
        const T* x = static_cast<const T*>(inputs[0]);
        float* sums = static_cast<float*>(scratch);
        // Sums must be cleared on each call, because the loops below only add to scratch.
        std::fill(sums, sums + count, 0.0f);
        uint64_t in = 0;
        for (uint64_t i0 = 0; i0 < extents[0]; ++i0) {
            for (uint64_t i1 = 0; i1 < extents[1]; ++i1) {
                for (uint64_t i2 = 0; i2 < extents[2]; ++i2) {
                    for (uint64_t i3 = 0; i3 < extents[3]; ++i3) {
                        const uint64_t base =
                            i0 * strides[0] + i1 * strides[1] + i2 * strides[2] + i3 * strides[3];
                        for (uint64_t i4 = 0; i4 < extents[4]; ++i4) {
                            // `in` simply counts up, which is right only while the loops run from
                            // the outermost dimension to the innermost.
                            sums[base + i4 * strides[4]] += ToFloat(x[in++]);
                        }
                    }
                }
            }
        }
        T* y = static_cast<T*>(outputs[0]);
        for (uint64_t index = 0; index < count; ++index) {
            y[index] = FromFloat<T>(sums[index] * share);
        }
    };
    return {std::move(kernel), count * sizeof(float)};
}

// Makes three passes over the pixels of each batch entry: mean, then variance around that mean,
// then output. The order is fixed, as each pass uses the complete result of the one before.
// Statistics are kept per channel and never shared between batch entries.
template <typename T>
Kernel InstanceNormKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const uint64_t batches = input.dims[0];
    const uint64_t pixels = uint64_t{input.dims[1]} * input.dims[2];
    const uint64_t channels = input.dims[3];
    const float gamma = op.floats[kGamma], beta = op.floats[kBeta], epsilon = op.floats[kEpsilon];
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void* scratch) {
        const T* x = static_cast<const T*>(inputs[0]);
        T* y = static_cast<T*>(outputs[0]);
        float* mean = static_cast<float*>(scratch);
        // Scratch is two adjacent arrays of `channels` floats, which is why the single fill below
        // clears both and why the plan asks for twice the channel count.
        float* variance = mean + channels;
        for (uint64_t n = 0; n < batches; ++n) {
            const uint64_t base = n * pixels * channels;
            std::fill(mean, mean + 2 * channels, 0.0f);
            for (uint64_t p = 0; p < pixels; ++p) {
                for (uint64_t c = 0; c < channels; ++c) {
                    mean[c] += ToFloat(x[base + p * channels + c]);
                }
            }
            for (uint64_t c = 0; c < channels; ++c) {
                mean[c] /= static_cast<float>(pixels);
            }
            for (uint64_t p = 0; p < pixels; ++p) {
                for (uint64_t c = 0; c < channels; ++c) {
                    const float d = ToFloat(x[base + p * channels + c]) - mean[c];
                    variance[c] += d * d;
                }
            }
            for (uint64_t c = 0; c < channels; ++c) {
                // From here the slot holds the scale gamma / sqrt(variance + epsilon) rather than
                // the variance, saving a root and a division per pixel. Epsilon keeps the divisor
                // above zero for a constant channel when it is positive. Values 1 and 3 have mean
                // 2 and variance 1; with gamma 2, beta 0 and a negligible epsilon they become
                // about -2 and 2.
                variance[c] = gamma / std::sqrt(variance[c] / static_cast<float>(pixels) + epsilon);
            }
            for (uint64_t p = 0; p < pixels; ++p) {
                for (uint64_t c = 0; c < channels; ++c) {
                    const uint64_t at = base + p * channels + c;
                    y[at] = FromFloat<T>((ToFloat(x[at]) - mean[c]) * variance[c] + beta);
                }
            }
        }
    };
}

// Maps each output pixel back to a fractional input position and samples there, either at the
// pixel to its upper left or by blending four neighbours. Needs no scratch. The input height and
// width must not be 0, since the clamps use `height - 1` and `width - 1`.
template <typename T>
Kernel ResizeKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    const uint64_t batches = input.dims[0], height = input.dims[1], width = input.dims[2],
                   channels = input.dims[3];
    const uint64_t outHeight = output.dims[1], outWidth = output.dims[2];
    // Input pixels per output pixel, with the origins of both images aligned: enlarging 2 rows to
    // 4 gives 0.5, so output rows 0 to 3 read from 0, 0.5, 1 and 1.5.
    const float scaleY = static_cast<float>(height) / static_cast<float>(outHeight);
    const float scaleX = static_cast<float>(width) / static_cast<float>(outWidth);
    const bool nearest = op.ints[kFunction] == 1;
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const T* x = static_cast<const T*>(inputs[0]);
        T* y = static_cast<T*>(outputs[0]);
        auto at = [&](uint64_t n, uint64_t iy, uint64_t ix, uint64_t c) {
            return ToFloat(x[((n * height + iy) * width + ix) * channels + c]);
        };
        for (uint64_t n = 0; n < batches; ++n) {
            for (uint64_t oy = 0; oy < outHeight; ++oy) {
                const float sy = static_cast<float>(oy) * scaleY;
                // The cast rounds down, and the clamp keeps a position rounded up in floating
                // point inside the image.
                const uint64_t y0 = std::min<uint64_t>(static_cast<uint64_t>(sy), height - 1);
                // At the last row there is no next one, so the row is paired with itself. For
                // position 1.5 in a 2-row input both are row 1, and the blend by 0.5 returns that
                // row unchanged.
                const uint64_t y1 = std::min(y0 + 1, height - 1);
                const float fy = sy - static_cast<float>(y0);
                for (uint64_t ox = 0; ox < outWidth; ++ox) {
                    const float sx = static_cast<float>(ox) * scaleX;
                    const uint64_t x0 = std::min<uint64_t>(static_cast<uint64_t>(sx), width - 1);
                    const uint64_t x1 = std::min(x0 + 1, width - 1);
                    const float fx = sx - static_cast<float>(x0);
                    T* out = y + ((n * outHeight + oy) * outWidth + ox) * channels;
                    for (uint64_t c = 0; c < channels; ++c) {
                        float value = at(n, y0, x0, c);
                        // Blends along x in the upper and lower rows first, then between the two
                        // results along y. Nearest skips this and keeps the upper left pixel.
                        if (!nearest) {
                            const float upper = value + (at(n, y0, x1, c) - value) * fx;
                            const float lower =
                                at(n, y1, x0, c) + (at(n, y1, x1, c) - at(n, y1, x0, c)) * fx;
                            value = upper + (lower - upper) * fy;
                        }
                        out[c] = FromFloat<T>(value);
                    }
                }
            }
        }
    };
}

// Writes int32 positions along the axis, not values, so `T` describes only the input. The output
// has the axis collapsed, hence its index `outer * inner extent + inner`.
template <typename T>
Kernel ArgMinMaxKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Around around(input, *gpu::NormalizeAxis(op.ints[kAxis], input.rank));
    const bool largest = op.ints[kFunction] == 1;
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const T* x = static_cast<const T*>(inputs[0]);
        int32_t* y = static_cast<int32_t*>(outputs[0]);
        for (uint64_t outer = 0; outer < around.outer; ++outer) {
            for (uint64_t inner = 0; inner < around.inner; ++inner) {
                const uint64_t base = outer * around.extent * around.inner + inner;
                uint64_t best = 0;
                for (uint64_t i = 1; i < around.extent; ++i) {
                    // Comparison happens in the accumulator type: Float16 is widened to float,
                    // while integers keep their own type and so compare exactly even where a float
                    // could not tell them apart.
                    const auto value = static_cast<Accumulator<T>>(x[base + i * around.inner]);
                    const auto current = static_cast<Accumulator<T>>(x[base + best * around.inner]);
                    // The strict comparison keeps the first of equal elements: 5, 7, 7 gives 1 for
                    // the maximum.
                    if (largest ? value > current : value < current) {
                        best = i;
                    }
                }
                y[outer * around.inner + inner] = static_cast<int32_t>(best);
            }
        }
    };
}

}  // namespace

// Picks the kernel for the operation and instantiates it for the element type. The second member
// of a plan is the number of scratch bytes, and it must match what the kernel's lambda writes
// there.
KernelPlan MakeReductionKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    switch (op.kind) {
        case OpKind::kArgMinMax:
            // Dispatches on the input type, because the output holds indices whatever the input
            // is.
            return {WithElementType(input.type, [&](auto element) {
                return ArgMinMaxKernel<decltype(element)>(network, op);
            })};
        case OpKind::kMean:
            return WithFloatType(output.type, [&](auto element) {
                return MeanKernel<decltype(element)>(network, op);
            });
        default:
            break;
    }
    // The remaining kinds choose their type from the output and read the input as the same type,
    // so the two must agree. The return type is spelled out because it can't be deduced from
    // braced lists.
    return WithFloatType(output.type, [&](auto element) -> KernelPlan {
        using T = decltype(element);
        switch (op.kind) {
            case OpKind::kPooling:
                return {PoolingKernel<T>(network, op), input.dims[3] * sizeof(float)};
            case OpKind::kSoftmax: {
                const uint32_t axis = *gpu::NormalizeAxis(op.ints[kAxis], input.rank);
                return {SoftmaxKernel<T>(network, op), input.dims[axis] * sizeof(float)};
            }
            case OpKind::kInstanceNorm:
                return {InstanceNormKernel<T>(network, op), 2 * input.dims[3] * sizeof(float)};
            // Whatever kind is not named above ends up as a resize, so a new kind needs its own
            // case before this one.
            default:
                return {ResizeKernel<T>(network, op)};
        }
    });
}

}  // namespace host::xelq
