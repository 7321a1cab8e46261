// Kinds that move data between axes or join tensors: batch to space and back, depth to space and
// back, concatenation and gathering.

#include <limits>

#include <fmt/format.h>

#include "qavren/common/Arithmetic.h"
#include "qavren/qir/shape/ShapeDerivation.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

// Crops are not checked for sign: negative ones enlarge the result.
Derived DeriveShapeImpl(const BatchToSpaceLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.StaticFrom("input shape", input, 0)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> blocks =
        check.ConstantInts("blockSize", layer.GetOperand(1));
    if (!blocks || !check.AtLeast("number of blockSize", blocks->size(), "2", 2) ||
        !check.Greater("blockSize", (*blocks)[0], "0", 0) ||
        !check.Greater("blockSize", (*blocks)[1], "0", 0)) {
        return std::nullopt;
    }
    const auto blockHeight = static_cast<uint32_t>((*blocks)[0]);
    const auto blockWidth = static_cast<uint32_t>((*blocks)[1]);
    // Not cut to 32 bits, which would let a batch pass for a divisor of the true block count.
    const uint64_t blockCount = uint64_t{blockHeight} * blockWidth;
    const uint64_t batch = input[Dimensions::N];
    if (!check.Equal("input dimensions[0] % (blockSize[0] * blockSize[1])",
                     SafeRemainder(batch, blockCount), "0", 0)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> crops = check.ConstantInts("crops", layer.GetOperand(2));
    if (!crops || !check.AtLeast("number of crops", crops->size(), "4", 4)) {
        return std::nullopt;
    }
    const int64_t height = int64_t{input[Dimensions::H]} * blockHeight;
    const int64_t width = int64_t{input[Dimensions::W]} * blockWidth;
    const int64_t cropHeight = int64_t{(*crops)[0]} + (*crops)[1];
    const int64_t cropWidth = int64_t{(*crops)[2]} + (*crops)[3];
    if (!check.Greater("dimensions[1]", height, "crops[0] + crops[1]", cropHeight) ||
        !check.Greater("dimensions[2]", width, "crops[2] + crops[3]", cropWidth) ||
        !check.Extent("dimensions[1]", height - cropHeight) ||
        !check.Extent("dimensions[2]", width - cropWidth)) {
        return std::nullopt;
    }
    return Single(Dimensions(static_cast<uint32_t>(SafeDivide(batch, blockCount)),
                             static_cast<uint32_t>(height - cropHeight),
                             static_cast<uint32_t>(width - cropWidth), input[Dimensions::C]));
}

Derived DeriveShapeImpl(const DepthToSpaceLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const int32_t blockSize = layer.mBlockSize;
    if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.StaticFrom("input shape", input, 1) ||
        !check.Greater("blockSize", blockSize, "0", 0)) {
        return std::nullopt;
    }
    const uint64_t block = static_cast<uint32_t>(blockSize);
    const uint64_t blockArea = block * block;
    const int64_t height = static_cast<int64_t>(input[Dimensions::H] * block);
    const int64_t width = static_cast<int64_t>(input[Dimensions::W] * block);
    if (!check.Equal("input dimensions[3] % (blockSize * blockSize)",
                     SafeRemainder(uint64_t{input[Dimensions::C]}, blockArea), "0", 0) ||
        !check.Smaller("output height", height, "4294967295", Dimensions::kDynamic) ||
        !check.Smaller("output width", width, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return Single(Dimensions(input[Dimensions::N], static_cast<uint32_t>(height),
                             static_cast<uint32_t>(width),
                             static_cast<uint32_t>(input[Dimensions::C] / blockArea)));
}

Derived DeriveShapeImpl(const SpaceToBatchLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!check.Require(isa<Constant>(layer.GetOperand(1)),
                       fmt::format("{}: shape derivation without const block size is unsupported.",
                                   check.GetLayerName()))) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> blocks =
        check.ConstantInts("blockSize", layer.GetOperand(1));
    if (!blocks || !check.AtLeast("number of blockSize", blocks->size(), "2", 2) ||
        !check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.StaticAt("input dimensions", input, Dimensions::N) ||
        !check.StaticAt("input dimensions", input, Dimensions::H) ||
        !check.StaticAt("input dimensions", input, Dimensions::W)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> pads =
        check.ConstantInts("paddings", layer.GetOperand(2));
    if (!pads || !check.AtLeast("number of paddings", pads->size(), "4", 4)) {
        return std::nullopt;
    }
    for (const int32_t amount : *pads) {
        if (!check.AtLeast("number of pad", amount, "0", 0)) {
            return std::nullopt;
        }
    }
    for (const int32_t block : *blocks) {
        if (!check.Greater("blockSize", block, "0", 0)) {
            return std::nullopt;
        }
    }
    const uint64_t blockHeight = static_cast<uint32_t>((*blocks)[0]);
    const uint64_t blockWidth = static_cast<uint32_t>((*blocks)[1]);
    const uint64_t height = uint64_t{input[Dimensions::H]} + static_cast<uint32_t>((*pads)[0]) +
                            static_cast<uint32_t>((*pads)[1]);
    const uint64_t width = uint64_t{input[Dimensions::W]} + static_cast<uint32_t>((*pads)[2]) +
                           static_cast<uint32_t>((*pads)[3]);
    // Each factor is below 2^32, so the product of the three may not fit 64 bits.
    const uint64_t batch = CheckedMultiply(input[Dimensions::N] * blockHeight, blockWidth)
                               .value_or(std::numeric_limits<uint64_t>::max());
    if (!check.Equal("dimensions[1] % blockSize[0]", height % blockHeight, "0", 0) ||
        !check.Equal("dimensions[2] % blockSize[1]", width % blockWidth, "0", 0) ||
        !check.Smaller("output batch", batch, "4294967295", Dimensions::kDynamic) ||
        !check.Smaller("output height", height / blockHeight, "4294967295", Dimensions::kDynamic) ||
        !check.Smaller("output width", width / blockWidth, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return Single(Dimensions(static_cast<uint32_t>(batch),
                             static_cast<uint32_t>(height / blockHeight),
                             static_cast<uint32_t>(width / blockWidth), input[Dimensions::C]));
}

Derived DeriveShapeImpl(const SpaceToDepthLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const int32_t blockSize = layer.mBlockSize;
    if (!check.Equal("input rank", input.GetRank(), "4", 4) ||
        !check.StaticFrom("input dimensions", input, Dimensions::H) ||
        !check.Greater("blockSize", blockSize, "0", 0)) {
        return std::nullopt;
    }
    const auto block = static_cast<uint32_t>(blockSize);
    const uint64_t channels = CheckedMultiply(uint64_t{input[Dimensions::C]} * block, block)
                                  .value_or(std::numeric_limits<uint64_t>::max());
    if (!check.Equal("input dimensions[1] % blockSize", input[Dimensions::H] % block, "0", 0) ||
        !check.Equal("input dimensions[2] % blockSize", input[Dimensions::W] % block, "0", 0) ||
        !check.Smaller("output channel", channels, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    return Single(Dimensions(input[Dimensions::N], input[Dimensions::H] / block,
                             input[Dimensions::W] / block, static_cast<uint32_t>(channels)));
}

Derived DeriveShapeImpl(const ConcatLayer& layer, ArrayRef<Dimensions> all) {
    const ShapeCheck check(layer);
    const ArrayRef<Dimensions> operands(all.data(), layer.GetNumOperands());
    if (!check.Greater("number of inputs", operands.size(), "0", 0) ||
        !check.Require(HasSameRank(operands), "Inputs to concat should have the same ranks.")) {
        return std::nullopt;
    }
    for (const Dimensions& dims : operands) {
        if (!check.Static("input shape", dims)) {
            return std::nullopt;
        }
    }
    const Dimensions& first = operands[0];
    const uint32_t axis = layer.mAxis;
    if (!check.Smaller("concat axis", axis, "input rank", first.GetRank())) {
        return std::nullopt;
    }
    uint64_t sum = 0;
    for (const Dimensions& dims : operands) {
        for (size_t position = 0; position < dims.GetRank(); ++position) {
            if (position != axis &&
                !check.Require(dims.GetDims()[position] == first.GetDims()[position],
                               "Inputs to concat should have the same "
                               "dimensions except concat axis.")) {
                return std::nullopt;
            }
        }
        sum += dims.GetDims()[axis];
    }
    if (!check.Extent("concatenated dims", sum)) {
        return std::nullopt;
    }
    Extents extents = ExtentsOf(first);
    extents[axis] = static_cast<uint32_t>(sum);
    return Single(Dimensions(extents));
}

Derived DeriveShapeImpl(const GatherLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& indices = operands[1];
    const uint32_t axis = layer.mAxis;
    if (!check.Greater("input rank", input.GetRank(), "0", 0) ||
        !check.Greater("indices rank", indices.GetRank(), "0", 0) ||
        !check.Static("input shape", input) || !check.Static("indices shape", indices) ||
        !check.Smaller("axis", axis, "input rank", input.GetRank())) {
        return std::nullopt;
    }
    Extents extents(input.begin(), input.begin() + axis);
    extents.insert(extents.end(), indices.begin(), indices.end());
    extents.insert(extents.end(), input.begin() + axis + 1, input.end());
    return Single(Dimensions(extents));
}

}  // namespace qavren::qir::shape
