/*
 * Runs the rule that fits a layer's concrete type and holds the helpers that the rules share.
 * Layer::Verify dispatches to a VerifyImpl overload, the overload calls Require helpers that log
 * the cause as a warning and return the outcome, and Layer::Verify then adds one error that names
 * the layer. Where a helper meets dynamic extents, true can also mean that there was nothing to
 * compare.
 */
#include <algorithm>
#include <optional>
#include <span>

#include "qavren/common/Logging.h"
#include "qavren/qir/ConstInts.h"
#include "qavren/qir/print/Printing.h"
#include "qavren/qir/verify/NeedRequant.h"
#include "qir/shape/ShapeRules.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir {

bool Layer::Verify() const {
    const bool isValid =
        dispatch(*this, [](const auto& layer) -> bool { return verify::VerifyImpl(layer); });
    if (!isValid) {
        QAVREN_LOG(ERROR) << "Invalid " << Printing::PrettyLayer(*this, true)
                          << ": check the messages above for the cause of the error";
    }
    return isValid;
}

namespace verify {
namespace {

// The ~ operator yields an int, so the cast brings the mask back to eight bits.
constexpr uint8_t kAllButAsymmetricBit = static_cast<uint8_t>(~DataType::kAsymmetricBit);

}  // namespace

bool Require(bool condition, std::string_view message) {
    if (!condition) {
        QAVREN_LOG(WARNING) << message;
    }
    return condition;
}

bool IsSameType(DataType a, DataType b) {
    // XOR leaves a one wherever the two types differ, so zero after masking means that they differ
    // at most in the asymmetric bit.
    return ((a.GetValue() ^ b.GetValue()) & kAllButAsymmetricBit) == 0;
}

bool RequireSameTypeAsOutput(const Layer& layer, size_t operand) {
    return Require(
        IsSameType(OperandShape(layer, operand).GetDataType(), ResultShape(layer).GetDataType()),
        kOutputTypeMismatch);
}

bool RequireNoRequant(const Shape& from, const Shape& to) {
    return Require(!NeedRequant(from, to), kRequantUnsupported);
}

bool RequireRank4(const Layer& layer) {
    return Require(OperandShape(layer, 0).GetRank() == 4, kInputRankInvalid) &&
           Require(ResultShape(layer).GetRank() == 4, kOutputRankInvalid);
}

std::optional<ArrayRef<int32_t>> RequireInts(const Layer& layer, size_t index) {
    const std::optional<ArrayRef<int32_t>> values = ConstInts(layer.GetOperand(index));
    // The outcome is not needed: this call only logs, and the empty optional tells the caller of
    // the failure.
    Require(values.has_value(), kValuesUnreadable);
    return values;
}

bool RequirePitchFits(const Pitch& pitch, const Dimensions& dims, std::string_view which) {
    const Pitch extents = Pitch::FromDimensions(dims);
    if (pitch.channel >= extents.channel && pitch.width >= extents.width &&
        pitch.height >= extents.height) {
        return true;
    }
    QAVREN_LOG(WARNING) << "Invalid " << which << " pitch: " << pitch << " smaller than "
                        << extents;
    return false;
}

bool RequireDerivedExtents(const Layer& layer) {
    const auto isFixed = [](const Tensor& tensor) {
        return !tensor.GetShape().GetDimensions().IsDynamic();
    };
    const std::span<const OpResult> results = layer.GetResults();
    // A single dynamic operand or result is enough to skip the comparison, since derived extents
    // could not be matched exactly.
    if (!std::ranges::all_of(results, isFixed) ||
        !std::ranges::all_of(layer.GetOperands(),
                             [&](const Use& use) { return isFixed(*use.GetDefTensor()); })) {
        return true;
    }
    DimensionsList operands;
    for (const Use& use : layer.GetOperands()) {
        operands.push_back(shape::OperandDimensions(*use.GetDefTensor()));
    }
    const std::optional<DimensionsList> derived = layer.DeriveShape(operands);
    // has_value() guards the dereference, and ranges::equal also fails when the number of results
    // differs from the number of derived shapes.
    const bool matches =
        derived.has_value() &&
        std::ranges::equal(results, *derived, [](const OpResult& result, const Dimensions& dims) {
            return result.GetShape().GetDimensions() == dims;
        });
    return Require(matches, kOutputShapeMismatch);
}

bool RequireSameExtentsAsOutput(const Layer& layer) {
    return Require(OperandDims(layer, 0) == ResultDims(layer), kOutputShapeMismatch);
}

bool RequireBroadcastable(const Layer& layer, const Tensor* input1, const Tensor* input2) {
    const Dimensions& output = ResultDims(layer);
    if (output.IsDynamic()) {
        return true;
    }
    const Dimensions& dims1 = input1->GetShape().GetDimensions();
    const Dimensions& dims2 = input2->GetShape().GetDimensions();
    // This stays true when the output equals both inputs. For an output of [2, 3], inputs [2, 3]
    // and [1, 3] take the first branch, while inputs [2, 1] and [1, 3] take the last, where both
    // must stretch.
    bool isBroadcastable = true;
    if (output == dims1 && output != dims2) {
        isBroadcastable = dims1.IsBroadcastedFrom(dims2).has_value();
    } else if (output == dims2 && output != dims1) {
        isBroadcastable = dims2.IsBroadcastedFrom(dims1).has_value();
    } else if (output != dims1 && output != dims2) {
        // An output that is neither input must be what both of them broadcast to.
        isBroadcastable = output.IsBroadcastedFrom(dims1) && output.IsBroadcastedFrom(dims2);
    }
    return Require(isBroadcastable, kInputShapesMismatch);
}

}  // namespace verify
}  // namespace qavren::qir
