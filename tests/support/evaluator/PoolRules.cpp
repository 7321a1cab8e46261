// Pooling over windows of H and W (and D). Padded positions are not part of a window: an
// average divides by the number of input elements that the window covers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

/// What a window gives: the sum, the sum of squares, the extremes and the element count.
struct Window {
    // All statistics are gathered together, so one window loop can serve whichever reducer is
    // passed in.
    double sum = 0;
    double squares = 0;
    // The extremes start at the opposite infinities so that the first element added replaces both.
    double largest = -INFINITY;
    double smallest = INFINITY;
    size_t count = 0;

    // Called for input elements and not for padding, so the count is the divisor that the averages
    // need.
    void Add(double x) {
        sum += x;
        squares += x * x;
        largest = std::max(largest, x);
        smallest = std::min(smallest, x);
        ++count;
    }
};

using Reducer = double (*)(const Window& window);

// The count is at least 1 here, because both pooling loops refuse an empty window before they
// reduce it.
double Average(const Window& w) {
    return w.sum / static_cast<double>(w.count);
}
// The root of the mean square, not of the plain sum: 1 and 7 give sqrt(50 / 2) = 5.
double L2(const Window& w) {
    return std::sqrt(w.squares / static_cast<double>(w.count));
}
double Largest(const Window& w) {
    return w.largest;
}
double Smallest(const Window& w) {
    return w.smallest;
}
// The sum is not divided by the count, so 1 and 3 give 0.25. A window that sums to 0 gives an
// infinity.
double RecipSum(const Window& w) {
    return 1.0 / w.sum;
}
double RecipSqrtMean(const Window& w) {
    return 1.0 / std::sqrt(Average(w));
}

// The number of window positions along one axis, shared by the 2D and 3D pooling. Pads is the
// total of both sides.
uint32_t PooledExtent(const Step& step, uint32_t input, uint32_t pads, uint32_t filter,
                      uint32_t stride) {
    // Worked out in 64-bit signed arithmetic, so a filter larger than the padded input gives a
    // negative room that can be tested, where unsigned arithmetic would wrap round.
    const int64_t room = int64_t{input} + pads - filter;
    if (stride == 0 || filter == 0 || room < 0) {
        Refuse(step.layer, "its window does not fit the padded input");
    }
    // The division drops a remainder, so positions that do not fill a last stride are left out.
    // Extent 7 with pads 2, filter 3 and stride 2 has room 6 and gives 4 windows; extent 8 has
    // room 7 and also gives 4.
    return static_cast<uint32_t>(room / stride + 1);
}

/// The windows of `filter` over the first operand, [N, H, W, C].
Arrays Pool2D(const Step& step, NNSize filter, NNSize stride, NNPadding pad, Reducer reduce) {
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const uint32_t batches = input.GetExtent(0);
    const uint32_t height = input.GetExtent(1);
    const uint32_t width = input.GetExtent(2);
    const uint32_t channels = input.GetExtent(3);
    const uint32_t outH =
        PooledExtent(step, height, pad.top + pad.bottom, filter.height, stride.height);
    const uint32_t outW =
        PooledExtent(step, width, pad.left + pad.right, filter.width, stride.width);
    Array output = Filled(input.dataType, {batches, outH, outW, channels});
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t oh = 0; oh < outH; ++oh) {
            for (uint32_t ow = 0; ow < outW; ++ow) {
                for (uint32_t c = 0; c < channels; ++c) {
                    // A fresh window for each output element, as its statistics start from their
                    // neutral values.
                    Window window;
                    for (uint32_t fh = 0; fh < filter.height; ++fh) {
                        // The row in input coordinates, signed because padding puts it before the
                        // input: output row 0 with a top pad of 1 starts at -1.
                        const int64_t ih = int64_t{oh} * stride.height - pad.top + fh;
                        for (uint32_t fw = 0; fw < filter.width; ++fw) {
                            const int64_t iw = int64_t{ow} * stride.width - pad.left + fw;
                            // Padded positions are skipped rather than added as zeros. With a 3 x
                            // 3 filter and a pad of 1, the corner window of a larger plane covers
                            // 4 elements, and its average divides by 4, not 9.
                            if (ih >= 0 && ih < height && iw >= 0 && iw < width) {
                                window.Add(At(input, n, ih, iw, c));
                            }
                        }
                    }
                    // This can happen when a pad is at least as large as the filter, for example
                    // filter 1 with pad 1. Reducing such a window would divide by a zero count or
                    // return an infinity.
                    if (window.count == 0) {
                        Refuse(step.layer, "a window covers only padding");
                    }
                    At(output, n, oh, ow, c) = reduce(window);
                }
            }
        }
    }
    return {output};
}

// Takes the window from the layer's own fields. The explicit overload stays separate because
// BackendCustom derives its window from the input instead.
Arrays Pool2D(const Step& step, Reducer reduce) {
    const auto& layer = step.As<qir::Pool2DBase>();
    return Pool2D(step, layer.mFilterShape, layer.mStride, layer.mPadding, reduce);
}

// The 3D counterpart of Pool2D over [N, D, H, W, C], with the same rules for padding and empty
// windows.
Arrays Pool3D(const Step& step, Reducer reduce) {
    const auto& layer = step.As<qir::Pool3DBase>();
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 5, "the input");
    const uint32_t batches = input.GetExtent(0);
    // These arrays and those below share the order depth, height, width, so index 0 means depth
    // throughout. Changing the order of one without the others would pair a filter with the wrong
    // axis.
    const uint32_t extent[3] = {input.GetExtent(1), input.GetExtent(2), input.GetExtent(3)};
    const uint32_t channels = input.GetExtent(4);
    const NNSize3D f = layer.mFilterShape;
    const NNSize3D s = layer.mStride;
    const NNPadding3D p = layer.mPadding;
    const uint32_t filter[3] = {f.depth, f.height, f.width};
    const uint32_t stride[3] = {s.depth, s.height, s.width};
    const uint32_t before[3] = {p.front, p.top, p.left};
    const uint32_t after[3] = {p.back, p.bottom, p.right};
    uint32_t out[3];
    for (int axis = 0; axis < 3; ++axis) {
        // Pads before and after count together for the extent, while the window positions below
        // depend on the pad before alone.
        out[axis] = PooledExtent(step, extent[axis], before[axis] + after[axis], filter[axis],
                                 stride[axis]);
    }
    Array output = Filled(input.dataType, {batches, out[0], out[1], out[2], channels});
    // Output elements are written in sequence, which works because the loops nest in the order of
    // the output axes with channels innermost. Reordering the loops would put values in the wrong
    // places.
    size_t flat = 0;
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t od = 0; od < out[0]; ++od) {
            for (uint32_t oh = 0; oh < out[1]; ++oh) {
                for (uint32_t ow = 0; ow < out[2]; ++ow) {
                    for (uint32_t c = 0; c < channels; ++c) {
                        Window window;
                        for (uint32_t fd = 0; fd < filter[0]; ++fd) {
                            const int64_t id = int64_t{od} * stride[0] - before[0] + fd;
                            for (uint32_t fh = 0; fh < filter[1]; ++fh) {
                                const int64_t ih = int64_t{oh} * stride[1] - before[1] + fh;
                                for (uint32_t fw = 0; fw < filter[2]; ++fw) {
                                    const int64_t iw = int64_t{ow} * stride[2] - before[2] + fw;
                                    // The coordinates are still signed at this point; testing them
                                    // first means that the narrowing casts below see just values
                                    // inside the input.
                                    if (id < 0 || id >= extent[0] || ih < 0 || ih >= extent[1] ||
                                        iw < 0 || iw >= extent[2]) {
                                        continue;
                                    }
                                    const std::vector<uint32_t> at = {n, static_cast<uint32_t>(id),
                                                                      static_cast<uint32_t>(ih),
                                                                      static_cast<uint32_t>(iw), c};
                                    window.Add(input.values[FlatIndex(input.dimensions, at)]);
                                }
                            }
                        }
                        if (window.count == 0) {
                            Refuse(step.layer, "a window covers only padding");
                        }
                        output.values[flat++] = reduce(window);
                    }
                }
            }
        }
    }
    return {output};
}

Arrays AvgPool2D(const Step& step) {
    return Pool2D(step, Average);
}
Arrays L2Pool2D(const Step& step) {
    return Pool2D(step, L2);
}
Arrays MaxPool2D(const Step& step) {
    return Pool2D(step, Largest);
}
Arrays MinPool2D(const Step& step) {
    return Pool2D(step, Smallest);
}
/// One over the sum of the window.
Arrays Recip2DSum(const Step& step) {
    return Pool2D(step, RecipSum);
}
/// One over the square root of the window's mean.
Arrays RecipSqrtOf2DMean(const Step& step) {
    return Pool2D(step, RecipSqrtMean);
}
/// The accelerator's custom poolings: one window over the whole plane.
Arrays BackendCustom(const Step& step) {
    const std::string& name = step.As<qir::CustomLayerBase>().mOpName;
    // A name matching neither pooling leaves the reducer null, which is the signal to refuse the
    // layer.
    const Reducer reduce = name == "Recip2DSum"          ? RecipSum
                           : name == "RecipSqrtOf2DMean" ? RecipSqrtMean
                                                         : nullptr;
    if (reduce == nullptr) {
        Refuse(step.layer, "its custom operation is not a pooling");
    }
    const Array& input = step.Operand(0);
    // The rank is checked before the extents are read; the check in Pool2D would come too late for
    // the filter built from axes 1 and 2.
    RequireRank(step.layer, input, 4, "the input");
    // The filter lists width before height, hence axis 2 before axis 1. Since it equals the input
    // plane and has no padding, the room is 0 on both axes and the output is [N, 1, 1, C].
    return Pool2D(step, {input.GetExtent(2), input.GetExtent(1)}, {1, 1}, {}, reduce);
}
Arrays AvgPool3D(const Step& step) {
    return Pool3D(step, Average);
}
Arrays L2Pool3D(const Step& step) {
    return Pool3D(step, L2);
}
Arrays MaxPool3D(const Step& step) {
    return Pool3D(step, Largest);
}
Arrays MinPool3D(const Step& step) {
    return Pool3D(step, Smallest);
}

// The custom layer has a single row, as its operation is told apart by name inside the rule and
// not by kind.
const RuleRow kRows[] = {
    {Kind::AvgPool2DLayer, AvgPool2D},         {Kind::L2Pool2DLayer, L2Pool2D},
    {Kind::MaxPool2DLayer, MaxPool2D},         {Kind::MinPool2DLayer, MinPool2D},
    {Kind::Recip2DSumLayer, Recip2DSum},       {Kind::RecipSqrtOf2DMeanLayer, RecipSqrtOf2DMean},
    {Kind::AvgPool3DLayer, AvgPool3D},         {Kind::L2Pool3DLayer, L2Pool3D},
    {Kind::MaxPool3DLayer, MaxPool3D},         {Kind::MinPool3DLayer, MinPool3D},
    {Kind::BackendCustomLayer, BackendCustom},
};

}  // namespace

// As the table has static storage duration, the view outlives the call.
ArrayRef<RuleRow> PoolRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
