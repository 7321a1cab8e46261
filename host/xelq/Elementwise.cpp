// Element-wise kernels: binary arithmetic with broadcasting, activations, unary functions, PRelu
// and dequantisation.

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
using Extents = std::array<uint64_t, kMaxRank>;

/// Strides of `tensor` over the output's five dimensions, 0 along broadcast ones.
Extents BroadcastStrides(const Tensor& tensor) {
    // Strides build up from the innermost dimension. Extents of [1, 2, 3, 1, 4] give strides of
    // [0, 12, 4, 0, 1].
    const Extents extents = Extents5(tensor);
    Extents strides{};
    uint64_t stride = 1;
    for (int dim = kMaxRank - 1; dim >= 0; --dim) {
        // A stride of 0 makes every index along the dimension read the same element. That is
        // harmless where the output's extent is 1 too, since the index is then only 0.
        strides[dim] = extents[dim] == 1 ? 0 : stride;
        stride *= extents[dim];
    }
    return strides;
}

/// Calls `function(output offset, first offset, second offset, count, first step, second step)`
/// for each run along the innermost dimension.
template <typename Function>
void ForEachRun(const Tensor& first, const Tensor& second, const Tensor& output,
                Function&& function) {
    // The output is walked densely in raster order, so its offset simply grows by one run each
    // time. The two inputs get their offsets from their own strides, and their extents must equal
    // the output's or be 1.
    const Extents extents = Extents5(output);
    const Extents a = BroadcastStrides(first);
    const Extents b = BroadcastStrides(second);
    uint64_t out = 0;
    for (uint64_t i0 = 0; i0 < extents[0]; ++i0) {
        for (uint64_t i1 = 0; i1 < extents[1]; ++i1) {
            for (uint64_t i2 = 0; i2 < extents[2]; ++i2) {
                for (uint64_t i3 = 0; i3 < extents[3]; ++i3) {
                    const uint64_t offsetA = i0 * a[0] + i1 * a[1] + i2 * a[2] + i3 * a[3];
                    const uint64_t offsetB = i0 * b[0] + i1 * b[1] + i2 * b[2] + i3 * b[3];
                    function(out, offsetA, offsetB, extents[4], a[4], b[4]);
                    out += extents[4];
                }
            }
        }
    }
}

// Keeps the low 32 bits. The step through unsigned makes the reduction modulo 2^32 well defined:
// 2147483647 + 1 comes out as -2147483648.
int32_t Wrap(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

/// Int32 arithmetic wraps, a quotient rounds toward negative infinity and a division by zero
/// gives 0: no input makes it trap.
template <typename T>
T Apply(OpKind kind, T x, T y) {
    // Integers are computed in 64 bits, where a sum, difference or product of two 32-bit values
    // can't overflow, and then wrapped.
    if constexpr (std::is_same_v<T, int32_t>) {
        switch (kind) {
            case OpKind::kAddition:
                return Wrap(int64_t{x} + y);
            case OpKind::kSubtraction:
                return Wrap(int64_t{x} - y);
            case OpKind::kMultiplication:
                return Wrap(int64_t{x} * y);
            case OpKind::kDivision: {
                if (y == 0) {
                    return 0;
                }
                // C++ division truncates toward zero, so an inexact quotient of operands with
                // different signs is one too high: -7 / 2 gives -3 and becomes -4. The 64-bit
                // operand also covers -2147483648 / -1, which would overflow in 32 bits; here it
                // gives 2147483648 and wraps to -2147483648.
                const int64_t quotient = int64_t{x} / y;
                const bool inexact = quotient * y != x;
                return Wrap(inexact && ((x < 0) != (y < 0)) ? quotient - 1 : quotient);
            }
            case OpKind::kMaximum:
                return std::max(x, y);
            // Any kind not listed above is computed as a minimum, here and in the float branch, so
            // a new kind needs its own case.
            default:
                return std::min(x, y);
        }
    } else {
        // Both operands are widened to float, and the result is narrowed once. Division has no
        // zero test here, unlike the integer branch.
        const float a = ToFloat(x);
        const float b = ToFloat(y);
        switch (kind) {
            case OpKind::kAddition:
                return FromFloat<T>(a + b);
            case OpKind::kSubtraction:
                return FromFloat<T>(a - b);
            case OpKind::kMultiplication:
                return FromFloat<T>(a * b);
            case OpKind::kDivision:
                return FromFloat<T>(a / b);
            case OpKind::kMaximum:
                // std::max returns its first argument when the comparison fails, so a NaN in `a`
                // is kept while a NaN in `b` gives `a`. The minimum below behaves the same way,
                // which makes the operand order matter.
                return FromFloat<T>(std::max(a, b));
            default:
                return FromFloat<T>(std::min(a, b));
        }
    }
}

template <typename T>
Kernel BinaryKernel(const Network& network, const Op& op) {
    const Tensor& first = network.tensors[op.inputs[0]];
    const Tensor& second = network.tensors[op.inputs[1]];
    const Tensor& output = network.tensors[op.outputs[0]];
    const OpKind kind = op.kind;
    // Capturing by value copies the three tensors behind the references, so the kernel doesn't
    // depend on the network object staying in place.
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const T* a = static_cast<const T*>(inputs[0]);
        const T* b = static_cast<const T*>(inputs[1]);
        T* y = static_cast<T*>(outputs[0]);
        ForEachRun(first, second, output,
                   [&](uint64_t out, uint64_t offsetA, uint64_t offsetB, uint64_t count,
                       uint64_t stepA, uint64_t stepB) {
                       // A step of 0 repeats one input value over the whole run, which is how
                       // broadcasting along the innermost dimension works.
                       for (uint64_t index = 0; index < count; ++index) {
                           y[out + index] =
                               Apply(kind, a[offsetA + index * stepA], b[offsetB + index * stepB]);
                       }
                   });
    };
}

// Evaluates one activation in Float32. `function` is the operation's numeric code, and `a` and `b`
// are its parameters, whose meaning depends on the code: factors for 1, upper and lower bound for
// 4, the scale of the negative side for 10.
float Activate(int32_t function, float a, float b, float x) {
    switch (function) {
        case 0:
            return 1.0f / (1.0f + Exp(-x));
        case 1:
            return a * Tanh(b * x);
        case 3:
            return std::max(0.0f, x);
        case 4:
            // The upper bound is applied last, so it wins if the bounds cross.
            return std::min(a, std::max(b, x));
        case 8:
            return std::sqrt(x);
        case 10:
            return x > 0.0f ? x : a * ExpMinusOne(x);
        default:
            // Every other code lands here: x times x + 3 clamped to 0..6, divided by 6. An x of 1
            // gives 1 * 4 / 6, about 0.667; from -3 down the result is zero.
            return x * std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f;
    }
}

/// Applies `function` to every element, computing in Float32.
template <typename T, typename Function>
Kernel MapKernel(uint64_t count, Function function) {
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const T* x = static_cast<const T*>(inputs[0]);
        T* y = static_cast<T*>(outputs[0]);
        // Each element is read before its own slot is written and no other element is looked at,
        // so the order of the loop doesn't affect the result.
        for (uint64_t index = 0; index < count; ++index) {
            y[index] = function(x[index]);
        }
    };
}

template <typename T>
Kernel ActivationKernel(const Op& op, uint64_t count) {
    const int32_t function = op.ints[gpu::param::kFunction];
    const float a = op.floats[gpu::param::kA];
    const float b = op.floats[gpu::param::kB];
    // The two clamps, codes 3 and 4, compare directly in T and skip the round trip through float.
    // For 3 a NaN fails the comparison and gives 0.
    if (function == 3) {
        return MapKernel<T>(count, [](T x) { return x > T(0) ? x : T(0); });
    }
    if (function == 4) {
        // The bounds are narrowed to T once at preparation, so results are limited to values T can
        // hold. A NaN input becomes `low`, because std::max keeps its first argument when the
        // comparison fails.
        const T high = FromFloat<T>(a);
        const T low = FromFloat<T>(b);
        return MapKernel<T>(count, [=](T x) { return std::min(high, std::max(low, x)); });
    }
    return MapKernel<T>(count,
                        [=](T x) { return FromFloat<T>(Activate(function, a, b, ToFloat(x))); });
}

// The function code is resolved at preparation, so the returned loop has no switch in it. Code 0
// is the absolute value, 4 the negation, and the rest the reciprocal square root.
template <typename T>
Kernel UnaryKernel(const Op& op, uint64_t count) {
    switch (op.ints[gpu::param::kFunction]) {
        case 0:
            if constexpr (std::is_same_v<T, int32_t>) {
                // Negating in 64 bits avoids signed overflow: -2147483648 has no positive 32-bit
                // counterpart and wraps back to itself.
                return MapKernel<T>(count, [](T x) { return x < 0 ? Wrap(-int64_t{x}) : x; });
            }
            return MapKernel<T>(count, [](T x) { return FromFloat<T>(std::abs(ToFloat(x))); });
        case 4:
            if constexpr (std::is_same_v<T, int32_t>) {
                return MapKernel<T>(count, [](T x) { return Wrap(-int64_t{x}); });
            }
            return MapKernel<T>(count, [](T x) { return FromFloat<T>(-ToFloat(x)); });
        // In Float32 an input of 4 gives 0.5, 0 gives infinity and a negative number gives NaN.
        default:
            return MapKernel<T>(count,
                                [](T x) { return FromFloat<T>(1.0f / std::sqrt(ToFloat(x))); });
    }
}

// Keeps values from zero up and multiplies the others by a slope that may be broadcast, such as
// one slope per channel.
template <typename T>
Kernel PreluKernel(const Network& network, const Op& op) {
    const Tensor& input = network.tensors[op.inputs[0]];
    const Tensor& alpha = network.tensors[op.inputs[1]];
    return [=](std::span<const void* const> inputs, std::span<void* const> outputs, void*) {
        const T* x = static_cast<const T*>(inputs[0]);
        const T* a = static_cast<const T*>(inputs[1]);
        T* y = static_cast<T*>(outputs[0]);
        // The input also stands in for the output's shape, so only the slopes can be broadcast;
        // the output must have the input's extents.
        ForEachRun(input, alpha, input,
                   [&](uint64_t out, uint64_t offsetX, uint64_t offsetA, uint64_t count,
                       uint64_t stepX, uint64_t stepA) {
                       for (uint64_t index = 0; index < count; ++index) {
                           const float value = ToFloat(x[offsetX + index * stepX]);
                           const float slope = ToFloat(a[offsetA + index * stepA]);
                           // A value of -2 with slope 0.25 gives -0.5. A NaN fails the comparison,
                           // goes through the product and stays NaN.
                           y[out + index] = FromFloat<T>(value >= 0.0f ? value : value * slope);
                       }
                   });
    };
}

}  // namespace

// Chooses the kernel by kind and element type at preparation. These plans set only the kernel, and
// none of the kernels uses its scratch argument.
KernelPlan MakeElementwiseKernel(const Network& network, const Op& op) {
    const Tensor& output = network.tensors[op.outputs[0]];
    const uint64_t count = output.Elements();
    switch (op.kind) {
        case OpKind::kActivation:
            return {WithFloatType(output.type, [&](auto type) {
                return ActivationKernel<decltype(type)>(op, count);
            })};
        case OpKind::kElementwiseUnary:
            return {WithElementType(output.type, [&](auto type) -> Kernel {
                using T = decltype(type);
                // uint8_t has no arithmetic here: the result is a default-constructed Kernel, and
                // UnaryKernel isn't instantiated for that type. The binary case below does the
                // same.
                if constexpr (std::is_same_v<T, uint8_t>) {
                    return {};
                } else {
                    return UnaryKernel<T>(op, count);
                }
            })};
        case OpKind::kPrelu:
            return {WithFloatType(
                output.type, [&](auto type) { return PreluKernel<decltype(type)>(network, op); })};
        case OpKind::kDequantize: {
            // Kept as a copy because the kernel needs the scales, zero point and dimensions on
            // every run.
            const Tensor input = network.tensors[op.inputs[0]];
            const DataType type = output.type;
            return {[=](std::span<const void* const> inputs, std::span<void* const> outputs,
                        void*) { ConvertValues(input, inputs[0], type, outputs[0]); }};
        }
        // All remaining kinds are treated as binary and must have two inputs.
        default:
            return {WithElementType(output.type, [&](auto type) -> Kernel {
                using T = decltype(type);
                if constexpr (std::is_same_v<T, uint8_t>) {
                    return {};
                } else {
                    return BinaryKernel<T>(network, op);
                }
            })};
    }
}

// Converts a whole tensor to the float type `type`, undoing quantisation on the way. The
// destination must have room for as many elements of that type as the source has.
void ConvertValues(const Tensor& from, const void* source, DataType type, void* destination) {
    const uint64_t count = from.Elements();
    // Without scales and with equal types the bytes are already right. A scaled tensor must not
    // take this path, as its raw values still need the scale.
    if (from.type == type && from.scales.empty()) {
        std::memcpy(destination, source, count * gpu::ElementSize(type));
        return;
    }
    // The stride of the channel axis, and its extent, for per-channel scales.
    uint64_t inner = 1;
    // For dimensions [8, 3, 3, 16] with channel axis 0, `inner` is 3 * 3 * 16 = 144. Element 300
    // then belongs to channel 300 / 144 % 8 = 2.
    const uint32_t axis = from.ChannelAxis();
    for (uint32_t dim = axis + 1; dim < from.rank; ++dim) {
        inner *= from.dims[dim];
    }
    const uint64_t channels = from.perChannel ? from.dims[axis] : 1;
    const auto* bytes = static_cast<const uint8_t*>(source);
    // Reads one element as its real value. Multi-byte types are copied out with memcpy, so the
    // source needs no particular alignment. Float and boolean cases return at once; the integer
    // cases go on to the scale and zero point.
    auto value = [&](uint64_t index) -> float {
        float raw = 0.0f;
        switch (from.type) {
            case DataType::kFloat16: {
                Half half;
                std::memcpy(&half, bytes + 2 * index, 2);
                return static_cast<float>(half);
            }
            case DataType::kFloat32: {
                std::memcpy(&raw, bytes + 4 * index, 4);
                return raw;
            }
            case DataType::kInt32: {
                int32_t integer;
                std::memcpy(&integer, bytes + 4 * index, 4);
                // Float32 represents every integer exactly only up to 2^24 in magnitude; larger
                // values may be rounded here.
                raw = static_cast<float>(integer);
                break;
            }
            case DataType::kQuantInt16Symm: {
                int16_t integer;
                std::memcpy(&integer, bytes + 2 * index, 2);
                raw = static_cast<float>(integer);
                break;
            }
            case DataType::kQuantUInt8Asymm:
                raw = static_cast<float>(bytes[index]);
                break;
            case DataType::kQuantInt8Symm:
            case DataType::kQuantInt8Asymm:
                // The bytes are read as unsigned, so the cast restores the sign: 255 becomes -1.
                raw = static_cast<float>(static_cast<int8_t>(bytes[index]));
                break;
            case DataType::kBoolean:
                return bytes[index] != 0 ? 1.0f : 0.0f;
        }
        // Integers without scales keep their plain numeric value, and the zero point isn't applied
        // either.
        if (from.scales.empty()) {
            return raw;
        }
        // A single channel always uses the first scale; otherwise there must be one scale per
        // channel.
        const float scale = from.scales[channels == 1 ? 0 : index / inner % channels];
        // The zero point is subtracted before scaling: a raw value of 130 with zero point 128 and
        // scale 0.5 gives 1.0.
        return (raw - static_cast<float>(from.zeroPoint)) * scale;
    };
    // The source type is examined for each element, while the destination type is fixed once for
    // the whole loop.
    WithFloatType(type, [&](auto element) {
        using T = decltype(element);
        T* out = static_cast<T*>(destination);
        for (uint64_t index = 0; index < count; ++index) {
            out[index] = FromFloat<T>(value(index));
        }
    });
}

}  // namespace host::xelq
