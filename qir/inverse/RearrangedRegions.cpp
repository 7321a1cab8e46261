// Kinds that change the shape between operand and result by a rule of their own: reductions
// remove or shrink axes, concatenation splits the output range among its inputs, the space,
// batch and Bayer rearrangements move elements between axes, Load and Store move data at an
// offset, and three detection kinds take their inputs largely whole.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qir/inverse/InverseRules.h"
#include "qir/shape/ShapeCheck.h"

namespace qavren::qir::inverse {
namespace {

constexpr size_t kC = 3;

Derived Single(InvShapeDescription description) {
    InvShapeDerivation derivation;
    derivation.descriptions.push_back(std::move(description));
    return derivation;
}

const Dimensions kNoOffset4D{0, 0, 0, 0};

/// The whole of `tensor`, at offset [0, 0, 0, 0].
InvShapeDescription WholeAtZero(Tensor* tensor) {
    return {tensor->GetShape().GetDimensions(), kNoOffset4D, PaddingPairs(), tensor};
}

Derived ReductionOfFirstOperand(const ReduceBase& layer, const DimensionsList& sizes,
                                const DimensionsList& offsets) {
    const std::optional<ArrayRef<int32_t>> axes =
        shape::ShapeCheck(layer).ConstantInts("axis", layer.GetAxis());
    if (!axes) {
        return std::nullopt;
    }
    return Single(
        DeriveKeepDimsKind(layer.GetOperand(0), sizes[0], offsets[0], *axes, layer.mKeepDims));
}

/// Entry 0 of the output region with `change` applied to a copy of its extents; no offset.
template <typename Change>
Derived RearrangedWithoutOffset(const Layer& layer, const DimensionsList& sizes, Change change) {
    Extents size = ExtentsOf(sizes[0]);
    change(size);
    return Single({Dimensions(size), Dimensions(), PaddingPairs(), layer.GetOperand(0)});
}

}  // namespace

// The result lacks the input's axis `mAxis`, which is read whole.
Derived InvDeriveShapeImpl(const ArgBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    const ArrayRef<uint32_t> size = sizes[0].GetDims();
    const ArrayRef<uint32_t> offset = offsets[0].GetDims();
    const uint32_t axis = layer.mAxis;
    if (!shape::ShapeCheck(layer).AtLeast("region rank", size.size(), "axis", axis)) {
        return std::nullopt;
    }
    Warn(layer, "input_dim[axis] and input_offset[axis] can't be derived from output shapes, ");
    Tensor* const input = layer.GetOperand(0);
    Extents inputSize;
    Extents inputOffset;
    for (size_t position = 0; position <= size.size(); ++position) {
        if (position < axis) {
            inputSize.push_back(size[position]);
            inputOffset.push_back(offset[position]);
        } else if (position == axis) {
            inputSize.push_back(ExtentAt(input, axis));
            inputOffset.push_back(0);
        } else {
            inputSize.push_back(size[position - 1]);
            inputOffset.push_back(offset[position - 1]);
        }
    }
    return Single({Dimensions(inputSize), Dimensions(inputOffset), PaddingPairs(), input});
}

Derived InvDeriveShapeImpl(const ReduceBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    Derived derived = ReductionOfFirstOperand(layer, sizes, offsets);
    if (derived) {
        derived->descriptions.push_back(InvShapeDescription::Empty(layer.GetAxis()));
    }
    return derived;
}

Derived InvDeriveShapeImpl(const MeanLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return ReductionOfFirstOperand(layer, sizes, offsets);
}

// Each input covers [first, first + extent) of the result along the axis; an input gets the part
// of the output range that it covers, or an empty region when it covers none of it.
Derived InvDeriveShapeImpl(const ConcatLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    const uint32_t axis = layer.mAxis;
    if (!shape::ShapeCheck(layer).Greater("region rank", sizes[0].GetRank(), "axis", axis)) {
        return std::nullopt;
    }
    const uint64_t rangeStart = offsets[0].GetDims()[axis];
    const uint64_t rangeEnd = uint64_t{offsets[0].GetDims()[axis]} + sizes[0].GetDims()[axis];
    InvShapeDerivation derivation;
    uint64_t first = 0;
    for (const Use& use : layer.GetOperands()) {
        Tensor* const input = use.GetDefTensor();
        const uint64_t end = first + ExtentAt(input, axis);
        const uint64_t start = std::max(first, rangeStart);
        const uint64_t stop = std::min(end, rangeEnd);
        if (start < stop) {
            Extents size = ExtentsOf(sizes[0]);
            Extents offset = ExtentsOf(offsets[0]);
            size[axis] = static_cast<uint32_t>(stop - start);
            offset[axis] = static_cast<uint32_t>(start - first);
            derivation.descriptions.emplace_back(Dimensions(size), Dimensions(offset),
                                                 PaddingPairs(), input);
        } else {
            derivation.descriptions.push_back(InvShapeDescription::Empty(input));
        }
        first = end;
    }
    return derivation;
}

Derived InvDeriveShapeImpl(const DepthToSpaceLayer& layer, const DimensionsList& sizes,
                           const DimensionsList&) {
    const auto block = static_cast<uint32_t>(layer.mBlockSize);
    return RearrangedWithoutOffset(layer, sizes, [block](Extents& size) {
        size[1] = SafeDivide(size[1], block);
        size[2] = SafeDivide(size[2], block);
        size[kC] *= block * block;
    });
}

// The blocks are moved from the batch back into H and W, with the crops added back.
Derived InvDeriveShapeImpl(const BatchToSpaceLayer& layer, const DimensionsList& sizes,
                           const DimensionsList&) {
    const shape::ShapeCheck check(layer);
    const std::optional<ArrayRef<int32_t>> blocks =
        check.ConstantInts("block shape", layer.GetOperand(1));
    if (!blocks || !check.AtLeast("number of block sizes", blocks->size(), "2", 2)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> crops = check.ConstantInts("crops", layer.GetOperand(2));
    if (!crops || !check.AtLeast("number of crops", crops->size(), "4", 4)) {
        return std::nullopt;
    }
    const ArrayRef<uint32_t> size = sizes[0].GetDims();
    const auto value = [](ArrayRef<int32_t> values, size_t index) {
        return static_cast<uint32_t>(values[index]);
    };
    const uint32_t blockHeight = value(*blocks, 0);
    const uint32_t blockWidth = value(*blocks, 1);
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(
        Dimensions(size[0] * blockHeight * blockWidth,
                   SafeDivide(value(*crops, 0) + value(*crops, 1) + size[1], blockHeight),
                   SafeDivide(value(*crops, 2) + value(*crops, 3) + size[2], blockWidth), size[kC]),
        kNoOffset4D, PaddingPairs(), layer.GetOperand(0));
    derivation.descriptions.push_back(WholeAtZero(layer.GetOperand(1)));
    derivation.descriptions.push_back(WholeAtZero(layer.GetOperand(2)));
    return derivation;
}

// Each 2 x 2 cell of colour planes is one pixel of four channels of raw data, and back.
Derived InvDeriveShapeImpl(const BayerToRGBLayer& layer, const DimensionsList& sizes,
                           const DimensionsList&) {
    return RearrangedWithoutOffset(layer, sizes, [](Extents& size) {
        size[1] *= 2;
        size[2] *= 2;
        size[kC] /= 4;
    });
}

Derived InvDeriveShapeImpl(const RGBToBayerLayer& layer, const DimensionsList& sizes,
                           const DimensionsList&) {
    return RearrangedWithoutOffset(layer, sizes, [](Extents& size) {
        size[1] /= 2;
        size[2] /= 2;
        size[kC] *= 4;
    });
}

Derived InvDeriveShapeImpl(const LoadLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    Extents offset = ExtentsOf(offsets[0]);
    offset[0] += layer.mOffset.n;
    offset[1] += layer.mOffset.h;
    offset[2] += layer.mOffset.w;
    offset[kC] += layer.mOffset.c;
    return Single({sizes[0], Dimensions(offset), PaddingPairs(), layer.GetOperand(0)});
}

// Only a store of one operand placed at the origin with plain pitches reads its operand at the
// result's own indices; the region is cut at the operand's end.
Derived InvDeriveShapeImpl(const StoreLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    if (layer.GetNumOperands() != 1 || layer.mOffsets.empty() ||
        layer.mOffsets.front() != StoreLayer::kDefaultOffset || layer.mPitchMultipliers.empty() ||
        layer.mPitchMultipliers.front() != StoreLayer::kDefaultPitchMultiplier) {
        return Unsupported(layer);
    }
    Tensor* const operand = layer.GetOperand(0);
    const ArrayRef<uint32_t> offset = offsets[0].GetDims();
    Extents size = ExtentsOf(sizes[0]);
    for (size_t position = 0; position < offset.size(); ++position) {
        const uint32_t extent = ExtentAt(operand, position);
        if (extent <= offset[position]) {
            return Unsupported(layer);
        }
        if (uint64_t{offset[position]} + size[position] > extent) {
            size[position] = extent - offset[position];
        }
    }
    return Single({Dimensions(size), offsets[0], PaddingPairs(), operand});
}

// A box of the result is computed from its own heatmap and box: both are cut along the boxes.
Derived InvDeriveShapeImpl(const HeatmapMaxKeyLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    const uint32_t boxes = sizes[0].GetDims()[0];
    const uint32_t firstBox = offsets[0].GetDims()[0];
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(ReplacedAt(layer.GetOperand(0), 0, boxes),
                                         Dimensions(firstBox, 0, 0, 0), PaddingPairs(),
                                         layer.GetOperand(0));
    derivation.descriptions.emplace_back(ReplacedAt(layer.GetOperand(1), 0, boxes),
                                         Dimensions{firstBox, 0, 0}, PaddingPairs(),
                                         layer.GetOperand(1));
    return derivation;
}

Derived InvDeriveShapeImpl(const BoxNmsLimitLayer& layer, const DimensionsList&,
                           const DimensionsList&) {
    Warn(layer, "input slice can't be derived from output slice, dynamic shape is used currently.");
    InvShapeDerivation derivation;
    for (const Use& use : layer.GetOperands()) {
        derivation.descriptions.push_back(WholeAtZero(use.GetDefTensor()));
    }
    return derivation;
}

Derived InvDeriveShapeImpl(const BboxTransformLayer& layer, const DimensionsList& sizes,
                           const DimensionsList&) {
    Warn(layer, "image dimensions can't be derived from output slice");
    constexpr uint32_t kBoxCoordinates = 4;
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(Dimensions{sizes[0].GetDims()[0], kBoxCoordinates},
                                         kNoOffset4D, PaddingPairs(), layer.GetOperand(0));
    derivation.descriptions.emplace_back(sizes[0], kNoOffset4D, PaddingPairs(),
                                         layer.GetOperand(1));
    derivation.descriptions.emplace_back(sizes[0], kNoOffset4D, PaddingPairs(),
                                         layer.GetOperand(2));
    derivation.descriptions.push_back(WholeAtZero(layer.GetOperand(3)));
    return derivation;
}

}  // namespace qavren::qir::inverse

namespace qavren::qir {

InvShapeDescription DeriveKeepDimsKind(Tensor* input, const Dimensions& size,
                                       const Dimensions& offset, ArrayRef<int32_t> axes,
                                       bool keepDims) {
    using inverse::ExtentAt;
    const auto isReduced = [axes](size_t position) {
        return std::ranges::find(axes, static_cast<int64_t>(position)) != axes.end();
    };
    inverse::Extents inputSize;
    inverse::Extents inputOffset;
    const auto keep = [&](size_t position) {
        inputSize.push_back(ExtentAt(size, position));
        inputOffset.push_back(ExtentAt(offset, position));
    };
    const auto whole = [&](size_t position) {
        inputSize.push_back(ExtentAt(input, position));
        inputOffset.push_back(0);
    };
    if (keepDims) {
        for (size_t position = 0; position < size.GetRank(); ++position) {
            isReduced(position) ? whole(position) : keep(position);
        }
    } else {
        // The output lacks the reduced positions: output position `position - reduced`.
        size_t reduced = 0;
        const size_t rank = input->GetShape().GetRank();
        for (size_t position = 0; position < rank; ++position) {
            if (isReduced(position)) {
                whole(position);
                ++reduced;
            } else {
                keep(position - reduced);
            }
        }
    }
    return {Dimensions(inputSize), Dimensions(inputOffset), PaddingPairs(), input};
}

}  // namespace qavren::qir
