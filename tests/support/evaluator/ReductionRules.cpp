// Reductions over axes, arg-max and arg-min, and top-k.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

/// The elements of `input` grouped by their coordinates outside `reduced`, in result order.
/// Each group goes through `reduce` over its elements in input order.
template <typename Reduce>
Array ReduceOver(const Step& step, const std::vector<bool>& reduced, bool keepDims, Reduce reduce) {
    const Array& input = step.Operand(0);
    std::vector<uint32_t> kept;
    std::vector<uint32_t> shown;
    for (size_t axis = 0; axis < input.GetRank(); ++axis) {
        // A reduced axis keeps extent 1 here, so `kept` has the input's rank and takes the input's
        // coordinates directly. Reducing axis 1 of 2x3x4 gives `kept` {2, 1, 4}, and `shown` {2,
        // 4} without keepDims.
        kept.push_back(reduced[axis] ? 1 : input.GetExtent(axis));
        if (!reduced[axis] || keepDims) {
            shown.push_back(kept.back());
        }
    }
    const qir::Dimensions keptDims(ArrayRef<uint32_t>(kept.data(), kept.size()));
    std::vector<std::vector<double>> groups(keptDims.GetSize());
    for (size_t index = 0; index < input.values.size(); ++index) {
        std::vector<uint32_t> coordinates = Coordinates(input.dimensions, index);
        for (size_t axis = 0; axis < coordinates.size(); ++axis) {
            if (reduced[axis]) {
                // Zeroing the reduced coordinates sends every element along those axes to one
                // group. With kept extents {2, 1, 4}, element (1, 2, 3) becomes (1, 0, 3) and
                // lands in group 7.
                coordinates[axis] = 0;
            }
        }
        groups[FlatIndex(keptDims, coordinates)].push_back(input.values[index]);
    }
    Array result =
        Filled(input.dataType, qir::Dimensions(ArrayRef<uint32_t>(shown.data(), shown.size())));
    for (size_t group = 0; group < groups.size(); ++group) {
        // This has to come before `reduce`: the max and min reducers dereference an iterator that
        // would be the end of an empty group, and the mean would divide by zero. Sums over an
        // empty axis are refused as well, rather than giving 0.
        if (groups[group].empty()) {
            Refuse(step.layer, "it reduces over an empty axis");
        }
        // Extents of 1 do not affect row-major order, so a group's index is also its index in the
        // result, whether or not the reduced axes are shown.
        result.values[group] = reduce(groups[group]);
    }
    return result;
}

/// The reduced axes of a reduction layer: its axes operand, negative ones counted from the end.
template <typename Reduce>
Arrays Reduction(const Step& step, Reduce reduce) {
    const size_t rank = step.Operand(0).GetRank();
    std::vector<bool> reduced(rank, false);
    for (const int64_t axis : step.Integers(1)) {
        // Flags make repeated axes harmless: 2 and -1 mark the same axis of a rank-3 input. An
        // empty axes operand marks nothing, so each element forms a group of its own.
        reduced[NormalizedAxis(step.layer, axis, rank)] = true;
    }
    return {ReduceOver(step, reduced, step.As<qir::ReduceBase>().mKeepDims, reduce)};
}

double Total(const std::vector<double>& values) {
    // The initial value is 0.0 and not 0 because its type is the type of the running sum; an int
    // would truncate at each addition.
    return std::accumulate(values.begin(), values.end(), 0.0);
}

Arrays Mean(const Step& step) {
    return Reduction(step, [](const std::vector<double>& values) {
        // The divisor is the group's size, the product of the reduced extents, and is at least 1
        // because ReduceOver refuses empty groups.
        return Total(values) / static_cast<double>(values.size());
    });
}

Arrays Sum(const Step& step) {
    return Reduction(step, Total);
}

Arrays ReduceMax(const Step& step) {
    return Reduction(step, [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end());
    });
}

Arrays ReduceMin(const Step& step) {
    return Reduction(step, [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    });
}

Arrays ReduceAny(const Step& step) {
    return Reduction(step, [](const std::vector<double>& values) {
        // A NaN element counts as set, since it compares unequal to 0.
        return std::any_of(values.begin(), values.end(), [](double x) { return x != 0; }) ? 1.0
                                                                                          : 0.0;
    });
}

/// The position of the first largest (or smallest) element along the axis, which goes away.
Arrays ArgExtreme(const Step& step, bool largest) {
    const size_t axis = step.As<qir::ArgBase>().mAxis;
    const size_t rank = step.Operand(0).GetRank();
    // Unlike the axes operand of Reduction, this axis is not counted from the end. The check must
    // precede the write to `reduced[axis]`.
    if (axis >= rank) {
        Refuse(step.layer, "the axis lies outside the input's rank");
    }
    std::vector<bool> reduced(rank, false);
    reduced[axis] = true;
    // With a single reduced axis, a group lists its elements in the order of that axis, so the
    // offset in the group is the coordinate along it. For {3, 7, 7} the largest gives 1, as both
    // searches return the first of equal elements.
    return {ReduceOver(step, reduced, false, [&](const std::vector<double>& values) {
        const auto found = largest ? std::max_element(values.begin(), values.end())
                                   : std::min_element(values.begin(), values.end());
        return static_cast<double>(found - values.begin());
    })};
}

Arrays ArgMax(const Step& step) {
    return ArgExtreme(step, true);
}
Arrays ArgMin(const Step& step) {
    return ArgExtreme(step, false);
}

/// The k largest elements of each row of the last axis, largest first, and their positions;
/// equal elements keep their order.
Arrays TopK(const Step& step) {
    const Array& input = step.Operand(0);
    const std::vector<int64_t> k = step.Integers(1);
    // The order of the tests matters: rank 0 has no last axis to look up, and `k[0]` needs a
    // non-empty operand. Passing them also means the last extent is at least 1, so the row loop
    // below advances.
    if (input.GetRank() == 0 || k.empty() || k[0] < 1 ||
        k[0] > input.GetExtent(input.GetRank() - 1)) {
        Refuse(step.layer, "k does not fit the last axis");
    }
    const size_t row = input.GetExtent(input.GetRank() - 1);
    const auto count = static_cast<size_t>(k[0]);
    std::vector<uint32_t> extents(input.dimensions.begin(), input.dimensions.end());
    extents.back() = static_cast<uint32_t>(count);
    const qir::Dimensions dims(ArrayRef<uint32_t>(extents.data(), extents.size()));
    Array values = Filled(input.dataType, dims);
    Array indices = Filled(qir::DataType(qir::DataType::Int32), dims);
    // `start` walks the input by whole rows while `out` walks both results by k. With rows of 5
    // and k = 3, the second row is read from 5 and written from 3.
    for (size_t start = 0, out = 0; start < input.values.size(); start += row, out += count) {
        std::vector<size_t> order(row);
        std::iota(order.begin(), order.end(), 0);
        // Positions are sorted instead of values, so one order serves both results. For the row
        // {4, 9, 4, 1} it becomes {1, 0, 2, 3}; k = 2 then gives values {9, 4} and indices {1, 0}.
        // The stable sort is what keeps position 0 ahead of 2.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return input.values[start + a] > input.values[start + b];
        });
        for (size_t i = 0; i < count; ++i) {
            values.values[out + i] = input.values[start + order[i]];
            indices.values[out + i] = static_cast<double>(order[i]);
        }
    }
    return {values, indices};
}

const RuleRow kRows[] = {
    {Kind::MeanLayer, Mean},           {Kind::SumLayer, Sum},
    {Kind::ReduceMaxLayer, ReduceMax}, {Kind::ReduceMinLayer, ReduceMin},
    {Kind::ReduceAnyLayer, ReduceAny}, {Kind::ArgMaxLayer, ArgMax},
    {Kind::ArgMinLayer, ArgMin},       {Kind::TopKLayer, TopK},
};

}  // namespace

// `kRows` has static storage, so the rows outlive any caller's use of them.
ArrayRef<RuleRow> ReductionRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
