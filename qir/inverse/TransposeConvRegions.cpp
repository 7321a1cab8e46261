// Transposed convolutions. Along an axis of stride s the input behaves as if s - 1 zeros stood
// between neighbouring elements, with a padding around it, and a kernel window of K positions
// slides over that stretched input with stride 1. Input element x stands at stretched position
// padBefore + x s, and output position y reads the stretched positions [y, y + K - 1].

#include <algorithm>
#include <cstdint>

#include "qir/inverse/InverseRules.h"

namespace qavren::qir::inverse {
namespace {

/// x / y rounded towards negative infinity, for y > 0.
int64_t FloorDivide(int64_t x, int64_t y) {
    return x >= 0 ? x / y : -((-x + y - 1) / y);
}

/// The window length of a kernel of `taps` taps `dilation` apart.
uint32_t KernelSpan(uint32_t taps, uint32_t dilation) {
    return taps == 0 ? 0 : (taps - 1) * dilation + 1;
}

/// The padding of the stretched input on each side; negative where the layer crops more than
/// the kernel window reaches beyond the input.
struct StretchedPadding {
    int64_t top;
    int64_t right;
    int64_t bottom;
    int64_t left;
};

Derived TransposeRegions(Tensor* input, Tensor* filter, Tensor* bias, NNSize stride,
                         const StretchedPadding& padding, NNSize dilationRate,
                         const Dimensions& result, const DimensionsList& sizes,
                         const DimensionsList& offsets) {
    const ArrayRef<uint32_t> size = sizes[0].GetDims();
    const ArrayRef<uint32_t> offset = offsets[0].GetDims();
    const auto tileOf = [&](size_t axis, uint32_t stride, uint32_t dilation, int64_t before,
                            int64_t after) {
        const uint32_t n = size[axis];
        const uint32_t o = offset[axis];
        return transposeConvTiler(n, o, ExtentAt(input, axis), stride,
                                  KernelSpan(ExtentAt(filter, axis), dilation), before, after,
                                  o == 0, uint64_t{o} + n == ExtentAt(result, axis));
    };
    const TransposeConvTile height =
        tileOf(1, stride.height, dilationRate.height, padding.top, padding.bottom);
    const TransposeConvTile width =
        tileOf(2, stride.width, dilationRate.width, padding.left, padding.right);
    const uint32_t channels = ExtentAt(input, 3);
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(
        Dimensions(size[0], height.count, width.count, channels),
        Dimensions(offset[0], height.start, width.start, 0),
        PaddingPairs{PaddingPair{}, height.padding, width.padding, PaddingPair{}}, input);
    derivation.descriptions.emplace_back(
        Dimensions(size[3], ExtentAt(filter, 1), ExtentAt(filter, 2), channels),
        Dimensions(offset[3], 0, 0, 0), PaddingPairs(), filter);
    derivation.descriptions.emplace_back(Dimensions(size[3]), Dimensions(offset[3]), PaddingPairs(),
                                         bias);
    return derivation;
}

}  // namespace

TransposeConvTile transposeConvTiler(uint32_t n, uint32_t o, uint32_t E, uint32_t s, uint32_t K,
                                     int64_t padBefore, int64_t padAfter, bool atStart,
                                     bool atEnd) {
    TransposeConvTile tile;
    if (s == 0 || E == 0) {
        return tile;
    }
    // The window of the range in stretched coordinates relative to the first input element:
    // input x lies at x s, the window covers [first, last].
    const int64_t first = int64_t{o} - padBefore;
    const int64_t last = int64_t{o} + n + K - 2 - padBefore;
    const int64_t start = atStart ? 0 : std::max<int64_t>(FloorDivide(first + s - 1, s), 0);
    const int64_t end = atEnd ? E : std::min<int64_t>(FloorDivide(last, s) + 1, E);
    if (end <= start) {
        // The window holds no input element: it lies in the padding or between two elements.
        tile.start = static_cast<uint32_t>(std::min<int64_t>(start, E));
        tile.padding.before = ToPadding(last - first + 1);
        return tile;
    }
    tile.start = static_cast<uint32_t>(start);
    tile.count = static_cast<uint32_t>(end - start);
    tile.padding.before = ToPadding(atStart ? padBefore : start * s - first);
    tile.padding.after = ToPadding(atEnd ? padAfter : last - (end - 1) * s);
    return tile;
}

Derived InvDeriveShapeImpl(const TransposeConv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    // The layer's padding crops the full output; the stretched input's padding is what the
    // kernel window reaches beyond the input at each end, negative where the crop is longer.
    const Tensor* const filter = layer.GetFilter();
    const int64_t height = KernelSpan(ExtentAt(filter, 1), layer.mDilationRate.height);
    const int64_t width = KernelSpan(ExtentAt(filter, 2), layer.mDilationRate.width);
    const NNPadding& crop = layer.mPadding;
    const StretchedPadding padding{height - 1 - crop.top, width - 1 - crop.right,
                                   height - 1 - crop.bottom, width - 1 - crop.left};
    return TransposeRegions(layer.GetInput(), layer.GetFilter(), layer.GetBias(), layer.mStride,
                            padding, layer.mDilationRate,
                            layer.GetResult(0)->GetShape().GetDimensions(), sizes, offsets);
}

// The variant spreads its input by its rate of inserted zeros and keeps its padding as that of
// the stretched input.
Derived InvDeriveShapeImpl(const TransposeConv2DVariant& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    const NNSize stride{layer.mDeconvRate.width + 1, layer.mDeconvRate.height + 1};
    return transposeConvDerive(layer.GetInput(), layer.GetFilter(), layer.GetBias(), stride,
                               layer.mPadding, layer.mDilationRate,
                               layer.GetResult(0)->GetShape().GetDimensions(), sizes, offsets);
}

}  // namespace qavren::qir::inverse

namespace qavren::qir {

std::optional<InvShapeDerivation> transposeConvDerive(Tensor* input, Tensor* filter, Tensor* bias,
                                                      NNSize stride, NNPadding padding,
                                                      NNSize dilationRate, const Dimensions& result,
                                                      DimensionsList sizes,
                                                      DimensionsList offsets) {
    return inverse::TransposeRegions(input, filter, bias, stride,
                                     {padding.top, padding.right, padding.bottom, padding.left},
                                     dilationRate, result, sizes, offsets);
}

}  // namespace qavren::qir
