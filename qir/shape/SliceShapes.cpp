// Kinds that cut or stack tensors: slices, splits, packs and unpacks.

#include "qavren/common/Arithmetic.h"
#include "qavren/qir/shape/ShapeDerivation.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

// It doubles as the lower bound for a requested size, so -2 and below are refused while -1 is
// accepted.
constexpr int32_t kToTheEnd = -1;

}  // namespace

// A size of -1 runs to the end of its axis.
Derived DeriveShapeImpl(const SliceLayer& layer, ArrayRef<Dimensions> operands) {
    // The result shape comes from operand values, not just operand shapes: begin and size have to
    // be constants, and the input fully static, before an extent can be computed.
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!check.Static("input shape", input)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> begin = check.ConstantInts("begin", layer.GetBegin());
    // The loops below index begin by axis, so its length has to match the rank first.
    if (!begin || !check.Equal("input rank", input.GetRank(), "begin size", begin->size())) {
        return std::nullopt;
    }
    const ArrayRef<uint32_t> extents = input.GetDims();
    for (size_t axis = 0; axis < extents.size(); ++axis) {
        // A begin index lies in [0, extent). One equal to the extent is refused, even where the
        // requested size is 0, and so is every begin on an axis of extent 0.
        if (!check.AtLeast("begin index", (*begin)[axis], "0", 0) ||
            !check.Smaller("begin index", (*begin)[axis], "input dimensions", extents[axis])) {
            return std::nullopt;
        }
    }
    const std::optional<ArrayRef<int32_t>> sizes =
        check.ConstantInts("sliceSize", layer.GetOperand(2));
    // A longer size list is accepted; entries past the input rank are never read.
    if (!sizes ||
        !check.AtLeast("number of sliceSize", sizes->size(), "input rank", input.GetRank())) {
        return std::nullopt;
    }
    Extents result;
    for (size_t axis = 0; axis < extents.size(); ++axis) {
        const int32_t size = (*sizes)[axis];
        // Added in 64 bits, because begin and size can each be close to the int32_t maximum.
        const int64_t end = int64_t{(*begin)[axis]} + size;
        // With a size of -1 the computed end means nothing (begin - 1), so the bound is tested for
        // explicit sizes alone.
        if (!check.AtLeast("sliceSize[i]", size, "-1", kToTheEnd) ||
            (size != kToTheEnd && !check.AtLeast("input dimensions[i]", extents[axis],
                                                 "begin[i] + sliceSize[i]", end))) {
            return std::nullopt;
        }
        // For an extent of 10 and a begin of 3, size -1 gives 7 and size 4 gives 4. The earlier
        // checks keep the subtraction from wrapping.
        result.push_back(size == kToTheEnd ? extents[axis] - static_cast<uint32_t>((*begin)[axis])
                                           : static_cast<uint32_t>(size));
    }
    return Single(Dimensions(result));
}

// Every axis is sliced from its begin to its end.
Derived DeriveShapeImpl(const StridedSliceLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const size_t rank = input.GetRank();
    const std::optional<ArrayRef<int32_t>> begin = check.ConstantInts("begin", layer.GetBegin());
    if (!begin || !check.Equal("input rank", rank, "begin size", begin->size())) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> strides =
        check.ConstantInts("stride", layer.GetOperand(2));
    if (!strides || !check.Equal("input rank", rank, "stride size", strides->size())) {
        return std::nullopt;
    }
    for (const int32_t index : *begin) {
        if (!check.AtLeast("begin index", index, "0", 0)) {
            return std::nullopt;
        }
    }
    // The stride becomes an unsigned divisor below: zero could not divide, and a negative one
    // would turn into a huge number.
    for (const int32_t stride : *strides) {
        if (!check.Greater("stride size", stride, "0", 0)) {
            return std::nullopt;
        }
    }
    if (!check.Static("input shape", input)) {
        return std::nullopt;
    }
    Extents result;
    for (size_t axis = 0; axis < rank; ++axis) {
        const uint32_t extent = input.GetDims()[axis];
        // A begin inside the axis keeps the unsigned subtraction below from wrapping and leaves at
        // least one element.
        if (!check.Greater("input dimensions", extent, "begin index", (*begin)[axis])) {
            return std::nullopt;
        }
        // Extent 10, begin 1 and stride 4 leave 9 elements, and 9 / 4 rounded up is 3: the
        // positions 1, 5 and 9.
        result.push_back(CeilDivide(extent - static_cast<uint32_t>((*begin)[axis]),
                                    static_cast<uint32_t>((*strides)[axis])));
    }
    return Single(Dimensions(result));
}

// The split sizes are the extents along the axis of the results that the layer was built with.
Derived DeriveShapeImpl(const SplitLayer& layer, ArrayRef<Dimensions> operands) {
    // Only the split axis has to be static. Other extents are copied from the input into each part
    // as they are.
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const uint32_t axis = layer.mAxis;
    if (!check.Greater("input rank", input.GetRank(), "split axis", axis) ||
        !check.StaticAt("input dimensions", input, axis)) {
        return std::nullopt;
    }
    Extents sizes;
    for (const OpResult& result : layer.GetResults()) {
        const Dimensions& dims = result.GetShape().GetDimensions();
        if (!check.Greater("result rank", dims.GetRank(), "split axis", axis) ||
            !check.StaticAt("result dimensions", dims, axis)) {
            return std::nullopt;
        }
        sizes.push_back(dims.GetDims()[axis]);
    }
    // Added without wrapping, so that sizes too large for the input cannot sum up to it.
    uint64_t sum = 0;
    for (const uint32_t size : sizes) {
        sum += size;
    }
    if (!check.Equal("input dimensions[axis]", input.GetDims()[axis], "sum of split sizes", sum)) {
        return std::nullopt;
    }
    DimensionsList parts;
    // One working copy serves all parts, as just the split axis changes: [2, 10, 3] split on axis
    // 1 into 4 and 6 gives [2, 4, 3] and [2, 6, 3].
    Extents extents = ExtentsOf(input);
    for (const uint32_t size : sizes) {
        extents[axis] = size;
        parts.push_back(Dimensions(extents));
    }
    return parts;
}

// Looks at the first GetNumOperands() shapes of the list, so the list must hold at least that
// many.
Derived DeriveShapeImpl(const PackLayer& layer, ArrayRef<Dimensions> all) {
    const ShapeCheck check(layer);
    const ArrayRef<Dimensions> operands(all.data(), layer.GetNumOperands());
    // Emptiness is tested first, since the first operand serves as the reference for the rest.
    if (!check.Greater("number of inputs", operands.size(), "0", 0) ||
        !check.Require(HasSameRank(operands), "inputs to pack should have the same ranks.")) {
        return std::nullopt;
    }
    const Dimensions& first = operands[0];
    for (const Dimensions& dims : operands) {
        if (!check.Require(dims == first, "inputs to pack should have the same dimensions.")) {
            return std::nullopt;
        }
    }
    const uint32_t axis = layer.mAxis;
    // The axis may equal the rank, which puts the new axis last. Three inputs of [2, 5] pack to
    // [3, 2, 5] on axis 0 and to [2, 5, 3] on axis 2.
    if (!check.AtLeast("input rank", first.GetRank(), "axis", axis)) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(first);
    extents.insert(extents.begin() + axis, static_cast<uint32_t>(operands.size()));
    return Single(Dimensions(extents));
}

// As many entries as the axis has extent, whatever the number of the layer's results.
Derived DeriveShapeImpl(const UnpackLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const uint32_t axis = layer.mAxis;
    // Unlike in packing, the axis must already exist, because it is erased below; its extent must
    // be static, because it is the number of parts.
    if (!check.Greater("input rank", input.GetRank(), "axis", axis) ||
        !check.StaticAt("input dimensions", input, axis)) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(input);
    extents.erase(extents.begin() + axis);
    // An input of [3, 2, 5] on axis 0 gives three shapes of [2, 5].
    return DimensionsList(input.GetDims()[axis], Dimensions(extents));
}

}  // namespace qavren::qir::shape
