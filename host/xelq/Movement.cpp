// Kernels that only move elements: reshape, transpose, concatenation, split, padding, strided
// slices and the moves between space, depth and batch. They work on elements of any size.

#include <cstring>

#include "host/xelq/Kernels.h"
#include "host/xelq/Values.h"

namespace host::xelq {
namespace {

using gpu::kMaxRank;
using gpu::OpKind;
using namespace gpu::param;
using Extents = std::array<uint64_t, kMaxRank>;

Extents StridesOf(const Extents& extents) {
    Extents strides{};
    uint64_t stride = 1;
    for (int dim = kMaxRank - 1; dim >= 0; --dim) {
        strides[dim] = stride;
        stride *= extents[dim];
    }
    return strides;
}

/// Copies output element by element from `source offset(index)` in five nested loops.
template <typename Offset>
void Gather(const Extents& extents, size_t size, const uint8_t* from, uint8_t* to,
            Offset&& offset) {
    uint64_t out = 0;
    for (uint64_t i0 = 0; i0 < extents[0]; ++i0) {
        for (uint64_t i1 = 0; i1 < extents[1]; ++i1) {
            for (uint64_t i2 = 0; i2 < extents[2]; ++i2) {
                for (uint64_t i3 = 0; i3 < extents[3]; ++i3) {
                    for (uint64_t i4 = 0; i4 < extents[4]; ++i4) {
                        std::memcpy(to + size * out++, from + size * offset({i0, i1, i2, i3, i4}),
                                    size);
                    }
                }
            }
        }
    }
}

/// The outer extent, the axis extent and the inner extent of a tensor around `axis`.
struct AroundAxis {
    uint64_t outer = 1;
    uint64_t inner = 1;
};

AroundAxis Around(const Tensor& tensor, uint32_t axis) {
    AroundAxis around;
    for (uint32_t dim = 0; dim < tensor.rank; ++dim) {
        if (dim < axis) {
            around.outer *= tensor.dims[dim];
        } else if (dim > axis) {
            around.inner *= tensor.dims[dim];
        }
    }
    return around;
}

Kernel ConcatKernel(const Network& network, const Op& op, size_t size) {
    const Tensor& output = network.tensors[op.outputs[0]];
    const uint32_t axis = *gpu::NormalizeAxis(op.ints[kAxis], output.rank);
    const AroundAxis around = Around(output, axis);
    std::vector<uint64_t> chunks;  // bytes of each input per outer index
    for (const uint32_t input : op.inputs) {
        chunks.push_back(network.tensors[input].dims[axis] * around.inner * size);
    }
    const uint64_t row = output.dims[axis] * around.inner * size;
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        auto* to = static_cast<uint8_t*>(outputs[0]);
        for (uint64_t outer = 0; outer < around.outer; ++outer) {
            uint64_t offset = outer * row;
            for (size_t index = 0; index < chunks.size(); ++index) {
                std::memcpy(to + offset,
                            static_cast<const uint8_t*>(inputs[index]) + outer * chunks[index],
                            chunks[index]);
                offset += chunks[index];
            }
        }
    };
}

Kernel SplitKernel(const Network& network, const Op& op, size_t size) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const uint32_t axis = *gpu::NormalizeAxis(op.ints[kAxis], input.rank);
    const AroundAxis around = Around(input, axis);
    const uint64_t chunk = input.dims[axis] / op.outputs.size() * around.inner * size;
    const uint64_t row = input.dims[axis] * around.inner * size;
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const auto* from = static_cast<const uint8_t*>(inputs[0]);
        for (uint64_t outer = 0; outer < around.outer; ++outer) {
            for (size_t index = 0; index < outputs.size(); ++index) {
                std::memcpy(static_cast<uint8_t*>(outputs[index]) + outer * chunk,
                            from + outer * row + index * chunk, chunk);
            }
        }
    };
}

Kernel TransposeKernel(const Network& network, const Op& op, size_t size) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    const Extents inputStrides = StridesOf(Extents5(input));
    // Stride in the input of each of the output's five dimensions.
    Extents strides{};
    const uint32_t lead = kMaxRank - input.rank;
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        strides[lead + dim] = inputStrides[lead + op.list[dim]];
    }
    const Extents extents = Extents5(output);
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        Gather(extents, size, static_cast<const uint8_t*>(inputs[0]),
               static_cast<uint8_t*>(outputs[0]), [&](const Extents& index) {
                   uint64_t offset = 0;
                   for (uint32_t dim = 0; dim < kMaxRank; ++dim) {
                       offset += index[dim] * strides[dim];
                   }
                   return offset;
               });
    };
}

Kernel StridedSliceKernel(const Network& network, const Op& op, size_t size) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    const Extents inputStrides = StridesOf(Extents5(input));
    const uint32_t lead = kMaxRank - input.rank;
    uint64_t base = 0;
    std::array<int64_t, kMaxRank> steps{};
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        base += op.list[dim] * inputStrides[lead + dim];
        steps[lead + dim] =
            int64_t{op.list[input.rank + dim]} * static_cast<int64_t>(inputStrides[lead + dim]);
    }
    const Extents extents = Extents5(output);
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        Gather(extents, size, static_cast<const uint8_t*>(inputs[0]),
               static_cast<uint8_t*>(outputs[0]), [&](const Extents& index) {
                   int64_t offset = static_cast<int64_t>(base);
                   for (uint32_t dim = 0; dim < kMaxRank; ++dim) {
                       offset += static_cast<int64_t>(index[dim]) * steps[dim];
                   }
                   return static_cast<uint64_t>(offset);
               });
    };
}

Kernel PadKernel(const Network& network, const Op& op, size_t size) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& output = network.tensors[op.outputs[0]];
    const Extents inputExtents = Extents5(input);
    const Extents extents = Extents5(output);
    const Extents outputStrides = StridesOf(extents);
    const uint32_t lead = kMaxRank - input.rank;
    Extents before{};
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        before[lead + dim] = op.list[2 * dim];
    }
    // The pad value as one element of the output's type.
    std::array<uint8_t, 4> fill{};
    WithElementType(output.type, [&](auto element) {
        using T = decltype(element);
        const T value = FromFloat<T>(op.floats[kA]);
        std::memcpy(fill.data(), &value, sizeof(T));
    });
    const uint64_t total = output.Elements();
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        auto* to = static_cast<uint8_t*>(outputs[0]);
        for (uint64_t index = 0; index < total; ++index) {
            std::memcpy(to + index * size, fill.data(), size);
        }
        // Each innermost row of the input lands in one piece.
        const auto* from = static_cast<const uint8_t*>(inputs[0]);
        const uint64_t row = inputExtents[4] * size;
        uint64_t in = 0;
        for (uint64_t i0 = 0; i0 < inputExtents[0]; ++i0) {
            for (uint64_t i1 = 0; i1 < inputExtents[1]; ++i1) {
                for (uint64_t i2 = 0; i2 < inputExtents[2]; ++i2) {
                    for (uint64_t i3 = 0; i3 < inputExtents[3]; ++i3) {
                        const uint64_t out = (i0 + before[0]) * outputStrides[0] +
                                             (i1 + before[1]) * outputStrides[1] +
                                             (i2 + before[2]) * outputStrides[2] +
                                             (i3 + before[3]) * outputStrides[3] + before[4];
                        std::memcpy(to + out * size, from + in * row, row);
                        ++in;
                    }
                }
            }
        }
    };
}

/// Space-to-depth and depth-to-space: output channel (by * block + bx) * C + c of the deep side
/// holds channel c of space pixel (y * block + by, x * block + bx).
Kernel DepthSpaceKernel(const Network& network, const Op& op, size_t size, bool toDepth) {
    const Tensor& space = network.tensors[toDepth ? op.inputs[0] : op.outputs[0]];
    const uint64_t block = op.ints[kBlock];
    const uint64_t batches = space.dims[0];
    const uint64_t height = space.dims[1] / block;
    const uint64_t width = space.dims[2] / block;
    const uint64_t channels = space.dims[3];
    const uint64_t run = channels * size;
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const auto* from = static_cast<const uint8_t*>(inputs[0]);
        auto* to = static_cast<uint8_t*>(outputs[0]);
        for (uint64_t n = 0; n < batches; ++n) {
            for (uint64_t y = 0; y < height * block; ++y) {
                for (uint64_t x = 0; x < width * block; ++x) {
                    const uint64_t spaceOffset = ((n * height * block + y) * width * block + x);
                    const uint64_t deep =
                        ((n * height + y / block) * width + x / block) * block * block +
                        (y % block) * block + x % block;
                    if (toDepth) {
                        std::memcpy(to + deep * run, from + spaceOffset * run, run);
                    } else {
                        std::memcpy(to + spaceOffset * run, from + deep * run, run);
                    }
                }
            }
        }
    };
}

/// Batch-to-space and space-to-batch: batch (oy * blockX + ox) * N + n of the batch side holds
/// pixel (y * blockY + oy, x * blockX + ox) of batch n of the space side, before cropping or
/// after padding. Padding reads as zero.
Kernel BatchSpaceKernel(const Network& network, const Op& op, size_t size, bool toSpace) {
    const Tensor& space = network.tensors[toSpace ? op.outputs[0] : op.inputs[0]];
    const Tensor& batch = network.tensors[toSpace ? op.inputs[0] : op.outputs[0]];
    const uint64_t blockY = op.ints[kBlockY];
    const uint64_t blockX = op.ints[kBlockX];
    const uint64_t top = op.ints[kCropTop];
    const uint64_t left = op.ints[kCropLeft];
    const uint64_t run = space.dims[3] * size;
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const auto* from = static_cast<const uint8_t*>(inputs[0]);
        auto* to = static_cast<uint8_t*>(outputs[0]);
        if (!toSpace) {
            std::memset(to, 0, batch.bytes);
        }
        for (uint64_t b = 0; b < batch.dims[0]; ++b) {
            const uint64_t n = b % space.dims[0];
            const uint64_t offsetY = b / space.dims[0] / blockX;
            const uint64_t offsetX = b / space.dims[0] % blockX;
            for (uint64_t y = 0; y < batch.dims[1]; ++y) {
                for (uint64_t x = 0; x < batch.dims[2]; ++x) {
                    // Coordinates on the space side; those in the crops or pads wrap past its
                    // extent and are skipped.
                    const uint64_t spaceY = y * blockY + offsetY - top;
                    const uint64_t spaceX = x * blockX + offsetX - left;
                    if (spaceY >= space.dims[1] || spaceX >= space.dims[2]) {
                        continue;
                    }
                    const uint64_t batchOffset = (b * batch.dims[1] + y) * batch.dims[2] + x;
                    const uint64_t spaceOffset =
                        (n * space.dims[1] + spaceY) * space.dims[2] + spaceX;
                    if (toSpace) {
                        std::memcpy(to + spaceOffset * run, from + batchOffset * run, run);
                    } else {
                        std::memcpy(to + batchOffset * run, from + spaceOffset * run, run);
                    }
                }
            }
        }
    };
}

}  // namespace

KernelPlan MakeMovementKernel(const Network& network, const Op& op) {
    const Tensor& output = network.tensors[op.outputs[0]];
    const size_t size = gpu::ElementSize(output.type);
    switch (op.kind) {
        case OpKind::kReshape: {
            const uint64_t bytes = output.bytes;
            return {[=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void*) { std::memcpy(outputs[0], inputs[0], bytes); }};
        }
        case OpKind::kConcat:
            return {ConcatKernel(network, op, size)};
        case OpKind::kSplit:
            return {SplitKernel(network, op, size)};
        case OpKind::kTranspose:
            return {TransposeKernel(network, op, size)};
        case OpKind::kStridedSlice:
            return {StridedSliceKernel(network, op, size)};
        case OpKind::kPad:
            return {PadKernel(network, op, size)};
        case OpKind::kSpaceToDepth:
        case OpKind::kDepthToSpace:
            return {DepthSpaceKernel(network, op, size, op.kind == OpKind::kSpaceToDepth)};
        default:
            return {BatchSpaceKernel(network, op, size, op.kind == OpKind::kBatchToSpace)};
    }
}

}  // namespace host::xelq
