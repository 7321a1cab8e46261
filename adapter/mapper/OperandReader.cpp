/*
 * Reads and checks the operands of one operation, so that a mapping routine gets either a usable
 * value or a verdict it can return at once. The reads that need an operand's record start at
 * Info(), which turns a position into an operand index. Scalar, list and byte reads then go
 * through Value(), which checks lifetime, buffer and length, while tensors are looked up in the
 * mapper's tensor map and graphs in its graph list. A failed check goes through Refuse(), and
 * QAVREN_MAP_TRY passes its verdict up.
 */
#include "adapter/mapper/OperandReader.h"

#include "adapter/mapper/ModelMapper.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Unaligned.h"

namespace qavren::adapter {
namespace {

// Compared with the type of in[0] in FloatLikeInput(); it is the tensor type, not the scalar half.
constexpr OperandType kTensorFloat16 = 8;

bool IsConstantLifetime(QavrenOperandLifeTime lifetime) {
    return lifetime == QavrenOperandLifeTime::kConstantCopy ||
           lifetime == QavrenOperandLifeTime::kConstantReference;
}

}  // namespace

// Returns the verdict it was given, so a check can log and leave in one statement. Only kInvalid
// is logged as an error; an unsupported operation is an expected outcome.
MapResult OperandReader::Refuse(MapResult verdict, size_t k, std::string_view reason) const {
    if (verdict == MapResult::kInvalid) {
        QAVREN_LOG(ERROR) << mMapper->mOperationName << ": input " << k << " " << reason;
    } else {
        QAVREN_LOG(INFO) << mMapper->mOperationName << ": input " << k << " " << reason;
    }
    return verdict;
}

MapExpected<const OperandInfo*> OperandReader::Info(size_t k) const {
    if (k >= mInputs.size()) {
        return Refuse(MapResult::kNotSupported, k, "is missing");
    }
    return &mMapper->GetOperands()[mInputs[k]];
}

bool OperandReader::IsConstant(size_t k) const {
    return k < mInputs.size() && IsConstantLifetime(mMapper->GetOperands()[mInputs[k]].lifetime);
}

bool OperandReader::IsAbsent(size_t k) const {
    return k < mInputs.size() &&
           mMapper->GetOperands()[mInputs[k]].lifetime == QavrenOperandLifeTime::kNoValue;
}

// The pointer leads into the operand's own buffer and may have any alignment, which is why the
// typed reads use LoadUnaligned(). A buffer longer than `bytes` is accepted.
MapExpected<const uint8_t*> OperandReader::Value(size_t k, size_t bytes) const {
    QAVREN_MAP_TRY(const OperandInfo* const operand, Info(k));
    if (!IsConstantLifetime(operand->lifetime) || operand->buffer == nullptr) {
        return Refuse(MapResult::kNotSupported, k, "has no constant value");
    }
    if (operand->length < bytes) {
        return Refuse(MapResult::kInvalid, k,
                      "holds " + std::to_string(operand->length) + " bytes where " +
                          std::to_string(bytes) + " are read");
    }
    return operand->buffer;
}

MapExpected<int32_t> OperandReader::Int(size_t k) const {
    QAVREN_MAP_TRY(const uint8_t* const value, Value(k, sizeof(int32_t)));
    return LoadUnaligned<int32_t>(value);
}

MapExpected<bool> OperandReader::Bool(size_t k) const {
    QAVREN_MAP_TRY(const uint8_t* const value, Value(k, 1));
    return *value != 0;
}

// The width must be settled before Value() runs, since it sets the length demanded: 2 bytes for a
// half, 4 otherwise.
MapExpected<float> OperandReader::Float(size_t k, bool isHalf) const {
    if (isHalf) {
        QAVREN_MAP_TRY(const uint8_t* const value, Value(k, sizeof(uint16_t)));
        return static_cast<float>(Float16::FromBits(LoadUnaligned<uint16_t>(value)));
    }
    QAVREN_MAP_TRY(const uint8_t* const value, Value(k, sizeof(float)));
    return LoadUnaligned<float>(value);
}

MapExpected<float> OperandReader::FloatLikeInput(size_t k) const {
    QAVREN_MAP_TRY(const OperandInfo* const input, Info(0));
    return Float(k, input->type == kTensorFloat16);
}

// A count of 4 demands 16 bytes. A count of 0 still needs a constant operand with a buffer.
MapExpected<IntList> OperandReader::Ints(size_t k, size_t count) const {
    QAVREN_MAP_TRY(const uint8_t* const value, Value(k, count * sizeof(int32_t)));
    IntList values;
    for (size_t i = 0; i < count; ++i) {
        values.push_back(LoadUnaligned<int32_t>(value + i * sizeof(int32_t)));
    }
    return values;
}

MapExpected<const uint8_t*> OperandReader::Bytes(size_t k, size_t count) const {
    return Value(k, count);
}

// The axis is returned as written, so -1 stays -1 and is not turned into rank - 1. With rank 0
// every axis is refused.
MapExpected<int32_t> OperandReader::Axis(size_t k, size_t rank) const {
    QAVREN_MAP_TRY(const int32_t axis, Int(k));
    // The rank is made signed because negating a size_t would wrap; rank 4 then admits -4 to 3.
    const int64_t signedRank = static_cast<int64_t>(rank);
    if (axis < -signedRank || axis >= signedRank) {
        return Refuse(
            MapResult::kInvalid, k,
            "is axis " + std::to_string(axis) + " of an operand of rank " + std::to_string(rank));
    }
    return axis;
}

MapExpected<uint32_t> OperandReader::Extent(size_t k, size_t axis) const {
    QAVREN_MAP_TRY(const OperandInfo* const operand, Info(k));
    if (axis >= operand->dimensions.size()) {
        return Refuse(MapResult::kInvalid, k,
                      "has rank " + std::to_string(operand->dimensions.size()) + " where extent " +
                          std::to_string(axis) + " is read");
    }
    return operand->dimensions[axis];
}

MapExpected<qir::Tensor*> OperandReader::Tensor(size_t k) const {
    // Called for its bounds check alone, which must precede the use of mInputs[k] below.
    QAVREN_MAP_TRY(const OperandInfo* const operand, Info(k));
    (void)operand;
    qir::Tensor* const tensor = mMapper->GetTensorMap().Get(mInputs[k]);
    if (tensor == nullptr) {
        return Refuse(MapResult::kNotSupported, k, "has no tensor");
    }
    return tensor;
}

// The kind of the mapped tensor decides here, not the operand's lifetime.
MapExpected<qir::Constant*> OperandReader::Constant(size_t k) const {
    QAVREN_MAP_TRY(qir::Tensor* const tensor, Tensor(k));
    auto* const constant = qir::dyn_cast<qir::Constant>(tensor);
    if (constant == nullptr) {
        return Refuse(MapResult::kNotSupported, k, "is not a constant");
    }
    return constant;
}

MapExpected<qir::Graph*> OperandReader::Graph(size_t k) const {
    QAVREN_MAP_TRY(const OperandInfo* const operand, Info(k));
    const ModelMapper::GraphList* const graphs = mMapper->mGraphs;
    // The order matters: the index is known not to be negative before it is cast, and the list not
    // to be null before its size is read.
    if (operand->lifetime != QavrenOperandLifeTime::kSubgraph || operand->subgraphIndex < 0 ||
        graphs == nullptr || static_cast<size_t>(operand->subgraphIndex) >= graphs->size() ||
        (*graphs)[operand->subgraphIndex] == nullptr) {
        return Refuse(MapResult::kInvalid, k, "names no subgraph");
    }
    return (*graphs)[operand->subgraphIndex];
}

}  // namespace qavren::adapter
