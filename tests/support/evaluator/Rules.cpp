// The helpers that rules share.

#include "tests/support/evaluator/Rules.h"

#include <cmath>

#include "qavren/qir/Tensor.h"

namespace qavren::testing::evaluator {

using qir::Dimensions;

const Array& Step::Operand(size_t index) const {
    // Refuse throws, so the access below is always in range. The result refers into `operands` and
    // is valid only as long as that vector is.
    if (index >= operands.size()) {
        Refuse(layer, "it has no operand " + std::to_string(index));
    }
    return operands[index];
}

// Does not test for dynamic extents, so a rule that needs only some of them fixed, like Resize,
// can check those itself; ResultDims refuses if any is dynamic.
const qir::Shape& Step::ResultShape(size_t index) const {
    return layer.GetResult(index)->GetShape();
}

const Dimensions& Step::ResultDims(size_t index) const {
    const Dimensions& dims = ResultShape(index).GetDimensions();
    if (dims.IsDynamic()) {
        Refuse(layer, "result " + std::to_string(index) + " has a dynamic extent");
    }
    return dims;
}

std::vector<int64_t> Step::Integers(size_t index) const {
    std::vector<int64_t> integers;
    for (const double value : Operand(index).values) {
        // Fractions such as 2.5 fail this test, and so does NaN, which is unequal even to itself.
        if (value != std::trunc(value)) {
            Refuse(layer, "operand " + std::to_string(index) + " holds a value that is no integer");
        }
        integers.push_back(static_cast<int64_t>(value));
    }
    return integers;
}

void Refuse(const qir::Layer& layer, std::string_view reason) {
    throw EvaluationError("reference evaluator cannot evaluate " + std::string(layer.GetName()) +
                          ": " + std::string(reason));
}

void RequireRank(const qir::Layer& layer, const Array& array, size_t rank, std::string_view name) {
    if (array.GetRank() != rank) {
        Refuse(layer, std::string(name) + " has rank " + std::to_string(array.GetRank()) +
                          " where " + std::to_string(rank) + " is needed");
    }
}

Array Filled(qir::DataType dataType, const Dimensions& dims, double fill) {
    return Array{dataType, dims, std::vector<double>(dims.GetSize(), fill)};
}

Array SameShape(const Array& like, double fill) {
    return Filled(like.dataType, like.dimensions, fill);
}

std::vector<size_t> StridesOf(const Dimensions& dims) {
    std::vector<size_t> strides(dims.GetRank(), 1);
    // The comparison sees `axis` before the decrement, so the body runs from the last axis down to
    // 1 and not at all for rank 0 or 1. Extents {2, 3, 4} give strides {12, 4, 1}.
    for (size_t axis = dims.GetRank(); axis-- > 1;) {
        strides[axis - 1] = strides[axis] * dims.GetDims()[axis];
    }
    return strides;
}

std::vector<uint32_t> Coordinates(const Dimensions& dims, size_t flat) {
    std::vector<uint32_t> coordinates(dims.GetRank(), 0);
    // Peels coordinates off from the last axis, which varies fastest. In {2, 3, 4}, 17 leaves 17 %
    // 4 = 1, then 4 % 3 = 1, then 1. Extents must be nonzero, as each one is a divisor.
    for (size_t axis = dims.GetRank(); axis-- > 0;) {
        const uint32_t extent = dims.GetDims()[axis];
        coordinates[axis] = static_cast<uint32_t>(flat % extent);
        flat /= extent;
    }
    return coordinates;
}

size_t FlatIndex(const Dimensions& dims, const std::vector<uint32_t>& coordinates) {
    size_t flat = 0;
    for (size_t axis = 0; axis < dims.GetRank(); ++axis) {
        // Undoes Coordinates: (1, 1, 1) in {2, 3, 4} builds up 1, then 1 * 3 + 1 = 4, then 4 * 4 +
        // 1 = 17. Coordinates are not checked against the extents.
        flat = flat * dims.GetDims()[axis] + coordinates[axis];
    }
    return flat;
}

Dimensions BroadcastDims(const qir::Layer& layer, const Dimensions& a, const Dimensions& b) {
    const size_t rank = std::max(a.GetRank(), b.GetRank());
    std::vector<uint32_t> extents(rank, 1);
    // Counting from the end lines up the last axes, and an axis that the shorter shape lacks
    // counts as 1. {3, 1} and {2, 1, 4} give {2, 3, 4}.
    for (size_t fromEnd = 0; fromEnd < rank; ++fromEnd) {
        const uint32_t x = fromEnd < a.GetRank() ? a.GetDims()[a.GetRank() - 1 - fromEnd] : 1;
        const uint32_t y = fromEnd < b.GetRank() ? b.GetDims()[b.GetRank() - 1 - fromEnd] : 1;
        if (x != y && x != 1 && y != 1) {
            Refuse(layer, "the extents of its inputs do not broadcast");
        }
        // Taking the other extent when one is 1, rather than the larger, lets 1 against 0 give 0.
        extents[rank - 1 - fromEnd] = x == 1 ? y : x;
    }
    return Dimensions(ArrayRef<uint32_t>(extents.data(), extents.size()));
}

double BroadcastAt(const Array& array, const std::vector<uint32_t>& coordinates) {
    // The leading coordinates that the array has no axis for are ignored. The array's rank must
    // not exceed their number, or this unsigned difference wraps. An array of {3, 1} at (1, 2, 3)
    // skips one coordinate and reads element 2.
    const size_t skipped = coordinates.size() - array.GetRank();
    size_t flat = 0;
    for (size_t axis = 0; axis < array.GetRank(); ++axis) {
        const uint32_t extent = array.GetExtent(axis);
        flat = flat * extent + (extent == 1 ? 0 : coordinates[skipped + axis]);
    }
    return array.values[flat];
}

size_t NormalizedAxis(const qir::Layer& layer, int64_t axis, size_t rank) {
    // The rank is cast to a signed type so that the sum can stay negative and be refused: for rank
    // 4, -1 becomes 3 while -5 becomes -1. Rank 0 refuses every axis.
    const int64_t normalized = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
    if (normalized < 0 || normalized >= static_cast<int64_t>(rank)) {
        Refuse(layer,
               "axis " + std::to_string(axis) + " lies outside rank " + std::to_string(rank));
    }
    return static_cast<size_t>(normalized);
}

}  // namespace qavren::testing::evaluator
