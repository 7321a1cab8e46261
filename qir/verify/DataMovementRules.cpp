#include <cstdint>
#include <optional>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/print/Printing.h"
#include "qavren/qir/verify/NeedRequant.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

const DataType kInt32(DataType::Int32);

constexpr std::string_view kInvalidBlockSize = "Invalid block size";
constexpr std::string_view kInvalidBlockSizeSentence = "Invalid block size.";

int64_t ExtentOf(const Dimensions& dims, Dimensions::Index index) {
    return dims[index];
}

/// Whether `to` is `from` times `factor`; a product beyond 64 bits is none.
bool IsProduct(int64_t from, int64_t factor, int64_t to) {
    const std::optional<int64_t> product = CheckedMultiply(from, factor);
    return product && *product == to;
}

/// Rules T, R4in, R4out and Q of the kinds that move blocks between space and depth or batch.
bool RequireBlockMove(const Layer& layer) {
    return RequireSameTypeAsOutput(layer) && RequireRank4(layer) &&
           RequireNoRequant(OperandShape(layer, 0), ResultShape(layer));
}

/// The rank-1, Int32, two-element block size operand of the batch kinds.
bool RequireBlockSizeOperand(const Layer& layer, std::string_view rankMessage,
                             std::string_view typeMessage, std::string_view countMessage) {
    const Shape& blockSize = OperandShape(layer, 1);
    return Require(blockSize.GetRank() == 1, rankMessage) &&
           Require(HasType(layer, 1, kInt32), typeMessage) &&
           Require(blockSize.GetDimensions().GetSize() == 2, countMessage);
}

/// A [2, 2] operand of crops or paddings.
bool IsTwoByTwo(const Dimensions& dims) {
    return dims.GetRank() == 2 && dims.GetDims()[0] == 2 && dims.GetDims()[1] == 2;
}

/// Every extent of `dims` but the one at `axis` equals `output`'s.
bool IsSameExceptAxis(const Dimensions& dims, const Dimensions& output, size_t axis) {
    for (size_t position = 0; position < dims.GetRank(); ++position) {
        if (position != axis && dims.GetDims()[position] != output.GetDims()[position]) {
            return false;
        }
    }
    return true;
}

/// Results that cut a fixed input along `axis` cover it exactly, so that no part of one lies
/// outside the input.
bool AreSplitsInsideInput(const SplitLayer& layer) {
    const Dimensions& input = OperandDims(layer, 0);
    if (input.IsDynamic()) {
        return true;
    }
    uint64_t sum = 0;
    for (const OpResult& result : layer.GetResults()) {
        const Dimensions& dims = result.GetShape().GetDimensions();
        if (dims.IsDynamic()) {
            return true;
        }
        if (dims.GetRank() != input.GetRank() || !IsSameExceptAxis(dims, input, layer.mAxis)) {
            return false;
        }
        sum += dims.GetDims()[layer.mAxis];
    }
    return sum == input.GetDims()[layer.mAxis];
}

}  // namespace

bool VerifyImpl(const BatchToSpaceLayer& layer) {
    if (!RequireBlockMove(layer) ||
        !RequireBlockSizeOperand(layer, "BlockSize sould be a 1-D tensor.",
                                 "Type of blockSize should be int32.",
                                 "BlockSize has two elements.")) {
        return false;
    }
    const std::optional<ArrayRef<int32_t>> block = RequireInts(layer, 1);
    if (!block) {
        return false;
    }
    const int64_t b0 = (*block)[0];
    const int64_t b1 = (*block)[1];
    const Dimensions& input = OperandDims(layer, 0);
    const Dimensions& crops = OperandDims(layer, 2);
    return Require(input.IsDynamic() || IsMultipleOf(ExtentOf(input, Dimensions::N), b0 * b1),
                   kInvalidBlockSize) &&
           Require(b0 >= 1 && b1 >= 1, kInvalidBlockSize) &&
           Require(crops.GetRank() == 2, "Crops is a 2-D tensor.") &&
           Require(IsTwoByTwo(crops), "Invalid crops") &&
           Require(HasType(layer, 2, kInt32), "Data type of crops should be Int32") &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const SpaceToBatchLayer& layer) {
    const Dimensions& padding = OperandDims(layer, 2);
    if (!RequireBlockMove(layer) ||
        !RequireBlockSizeOperand(layer, "Block size should be a 1-D tensor.",
                                 "The data type of block size should be Int32.",
                                 "The size of block size should be 2.") ||
        !Require(HasType(layer, 2, kInt32), "The data type of padding should be Int32.") ||
        !Require(padding.GetRank() == 2, "Padding should be a 2-D tensor.") ||
        !Require(IsTwoByTwo(padding), "Each dimension of padding has 2 elements.")) {
        return false;
    }
    if (!isa<Constant>(layer.GetOperand(1)) || !isa<Constant>(layer.GetOperand(2))) {
        return true;
    }
    const std::optional<ArrayRef<int32_t>> block = RequireInts(layer, 1);
    const std::optional<ArrayRef<int32_t>> pads = block ? RequireInts(layer, 2) : std::nullopt;
    if (!pads) {
        return false;
    }
    const int64_t b0 = (*block)[0];
    const int64_t b1 = (*block)[1];
    if (!Require(b0 >= 1 && b1 >= 1, "Block size should be greater than 0.")) {
        return false;
    }
    if (layer.HasDynamicShape()) {
        return true;
    }
    const Dimensions& input = OperandDims(layer, 0);
    const Dimensions& output = ResultDims(layer);
    const int64_t top = (*pads)[0];
    const int64_t bottom = (*pads)[1];
    const int64_t left = (*pads)[2];
    const int64_t right = (*pads)[3];
    return Require(
               ExtentOf(input, Dimensions::H) + top + bottom ==
                   b0 * ExtentOf(output, Dimensions::H),
               "Output height multiplied by block height should be input height plus padding.") &&
           Require(ExtentOf(input, Dimensions::W) + left + right ==
                       b1 * ExtentOf(output, Dimensions::W),
                   "Output width multiplied by block width should be input width plus padding.") &&
           Require(b0 * b1 * ExtentOf(input, Dimensions::N) == ExtentOf(output, Dimensions::N),
                   kInvalidBlockSizeSentence);
}

bool VerifyImpl(const DepthToSpaceLayer& layer) {
    const int64_t block = layer.mBlockSize;
    const Dimensions& input = OperandDims(layer, 0);
    if (!RequireBlockMove(layer) ||
        !Require(block >= 1, "Block size should be greater than or equal to 1.") ||
        !Require(input.IsDynamic() || IsMultipleOf(ExtentOf(input, Dimensions::C), block * block),
                 kInvalidBlockSizeSentence)) {
        return false;
    }
    if (input.IsDynamic() || layer.HasDynamicShape()) {
        return true;
    }
    const Dimensions& output = ResultDims(layer);
    return Require(
               IsProduct(ExtentOf(input, Dimensions::H), block, ExtentOf(output, Dimensions::H)) &&
                   IsProduct(ExtentOf(input, Dimensions::W), block,
                             ExtentOf(output, Dimensions::W)),
               kInvalidBlockSizeSentence) &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const SpaceToDepthLayer& layer) {
    const int64_t block = layer.mBlockSize;
    const Dimensions& input = OperandDims(layer, 0);
    if (!RequireBlockMove(layer) || !Require(block >= 1, kInvalidBlockSizeSentence)) {
        return false;
    }
    if (input.IsDynamic() || layer.HasDynamicShape()) {
        return true;
    }
    const Dimensions& output = ResultDims(layer);
    return Require(IsProduct(ExtentOf(input, Dimensions::C), block * block,
                             ExtentOf(output, Dimensions::C)) &&
                       IsMultipleOf(ExtentOf(input, Dimensions::H), block) &&
                       IsMultipleOf(ExtentOf(input, Dimensions::W), block),
                   kInvalidBlockSizeSentence) &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const ChannelShuffleLayer& layer) {
    return Require(ResultShape(layer) == OperandShape(layer, 0),
                   "Input shape should be equal to output shape.") &&
           RequireAxisInRange(layer, layer.mAxis) &&
           Require(IsMultipleOf(ResultDims(layer).GetDims()[layer.mAxis], layer.mNumGroups),
                   "The size of output's axis dimension must be the multiple of groups' number.");
}

bool VerifyImpl(const ConcatLayer& layer) {
    const Shape& output = ResultShape(layer);
    if (!Require(layer.GetNumOperands() != 0, kNoInput) ||
        !Require(output.GetRank() != 0, kOutputRankInvalid) ||
        !Require(layer.mAxis < output.GetRank(), "Axis should be less than input/output rank.")) {
        return false;
    }
    bool isDynamic = layer.HasDynamicShape();
    uint64_t axisSum = 0;
    for (const Use& use : layer.GetOperands()) {
        const Shape& input = use.GetDefTensor()->GetShape();
        if (!Require(IsSameType(input.GetDataType(), output.GetDataType()), kOutputTypeMismatch) ||
            !Require(input.GetRank() == output.GetRank(), kOutputShapeMismatch)) {
            return false;
        }
        if (isDynamic) {
            continue;
        }
        if (input.GetDimensions().IsDynamic()) {
            isDynamic = true;
            continue;
        }
        if (!Require(IsSameExceptAxis(input.GetDimensions(), output.GetDimensions(), layer.mAxis),
                     "The dimensions except axis should be the same.")) {
            return false;
        }
        axisSum += input.GetDimensions().GetDims()[layer.mAxis];
    }
    return Require(isDynamic || axisSum == output.GetDimensions().GetDims()[layer.mAxis],
                   "The size of the axis dimension mismatch for input and output.");
}

bool VerifyImpl(const SplitLayer& layer) {
    const Shape& input = OperandShape(layer, 0);
    if (!Require(layer.GetNumResults() != 0, kNoResult) ||
        !RequireAxisInRange(layer, layer.mAxis)) {
        return false;
    }
    const Dimensions& first = ResultDims(layer);
    for (const OpResult& result : layer.GetResults()) {
        const Shape& output = result.GetShape();
        if (!Require(IsSameType(output.GetDataType(), input.GetDataType()), kOutputTypeMismatch) ||
            !Require(!layer.mEqualSize || output.GetDimensions() == first,
                     "Tensor should be split into equal size") ||
            !RequireNoRequant(input, output)) {
            return false;
        }
    }
    return Require(AreSplitsInsideInput(layer), kOutputShapeMismatch);
}

bool VerifyImpl(const PackLayer& layer) {
    if (!Require(layer.GetNumOperands() != 0, kNoInput)) {
        return false;
    }
    const Shape& output = ResultShape(layer);
    const Dimensions& first = OperandDims(layer, 0);
    if (!Require(output.GetRank() == first.GetRank() + 1, kOutputRankInvalid)) {
        return false;
    }
    for (const Use& use : layer.GetOperands()) {
        const Shape& input = use.GetDefTensor()->GetShape();
        if (!Require(IsSameType(output.GetDataType(), input.GetDataType()), kOutputTypeMismatch) ||
            !RequireNoRequant(output, input) ||
            !Require(input.GetDimensions() == first, kInputShapesMismatch)) {
            return false;
        }
    }
    if (!Require(layer.mAxis < output.GetRank(), "Axis should be less than output rank")) {
        return false;
    }
    const ArrayRef<uint32_t> outputExtents = output.GetDimensions().GetDims();
    size_t i = 0;
    for (size_t j = 0; j < outputExtents.size(); ++j) {
        if (j == layer.mAxis) {
            continue;
        }
        if (outputExtents[j] != first.GetDims()[i]) {
            QAVREN_LOG(WARNING) << "The dimensions except packed axis should be the same"
                                << " i: " << i << " -> " << first.GetDims()[i] << " j: " << j
                                << " -> " << outputExtents[j];
            return false;
        }
        ++i;
    }
    return true;
}

bool VerifyImpl(const UnpackLayer& layer) {
    if (!Require(layer.GetNumResults() != 0, kNoResult)) {
        return false;
    }
    const Shape& input = OperandShape(layer, 0);
    const Dimensions& first = ResultDims(layer);
    if (!Require(input.GetRank() == first.GetRank() + 1, kOutputRankInvalid)) {
        return false;
    }
    for (const OpResult& result : layer.GetResults()) {
        const Shape& output = result.GetShape();
        if (!Require(IsSameType(output.GetDataType(), input.GetDataType()), kOutputTypeMismatch) ||
            !RequireNoRequant(input, output) ||
            !Require(output.GetDimensions() == first,
                     "Output dimensions should be equal to each other")) {
            return false;
        }
    }
    if (!Require(layer.mAxis < input.GetRank(), "Axis should be less than input rank")) {
        return false;
    }
    const ArrayRef<uint32_t> inputExtents = input.GetDimensions().GetDims();
    size_t i = 0;
    for (size_t j = 0; j < inputExtents.size(); ++j) {
        if (j == layer.mAxis) {
            continue;
        }
        if (!Require(inputExtents[j] == first.GetDims()[i],
                     "The dimensions except unpacked axis should be the same")) {
            return false;
        }
        ++i;
    }
    return true;
}

bool VerifyImpl(const ReshapeLayer& layer) {
    if (!RequireSameTypeAsOutput(layer)) {
        return false;
    }
    const Dimensions& input = OperandDims(layer, 0);
    if (!layer.HasDynamicShape() && !input.IsDynamic() &&
        input.GetSize() != ResultDims(layer).GetSize()) {
        QAVREN_LOG(WARNING) << "The size of input and output shapes must be the same." << layer;
        return false;
    }
    return RequireNoRequant(OperandShape(layer, 0), ResultShape(layer));
}

bool VerifyImpl(const TileLayer& layer) {
    const Shape& multiples = OperandShape(layer, 1);
    const Dimensions& input = OperandDims(layer, 0);
    if (!RequireSameTypeAsOutput(layer) ||
        !Require(multiples.GetRank() == 1, "Multiples is a 1-D tensor.") ||
        !Require(HasType(layer, 1, kInt32), "Type of multiples should be int32.") ||
        !Require(multiples.GetDimensions().GetSize() == input.GetRank(),
                 "Invalid multiples size.") ||
        !RequireNoRequant(OperandShape(layer, 0), ResultShape(layer))) {
        return false;
    }
    if (!isa<Constant>(layer.GetOperand(1))) {
        return true;
    }
    const std::optional<ArrayRef<int32_t>> values = RequireInts(layer, 1);
    if (!values) {
        return false;
    }
    const ArrayRef<uint32_t> output = ResultDims(layer).GetDims();
    // A multiple for each output extent: a result of another rank than the input has none.
    if (!Require(output.size() == values->size(),
                 "Output shape should be equal to input shape * multiples")) {
        return false;
    }
    for (size_t i = 0; i < output.size(); ++i) {
        const int64_t multiple = (*values)[i];
        if (!Require(multiple >= 1, "multiples should be positive") ||
            !Require(output[i] == multiple * input.GetDims()[i],
                     "Output shape should be equal to input shape * multiples")) {
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const TransposeLayer& layer) {
    const Shape& permutation = OperandShape(layer, 1);
    const size_t rank = OperandShape(layer, 0).GetRank();
    if (!RequireSameTypeAsOutput(layer) ||
        !Require(permutation.GetRank() == 1, "The permutation should be 1-D tensor.") ||
        !Require(HasType(layer, 1, kInt32), "The permutation type should be int32.") ||
        !Require(permutation.GetDimensions().GetSize() == rank,
                 "The permutation size should be equal to input rank.")) {
        return false;
    }
    const std::optional<ArrayRef<int32_t>> values = RequireInts(layer, 1);
    if (!values) {
        return false;
    }
    std::vector<bool> isTaken(rank, false);
    for (const int32_t value : *values) {
        if (!Require(value >= 0 && static_cast<size_t>(value) < rank && !isTaken[value],
                     "Given permutation is invalid")) {
            return false;
        }
        isTaken[value] = true;
    }
    return RequireNoRequant(OperandShape(layer, 0), ResultShape(layer)) &&
           RequireDerivedExtents(layer);
}

bool VerifyImpl(const ReverseLayer& layer) {
    const Shape& axes = OperandShape(layer, 1);
    if (!RequireSameTypeAsOutput(layer) ||
        !Require(axes.GetRank() == 1, "The axis should be a 1-D tensor.") ||
        !Require(HasType(layer, 1, kInt32), "The axis type should be int32.")) {
        return false;
    }
    const std::optional<ArrayRef<int32_t>> values = RequireInts(layer, 1);
    if (!values) {
        return false;
    }
    const auto rank = static_cast<int64_t>(OperandShape(layer, 0).GetRank());
    for (const int32_t axis : *values) {
        if (!Require(-rank <= axis && axis < rank,
                     "Axis should be in the range [-rank(input), rank(input)).")) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::qir::verify
