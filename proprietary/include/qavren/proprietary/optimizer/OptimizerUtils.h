#pragma once

// Small helpers of the graph optimizer: dimensions, groups, graph outputs, slices and the
// arithmetic of resize factors.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir {
class SliceLayer;
}

namespace qavren::qir::pass::graphite {

class TSupernode;

/// The location id of a layer without a location.
inline constexpr uint32_t kUnknownLocationId = 0xFFFFFFFF;

/// The dimension index as a number.
constexpr uint32_t ConvertIndex(Dimensions::Index index) {
    return static_cast<uint32_t>(index);
}

/// The dimension along which tile histories run: W.
Dimensions::Index GetHistoryDim();

/// The first value of the layer's location, by which orders and dumps name layers;
/// kUnknownLocationId without a location.
uint32_t GetLocationId(const Layer& layer);

/// Two layers are in one group when neither has a "groupId", or both have the same one.
bool IsSameGroup(const Context& context, const Layer& first, const Layer& second);
/// Every member is in the front's group; true for no members.
bool IsSameGroup(const Context& context, const TSupernode& supernode);

/// The tensor of each output layer of the graph, in output order.
std::vector<Tensor*> GetOutputTensors(const Graph& graph);

/// A slice of `shape` at `offsets` of `tensor`, in no list, over two new Int32 constants (the
/// offsets and the shape, N, H, W, C); its result is `tensor`'s shape with these extents.
SliceLayer* CreateSlice(const Context& context, Tensor* tensor, const Dimensions& shape,
                        const TOffsets& offsets);

/// The scale between two extents of a resize: with aligned corners (a - 1) / (b - 1), 0 when
/// either is 1; else a / b, 0 when b is 0.
template <bool kAlignCorners>
double GetResizeFactor(uint32_t a, uint32_t b) {
    if constexpr (kAlignCorners) {
        return a == 1 || b == 1 ? 0.0 : (double(a) - 1.0) / (double(b) - 1.0);
    } else {
        return b == 0 ? 0.0 : double(a) / double(b);
    }
}

/// The whole ratio of the larger extent to the smaller: with aligned corners (max - 1) /
/// (min - 1), or max / min when a is 1; else max / min. A division by zero gives 0.
template <bool kAlignCorners>
uint32_t GetResizeQuotient(uint32_t a, uint32_t b) {
    const uint32_t larger = std::max(a, b);
    const uint32_t smaller = std::min(a, b);
    if (!kAlignCorners || a == 1) {
        return smaller == 0 ? 0 : larger / smaller;
    }
    return smaller <= 1 ? 0 : (larger - 1) / (smaller - 1);
}

/// `value` x 2^23 rounded away from zero, as the hardware takes it: bits 0 to 31 in the upper
/// word of the result, bits 32 to 35 in its lowest four bits.
uint64_t Float64To36BitFixPoint(double value);

/// The fraction of the first sample position of a resize tile at `offset`: the fixed-point
/// factor's value word times the offset, modulo 2^23, over 2^23.
double GetFractionalStart(double factor, uint32_t offset);

}  // namespace qavren::qir::pass::graphite
