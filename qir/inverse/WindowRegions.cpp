// Kinds whose input region is a window around the output region: the two-dimensional
// convolutions and pooling, the fully connected layer, whose weights are cut with the output, and
// the padding kinds. Positions are those of rank-4 tensors: 0 N, 1 H, 2 W, 3 C.

#include <algorithm>
#include <cstdint>

#include "qavren/common/Arithmetic.h"
#include "qir/inverse/InverseRules.h"
#include "qir/shape/ShapeCheck.h"

namespace qavren::qir::inverse {
namespace {

constexpr size_t kH = 1;
constexpr size_t kW = 2;
constexpr size_t kC = 3;

/// An input region under construction.
struct Window {
    Extents size;
    Extents offset;
    PaddingPairs paddings;

    InvShapeDescription For(Tensor* tensor) const {
        return {Dimensions(size), Dimensions(offset), paddings, tensor};
    }
};

/// The output region, with a zero pair for every axis.
Window OutputRegion(const DimensionsList& sizes, const DimensionsList& offsets) {
    return {ExtentsOf(sizes[0]), ExtentsOf(offsets[0]), ZeroPaddings(sizes[0].GetRank())};
}

/// The H and W windows of a two-dimensional convolution, whose filter holds the kernel height and
/// width at positions 1 and 2.
Window ConvolutionWindow(const Convolution2DBase& layer, const DimensionsList& sizes,
                         const DimensionsList& offsets) {
    Window window = OutputRegion(sizes, offsets);
    const Tensor* const input = layer.GetInput();
    const Tensor* const filter = layer.GetFilter();
    RefineShapeOffsetPadding(input, window.size, window.offset, window.paddings,
                             ExtentAt(filter, kH), layer.mStride.height, layer.mPadding.top,
                             layer.mDilationRate.height, kH);
    RefineShapeOffsetPadding(input, window.size, window.offset, window.paddings,
                             ExtentAt(filter, kW), layer.mStride.width, layer.mPadding.left,
                             layer.mDilationRate.width, kW);
    return window;
}

/// The input window, then the filter and the bias cut to the output channels.
Derived WithFilterAndBias(const ConvolutionBase& layer, const Window& input, Dimensions filterSize,
                          Dimensions filterOffset, Dimensions biasOffset, uint32_t channels) {
    InvShapeDerivation derivation;
    derivation.descriptions.push_back(input.For(layer.GetInput()));
    derivation.descriptions.emplace_back(std::move(filterSize), std::move(filterOffset),
                                         PaddingPairs(), layer.GetFilter());
    derivation.descriptions.emplace_back(ReplacedAt(layer.GetBias(), 0, channels),
                                         std::move(biasOffset), PaddingPairs(), layer.GetBias());
    return derivation;
}

}  // namespace

void RefineShapeOffsetPadding(const Tensor* input, Extents& size, Extents& offset,
                              PaddingPairs& paddings, uint32_t kernel, uint32_t stride,
                              uint32_t padBefore, uint32_t dilation, int32_t axis) {
    const auto position = static_cast<size_t>(axis);
    const int64_t extent = ExtentAt(input, position);
    PaddingPair& pair = paddings[position];
    int64_t length = int64_t{dilation} * (int64_t{kernel} - 1) +
                     int64_t{stride} * (int64_t{size[position]} - 1) + 1;
    int64_t start = int64_t{stride} * offset[position] - padBefore;
    if (start < 0) {
        pair.before = ToPadding(-start);
        length = std::max<int64_t>(length + start, 0);
        start = 0;
    }
    if (start >= extent) {
        // Only trailing padding lies under the window.
        size[position] = 0;
        offset[position] = static_cast<uint32_t>(extent - 1);
        pair.after = ToPadding(length + (start - extent));
        return;
    }
    if (start + length > extent) {
        pair.after = ToPadding(start + length - extent);
        length = extent - start;
    }
    size[position] = static_cast<uint32_t>(length);
    offset[position] = static_cast<uint32_t>(start);
}

Derived InvDeriveShapeImpl(const Conv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    Window input = ConvolutionWindow(layer, sizes, offsets);
    // Every output channel reads all input channels.
    input.size[kC] = ExtentAt(layer.GetFilter(), kC);
    input.offset[kC] = 0;
    const uint32_t channels = sizes[0].GetDims()[kC];
    const uint32_t firstChannel = offsets[0].GetDims()[kC];
    return WithFilterAndBias(layer, input, ReplacedAt(layer.GetFilter(), 0, channels),
                             Dimensions(firstChannel, 0, 0, 0), Dimensions(firstChannel), channels);
}

Derived InvDeriveShapeImpl(const DepthwiseConv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    Window input = ConvolutionWindow(layer, sizes, offsets);
    input.size[kC] = SafeDivide(ExtentAt(layer.GetFilter(), kC), layer.GetMultiplier());
    input.offset[kC] = 0;
    const uint32_t channels = sizes[0].GetDims()[kC];
    const uint32_t firstChannel = offsets[0].GetDims()[kC];
    return WithFilterAndBias(layer, input, ReplacedAt(layer.GetFilter(), kC, channels),
                             Dimensions(0, 0, 0, firstChannel), Dimensions(), channels);
}

// Output channel c belongs to group c / m of m output channels each, which reads the group's f
// input channels from g x f on.
Derived InvDeriveShapeImpl(const GroupConv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    Window input = ConvolutionWindow(layer, sizes, offsets);
    const uint32_t groupChannels = ExtentAt(layer.GetFilter(), kC);
    const uint32_t outputsPerGroup = SafeDivide(ExtentAt(layer.GetFilter(), 0), layer.mNumGroups);
    const uint32_t channels = sizes[0].GetDims()[kC];
    const uint32_t firstChannel = offsets[0].GetDims()[kC];
    const uint32_t firstGroup = SafeDivide(firstChannel, outputsPerGroup);
    const uint32_t groups =
        channels == 0 ? 0
                      : SafeDivide(firstChannel + channels - 1, outputsPerGroup) - firstGroup + 1;
    input.size[kC] = groups * groupChannels;
    input.offset[kC] = firstGroup * groupChannels;
    return WithFilterAndBias(layer, input, ReplacedAt(layer.GetFilter(), 0, channels),
                             Dimensions(firstChannel, 0, 0, 0), Dimensions(firstChannel), channels);
}

// Result [rows, units] of input [rows, features] and weights [units, features].
Derived InvDeriveShapeImpl(const FullyConnectedLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    const ArrayRef<uint32_t> size = sizes[0].GetDims();
    const ArrayRef<uint32_t> offset = offsets[0].GetDims();
    const uint32_t features = ExtentAt(layer.GetFilter(), 1);
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(Dimensions{size[0], features}, Dimensions{offset[0], 0},
                                         PaddingPairs(), layer.GetInput());
    derivation.descriptions.emplace_back(Dimensions{size[1], features}, Dimensions{offset[1], 0},
                                         PaddingPairs(), layer.GetFilter());
    derivation.descriptions.emplace_back(Dimensions(size[1]), Dimensions(offset[1]), PaddingPairs(),
                                         layer.GetBias());
    return derivation;
}

Derived InvDeriveShapeImpl(const Pool2DBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return poolingDerive(layer.GetOperand(0), layer.mStride, layer.mPadding, layer.mFilterShape,
                         sizes, offsets);
}

// The pad amounts are (before, after) pairs per axis; the region's position relative to the
// leading padding and the input decides each axis.
Derived InvDeriveShapeImpl(const PadBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    const shape::ShapeCheck check(layer);
    const size_t rank = offsets[0].GetRank();
    const std::optional<ArrayRef<int32_t>> amounts =
        check.ConstantInts("paddings", layer.GetOperand(1));
    if (!amounts ||
        !check.AtLeast("number of paddings", amounts->size(), "twice the region rank", 2 * rank)) {
        return std::nullopt;
    }
    Window window = OutputRegion(sizes, offsets);
    window.paddings = ZeroPaddings(std::max<size_t>(4, rank));
    const Tensor* const input = layer.GetOperand(0);
    for (size_t axis = 0; axis < rank; ++axis) {
        const int64_t before = (*amounts)[2 * axis];
        const int64_t extent = ExtentAt(input, axis);
        const int64_t size = window.size[axis];
        const int64_t offset = window.offset[axis];
        PaddingPair& pair = window.paddings[axis];
        int64_t inputSize = 0;
        int64_t inputOffset = 0;
        if (offset <= before) {
            const int64_t leading = before - offset;
            pair.before = ToPadding(leading);
            inputSize = std::clamp<int64_t>(size - leading, 0, extent);
            pair.after = ToPadding(size - leading - inputSize);
        } else if (offset < before + extent) {
            inputOffset = offset - before;
            inputSize = std::min(size, extent - inputOffset);
            pair.after = ToPadding(size - inputSize);
        } else {
            // The region lies in the trailing padding.
            pair.after = ToPadding(size);
        }
        window.size[axis] = static_cast<uint32_t>(inputSize);
        window.offset[axis] = static_cast<uint32_t>(inputOffset);
    }
    InvShapeDerivation derivation;
    derivation.descriptions.push_back(window.For(layer.GetOperand(0)));
    return derivation;
}

}  // namespace qavren::qir::inverse

namespace qavren::qir {

std::optional<InvShapeDerivation> poolingDerive(Tensor* input, NNSize stride, NNPadding padding,
                                                NNSize filterShape, DimensionsList sizes,
                                                DimensionsList offsets) {
    using namespace inverse;
    Extents size = ExtentsOf(sizes[0]);
    Extents offset = ExtentsOf(offsets[0]);
    PaddingPairs paddings = ZeroPaddings(size.size());
    RefineShapeOffsetPadding(input, size, offset, paddings, filterShape.height, stride.height,
                             padding.top, 1, 1);
    RefineShapeOffsetPadding(input, size, offset, paddings, filterShape.width, stride.width,
                             padding.left, 1, 2);
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(Dimensions(size), Dimensions(offset), paddings, input);
    return derivation;
}

}  // namespace qavren::qir
