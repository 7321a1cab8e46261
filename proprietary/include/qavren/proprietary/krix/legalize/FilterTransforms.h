#pragma once

// New constant filters made from old ones when a convolution is rewritten: each builds a
// Constant in the context for an element type T and keeps the source's data type and
// quantisation unless it says otherwise.

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix {

/// A depthwise filter [1, kH, kW, M] of one input channel as the filter [M, kH, kW, 1] of an
/// ordinary convolution.
template <typename T>
struct Reorder1toNDepthwiseConv2DFilterDispatchee {
    static qir::Constant* Run(const qir::Context& context, const qir::Constant& filter);
};

/// A filter [O, H, W, C] grown by `padding` (top, right, bottom, left) of elements at each
/// output channel's zero point.
template <typename T>
struct CreatePaddedFilterDispatchee {
    static qir::Constant* Run(const qir::Context& context, const qir::Constant& filter,
                              NNPadding padding);
};

/// A filter of `shape` that passes its input through scaled by `value`: every element `value`
/// for a depthwise [1, 1, 1, C], else an identity [C, 1, 1, C] scaled by it.
template <typename T>
struct CreateConv2DDummyFilterDispatchee {
    static qir::Constant* Run(const qir::Context& context, const qir::Shape& shape, uint32_t value,
                              bool depthwise);
};

/// A constant of `shape` over the source's data from element `index` x `count` on, without a
/// copy: it lives as long as the source's data.
template <typename T>
struct SliceAsConstant {
    static qir::Constant* Run(const qir::Context& context, const qir::Constant& constant,
                              const qir::Shape& shape, uint64_t count, uint64_t index);
};

/// Group `index`'s block of `count` elements of a grouped filter or bias, as a constant of
/// `shape`.
qir::Constant* GroupConvGetData(const qir::Context& context, const qir::Constant& constant,
                                const qir::Shape& shape, uint64_t count, uint64_t index);

/// The filter of the rewrite of a 1-to-N depthwise convolution, for its filter's type.
qir::Constant* Reorder1toNDepthwiseConv2DFilter(const qir::Context& context,
                                                const qir::Constant& filter);
/// The padded filter, for its filter's element width.
qir::Constant* CreatePaddedFilter(const qir::Context& context, const qir::Constant& filter,
                                  NNPadding padding);
/// The dummy filter, for the shape's element width.
qir::Constant* CreateConv2DDummyFilter(const qir::Context& context, const qir::Shape& shape,
                                       uint32_t value, bool depthwise);

}  // namespace qavren::krix
