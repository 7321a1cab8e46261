/*
 * Checks padding and slicing layers, whose paddings, begins and sizes arrive as Int32 operand
 * tensors. A specialised rule first runs the rule for its base class, which tests types, ranks and
 * list lengths and then reads the values. Later code relies on that order: it dereferences the
 * same values again and indexes them by axis without more tests. A list whose values can't be read
 * fails the check.
 */
#include <cstdint>

#include "qavren/common/Logging.h"
#include "qavren/qir/ConstInts.h"
#include "qavren/qir/verify/NeedRequant.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

const DataType kInt32(DataType::Int32);

constexpr std::string_view kInvalidPaddings = "Invalid paddings";

/// The 1-D Int32 list of operand `index`.
bool RequireIntList(const Layer& layer, size_t index, std::string_view rankMessage,
                    std::string_view typeMessage) {
    return Require(OperandShape(layer, index).GetRank() == 1, rankMessage) &&
           Require(HasType(layer, index, kInt32), typeMessage);
}

}  // namespace

bool VerifyImpl(const PadBase& layer) {
    const Shape& input = OperandShape(layer, 0);
    const Dimensions& paddings = layer.GetPaddings()->GetShape().GetDimensions();
    // The type and shape of the paddings are tested before the values are read: a rank-4 input
    // needs [4, 2], so axis j owns entries 2j and 2j + 1.
    if (!RequireSameTypeAsOutput(layer) ||
        !Require(input.GetRank() == ResultShape(layer).GetRank(), kOutputShapeMismatch) ||
        !RequireNoRequant(input, ResultShape(layer)) ||
        !Require(HasType(layer, 1, kInt32), "The data type of paddings should be Int32") ||
        !Require(paddings.GetRank() == 2 && paddings.GetDims()[0] == input.GetRank(),
                 kInvalidPaddings) ||
        !Require(paddings.GetDims()[1] == 2, kInvalidPaddings)) {
        return false;
    }
    const std::optional<ArrayRef<int32_t>> values = RequireInts(layer, 1);
    if (!values) {
        return false;
    }
    for (const int32_t value : *values) {
        if (!Require(value >= 0, "Paddings must be non-negative")) {
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const RepeatPadLayer& layer) {
    // The cast selects the PadBase overload; without it the function would call itself.
    return VerifyImpl(static_cast<const PadBase&>(layer));
}

bool VerifyImpl(const MirrorPadLayer& layer) {
    if (!VerifyImpl(static_cast<const PadBase&>(layer))) {
        return false;
    }
    const bool isReflect = layer.mMode == MirrorPadLayer::Mode::REFLECT;
    const std::string_view message =
        isReflect ? "Reflect paddings must be less than the dimension size"
                  : "Symmetric paddings must be less equal than the dimension size";
    // Dereferencing relies on the base rule, which has already read the paddings and failed if
    // there were no values.
    const ArrayRef<int32_t> paddings = *ConstInts(layer.GetPaddings());
    const ArrayRef<uint32_t> input = OperandDims(layer, 0).GetDims();
    for (size_t j = 0; j < ResultShape(layer).GetRank(); ++j) {
        // For an extent of 4, reflect allows up to 3 on each side and symmetric up to 4. The
        // signed 64-bit limit turns a reflect extent of 0 into -1, which no non-negative padding
        // meets, rather than into a huge wrapped value.
        const int64_t limit = static_cast<int64_t>(input[j]) - (isReflect ? 1 : 0);
        if (!Require(paddings[2 * j] <= limit && paddings[2 * j + 1] <= limit, message)) {
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const PadLayer& layer) {
    if (!VerifyImpl(static_cast<const PadBase&>(layer))) {
        return false;
    }
    // A pad value that is not a Constant is accepted without tests on its size, type or
    // quantisation.
    if (!isa<Constant>(layer.GetPadValue())) {
        return true;
    }
    const Shape& input = OperandShape(layer, 0);
    const Shape& padValue = layer.GetPadValue()->GetShape();
    // A scalar here means one element, so a [1] tensor passes too. Quantisation parameters are
    // compared only for a quantised input.
    return Require(padValue.GetDimensions().GetSize() == 1, "Pad value should be a scalar") &&
           Require(padValue.GetDataType() == input.GetDataType(),
                   "The data type of pad value must have the same type as input.") &&
           Require(!input.GetDataType().IsQuantized() ||
                       padValue.GetQuantParams() == input.GetQuantParams(),
                   "The scale and offset of pad value should be the same as in input.");
}

bool VerifyImpl(const SliceBase& layer) {
    const Dimensions& input = OperandDims(layer, 0);
    // One begin per axis is settled here, so the loop below can index the input's extents by
    // position in the list.
    if (!Require(input.GetRank() == ResultShape(layer).GetRank(), kOutputShapeMismatch) ||
        !RequireSameTypeAsOutput(layer) ||
        !RequireIntList(layer, 1, "Rank of the begin should be 1.",
                        "Type of the begin should be int32.") ||
        !Require(OperandDims(layer, 1).GetSize() == input.GetRank(),
                 "Begin output size should be equal to rank of input shape.")) {
        return false;
    }
    const std::optional<ArrayRef<int32_t>> begin = RequireInts(layer, 1);
    if (!begin) {
        return false;
    }
    for (size_t i = 0; i < begin->size(); ++i) {
        const int64_t value = (*begin)[i];
        // An extent of 4 allows begins 0 to 3. Signed 64-bit arithmetic turns an extent of 0 into
        // a limit of -1, so no begin passes.
        if (value < 0 || value > static_cast<int64_t>(input.GetDims()[i]) - 1) {
            QAVREN_LOG(WARNING) << "Invalid begin[" << i << "] : " << value;
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const SliceLayer& layer) {
    if (!VerifyImpl(static_cast<const SliceBase&>(layer)) ||
        !RequireIntList(layer, 2, "Rank of the slice size should be 1.",
                        "Type of the slice size should be int32.")) {
        return false;
    }
    const ArrayRef<uint32_t> input = OperandDims(layer, 0).GetDims();
    const ArrayRef<uint32_t> output = ResultDims(layer).GetDims();
    // One size for each begin: a shorter list would leave axes without one.
    if (!Require(OperandDims(layer, 2).GetSize() == input.size(), kInputShapesMismatch)) {
        return false;
    }
    const std::optional<ArrayRef<int32_t>> sizes = RequireInts(layer, 2);
    if (!sizes) {
        return false;
    }
    const ArrayRef<int32_t> begin = *ConstInts(layer.GetBegin());
    for (size_t i = 0; i < begin.size(); ++i) {
        const int64_t size = (*sizes)[i];
        const int64_t extent = input[i];
        // A size of -1 takes the rest of the axis: extent 10 from begin 4 gives 6. Other negative
        // sizes stay as they are and can't equal an unsigned output extent, so they fail below.
        const int64_t compared = size == -1 ? extent - begin[i] : size;
        if (compared != output[i]) {
            QAVREN_LOG(WARNING) << "The offset of slice size axis " << i
                                << " should be equal to output size: " << output[i] << ", now got "
                                << compared;
            return false;
        }
        // A slice of a fixed extent ends inside it.
        const bool isFixed = input[i] != Dimensions::kDynamic;
        // Only an explicit size can fail here, since -1 ends exactly at the extent: extent 10 with
        // begin 4 allows 6 but not 7.
        if (!Require(!isFixed || begin[i] + compared <= extent, kOutputShapeMismatch)) {
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const StridedSliceLayer& layer) {
    // The stride list needs one entry for each input axis, as begin does; its values are not read.
    return VerifyImpl(static_cast<const SliceBase&>(layer)) &&
           RequireIntList(layer, 2, "Stride should be a 1-D tensor.",
                          "The data type of stride should be Int32.") &&
           Require(OperandDims(layer, 2).GetSize() == OperandShape(layer, 0).GetRank(),
                   kInputShapesMismatch);
}

}  // namespace qavren::qir::verify
