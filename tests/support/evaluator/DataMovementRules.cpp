// Kinds that move elements without arithmetic: reshapes, transposes, joins and splits, pads,
// slices, gathers, tiles, reversals and the rearrangements between space, batch and depth.

#include <algorithm>
#include <cstdint>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;
using qir::Dimensions;

// Turns the plain vectors in which the rules work out their extents into the Dimensions that
// Filled and Array take. An empty vector is a legitimate argument: Unpack of a rank 1 input ends
// with no extents at all.
Dimensions DimsOf(const std::vector<uint32_t>& extents) {
    return Dimensions(ArrayRef<uint32_t>(extents.data(), extents.size()));
}

// Gives the rules an editable list, so that Concat and Split can replace one extent, Pack can
// insert one and Unpack can erase one while the operand keeps its own.
std::vector<uint32_t> ExtentsOf(const Array& array) {
    return {array.dimensions.begin(), array.dimensions.end()};
}

/// The number of elements of the axes before `axis`, and of those after it.
size_t Outer(const Array& array, size_t axis) {
    // Starting from 1 gives axis 0 a single outer block. The block-copying rules rest on row-major
    // order: for extents [2, 3, 4] and axis 1, Outer is 2 and Inner is 4, so element (o, a, i)
    // lies at (o * 3 + a) * 4 + i.
    size_t count = 1;
    for (size_t before = 0; before < axis; ++before) {
        count *= array.GetExtent(before);
    }
    return count;
}

size_t Inner(const Array& array, size_t axis) {
    // The axis itself is left out of the product, so the last axis gives 1. An extent of 0 after
    // the axis makes the result 0, and callers then copy nothing.
    size_t count = 1;
    for (size_t after = axis + 1; after < array.GetRank(); ++after) {
        count *= array.GetExtent(after);
    }
    return count;
}

/// The same elements in the same order; the extents are the result's, a single dynamic one
/// taking what the others leave.
Arrays Reshape(const Step& step) {
    // Starts from a whole copy of the operand, because the element type and the values carry over
    // and just the dimensions are replaced at the end.
    Array result = step.Operand(0);
    std::vector<uint32_t> extents(step.ResultShape().GetDimensions().begin(),
                                  step.ResultShape().GetDimensions().end());
    size_t known = 1;
    // Points into `extents`, so the vector must not grow or shrink between here and the write
    // through the pointer.
    uint32_t* dynamic = nullptr;
    for (uint32_t& extent : extents) {
        if (extent == Dimensions::kDynamic) {
            if (dynamic != nullptr) {
                Refuse(step.layer, "its result has more than one dynamic extent");
            }
            dynamic = &extent;
        } else {
            known *= extent;
        }
    }
    if (dynamic != nullptr) {
        // The test for zero has to come first, since a remainder by zero is undefined. With 24
        // elements and a result of [2, dynamic, 3], known is 6, 24 % 6 is 0 and the dynamic extent
        // becomes 4.
        if (known == 0 || result.GetSize() % known != 0) {
            Refuse(step.layer, "its input does not fill the result");
        }
        *dynamic = static_cast<uint32_t>(result.GetSize() / known);
    }
    result.dimensions = DimsOf(extents);
    return {result};
}

// Serves both the identity and the relayout rows of the table: in this evaluator a relayout
// changes neither the values nor the extents of its operand.
Arrays Copy(const Step& step) {
    return {step.Operand(0)};
}

/// Result extent i is input extent permutation[i].
Arrays Transpose(const Step& step) {
    const Array& input = step.Operand(0);
    const std::vector<int64_t> permutation = step.Integers(1);
    const size_t rank = input.GetRank();
    if (permutation.size() != rank) {
        Refuse(step.layer, "the permutation does not have one entry per axis");
    }
    std::vector<uint32_t> extents(rank);
    std::vector<bool> seen(rank, false);
    for (size_t axis = 0; axis < rank; ++axis) {
        const int64_t from = permutation[axis];
        // The range tests must precede seen[from], which they keep within bounds. Together with
        // the size check, the ban on repeats means that each input axis is named exactly once, so
        // the loop below overwrites the whole of `source` for every element.
        if (from < 0 || from >= static_cast<int64_t>(rank) || seen[from]) {
            Refuse(step.layer, "the permutation is not one");
        }
        seen[from] = true;
        extents[axis] = input.GetExtent(from);
    }
    Array result = Filled(input.dataType, DimsOf(extents));
    std::vector<uint32_t> source(rank);
    for (size_t index = 0; index < result.values.size(); ++index) {
        const std::vector<uint32_t> coordinates = Coordinates(result.dimensions, index);
        for (size_t axis = 0; axis < rank; ++axis) {
            // Walks the result and looks up where each element came from. With input [2, 3, 4] and
            // permutation {2, 0, 1} the result is [4, 2, 3], and its element (3, 1, 2) is read
            // from input (1, 2, 3).
            source[permutation[axis]] = coordinates[axis];
        }
        result.values[index] = input.values[FlatIndex(input.dimensions, source)];
    }
    return {result};
}

/// The inputs one after the other along the axis.
Arrays Concat(const Step& step) {
    const size_t axis = step.As<qir::ConcatLayer>().mAxis;
    const Array& first = step.Operand(0);
    if (axis >= first.GetRank()) {
        Refuse(step.layer, "the axis lies outside the inputs' rank");
    }
    std::vector<uint32_t> extents = ExtentsOf(first);
    // Cleared because the loop below adds the extent of every input, the first one included.
    extents[axis] = 0;
    for (const Array& input : step.operands) {
        for (size_t other = 0; other < first.GetRank(); ++other) {
            // The rank comparison comes first so that GetExtent(other) is asked only of an input
            // known to have that axis. It can sit inside the loop because the axis check above has
            // refused rank 0, so the loop runs at least once.
            if (input.GetRank() != first.GetRank() ||
                (other != axis && input.GetExtent(other) != first.GetExtent(other))) {
                Refuse(step.layer, "its inputs differ in an extent other than the axis");
            }
        }
        extents[axis] += input.GetExtent(axis);
    }
    Array result = Filled(first.dataType, DimsOf(extents));
    const size_t outer = Outer(first, axis);
    const size_t inner = Inner(first, axis);
    size_t position = 0;
    // Each outer block of the result takes one run from every input in operand order. Joining [2,
    // 1] and [2, 2] along axis 1 gives runs of 1 and 2, so the result holds a0 b0 b1 a1 b2 b3.
    for (size_t block = 0; block < outer; ++block) {
        for (const Array& input : step.operands) {
            // The run length belongs to this input alone, so block * run is an offset into it,
            // while `position` moves through the result without a gap.
            const size_t run = input.GetExtent(axis) * inner;
            for (size_t k = 0; k < run; ++k) {
                result.values[position++] = input.values[block * run + k];
            }
        }
    }
    return {result};
}

/// The (before, after) amounts of each axis.
std::vector<std::pair<int64_t, int64_t>> PadAmounts(const Step& step, size_t rank) {
    // The amounts lie flat with the two of an axis side by side: {1, 2, 0, 3} becomes (1, 2) for
    // axis 0 and (0, 3) for axis 1. Pad and MirrorPad both take them from operand 1.
    const std::vector<int64_t> amounts = step.Integers(1);
    if (amounts.size() != 2 * rank) {
        Refuse(step.layer, "the paddings do not hold two amounts per axis");
    }
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t axis = 0; axis < rank; ++axis) {
        if (amounts[2 * axis] < 0 || amounts[2 * axis + 1] < 0) {
            Refuse(step.layer, "a padding amount is negative");
        }
        pairs.emplace_back(amounts[2 * axis], amounts[2 * axis + 1]);
    }
    return pairs;
}

/// Fills a padded result: `source(axis, position)` maps a padded position to an input one, or
/// to -1 for the pad value.
template <typename Source>
Array Padded(const Step& step, double padValue, Source source) {
    const Array& input = step.Operand(0);
    const auto pairs = PadAmounts(step, input.GetRank());
    std::vector<uint32_t> extents = ExtentsOf(input);
    for (size_t axis = 0; axis < extents.size(); ++axis) {
        extents[axis] += static_cast<uint32_t>(pairs[axis].first + pairs[axis].second);
    }
    Array result = Filled(input.dataType, DimsOf(extents));
    std::vector<uint32_t> from(extents.size());
    for (size_t index = 0; index < result.values.size(); ++index) {
        const std::vector<uint32_t> coordinates = Coordinates(result.dimensions, index);
        bool inside = true;
        // Stops at the first axis that falls on the border. `from` is then incomplete, and holds a
        // wrapped -1 for that axis, but it is not read because the pad value is chosen instead.
        for (size_t axis = 0; axis < extents.size() && inside; ++axis) {
            // Taking off the leading amount turns a result coordinate into an input one, which may
            // be negative and so has to be signed. An extent of 3 padded by (2, 1) has result
            // coordinates 0 to 5, passed to `source` as -2 to 3.
            const int64_t position = source(axis, int64_t{coordinates[axis]} - pairs[axis].first);
            inside = position >= 0;
            from[axis] = static_cast<uint32_t>(position);
        }
        result.values[index] = inside ? input.values[FlatIndex(input.dimensions, from)] : padValue;
    }
    return result;
}

/// A constant border: the pad value's real value, or 0 without one.
Arrays Pad(const Step& step) {
    const Array& input = step.Operand(0);
    const Array& padValue = step.Operand(2);
    const double value = padValue.values.empty() ? 0.0 : padValue.values[0];
    return {Padded(step, value, [&](size_t axis, int64_t position) -> int64_t {
        // Positions on either side of the input map to -1, which makes Padded write the pad value.
        return position >= 0 && position < input.GetExtent(axis) ? position : -1;
    })};
}

/// REFLECT mirrors about the edge element, SYMMETRIC repeats it.
Arrays MirrorPad(const Step& step) {
    const Array& input = step.Operand(0);
    const bool symmetric =
        step.As<qir::MirrorPadLayer>().mMode == qir::MirrorPadLayer::Mode::SYMMETRIC;
    const auto pairs = PadAmounts(step, input.GetRank());
    for (size_t axis = 0; axis < input.GetRank(); ++axis) {
        // The widest border that one reflection can fill. REFLECT skips the edge element and so
        // has one element fewer: an extent of 3 allows 2 with REFLECT and 3 with SYMMETRIC. An
        // axis of extent 0 has room -1 under REFLECT and is refused even with no padding.
        const int64_t room = int64_t{input.GetExtent(axis)} - (symmetric ? 0 : 1);
        if (pairs[axis].first > room || pairs[axis].second > room) {
            Refuse(step.layer, "a padding amount is wider than its mirror");
        }
    }
    // The width check above keeps each mirrored position inside the input, so this function
    // returns nothing negative and the 0.0 passed as pad value is not used.
    return {Padded(step, 0.0, [&](size_t axis, int64_t position) -> int64_t {
        const int64_t extent = input.GetExtent(axis);
        if (position < 0) {
            // Position -1 becomes 0 with SYMMETRIC, the edge itself, and 1 with REFLECT, its
            // neighbour.
            return symmetric ? -position - 1 : -position;
        }
        if (position >= extent) {
            // For an extent of 3, position 3 becomes 2 with SYMMETRIC and 1 with REFLECT.
            return symmetric ? 2 * extent - 1 - position : 2 * extent - 2 - position;
        }
        return position;
    })};
}

/// Elements begin[i] + stride[i] x k of each axis, for the result's extents.
Array Strided(const Step& step, const std::vector<int64_t>& begin,
              const std::vector<int64_t>& stride, const std::vector<uint32_t>& extents) {
    const Array& input = step.Operand(0);
    Array result = Filled(input.dataType, DimsOf(extents));
    std::vector<uint32_t> from(extents.size());
    for (size_t index = 0; index < result.values.size(); ++index) {
        const std::vector<uint32_t> coordinates = Coordinates(result.dimensions, index);
        for (size_t axis = 0; axis < extents.size(); ++axis) {
            // A negative stride walks backwards: begin 4, stride -2 and a result extent of 3 read
            // positions 4, 2 and 0.
            const int64_t position = begin[axis] + stride[axis] * coordinates[axis];
            // Bounds are tested on the positions actually read, so callers need not work out where
            // a slice ends. A result without elements passes whatever its begin is.
            if (position < 0 || position >= input.GetExtent(axis)) {
                Refuse(step.layer, "the slice reaches outside its input");
            }
            from[axis] = static_cast<uint32_t>(position);
        }
        result.values[index] = input.values[FlatIndex(input.dimensions, from)];
    }
    return result;
}

/// A size of -1 runs to the end of its axis.
Arrays Slice(const Step& step) {
    const Array& input = step.Operand(0);
    const std::vector<int64_t> begin = step.Integers(1);
    const std::vector<int64_t> size = step.Integers(2);
    const size_t rank = input.GetRank();
    if (begin.size() != rank || size.size() < rank) {
        Refuse(step.layer, "begin and size do not cover every axis");
    }
    std::vector<uint32_t> extents(rank);
    for (size_t axis = 0; axis < rank; ++axis) {
        // Since -1 is handled before the sign test, it is the one negative size accepted. An
        // extent of 10 with begin 4 and size -1 gives 6; a begin past the end gives a negative
        // extent and is refused below. A size that is too large is left for Strided to catch.
        const int64_t extent = size[axis] == -1 ? input.GetExtent(axis) - begin[axis] : size[axis];
        if (extent < 0) {
            Refuse(step.layer, "a slice size is negative");
        }
        extents[axis] = static_cast<uint32_t>(extent);
    }
    return {Strided(step, begin, std::vector<int64_t>(rank, 1), extents)};
}

/// The end is implied by the result's extents.
Arrays StridedSlice(const Step& step) {
    const std::vector<int64_t> begin = step.Integers(1);
    const std::vector<int64_t> stride = step.Integers(2);
    const Dimensions& dims = step.ResultDims();
    // Strided uses the result's axis number to index begin, stride and the input alike, so all
    // three must match the result's rank before it is called.
    if (begin.size() != dims.GetRank() || stride.size() != dims.GetRank() ||
        step.Operand(0).GetRank() != dims.GetRank()) {
        Refuse(step.layer, "begin and stride do not cover every axis");
    }
    return {Strided(step, begin, stride, {dims.begin(), dims.end()})};
}

/// Result [input before the axis, indices, input after the axis].
Arrays Gather(const Step& step) {
    const Array& input = step.Operand(0);
    const Array& indices = step.Operand(1);
    const size_t axis = step.As<qir::GatherLayer>().mAxis;
    if (axis >= input.GetRank()) {
        Refuse(step.layer, "the axis lies outside the input's rank");
    }
    // The indices operand is used in two ways: its dimensions shape the result, and its values,
    // read here as integers, choose the elements.
    const std::vector<int64_t> chosen = step.Integers(1);
    const size_t extent = input.GetExtent(axis);
    const size_t inner = Inner(input, axis);
    const size_t outer = Outer(input, axis);
    // The indexed axis gives way to all the axes of the indices. Input [5, 3] with axis 0 and
    // indices of shape [2, 2] gives [2, 2, 3]; indices of rank 0 simply remove the axis.
    std::vector<uint32_t> extents(input.dimensions.begin(), input.dimensions.begin() + axis);
    extents.insert(extents.end(), indices.dimensions.begin(), indices.dimensions.end());
    extents.insert(extents.end(), input.dimensions.begin() + axis + 1, input.dimensions.end());
    Array result = Filled(input.dataType, DimsOf(extents));
    size_t position = 0;
    for (size_t block = 0; block < outer; ++block) {
        for (const int64_t index : chosen) {
            // Indices may repeat and come in any order, as each is looked up by itself. The extent
            // is cast to a signed type so that the comparison stays signed.
            if (index < 0 || index >= static_cast<int64_t>(extent)) {
                Refuse(step.layer, "an index lies outside the axis");
            }
            for (size_t k = 0; k < inner; ++k) {
                // For input [2, 3], axis 1, block 1 and index 2, the element read is (1 * 3 + 2) *
                // 1 + 0 = 5, the last one.
                result.values[position++] =
                    input.values[(block * extent + static_cast<size_t>(index)) * inner + k];
            }
        }
    }
    return {result};
}

/// Consecutive runs along the axis, as long as each result's extent there.
Arrays Split(const Step& step) {
    const Array& input = step.Operand(0);
    const size_t axis = step.As<qir::SplitLayer>().mAxis;
    if (axis >= input.GetRank()) {
        Refuse(step.layer, "the axis lies outside the input's rank");
    }
    const size_t inner = Inner(input, axis);
    const size_t extent = input.GetExtent(axis);
    const size_t outer = Outer(input, axis);
    Arrays results;
    // Where the current result begins along the axis. It carries over from one result to the next,
    // so the results have to be visited in order.
    size_t start = 0;
    for (size_t index = 0; index < step.layer.GetNumResults(); ++index) {
        const Dimensions& dims = step.ResultDims(index);
        // The axis is known to be below the input's rank, so equal ranks also make it a valid
        // position in the result's dimensions read next.
        if (dims.GetRank() != input.GetRank()) {
            Refuse(step.layer, "a result does not have the input's rank");
        }
        const size_t size = dims.GetDims()[axis];
        std::vector<uint32_t> extents = ExtentsOf(input);
        extents[axis] = static_cast<uint32_t>(size);
        Array result = Filled(input.dataType, DimsOf(extents));
        size_t position = 0;
        for (size_t block = 0; block < outer; ++block) {
            for (size_t k = 0; k < size * inner; ++k) {
                // The block offset steps by the input's extent and not by this result's size. If
                // an extent of 5 is split into 2 and 3, the second result has start 2 and with
                // inner 1 reads block 1 from 1 * 5 + 2 = 7.
                result.values[position++] = input.values[(block * extent + start) * inner + k];
            }
        }
        start += size;
        results.push_back(std::move(result));
    }
    if (start != extent) {
        Refuse(step.layer, "its results do not cover the axis");
    }
    return results;
}

/// The inputs stacked along a new axis of the result.
Arrays Pack(const Step& step) {
    const Array& first = step.Operand(0);
    const size_t axis = step.As<qir::PackLayer>().mAxis;
    // An axis equal to the rank is allowed, unlike in Concat: the new axis then goes last and the
    // inputs are interleaved element by element.
    if (axis > first.GetRank()) {
        Refuse(step.layer, "the axis lies outside the result's rank");
    }
    for (const Array& input : step.operands) {
        // Equal extents let a single `inner` and a single block offset serve every input.
        if (!(input.dimensions == first.dimensions)) {
            Refuse(step.layer, "its inputs differ in extents");
        }
    }
    std::vector<uint32_t> extents = ExtentsOf(first);
    extents.insert(extents.begin() + axis, static_cast<uint32_t>(step.operands.size()));
    Array result = Filled(first.dataType, DimsOf(extents));
    const size_t outer = Outer(first, axis);
    // Counts the elements from the axis onwards. Inner would leave out the input's own extent at
    // that axis, which stays in the result behind the new one. Two inputs of [2, 3] packed at axis
    // 1 give outer 2, inner 3 and a result of [2, 2, 3]. The max avoids dividing by zero when an
    // earlier extent is 0.
    const size_t inner = first.GetSize() / std::max<size_t>(outer, 1);
    size_t position = 0;
    for (size_t block = 0; block < outer; ++block) {
        for (const Array& input : step.operands) {
            for (size_t k = 0; k < inner; ++k) {
                result.values[position++] = input.values[block * inner + k];
            }
        }
    }
    return {result};
}

/// One result per element of the axis, without that axis.
Arrays Unpack(const Step& step) {
    const Array& input = step.Operand(0);
    const size_t axis = step.As<qir::UnpackLayer>().mAxis;
    // The second test ties the loop over `extent` to the number of results the layer declares, and
    // the rank test must come before it because it makes GetExtent(axis) valid.
    if (axis >= input.GetRank() || input.GetExtent(axis) != step.layer.GetNumResults()) {
        Refuse(step.layer, "the axis does not have one element per result");
    }
    const size_t inner = Inner(input, axis);
    const size_t extent = input.GetExtent(axis);
    const size_t outer = Outer(input, axis);
    std::vector<uint32_t> extents = ExtentsOf(input);
    extents.erase(extents.begin() + axis);
    Arrays results;
    for (size_t part = 0; part < extent; ++part) {
        Array result = Filled(input.dataType, DimsOf(extents));
        for (size_t block = 0; block < outer; ++block) {
            for (size_t k = 0; k < inner; ++k) {
                // Picks one slot of the axis from each block. For input [2, 3], axis 1 and part 1
                // these are input elements 1 and 4, which become result elements 0 and 1.
                result.values[block * inner + k] =
                    input.values[(block * extent + part) * inner + k];
            }
        }
        results.push_back(std::move(result));
    }
    return results;
}

/// The input repeated `multiples[i]` times along axis i.
Arrays Tile(const Step& step) {
    const Array& input = step.Operand(0);
    const std::vector<int64_t> multiples = step.Integers(1);
    if (multiples.size() != input.GetRank()) {
        Refuse(step.layer, "the multiples do not have one entry per axis");
    }
    std::vector<uint32_t> extents = ExtentsOf(input);
    for (size_t axis = 0; axis < extents.size(); ++axis) {
        if (multiples[axis] < 0) {
            Refuse(step.layer, "a multiple is negative");
        }
        // A multiple of 0 is accepted and gives a result without elements.
        extents[axis] *= static_cast<uint32_t>(multiples[axis]);
    }
    Array result = Filled(input.dataType, DimsOf(extents));
    for (size_t index = 0; index < result.values.size(); ++index) {
        std::vector<uint32_t> coordinates = Coordinates(result.dimensions, index);
        for (size_t axis = 0; axis < coordinates.size(); ++axis) {
            // Wraps a result coordinate back into the input: with extent 3, coordinate 7 reads 1.
            // The remainder is never taken by zero, because an input extent of 0 leaves the result
            // empty and the loop does not run.
            coordinates[axis] %= input.GetExtent(axis);
        }
        result.values[index] = input.values[FlatIndex(input.dimensions, coordinates)];
    }
    return {result};
}

/// The order of elements reversed along each listed axis.
Arrays Reverse(const Step& step) {
    const Array& input = step.Operand(0);
    std::vector<bool> reversed(input.GetRank(), false);
    for (const int64_t axis : step.Integers(1)) {
        // Setting a flag makes a repeated axis harmless: listed twice, it is still reversed once.
        reversed[NormalizedAxis(step.layer, axis, input.GetRank())] = true;
    }
    // The copy supplies the type and extents, and its values are all overwritten. Reads go to
    // `input`, so elements already written do not affect later ones.
    Array result = input;
    for (size_t index = 0; index < result.values.size(); ++index) {
        std::vector<uint32_t> coordinates = Coordinates(input.dimensions, index);
        for (size_t axis = 0; axis < coordinates.size(); ++axis) {
            if (reversed[axis]) {
                // With an extent of 4, coordinate 0 reads 3 and coordinate 3 reads 0.
                coordinates[axis] = input.GetExtent(axis) - 1 - coordinates[axis];
            }
        }
        result.values[index] = input.values[FlatIndex(input.dimensions, coordinates)];
    }
    return {result};
}

// The check comes before the cast, where a negative size would wrap to a huge one. Refusing 0 also
// keeps the divisions and remainders by the block size in DepthToSpace and SpaceToDepth defined.
uint32_t BlockSize(const Step& step, int32_t blockSize) {
    if (blockSize < 1) {
        Refuse(step.layer, "the block size is below 1");
    }
    return static_cast<uint32_t>(blockSize);
}

/// Output [N, H b, W b, C / b^2]: the channel block (dh b + dw) of an input element goes to
/// (h b + dh, w b + dw).
Arrays DepthToSpace(const Step& step) {
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const uint32_t b = BlockSize(step, step.As<qir::DepthToSpaceLayer>().mBlockSize);
    const uint32_t channels = input.GetExtent(3) / (b * b);
    // Multiplying back exposes a remainder lost by the integer division: 10 channels with b = 2
    // give 2, and 2 * 4 is not 10.
    if (channels * b * b != input.GetExtent(3)) {
        Refuse(step.layer, "the channels do not split into blocks");
    }
    Array result = Filled(input.dataType, {input.GetExtent(0), input.GetExtent(1) * b,
                                           input.GetExtent(2) * b, channels});
    for (uint32_t n = 0; n < result.GetExtent(0); ++n) {
        for (uint32_t h = 0; h < result.GetExtent(1); ++h) {
            for (uint32_t w = 0; w < result.GetExtent(2); ++w) {
                for (uint32_t c = 0; c < channels; ++c) {
                    // With b = 2, result position h = 3, w = 2 has block 1 * 2 + 0 = 2. It reads
                    // input cell (1, 1), starting at channel 2 * channels.
                    const uint32_t block = (h % b) * b + w % b;
                    At(result, n, h, w, c) = At(input, n, h / b, w / b, block * channels + c);
                }
            }
        }
    }
    return {result};
}

/// The inverse of DepthToSpace: output [N, H / b, W / b, C b^2].
Arrays SpaceToDepth(const Step& step) {
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const uint32_t b = BlockSize(step, step.As<qir::SpaceToDepthLayer>().mBlockSize);
    const uint32_t channels = input.GetExtent(3);
    if (input.GetExtent(1) % b != 0 || input.GetExtent(2) % b != 0) {
        Refuse(step.layer, "the spatial extents do not split into blocks");
    }
    Array result = Filled(input.dataType, {input.GetExtent(0), input.GetExtent(1) / b,
                                           input.GetExtent(2) / b, channels * b * b});
    // Runs over the input's elements, where DepthToSpace runs over the result's. The block formula
    // is the same in both and must stay so, or the two stop being inverses.
    for (uint32_t n = 0; n < input.GetExtent(0); ++n) {
        for (uint32_t h = 0; h < input.GetExtent(1); ++h) {
            for (uint32_t w = 0; w < input.GetExtent(2); ++w) {
                for (uint32_t c = 0; c < channels; ++c) {
                    // With b = 2, input position h = 5, w = 2 has block 1 * 2 + 0 = 2, so its
                    // channels go to result cell (2, 1) from channel 2 * channels on.
                    const uint32_t block = (h % b) * b + w % b;
                    At(result, n, h / b, w / b, block * channels + c) = At(input, n, h, w, c);
                }
            }
        }
    }
    return {result};
}

/// Two block sizes (height, width) from an operand.
std::pair<uint32_t, uint32_t> Blocks(const Step& step) {
    // Used by BatchToSpace and SpaceToBatch, which divide by both sizes and therefore need them to
    // be at least 1. Entries after the second are not read.
    const std::vector<int64_t> blocks = step.Integers(1);
    if (blocks.size() < 2 || blocks[0] < 1 || blocks[1] < 1) {
        Refuse(step.layer, "the block sizes are not two positive numbers");
    }
    return {static_cast<uint32_t>(blocks[0]), static_cast<uint32_t>(blocks[1])};
}

/// Four non-negative amounts (top, bottom, left, right) from an operand.
std::vector<int64_t> Borders(const Step& step, size_t operand) {
    const std::vector<int64_t> borders = step.Integers(operand);
    if (borders.size() < 4) {
        Refuse(step.layer, "the crops or paddings do not hold four amounts");
    }
    return borders;
}

/// Output [N / (b0 b1), H b0 - top - bottom, W b1 - left - right, C]: batch (dh b1 + dw) N'
/// + n of the input holds the elements at (h b0 + dh, w b1 + dw) of batch n, before cropping.
Arrays BatchToSpace(const Step& step) {
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const auto [b0, b1] = Blocks(step);
    const std::vector<int64_t> crops = Borders(step, 2);
    const uint32_t batches = input.GetExtent(0) / (b0 * b1);
    // Computed in signed 64 bits so that crops larger than the enlarged extent give a negative
    // number, which the check below refuses, and not a wrapped one.
    const int64_t height = int64_t{input.GetExtent(1)} * b0 - crops[0] - crops[1];
    const int64_t width = int64_t{input.GetExtent(2)} * b1 - crops[2] - crops[3];
    if (batches * b0 * b1 != input.GetExtent(0) || height <= 0 || width <= 0) {
        Refuse(step.layer, "the input does not fill the blocks and crops");
    }
    Array result = Filled(input.dataType, {batches, static_cast<uint32_t>(height),
                                           static_cast<uint32_t>(width), input.GetExtent(3)});
    for (uint32_t n = 0; n < batches; ++n) {
        for (uint32_t h = 0; h < height; ++h) {
            for (uint32_t w = 0; w < width; ++w) {
                // Adding the leading crop gives the position in the uncropped image, from which
                // both the input cell and the block are derived.
                const auto y = static_cast<uint32_t>(h + crops[0]);
                const auto x = static_cast<uint32_t>(w + crops[2]);
                // With 2 x 2 blocks and 8 input batches, `batches` is 2. For n = 1, y = 3 and x =
                // 4 the input batch is ((1 * 2) + 0) * 2 + 1 = 5, and the cell is (1, 2).
                const uint32_t batch = ((y % b0) * b1 + x % b1) * batches + n;
                for (uint32_t c = 0; c < input.GetExtent(3); ++c) {
                    At(result, n, h, w, c) = At(input, batch, y / b0, x / b1, c);
                }
            }
        }
    }
    return {result};
}

/// The inverse of BatchToSpace, with zero padding (top, bottom, left, right) in place of crops.
Arrays SpaceToBatch(const Step& step) {
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const auto [b0, b1] = Blocks(step);
    const std::vector<int64_t> pads = Borders(step, 2);
    const int64_t height = input.GetExtent(1) + pads[0] + pads[1];
    const int64_t width = input.GetExtent(2) + pads[2] + pads[3];
    // Negative amounts are refused here, and the divisibility tests apply to the extents after
    // padding: a height of 3 with one row of padding suits a block of 2.
    if (std::min({pads[0], pads[1], pads[2], pads[3]}) < 0 || height % b0 != 0 || width % b1 != 0) {
        Refuse(step.layer, "the padded input does not split into blocks");
    }
    const uint32_t batches = input.GetExtent(0);
    Array result = Filled(input.dataType, {batches * b0 * b1, static_cast<uint32_t>(height / b0),
                                           static_cast<uint32_t>(width / b1), input.GetExtent(3)});
    for (uint32_t batch = 0; batch < result.GetExtent(0); ++batch) {
        // Undoes the numbering block * batches + n used by BatchToSpace. With no input batches the
        // result has none either, so the loop is not entered and there is no division by zero.
        const uint32_t n = batch % batches;
        const uint32_t block = batch / batches;
        for (uint32_t h = 0; h < result.GetExtent(1); ++h) {
            for (uint32_t w = 0; w < result.GetExtent(2); ++w) {
                // block / b1 is the row within the block and block % b1 the column. The sum is
                // signed because taking off the padding can go below 0: with 2 x 2 blocks and one
                // row on top, block 1 at h = 0 gives y = -1.
                const int64_t y = int64_t{h} * b0 + block / b1 - pads[0];
                const int64_t x = int64_t{w} * b1 + block % b1 - pads[2];
                if (y < 0 || y >= input.GetExtent(1) || x < 0 || x >= input.GetExtent(2)) {
                    // A position in the padding has no input element, so the result keeps what
                    // Filled put there.
                    continue;
                }
                for (uint32_t c = 0; c < input.GetExtent(3); ++c) {
                    At(result, batch, h, w, c) = At(input, n, y, x, c);
                }
            }
        }
    }
    return {result};
}

/// The axis seen as [groups, C / groups], transposed: result element i g + j is input element
/// j (C / groups) + i.
Arrays ChannelShuffle(const Step& step) {
    const auto& layer = step.As<qir::ChannelShuffleLayer>();
    const Array& input = step.Operand(0);
    if (layer.mAxis >= input.GetRank()) {
        Refuse(step.layer, "the axis lies outside the input's rank");
    }
    const size_t extent = input.GetExtent(layer.mAxis);
    const size_t groups = layer.mNumGroups;
    if (groups == 0 || extent % groups != 0) {
        Refuse(step.layer, "the axis does not split into its groups");
    }
    const size_t perGroup = extent / groups;
    const size_t inner = Inner(input, layer.mAxis);
    Array result = input;
    for (size_t index = 0; index < input.values.size(); ++index) {
        // The coordinate along the axis, recovered from the flat index. An empty input does not
        // reach this line, so neither `inner` nor `extent` can be 0 here.
        const size_t position = (index / inner) % extent;
        // An extent of 6 in 2 groups has perGroup 3 and reads sources 0, 3, 1, 4, 2, 5. Position
        // 3, for example, gives 1 * 3 + 1 = 4.
        const size_t source = (position % groups) * perGroup + position / groups;
        // Moves back to the start of the axis and forward to the source, leaving the coordinates
        // on the other axes unchanged.
        result.values[index] = input.values[index - position * inner + source * inner];
    }
    return {result};
}

/// Every element of the result's extents the first element of the value.
Arrays Fill(const Step& step) {
    // The value is operand 1. Operand 0 is not consulted, as the extents come from the result's
    // declared dimensions.
    const Array& value = step.Operand(1);
    if (value.values.empty()) {
        Refuse(step.layer, "the value is empty");
    }
    return {Filled(value.dataType, step.ResultDims(), value.values[0])};
}

// Pairs each layer kind with the function that evaluates it. A rule added above takes effect only
// once it has a row here, and one function may serve several kinds, as Copy does.
const RuleRow kRows[] = {
    {Kind::ReshapeLayer, Reshape},
    {Kind::IdentityLayer, Copy},
    {Kind::RelayoutLayer, Copy},
    {Kind::TransposeLayer, Transpose},
    {Kind::ConcatLayer, Concat},
    {Kind::PadLayer, Pad},
    {Kind::MirrorPadLayer, MirrorPad},
    {Kind::SliceLayer, Slice},
    {Kind::StridedSliceLayer, StridedSlice},
    {Kind::GatherLayer, Gather},
    {Kind::SplitLayer, Split},
    {Kind::PackLayer, Pack},
    {Kind::UnpackLayer, Unpack},
    {Kind::TileLayer, Tile},
    {Kind::ReverseLayer, Reverse},
    {Kind::DepthToSpaceLayer, DepthToSpace},
    {Kind::SpaceToDepthLayer, SpaceToDepth},
    {Kind::BatchToSpaceLayer, BatchToSpace},
    {Kind::SpaceToBatchLayer, SpaceToBatch},
    {Kind::ChannelShuffleLayer, ChannelShuffle},
    {Kind::FillLayer, Fill},
};

}  // namespace

// The returned view refers to kRows itself, which has static storage and so outlives the call.
ArrayRef<RuleRow> DataMovementRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
