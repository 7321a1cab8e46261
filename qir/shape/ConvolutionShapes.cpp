// Convolutions: one sequence of checks, a channel rule per kind, and the output extent of a
// sliding window (or of a transposed one) on each spatial axis. The transposed-convolution variant
// slides its window over the input stretched by zeros.

#include <array>
#include <span>

#include "qavren/common/Arithmetic.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

// Selects the extent formula in DeriveConvolution and, separately, the axis names in AxesOf.
enum class Direction : bool { kForward, kTransposed };

/// One spatial axis of a convolution; positions are the same in the input and the weight.
struct ConvolutionAxis {
    std::string_view name;
    size_t position;
    uint32_t stride;
    uint32_t dilation;
    // Padding of both sides together; the extent formulas never need the two sides apart.
    uint32_t padSum;
};

/// The output channel count of a kind, or nothing after a check failed.
using ChannelRule = std::optional<uint32_t> (*)(const ShapeCheck& check, uint32_t inputChannels,
                                                const Dimensions& weight);

// The weight holds its output channels first and its input channels last: a 64 x 3 x 3 x 32 weight
// takes 32 channels and yields 64.
std::optional<uint32_t> SameChannels(const ShapeCheck& check, uint32_t inputChannels,
                                     const Dimensions& weight) {
    if (!check.Equal("input channel", inputChannels, "weight channel", weight.GetLastSize())) {
        return std::nullopt;
    }
    return weight.GetDims()[0];
}

// Here the last weight extent is the output channel count, and it must be a multiple of the
// input's. With 32 input channels, 64 passes and gives two outputs per input, while 48 leaves 16
// and fails. Reading index 3 relies on the rank check that DeriveConvolution makes before it calls
// the rule.
std::optional<uint32_t> DepthwiseChannels(const ShapeCheck& check, uint32_t inputChannels,
                                          const Dimensions& weight) {
    const uint32_t outputChannels = weight.GetDims()[3];
    if (!check.Equal("weight channel % input channel", SafeRemainder(outputChannels, inputChannels),
                     "0", 0)) {
        return std::nullopt;
    }
    return outputChannels;
}

std::optional<uint32_t> GroupChannels(const ShapeCheck& check, uint32_t inputChannels,
                                      const Dimensions& weight) {
    const uint32_t weightChannels = weight.GetDims()[3];
    const uint32_t outputChannels = weight.GetDims()[0];
    // The group count follows from the shapes: 32 input channels over a weight with 8 give 4
    // groups, so 64 output channels pass and 62 leave 2 and fail. The quotient only means
    // something once the first check below has shown that the division is exact, which is why that
    // check comes first.
    const uint32_t numGroups = SafeDivide(inputChannels, weightChannels);
    if (!check.Equal("input channel % weight channel", SafeRemainder(inputChannels, weightChannels),
                     "0", 0) ||
        !check.Equal("weight output channel % numGroups", SafeRemainder(outputChannels, numGroups),
                     "0", 0)) {
        return std::nullopt;
    }
    return outputChannels;
}

/// (input - 1) * stride - padSum + span: the extent of a transposed window.
std::optional<uint32_t> TransposedExtent(const ShapeCheck& check, const WindowAxis& axis) {
    // The cast widens the whole expression, so padding larger than the window's reach gives a
    // negative number for the check to see, not a wrapped one. Input 4, stride 2, padding sum 2
    // and span 3 give 3 * 2 - 2 + 3 = 7.
    const __int128 extent =
        (static_cast<__int128>(axis.input) - 1) * axis.stride - axis.padSum + axis.span;
    if (!check.Extent(axis.name, extent)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(extent);
}

// Expects input, weight and bias as the first three operands. Any failed check ends the derivation
// with nullopt, and no partial shape is returned.
Derived DeriveConvolution(const Layer& layer, ArrayRef<Dimensions> operands, ChannelRule rule,
                          std::span<const ConvolutionAxis> axes,
                          Direction direction = Direction::kForward) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& weight = operands[1];
    const Dimensions& bias = operands[2];
    // The spatial axes plus batch and channel: two axes make rank 4, three make rank 5.
    const size_t rank = axes.size() + 2;
    const std::string_view rankName = rank == 4 ? "4" : "5";
    // The order matters: the ranks are settled first, so the extents read by index further down
    // exist. The input is checked from axis 1 on, which leaves the batch extent out.
    if (!check.Equal("input rank", input.GetRank(), rankName, rank) ||
        !check.Equal("weight rank", weight.GetRank(), rankName, rank) ||
        !check.Equal("bias rank", bias.GetRank(), "1", 1) ||
        !check.StaticFrom("input shape", input, 1) || !check.Static("weight shape", weight) ||
        !check.Static("bias shape", bias)) {
        return std::nullopt;
    }
    const std::optional<uint32_t> outputChannels = rule(check, input.GetLastSize(), weight);
    if (!outputChannels ||
        !check.Equal("output channel", *outputChannels, "bias dim", bias.GetDims()[0])) {
        return std::nullopt;
    }

    // Starting from the input's extents carries the batch over unchanged; the spatial axes and the
    // last one are overwritten below.
    Extents extents = ExtentsOf(input);
    for (const ConvolutionAxis& axis : axes) {
        const uint32_t kernel = weight.GetDims()[axis.position];
        // The span is what the dilated kernel covers: kernel 3 with dilation 2 reaches over 2 * (3
        // - 1) + 1 = 5 elements.
        const WindowAxis window = {
            .name = axis.name,
            .input = input.GetDims()[axis.position],
            .span = axis.dilation * (kernel - 1) + 1,
            .stride = axis.stride,
            .padSum = axis.padSum,
        };
        const std::optional<uint32_t> extent = direction == Direction::kForward
                                                   ? WindowExtent(check, window)
                                                   : TransposedExtent(check, window);
        if (!extent) {
            return std::nullopt;
        }
        extents[axis.position] = *extent;
    }
    extents.back() = *outputChannels;
    return Single(Dimensions(extents));
}

/// A transposed convolution names the extents "height" and "width" in its messages.
std::array<ConvolutionAxis, 2> AxesOf(const Convolution2DBase& layer,
                                      Direction direction = Direction::kForward) {
    const NNPadding& padding = layer.mPadding;
    const bool isForward = direction == Direction::kForward;
    return {{
        {isForward ? "output height" : "height", 1, layer.mStride.height,
         layer.mDilationRate.height, padding.top + padding.bottom},
        {isForward ? "output width" : "width", 2, layer.mStride.width, layer.mDilationRate.width,
         padding.left + padding.right},
    }};
}

// Depth comes first among the spatial axes, so height and width sit one position later than in the
// 2D case.
std::array<ConvolutionAxis, 3> AxesOf(const Convolution3DBase& layer) {
    const NNPadding3D& padding = layer.mPadding;
    return {{
        {"output depth", 1, layer.mStride.depth, layer.mDilationRate.depth,
         padding.front + padding.back},
        {"output height", 2, layer.mStride.height, layer.mDilationRate.height,
         padding.top + padding.bottom},
        {"output width", 3, layer.mStride.width, layer.mDilationRate.width,
         padding.right + padding.left},
    }};
}

/// One spatial axis of the transposed-convolution variant.
struct StretchedAxis {
    std::string_view name;
    size_t position;
    uint32_t stride;
    uint32_t dilation;
    uint32_t deconvRate;
    uint32_t padSum;
};

/// The window's extent over the input with `deconvRate` zeros between neighbouring elements,
/// computed without wrapping; a zero stride counts as an infinite one.
std::optional<uint32_t> StretchedExtent(const ShapeCheck& check, const StretchedAxis& axis,
                                        uint32_t input, uint32_t kernel) {
    using Wide = __int128;
    // Input 4 with a rate of 1 stretches to 3 * 2 + 1 = 7. With padding sum 2, kernel 3, dilation
    // 1 and stride 1 the numerator is 2 + 7 - 3 = 6 and the extent 7.
    const Wide stretched = (Wide{input} - 1) * (Wide{axis.deconvRate} + 1) + 1;
    const Wide span = Wide{axis.dilation} * (Wide{kernel} - 1) + 1;
    const Wide numerator = Wide{axis.padSum} + stretched - span;
    // With a zero stride the window never moves on, so the quotient is 0 and the extent 1.
    const Wide quotient = axis.stride == 0 ? 0 : numerator / axis.stride;
    if (!check.Extent(axis.name, quotient + 1)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(quotient + 1);
}

}  // namespace

std::optional<uint32_t> WindowExtent(const ShapeCheck& check, const WindowAxis& axis) {
    // Signed 64-bit arithmetic lets the numerator go negative when the span exceeds the padded
    // input; in uint32_t it would wrap to a large extent.
    const int64_t numerator = int64_t{axis.input} + axis.padSum - axis.span;
    // The division drops a last step that does not fit. Input 224, padding sum 2, span 3 and
    // stride 2 give 223 / 2 = 111, so the extent is 112.
    const int64_t extent = SafeDivide(numerator, int64_t{axis.stride}) + 1;
    if (!check.Extent(axis.name, extent)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(extent);
}

Derived DeriveShapeImpl(const Conv2DLayer& layer, ArrayRef<Dimensions> operands) {
    // The array from AxesOf is a temporary that lives until this call returns. DeriveConvolution
    // only reads it through a span, which must not be kept beyond the call.
    return DeriveConvolution(layer, operands, SameChannels, AxesOf(layer));
}

Derived DeriveShapeImpl(const DepthwiseConv2DLayer& layer, ArrayRef<Dimensions> operands) {
    return DeriveConvolution(layer, operands, DepthwiseChannels, AxesOf(layer));
}

Derived DeriveShapeImpl(const GroupConv2DLayer& layer, ArrayRef<Dimensions> operands) {
    return DeriveConvolution(layer, operands, GroupChannels, AxesOf(layer));
}

Derived DeriveShapeImpl(const TransposeConv2DLayer& layer, ArrayRef<Dimensions> operands) {
    // The direction is passed twice and both must agree: the first only changes the names in
    // messages, the second picks the formula.
    return DeriveConvolution(layer, operands, SameChannels, AxesOf(layer, Direction::kTransposed),
                             Direction::kTransposed);
}

Derived DeriveShapeImpl(const Conv3DLayer& layer, ArrayRef<Dimensions> operands) {
    return DeriveConvolution(layer, operands, SameChannels, AxesOf(layer));
}

// Has its own sequence because the stretching rate has no place in ConvolutionAxis. The channel
// rule is that of SameChannels, but here every check on channels and bias runs in one chain.
Derived DeriveShapeImpl(const TransposeConv2DVariant& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& weight = operands[1];
    const Dimensions& bias = operands[2];
    // The rank checks lead the chain because later conditions index the extents; evaluation stops
    // at the first that fails.
    if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.Equal("weight rank", weight.GetRank(), "4", 4) ||
        !check.Equal("bias rank", bias.GetRank(), "1", 1) ||
        !check.StaticFrom("input dimensions", input, Dimensions::H) ||
        !check.Static("weight shape", weight) ||
        !check.Equal("input channel", input[Dimensions::C], "weight channel",
                     weight.GetDims()[3]) ||
        !check.Equal("output channel", weight.GetDims()[0], "bias dim", bias.GetLastSize())) {
        return std::nullopt;
    }
    const NNPadding& padding = layer.mPadding;
    const StretchedAxis axes[] = {
        {"output height", Dimensions::H, layer.mStride.height, layer.mDilationRate.height,
         layer.mDeconvRate.height, padding.top + padding.bottom},
        {"output width", Dimensions::W, layer.mStride.width, layer.mDilationRate.width,
         layer.mDeconvRate.width, padding.right + padding.left},
    };
    Extents extents = ExtentsOf(input);
    for (const StretchedAxis& axis : axes) {
        // One position serves input and weight alike, since both keep height and width on the same
        // axes.
        const std::optional<uint32_t> extent = StretchedExtent(
            check, axis, input.GetDims()[axis.position], weight.GetDims()[axis.position]);
        if (!extent) {
            return std::nullopt;
        }
        extents[axis.position] = *extent;
    }
    // The chain above has already matched this extent with the length of the bias.
    extents.back() = weight.GetDims()[0];
    return Single(Dimensions(extents));
}

}  // namespace qavren::qir::shape
