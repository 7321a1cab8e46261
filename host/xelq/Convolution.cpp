// Convolutions and fully connected layers. Forward and transposed convolutions go through
// matrix products: image patches (or pixels) as rows, taken a block of rows at a time, times the
// filters packed at preparation; depthwise convolutions accumulate channel rows directly.
// Float16 tensors compute in Float32.
//
// Each result has one order of operations, the same on every processor. A convolution's or a
// fully connected layer's output starts from its bias and adds the products of its taps in
// (ky, kx, channel) order, a depthwise output those of its taps in (ky, kx) order. A transposed
// convolution's output adds to its bias the contribution of each input pixel in raster order and
// each tap in (ky, kx) order, every contribution a sum over the input channels.

#include <Eigen/Core>
#include <algorithm>
#include <memory>

#include "host/xelq/Kernels.h"
#include "host/xelq/MatrixProduct.h"
#include "host/xelq/Values.h"

namespace host::xelq {
namespace {

using namespace gpu::param;
using gpu::OpKind;

// Element-wise rows: each lane computes on its own, in the same order at any vector width.
using Row = Eigen::Map<Eigen::ArrayXf>;
using ConstRow = Eigen::Map<const Eigen::ArrayXf>;

/// Rows of a block: enough for the product to run at speed, few enough for the cache.
constexpr uint64_t kBlockFloats = 1u << 17;

// Caps a block at about 131072 floats but never asks for fewer than 16 rows, unless the whole job
// has fewer. A width of 576 gives 131072 / 576 = 227 rows, and a width of 10000 gives 13, raised
// to 16. A width of 0 counts as 1 to avoid dividing by zero. The kernels below size their scratch
// memory and step their loops with this one result, so both must keep using the same value.
uint64_t BlockRows(uint64_t rows, uint64_t width) {
    return std::min(rows, std::max<uint64_t>(kBlockFloats / std::max<uint64_t>(width, 1), 16));
}

// Copies the constant, read as Float32, into a vector with shared ownership. A kernel that
// captures the pointer keeps the values alive for as long as it exists, whatever becomes of the
// memory the source returned.
std::shared_ptr<const std::vector<float>> FloatsOf(const Network& network, uint32_t index,
                                                   ConstantSource& constants) {
    const Tensor& tensor = network.tensors[index];
    const auto* values = static_cast<const float*>(constants.As(index, DataType::kFloat32));
    return std::make_shared<const std::vector<float>>(values, values + tensor.Elements());
}

// Writes computed floats in the tensor's own element type. With T = float it is a plain copy,
// otherwise each value is narrowed by FromFloat. The two ranges must not overlap.
template <typename T>
void StoreRow(const float* from, uint64_t count, T* to) {
    if constexpr (std::is_same_v<T, float>) {
        std::copy(from, from + count, to);
    } else {
        for (uint64_t index = 0; index < count; ++index) {
            to[index] = FromFloat<T>(from[index]);
        }
    }
}

// The way in for other element types: widens `count` values to float so that the arithmetic can
// run in Float32. The caller provides room for `count` floats.
template <typename T>
void LoadRow(const T* from, uint64_t count, float* to) {
    for (uint64_t index = 0; index < count; ++index) {
        to[index] = ToFloat(from[index]);
    }
}

// The sizes and steps of one convolution, read once at preparation. The kernels capture it by
// value, so they don't go back to the network when they run.
struct Geometry {
    uint64_t batches, height, width, channels;  // input
    uint64_t outHeight, outWidth, filters;      // output
    uint64_t kernelHeight, kernelWidth;
    // Signed, unlike the other fields; in the coordinate formulas they convert to unsigned, where
    // the subtraction wraps modulo 2^64.
    int64_t padTop, padLeft;
    uint64_t strideY, strideX, dilationY, dilationX;
    uint64_t groups;

    // Reads input and output as [batch, height, width, channels] and the kernel size from weight
    // dimensions 1 and 2. The filter count comes from the output's last dimension, so one formula
    // serves every kind of convolution here.
    static Geometry Of(const Network& network, const Op& op) {
        const Tensor& input = network.tensors[op.inputs[0]];
        const Tensor& weights = network.tensors[op.inputs[1]];
        const Tensor& output = network.tensors[op.outputs[0]];
        // The dilation parameters are read only for the kinds that aren't transposed; a transposed
        // convolution gets 1. In the same way the group count is read only for a grouped
        // convolution, and every other kind computes as a single group.
        const bool transposed = op.kind == OpKind::kTransposeConv2d;
        return {
            .batches = input.dims[0],
            .height = input.dims[1],
            .width = input.dims[2],
            .channels = input.dims[3],
            .outHeight = output.dims[1],
            .outWidth = output.dims[2],
            .filters = output.dims[3],
            .kernelHeight = weights.dims[1],
            .kernelWidth = weights.dims[2],
            .padTop = op.ints[kPadTop],
            .padLeft = op.ints[kPadLeft],
            .strideY = static_cast<uint64_t>(op.ints[kStrideY]),
            .strideX = static_cast<uint64_t>(op.ints[kStrideX]),
            .dilationY = transposed ? 1 : static_cast<uint64_t>(op.ints[kDilationY]),
            .dilationX = transposed ? 1 : static_cast<uint64_t>(op.ints[kDilationX]),
            .groups =
                op.kind == OpKind::kGroupedConv2d ? static_cast<uint64_t>(op.ints[kGroups]) : 1,
        };
    }

    /// The input row and column that kernel tap (ky, kx) of output pixel (y, x) reads; out of
    /// range (wrapped) in the padding.
    uint64_t SourceY(uint64_t y, uint64_t ky) const {
        // With padTop 1, y 0 and ky 0 the result is 0 - 1, which wraps to 2^64 - 1. One test
        // against the height therefore rejects rows above the image as well as rows below it, and
        // callers must make that test before they index.
        return y * strideY + ky * dilationY - padTop;
    }
    uint64_t SourceX(uint64_t x, uint64_t kx) const {
        return x * strideX + kx * dilationX - padLeft;
    }
};

/// The filters [O, H, W, I / groups] of each group as a depth x groupFilters matrix.
std::shared_ptr<const std::vector<PackedMatrix>> PackFilters(const std::vector<float>& weights,
                                                             uint64_t groups, uint64_t depth,
                                                             uint64_t groupFilters) {
    // One packed matrix per group, in group order. Column o of a group is its filter o, and row k
    // is the tap's position in (ky, kx, channel) order, the same order as the patch columns. With
    // 4 filters per group and a depth of 9, group 1 starts at float 36, and its entry (k 2, o 1)
    // is float 36 + 9 + 2 = 47.
    auto packed = std::make_shared<std::vector<PackedMatrix>>();
    for (uint64_t group = 0; group < groups; ++group) {
        const float* filters = weights.data() + group * groupFilters * depth;
        packed->emplace_back(depth, groupFilters,
                             [&](uint64_t k, uint64_t o) { return filters[o * depth + k]; });
    }
    return packed;
}

// Prepares plain and grouped convolutions. The filters are packed once here; each run then cuts
// the output pixels into blocks, gathers the input patch of each pixel as a matrix row and
// multiplies by the packed filters. The returned plan carries the kernel and the scratch bytes it
// needs.
template <typename T>
KernelPlan ConvolutionKernel(const Geometry& g, const std::vector<float>& weights,
                             std::shared_ptr<const std::vector<float>> bias) {
    const uint64_t groupChannels = g.channels / g.groups;
    const uint64_t groupFilters = g.filters / g.groups;
    const uint64_t depth = g.kernelHeight * g.kernelWidth * groupChannels;  // patch width
    const uint64_t pixels = g.outHeight * g.outWidth;
    // With a 1 x 1 kernel, no stride, padding or groups, and Float32 data, the image already is
    // the patch matrix: one row of channels per pixel. The product can then read the input in
    // place. Each condition matters, because a stride, padding or group would make a patch differ
    // from the pixel at the same position.
    const bool pointwise = std::is_same_v<T, float> && g.kernelHeight == 1 && g.kernelWidth == 1 &&
                           g.strideY == 1 && g.strideX == 1 && g.padTop == 0 && g.padLeft == 0 &&
                           g.groups == 1 && g.outHeight == g.height && g.outWidth == g.width;
    // For a 56 x 56 output and 3 x 3 x 64 patches, depth is 576 and rows is 227. The 3136 pixels
    // take 14 blocks, the last with 3136 - 13 * 227 = 185 rows, and the patches fill 227 * 576 =
    // 130752 floats.
    const uint64_t rows = BlockRows(pixels, depth);
    const uint64_t patchFloats = pointwise ? 0 : rows * depth;
    // Float32 results go straight to the output; other types need a block of floats to hold
    // results until they are converted.
    const uint64_t resultFloats = std::is_same_v<T, float> ? 0 : rows * g.filters;
    std::shared_ptr<const std::vector<PackedMatrix>> filters =
        PackFilters(weights, g.groups, depth, groupFilters);

    // The capture by value copies the Geometry behind the reference `g` and shares ownership of
    // the filters and the bias, so the kernel can outlive this call. `weights` isn't used inside
    // and isn't captured.
    Kernel kernel = [=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void* scratch) {
        const T* input = static_cast<const T*>(inputs[0]);
        T* output = static_cast<T*>(outputs[0]);
        float* patches = static_cast<float*>(scratch);
        // Results follow the patches in the same scratch memory, in the order in which the
        // returned size adds them up.
        float* results = patches + patchFloats;

        for (uint64_t n = 0; n < g.batches; ++n) {
            const T* image = input + n * g.height * g.width * g.channels;
            T* outImage = output + n * pixels * g.filters;
            if (pointwise) {
                // `pointwise` is false for other types at run time, but the call must also compile
                // for them, and their pointers aren't float pointers. The compile-time test
                // removes it there.
                if constexpr (std::is_same_v<T, float>) {
                    MultiplyInto(image, pixels, g.channels, filters->front(), bias->data(),
                                 outImage, g.filters);
                }
                continue;
            }
            for (uint64_t first = 0; first < pixels; first += rows) {
                const uint64_t count = std::min(rows, pixels - first);
                // The cast has to compile for every T but is evaluated only when T already is
                // float. In both cases `target` is the row of the block's first pixel, with
                // g.filters floats per row.
                float* target = std::is_same_v<T, float>
                                    ? reinterpret_cast<float*>(outImage) + first * g.filters
                                    : results;
                // The groups take turns with the same patch buffer, so each must be multiplied
                // before the next one is gathered.
                for (uint64_t group = 0; group < g.groups; ++group) {
                    // Patches: one row per output pixel, columns in (ky, kx, channel) order.
                    for (uint64_t row = 0; row < count; ++row) {
                        // Rows count output pixels in raster order. With an output width of 56,
                        // pixel 227 is y 4, x 3, since 4 * 56 = 224.
                        const uint64_t y = (first + row) / g.outWidth;
                        const uint64_t x = (first + row) % g.outWidth;
                        float* patch = patches + row * depth;
                        for (uint64_t ky = 0; ky < g.kernelHeight; ++ky) {
                            const uint64_t sy = g.SourceY(y, ky);
                            for (uint64_t kx = 0; kx < g.kernelWidth; ++kx) {
                                const uint64_t sx = g.SourceX(x, kx);
                                float* tap = patch + (ky * g.kernelWidth + kx) * groupChannels;
                                // Padding has to be written as zeros, not skipped: the buffer
                                // still holds the patches of the previous group or block.
                                if (sy >= g.height || sx >= g.width) {
                                    std::fill(tap, tap + groupChannels, 0.0f);
                                } else {
                                    // Takes only this group's share of the pixel's channels. With
                                    // 8 channels in 2 groups, group 1 reads channels 4 to 7.
                                    LoadRow(image + (sy * g.width + sx) * g.channels +
                                                group * groupChannels,
                                            groupChannels, tap);
                                }
                            }
                        }
                    }
                    // Each group fills its own columns of the shared result rows, which is why the
                    // row stride is g.filters and not groupFilters. With 8 filters in 2 groups,
                    // group 1 starts at column 4 with bias 4 and steps 8 floats to the next row.
                    MultiplyInto(patches, count, depth, (*filters)[group],
                                 bias->data() + group * groupFilters, target + group * groupFilters,
                                 g.filters);
                }
                // Conversion waits until every group has filled its columns, because it reads
                // whole rows of g.filters values.
                if constexpr (!std::is_same_v<T, float>) {
                    StoreRow(results, count * g.filters, outImage + first * g.filters);
                }
            }
        }
    };
    return {std::move(kernel), (patchFloats + resultFloats) * sizeof(float)};
}

// Computes one output pixel at a time: a row of g.filters sums starts as the bias, and each tap
// inside the image adds its products to all channels at once. Unlike the matrix product, it reads
// the weights at run time, so the kernel shares their ownership.
template <typename T>
KernelPlan DepthwiseKernel(const Geometry& g, std::shared_ptr<const std::vector<float>> weights,
                           std::shared_ptr<const std::vector<float>> bias) {
    // Output channel c reads input channel c / multiplier. With a multiplier of 2, outputs 0 and 1
    // read input 0, and outputs 2 and 3 read input 1. With a multiplier of 1 and Float32 data the
    // input pixel already has the right layout and is used without a copy.
    const uint64_t multiplier = g.filters / g.channels;
    const bool direct = std::is_same_v<T, float> && multiplier == 1;
    Kernel kernel = [=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void* scratch) {
        const T* input = static_cast<const T*>(inputs[0]);
        T* output = static_cast<T*>(outputs[0]);
        float* sum = static_cast<float*>(scratch);
        float* spread = sum + g.filters;  // one input pixel over the output channels
        const ConstRow biasRow(bias->data(), g.filters);
        for (uint64_t n = 0; n < g.batches; ++n) {
            const T* image = input + n * g.height * g.width * g.channels;
            for (uint64_t y = 0; y < g.outHeight; ++y) {
                for (uint64_t x = 0; x < g.outWidth; ++x) {
                    Row acc(sum, g.filters);
                    acc = biasRow;
                    for (uint64_t ky = 0; ky < g.kernelHeight; ++ky) {
                        const uint64_t sy = g.SourceY(y, ky);
                        // A tap in the padding is skipped, which leaves the sum as it would be
                        // after adding zero products. The wrapped coordinate makes this one
                        // comparison cover both edges.
                        if (sy >= g.height) {
                            continue;
                        }
                        for (uint64_t kx = 0; kx < g.kernelWidth; ++kx) {
                            const uint64_t sx = g.SourceX(x, kx);
                            if (sx >= g.width) {
                                continue;
                            }
                            const T* pixel = image + (sy * g.width + sx) * g.channels;
                            const float* values = spread;
                            // `pixel` is a float pointer only when T is float, so this assignment
                            // must vanish at compile time for other types. Those always go through
                            // `spread`.
                            if constexpr (std::is_same_v<T, float>) {
                                values = direct ? pixel : spread;
                            }
                            if (!direct) {
                                for (uint64_t c = 0; c < g.filters; ++c) {
                                    spread[c] = ToFloat(pixel[c / multiplier]);
                                }
                            }
                            // The weights hold one row of g.filters values per tap, taps in (ky,
                            // kx) order, so this row lines up with the output channels.
                            const ConstRow tap(
                                weights->data() + (ky * g.kernelWidth + kx) * g.filters, g.filters);
                            acc += ConstRow(values, g.filters) * tap;
                        }
                    }
                    // The sum is stored only when all taps are in, so narrowing to T happens once
                    // per output value. For 4 x 5 outputs with 3 filters, pixel (2, 3) of batch 1
                    // starts at ((4 + 2) * 5 + 3) * 3 = 99.
                    StoreRow(sum, g.filters,
                             output + ((n * g.outHeight + y) * g.outWidth + x) * g.filters);
                }
            }
        }
    };
    // Room for two rows of g.filters floats, `sum` and `spread`. It is reserved even when the
    // input is read directly.
    return {std::move(kernel), 2 * g.filters * sizeof(float)};
}

/// Filters [O, H, W, I] packed as an I x (H * W * O) matrix: column (ky * W + kx) * O + o holds
/// filter o's tap (ky, kx).
std::shared_ptr<const PackedMatrix> PackTransposed(const std::vector<float>& weights,
                                                   const Geometry& g) {
    const uint64_t taps = g.kernelHeight * g.kernelWidth;
    return std::make_shared<const PackedMatrix>(
        g.channels, taps * g.filters, [&](uint64_t i, uint64_t column) {
            // Splits the column back into tap and filter. With 3 filters, column 7 is tap 2 of
            // filter 1; with 4 taps and 8 channels, its entry for channel 5 is weight (1 * 4 + 2)
            // * 8 + 5 = 53. The run-time kernel relies on this column order to add all filters of
            // a tap as one contiguous row.
            const uint64_t tap = column / g.filters;
            const uint64_t o = column % g.filters;
            return weights[(o * taps + tap) * g.channels + i];
        });
}

// Works from the input side: a product gives every input pixel its contribution to each tap and
// filter, and these rows are then added to the output pixels they land on. Neighbouring input
// pixels may reach the same output pixel, so the output must be complete in bias before the first
// addition.
template <typename T>
KernelPlan TransposedKernel(const Geometry& g, std::shared_ptr<const PackedMatrix> packed,
                            std::shared_ptr<const std::vector<float>> bias) {
    const uint64_t taps = g.kernelHeight * g.kernelWidth;
    const uint64_t columns = taps * g.filters;
    const uint64_t pixels = g.height * g.width;
    // The block is sized by the width of the product rows, the larger buffer when taps * filters
    // exceeds the channels. A 2 x 2 kernel with 32 filters has 128 columns, so a block holds up to
    // 131072 / 128 = 1024 input pixels.
    const uint64_t rows = BlockRows(pixels, columns);
    const uint64_t outPixels = g.outHeight * g.outWidth;
    const bool isFloat = std::is_same_v<T, float>;
    const uint64_t inputFloats = isFloat ? 0 : rows * g.channels;
    // Other types need float sums for the whole output image, not just a block: a later block can
    // still add to pixels that an earlier one has reached.
    const uint64_t sumFloats = isFloat ? 0 : outPixels * g.filters;

    Kernel kernel = [=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void* scratch) {
        const T* input = static_cast<const T*>(inputs[0]);
        T* output = static_cast<T*>(outputs[0]);
        float* products = static_cast<float*>(scratch);
        float* converted = products + rows * columns;
        float* sums = converted + inputFloats;
        for (uint64_t n = 0; n < g.batches; ++n) {
            const T* image = input + n * pixels * g.channels;
            float* out =
                isFloat ? reinterpret_cast<float*>(output + n * outPixels * g.filters) : sums;
            // Every output pixel starts from the bias, including those that no tap reaches. The
            // copy takes the whole bias vector, so it must hold exactly g.filters values; more
            // would run into the next pixel.
            for (uint64_t pixel = 0; pixel < outPixels; ++pixel) {
                std::copy(bias->begin(), bias->end(), out + pixel * g.filters);
            }
            for (uint64_t first = 0; first < pixels; first += rows) {
                const uint64_t count = std::min(rows, pixels - first);
                const float* x = nullptr;
                if constexpr (std::is_same_v<T, float>) {
                    x = image + first * g.channels;
                } else {
                    LoadRow(image + first * g.channels, count * g.channels, converted);
                    x = converted;
                }
                // No bias goes into the product: it would be added once per contribution instead
                // of once per output pixel.
                MultiplyInto(x, count, g.channels, *packed, nullptr, products, columns);
                for (uint64_t row = 0; row < count; ++row) {
                    const uint64_t y = (first + row) / g.width;
                    const uint64_t x0 = (first + row) % g.width;
                    for (uint64_t ky = 0; ky < g.kernelHeight; ++ky) {
                        // The forward formula reversed: input row 1 with stride 2 and padding 1
                        // puts tap 0 on output row 1. For input row 0 the same tap gives -1, which
                        // wraps to a huge value and is dropped by the test below.
                        const uint64_t oy = y * g.strideY + ky - g.padTop;
                        if (oy >= g.outHeight) {
                            continue;
                        }
                        for (uint64_t kx = 0; kx < g.kernelWidth; ++kx) {
                            const uint64_t ox = x0 * g.strideX + kx - g.padLeft;
                            if (ox >= g.outWidth) {
                                continue;
                            }
                            // Adds the g.filters products of this tap to the output pixel. The
                            // loops over rows, ky and kx fix the order in which overlapping
                            // contributions are added; changing their nesting could change the
                            // rounding.
                            Row(out + (oy * g.outWidth + ox) * g.filters, g.filters) += ConstRow(
                                products + row * columns + (ky * g.kernelWidth + kx) * g.filters,
                                g.filters);
                        }
                    }
                }
            }
            // Only now has each output pixel received all its contributions, so the sums are
            // narrowed once, after the last block.
            if constexpr (!std::is_same_v<T, float>) {
                StoreRow(sums, outPixels * g.filters, output + n * outPixels * g.filters);
            }
        }
    };
    return {std::move(kernel), (rows * columns + inputFloats + sumFloats) * sizeof(float)};
}

// One matrix product per block of batches, with bias. Float32 reads the input and writes the
// output in place; other types pass through scratch on both sides.
template <typename T>
KernelPlan FullyConnectedKernel(uint64_t batches, const std::vector<float>& weights, uint64_t depth,
                                uint64_t units, std::shared_ptr<const std::vector<float>> bias) {
    // Input and result rows share the block's budget. A depth of 1000 with 24 units gives a width
    // of 1024 and up to 128 batches per block.
    const uint64_t rows = BlockRows(batches, depth + units);
    const bool isFloat = std::is_same_v<T, float>;
    const uint64_t scratchFloats = isFloat ? 0 : rows * (depth + units);
    // Weights [units, depth] as a depth x units matrix.
    const auto packed = std::make_shared<const PackedMatrix>(
        depth, units, [&](uint64_t k, uint64_t unit) { return weights[unit * depth + k]; });
    Kernel kernel = [=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void* scratch) {
        const T* input = static_cast<const T*>(inputs[0]);
        T* output = static_cast<T*>(outputs[0]);
        float* converted = static_cast<float*>(scratch);
        // Results start behind a full block of converted inputs, even when the last block has
        // fewer rows.
        float* results = converted + (isFloat ? 0 : rows * depth);
        for (uint64_t first = 0; first < batches; first += rows) {
            const uint64_t count = std::min(rows, batches - first);
            const float* x = nullptr;
            float* y = nullptr;
            if constexpr (std::is_same_v<T, float>) {
                x = input + first * depth;
                y = output + first * units;
            } else {
                LoadRow(input + first * depth, count * depth, converted);
                x = converted;
                y = results;
            }
            MultiplyInto(x, count, depth, *packed, bias->data(), y, units);
            if constexpr (!std::is_same_v<T, float>) {
                StoreRow(results, count * units, output + first * units);
            }
        }
    };
    return {std::move(kernel), scratchFloats * sizeof(float)};
}

}  // namespace

// Inputs 1 and 2 of the operation are its weights and bias, both taken as Float32. The output's
// type chooses T, and the kernels read input 0 as the same T, so the two must match.
KernelPlan MakeConvolutionKernel(const Network& network, const Op& op, ConstantSource& constants) {
    const Tensor& output = network.tensors[op.outputs[0]];
    auto weights = FloatsOf(network, op.inputs[1], constants);
    auto bias = FloatsOf(network, op.inputs[2], constants);
    return WithFloatType(output.type, [&](auto element) -> KernelPlan {
        using T = decltype(element);
        if (op.kind == OpKind::kFullyConnected) {
            const uint64_t depth = network.tensors[op.inputs[1]].dims[1];
            const uint64_t units = network.tensors[op.inputs[1]].dims[0];
            // All input dimensions are flattened into rows of `depth` values: an input of [2, 4,
            // 4, 8] has 256 elements and, with a depth of 128, gives 2 batches. The depth must not
            // be 0.
            const uint64_t batches = network.tensors[op.inputs[0]].Elements() / depth;
            return FullyConnectedKernel<T>(batches, *weights, depth, units, bias);
        }
        // Built only after the fully connected case has returned, since it reads four input
        // dimensions and the stride and padding parameters.
        const Geometry geometry = Geometry::Of(network, op);
        switch (op.kind) {
            case OpKind::kDepthwiseConv2d:
                return DepthwiseKernel<T>(geometry, weights, bias);
            case OpKind::kTransposeConv2d:
                return TransposedKernel<T>(geometry, PackTransposed(*weights, geometry), bias);
            // Plain and grouped convolutions share one kernel; the geometry's group count tells
            // them apart.
            default:
                return ConvolutionKernel<T>(geometry, *weights, bias);
        }
    });
}

}  // namespace host::xelq
