// Reshapes: the result keeps the input's elements in the extents that the layer was built with,
// of which one may be dynamic and then follows from the input's element count.

#include "qavren/common/Arithmetic.h"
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

}  // namespace qavren::qir::shape
