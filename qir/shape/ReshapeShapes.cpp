// Kinds that keep the input's elements in other extents. A reshape takes the extents that the
// layer was built with, of which one may be dynamic and then follows from the input's element
// count; a transpose reorders the input's.

#include "qavren/common/Arithmetic.h"
#include "qavren/qir/shape/ShapeDerivation.h"
#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {

Derived DeriveShapeImpl(const ReshapeLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    const Dimensions& target = layer.GetResult(0)->GetShape().GetDimensions();
    if (!check.Static("input shape", input)) {
        return std::nullopt;
    }
    const uint64_t inputSize = input.GetSize();
    if (!target.IsDynamic()) {
        if (!check.Equal("output size", target.GetSize(), "input size", inputSize)) {
            return std::nullopt;
        }
        return Single(target);
    }

    Extents extents = ExtentsOf(target);
    // The product is not cut to 32 bits, which would let extents that hold more elements than
    // the input pass for a divisor of its element count.
    size_t dynamicCount = 0;
    size_t lastDynamic = 0;
    uint64_t knownSize = 1;
    for (size_t position = 0; position < extents.size(); ++position) {
        if (extents[position] == Dimensions::kDynamic) {
            ++dynamicCount;
            lastDynamic = position;
        } else {
            knownSize *= extents[position];
        }
    }
    if (!check.Equal("number of output dynamic dimensions", dynamicCount, "1", 1) ||
        !check.Equal("size of input % size of un-dynamic dimensions of output",
                     SafeRemainder(inputSize, knownSize), "0", 0)) {
        return std::nullopt;
    }
    const uint64_t resolved = SafeDivide(inputSize, knownSize);
    if (!check.Smaller("output dynamic dimension", resolved, "4294967295", Dimensions::kDynamic)) {
        return std::nullopt;
    }
    extents[lastDynamic] = static_cast<uint32_t>(resolved);
    return Single(Dimensions(extents));
}

Derived DeriveShapeImpl(const TransposeLayer& layer, ArrayRef<Dimensions> operands) {
    const ShapeCheck check(layer);
    const Dimensions& input = operands[0];
    if (!check.Static("input shape", input)) {
        return std::nullopt;
    }
    const std::optional<ArrayRef<int32_t>> perm = check.ConstantInts("perm", layer.GetOperand(1));
    if (!perm || !check.Equal("input rank", input.GetRank(), "perm size", perm->size()) ||
        !check.Equal("perm data is valid", IsPermutation(*perm), "true", true)) {
        return std::nullopt;
    }
    Extents extents;
    for (const int32_t axis : *perm) {
        extents.push_back(input.GetDims()[axis]);
    }
    return Single(Dimensions(extents));
}

}  // namespace qavren::qir::shape
