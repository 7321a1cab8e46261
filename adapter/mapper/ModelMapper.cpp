/*
 * Translates one subgraph of an operand-indexed model into a qir graph. Map runs the stages in a
 * fixed order: check all operand indexes, create graph inputs and constants, map the operations
 * one by one, then bind the graph outputs. The stages share mTensorMap, which goes from operand
 * index to the tensor that defines it; inputs and constants fill it first, and each mapped
 * operation adds its results for later ones to read. MapOperation finds an operation's entry in
 * kBuiltinOperations, checks its operand counts and presence, and calls the entry's routine. A
 * routine answers kMapped, kNotSupported or kInvalid, and tolerant mode replaces what is not
 * supported by an unknown layer.
 */
#include "adapter/mapper/ModelMapper.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "qavren/Qavren.h"
#include "qavren/adapter/Extensions.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::adapter {
namespace {

using enum MapResult;

constexpr std::string_view kOutputShapeMismatch = "output shape is incompatible with inputs";

/// Extents as "[a, b, c]", an unknown one as 0.
std::string FormatExtents(ArrayRef<uint32_t> extents) {
    std::string text = "[";
    for (size_t i = 0; i < extents.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(extents[i]);
    }
    return text + "]";
}

/// Scalars and model references have no tensor: routines read their values directly.
bool IsScalarType(OperandType type) {
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 6:
        case 10:
        case 15:
            return true;
        default:
            return false;
    }
}

// The one type code for which ConvertToQIRShape reads a list of scales in place of a single one.
constexpr OperandType kPerChannelQuant8 = 11;

/// The operand counts that an operation type admits before its presence check.
struct Gate {
    uint32_t inputCounts = 0;  ///< Bit n admits n inputs; 0 admits any number.
    uint8_t minInputs = 0;
    uint8_t minOutputs = 0;
    int8_t outputs = -1;  ///< An exact output count, or -1 for any.

    bool Admits(size_t inputCount, size_t outputCount) const {
        // The test against 32 comes before the shift, because shifting a 32-bit value by 32 or
        // more is undefined. A larger input count is thus refused whenever a mask is set.
        const bool inputsFit =
            inputCounts == 0 || (inputCount < 32 && ((inputCounts >> inputCount) & 1) != 0);
        return inputsFit && inputCount >= minInputs && outputCount >= minOutputs &&
               (outputs < 0 || outputCount == static_cast<size_t>(outputs));
    }
};

// Builds the mask from the admitted counts, each of which must lie in 0 to 31. Inputs({2, 3})
// gives 4 | 8 = 12: shifted right by 3 its lowest bit is 1, so three inputs pass; shifted by 4 it
// is 0, so four do not.
constexpr Gate Inputs(std::initializer_list<int> counts) {
    Gate gate;
    for (const int count : counts) {
        gate.inputCounts |= 1U << count;
    }
    return gate;
}

// Leaves the mask at 0 and the exact output count at -1, so only the two minimums restrict the
// operation.
constexpr Gate AtLeast(uint8_t inputs, uint8_t outputs = 0) {
    return Gate{0, inputs, outputs, -1};
}

// Exactly(9, 4) sets bit 9 alone, which is 512, and demands four outputs.
constexpr Gate Exactly(int inputs, int8_t outputs) {
    Gate gate = Inputs({inputs});
    gate.outputs = outputs;
    return gate;
}

/// What the presence check of an operation type demands.
struct Presence {
    enum class Check : uint8_t {
        kNone,
        kInputs,  ///< Exactly `inputs` inputs, none absent.
        kBoth,    ///< The same, and exactly `outputs` outputs, none absent.
        kFirst,   ///< 2 inputs and 1 output; in[0] and out[0] not absent.
    };
    Check check = Check::kNone;
    int8_t inputs = 0;  ///< -1 for the number that the operation has.
    int8_t outputs = 0;
};

constexpr Presence Present(int8_t inputs, int8_t outputs) {
    return {Presence::Check::kBoth, inputs, outputs};
}
// Valid for the input count only. MapOperation replaces it there by the real number of inputs, but
// passes an output count on as it is, where -1 would become a huge size_t that matches nothing.
constexpr int8_t kAny = -1;

// A negative index means the main graph, which is there in any model, so only indexes into
// mReferenced need a range test.
bool HasSubgraphInputs(const Model& model, int subgraphIndex) {
    return subgraphIndex < 0 || static_cast<size_t>(subgraphIndex) < model.mReferenced.size();
}

}  // namespace

// Takes over what describes the value's type and extents; lifetime, buffer and length stay behind
// in the operand.
Shape GetShape(const OperandInfo& operand) {
    return Shape{operand.type, operand.dimensions, operand.scale, operand.zeroPoint,
                 operand.extraParams};
}

// Maps an operand type code to an element type. Code 15 has none and yields Invalid, which callers
// must test for before they use the shape. A code outside the list, such as that of an extension
// type, is not Invalid but becomes UInt32.
qir::DataType GetDataType(const Shape& shape) {
    using qir::DataType;
    switch (shape.type) {
        case 0:
        case 3:
            return DataType::Float32;
        case 1:
            return DataType::Int32;
        case 2:
            return DataType::UInt32;
        case 4:
            // The scale alone tells the two uses of this type apart: with scale 0.5 it is the
            // flagged form of Int32, with scale 0 it is plain Int32.
            return shape.scale > 0.0F ? DataType(DataType::Int32, true) : DataType::Int32;
        case 5:
            return DataType(DataType::UInt8, true, true);
        case 6:
        case 9:
            return DataType::Boolean;
        case 7:
            return DataType(DataType::Int16, true);
        case 8:
        case 10:
            return DataType::Float16;
        case 11:
        case 13:
            return DataType(DataType::Int8, true);
        case 12:
            return DataType(DataType::UInt16, true, true);
        case 14:
            return DataType(DataType::Int8, true, true);
        case 15:
            return DataType::Invalid;
        default:
            return DataType::UInt32;
    }
}

// Never returns an empty name. The fallback is a string literal, so the view stays valid.
std::string_view GetOperationName(OperationType type) {
    const std::string_view name = FindOperationName(type);
    if (name.empty()) {
        QAVREN_LOG(ERROR) << "GetOperationName EXTENSION";
        return "EXTENSION";
    }
    return name;
}

// Padding for the SAME scheme, where the output extent is the input extent divided by the stride,
// rounded up. For in = 6, stride = 2, filter = 3: out = 3, needed = 2 * 2 + 3 = 7, one more than
// in, so head = 0 and tail = 1. An odd remainder goes to the tail.
void CalculateExplicitPadding(int64_t in, int64_t stride, int64_t filter, int32_t scheme,
                              int64_t& head, int64_t& tail) {
    head = 0;
    tail = 0;
    // Any other scheme keeps both paddings at zero. So does a stride below 1, which would
    // otherwise divide by zero or turn the formula around.
    if (scheme != QAVREN_PADDING_SAME || stride < 1) {
        return;
    }
    const int64_t out = (in + stride - 1) / stride;
    const int64_t needed = (out - 1) * stride + filter;
    // A filter smaller than the stride can need less than the input has: in = 4, stride = 2,
    // filter = 1 needs 3. The padding then stays 0 instead of going negative.
    if (needed > in) {
        head = (needed - in) / 2;
        tail = (needed - in) - head;
    }
}

// Keeps pointers to the model, the operands and the graph, so all three must outlive the mapper.
// The tensor map gets one slot for each operand, which is why the operand list must not grow
// afterwards.
ModelMapper::ModelMapper(const Model& model, const std::vector<OperandInfo>& operands,
                         int subgraphIndex, qir::Graph& graph)
    : mModel(&model),
      mOperands(&operands),
      mGraph(&graph),
      mTensorMap(operands.size()),
      mBuilder(graph),
      mSubgraphIndex(subgraphIndex) {}

// Does not test the index against mReferenced; CheckIndexes does so before its own first call.
const Subgraph& ModelMapper::GetSubgraph() const {
    return mSubgraphIndex < 0 ? mModel->mMain : mModel->mReferenced[mSubgraphIndex];
}

// The && chain fixes the order and stops at the first stage that fails. MapOperations reports
// success as 0, hence the comparison. Whatever was added to the graph before a failure is not
// taken back, so a graph is of use only when this returns true.
bool ModelMapper::Map(bool tolerant) {
    return CheckIndexes() && PrepareTensors() && MapOperations(tolerant) == 0 && SetOutputs();
}

// Has to run first: the rest of the mapper indexes mOperands with these numbers and does not test
// them again. Empty index lists pass.
bool ModelMapper::CheckIndexes() const {
    if (!HasSubgraphInputs(*mModel, mSubgraphIndex)) {
        QAVREN_LOG(ERROR) << "The model has no subgraph " << mSubgraphIndex;
        return false;
    }
    const size_t count = mOperands->size();
    const auto fits = [count](Indexes indexes) {
        return std::all_of(indexes.begin(), indexes.end(),
                           [count](uint32_t index) { return index < count; });
    };
    const Subgraph& subgraph = GetSubgraph();
    if (!fits(subgraph.inputIndexes) || !fits(subgraph.outputIndexes)) {
        QAVREN_LOG(ERROR) << "A graph input or output names no operand of " << count;
        return false;
    }
    for (size_t i = 0; i < subgraph.operations.size(); ++i) {
        const Operation& operation = subgraph.operations[i];
        if (!fits(operation.inputs) || !fits(operation.outputs)) {
            QAVREN_LOG(ERROR) << "Operation " << i << " names an operand beyond the " << count
                              << " operands";
            return false;
        }
    }
    return true;
}

// Gives tensors to the operands that exist before any operation runs. Graph inputs come first, in
// the order of inputIndexes; a second pass over all operands creates the constants and refuses
// operands that cannot be represented.
bool ModelMapper::PrepareTensors() {
    const Subgraph& subgraph = GetSubgraph();
    for (size_t k = 0; k < subgraph.inputIndexes.size(); ++k) {
        const uint32_t index = subgraph.inputIndexes[k];
        const qir::Shape shape = ConvertToQIRShape(GetShape((*mOperands)[index]));
        if (shape.GetDataType().GetKind() == qir::DataType::Invalid) {
            QAVREN_LOG(ERROR) << "PrepareTensors: input " << k << " has no element type";
            return false;
        }
        // The input is numbered by its position k in the subgraph's list, not by its operand
        // index; the map then connects the two.
        qir::Input* const input = mGraph->CreateInput(shape, k, true);
        if (input == nullptr) {
            return false;
        }
        mTensorMap.Set(index, input);
    }

    const ExtensionResolver resolver;
    for (uint32_t j = 0; j < mOperands->size(); ++j) {
        const OperandInfo& operand = (*mOperands)[j];
        // An extension type that the resolver validates gets no tensor here. One that it does not
        // validate falls through to the same checks as any other operand.
        if (IsExtensionType(operand.type) && resolver.ValidateOperandType(operand.type, *mModel)) {
            continue;
        }
        // This stands before the lifetime switch, so it holds for temporaries and outputs as well
        // as for constants. An extent of 0 within the dimensions is accepted here; an empty list,
        // which leaves even the rank unknown, is accepted for scalar types only.
        if (operand.dimensions.empty()) {
            if (IsScalarType(operand.type)) {
                continue;
            }
            QAVREN_LOG(ERROR) << "PrepareTensors: Currently we can't support dynamic shape,"
                              << " the dimension size of a tensor Operand type " << operand.type
                              << " should not be zero";
            return false;
        }
        // Nothing is created for the first group: graph inputs are already in the map, temporaries
        // and outputs are defined by the operation that produces them, and an operand with no
        // value has nothing to hold.
        switch (operand.lifetime) {
            case QavrenOperandLifeTime::kTemporaryVariable:
            case QavrenOperandLifeTime::kModelInput:
            case QavrenOperandLifeTime::kModelOutput:
            case QavrenOperandLifeTime::kNoValue:
                break;
            case QavrenOperandLifeTime::kConstantCopy:
            case QavrenOperandLifeTime::kConstantReference:
                if (!PrepareConstant(j, operand)) {
                    return false;
                }
                break;
            default:
                QAVREN_LOG(ERROR) << "Unsupported lifetime: "
                                  << static_cast<int32_t>(operand.lifetime);
                return false;
        }
    }
    return true;
}

// Turns an operand with a stored value into a qir constant, after proving that the buffer covers
// the whole shape. Each failure returns false, which ends the mapping even in tolerant mode.
bool ModelMapper::PrepareConstant(uint32_t index, const OperandInfo& operand) {
    const qir::Shape shape = ConvertToQIRShape(GetShape(operand));
    const qir::DataType dataType = shape.GetDataType();
    if (dataType.GetKind() == qir::DataType::Invalid) {
        QAVREN_LOG(ERROR) << "PrepareTensors: constant " << index << " has no element type";
        return false;
    }
    // Must precede the size computation: an unknown extent is stored as 0 in operand.dimensions
    // and would make the product 0, so that a buffer of any length seemed large enough.
    if (shape.GetDimensions().IsDynamic()) {
        QAVREN_LOG(ERROR) << "PrepareTensors: constant " << index << " has an unknown extent";
        return false;
    }
    // Extents times element size, as a checked product that may come back empty. A Float32
    // constant of [2, 3] needs 2 * 3 * 4 = 24 bytes; a longer buffer is accepted, a shorter one is
    // not.
    const std::optional<uint64_t> bytes =
        CheckedProduct(operand.dimensions, static_cast<uint64_t>(dataType.GetSize()));
    if (!bytes || operand.buffer == nullptr || operand.length < *bytes) {
        QAVREN_LOG(ERROR) << "PrepareTensors: constant " << index << " holds "
                          << (operand.buffer == nullptr ? 0 : operand.length)
                          << " bytes, fewer than its shape needs";
        return false;
    }
    const void* data = operand.buffer;
    // Only a misaligned value is copied, and only as many bytes as the shape needs. The copy
    // belongs to the context's allocator, so it is not released here.
    if (!qir::Value::IsAligned(data, dataType)) {
        // A referenced value is where the caller put it; the constant reads it from a copy.
        void* const copy = GetContext().GetAllocator().allocImpl(*bytes);
        std::memcpy(copy, data, *bytes);
        data = copy;
    }
    mTensorMap.Set(index, qir::Constant::Create(GetContext(), shape, data));
    return true;
}

// Joins element type, extents and quantization into one qir shape. Callers test the result for
// Invalid, which is what an operand without an element type gives.
qir::Shape ModelMapper::ConvertToQIRShape(const Shape& shape) const {
    SmallVector<uint32_t, 5> extents;
    for (const uint32_t extent : shape.dimensions) {
        // The model writes an unknown extent as 0, qir as kDynamic. [0, 224, 3] therefore keeps
        // its rank and has only its first extent dynamic.
        extents.push_back(extent == 0 ? qir::Dimensions::kDynamic : extent);
    }
    qir::Dimensions dims{ArrayRef<uint32_t>(extents)};
    const qir::DataType dataType = GetDataType(shape);
    // Returns before anything is allocated, so an invalid shape costs no memory in the context.
    if (dataType.GetKind() == qir::DataType::Invalid) {
        return qir::Shape::Invalid();
    }
    memory::LinearAllocator& allocator = GetContext().GetAllocator();
    // Per-channel scales count only if there are some; a per-channel type with an empty list falls
    // back to the single scale below.
    const bool isPerChannel = shape.type == kPerChannelQuant8 && !shape.extraParams.scales.empty();
    const size_t scaleCount = isPerChannel ? shape.extraParams.scales.size() : 1;
    float* const scales = allocator.allocate<float>(scaleCount);
    if (isPerChannel) {
        std::copy(shape.extraParams.scales.begin(), shape.extraParams.scales.end(), scales);
    } else {
        // A type that is not quantized gets scale 1 and offset 0, whatever the operand carries in
        // those fields.
        scales[0] = dataType.IsQuantized() ? shape.scale : 1.0F;
    }
    // One offset is stored even when there are many scales. Both arrays come from the context's
    // allocator, so the views given to QuantParams do not point into this stack frame.
    int32_t* const offsets = allocator.allocate<int32_t>(1);
    offsets[0] = dataType.IsQuantized() ? shape.zeroPoint : 0;
    return qir::Shape(
        dataType, std::move(dims),
        qir::QuantParams(ArrayRef<float>(scales, scaleCount), ArrayRef<int32_t>(offsets, 1)));
}

// Maps the operations in list order, so a producer must be listed before its consumers for its
// result to be in the map. Returns 0 on success and QAVREN_OPERATION_FAILED at the first operation
// that cannot be mapped.
int ModelMapper::MapOperations(bool tolerant) {
    const std::vector<Operation>& operations = GetSubgraph().operations;
    for (size_t i = 0; i < operations.size(); ++i) {
        const Operation& operation = operations[i];
        // Set before the routine runs, so that all layers built for operation i share one
        // location. VerifyMappedLayers relies on this to tell where the operation ends.
        mBuilder.SetLocation(static_cast<qir::LayerIndex>(i), GetOperationName(operation.type));
        const MapResult result = MapOperation(operation, tolerant);
        // kInvalid means that the model itself is wrong, so tolerant mode does not help here.
        if (result == kInvalid) {
            return QAVREN_OPERATION_FAILED;
        }
        // Layers are verified in strict mode only; a tolerant run accepts a mapped operation as it
        // is.
        if (result == kMapped && !tolerant && !VerifyOutputLayers(operation.outputs)) {
            return QAVREN_OPERATION_FAILED;
        }
        // In strict mode the first half of the condition already fails the mapping. In tolerant
        // mode MapUnknown is tried, and only its own refusal, for an output without an element
        // type, ends the run.
        if (result == kNotSupported &&
            (!tolerant || MapUnknown(operation.inputs, operation.outputs) != kMapped)) {
            return QAVREN_OPERATION_FAILED;
        }
    }
    return 0;
}

// Compares the counts first and then looks for absent operands, inputs before outputs. With
// checkOutputs false the outputs are not looked at, which suits a split, whose number of outputs
// varies.
template <bool checkOutputs>
bool ModelMapper::AreParametersPresent(Indexes inputs, Indexes outputs, size_t inputCount,
                                       size_t outputCount, const Operation& operation) const {
    const std::string_view name = FindOperationName(operation.type);
    const auto check = [&](Indexes indexes, size_t expected, std::string_view word) {
        if (indexes.size() != expected) {
            QAVREN_LOG(ERROR) << name << ": Invalid number of " << word << " operands. Got "
                              << indexes.size() << " of " << expected;
            return false;
        }
        for (size_t i = 0; i < indexes.size(); ++i) {
            if (IsAbsent(indexes[i])) {
                QAVREN_LOG(ERROR) << name << " " << word << " operand " << i
                                  << " is required but missing.";
                return false;
            }
        }
        return true;
    };
    return check(inputs, inputCount, "in") && (!checkOutputs || check(outputs, outputCount, "out"));
}

// An operand counts as absent by its lifetime alone; its index is still valid and its type and
// dimensions can be read.
bool ModelMapper::IsAbsent(uint32_t operandIndex) const {
    return (*mOperands)[operandIndex].lifetime == QavrenOperandLifeTime::kNoValue;
}

// Ties an operation type to its two checks and its routine. The routine is a plain function
// pointer, so the lambdas in the table may not capture anything and receive the mapper as an
// argument.
struct ModelMapper::BuiltinEntry {
    OperationType type;
    Gate gate;
    Presence presence;
    MapResult (*routine)(ModelMapper& mapper, const Operation& operation);
};

// One entry for each built-in operation that has a routine, in the order of Operations.def.
// A routine that serves several operations reads which one from the operation.
#define QAVREN_ROUTINE(call) [](ModelMapper& m, const Operation& op) { return m.call; }
// Expands to two arguments and relies on the lambda's parameter being called op. It stands inside
// the parentheses of the routine call, so its comma does not split the argument of QAVREN_ROUTINE.
#define QAVREN_IO op.inputs, op.outputs

// Searched from the front for the first entry of a type, so a second entry for the same type would
// not be reached. The checks here are what routines build on when they read operands by position.
// AVERAGE_POOL_2D, for example, is refused with 9 inputs by its Gate; with 10 it passes, and
// Present(kAny, 1) then demands that all ten are present and that there is one output. An entry
// with {} for its Presence, such as IF or WHILE, lets absent operands through to the routine.
const ModelMapper::BuiltinEntry ModelMapper::kBuiltinOperations[] = {
    {QAVREN_ADD, {}, Present(3, 1), QAVREN_ROUTINE(MapElementWiseOp(QAVREN_IO, op.type))},
    {QAVREN_AVERAGE_POOL_2D, Inputs({7, 8, 10, 11}), Present(kAny, 1),
     QAVREN_ROUTINE(MapPool2D(QAVREN_IO, op.type))},
    {QAVREN_CONCATENATION, AtLeast(2), Present(kAny, 1), QAVREN_ROUTINE(MapConcat(QAVREN_IO))},
    {QAVREN_CONV_2D, Inputs({7, 8, 10, 11, 13}), Present(kAny, 1),
     QAVREN_ROUTINE(MapConv2D(QAVREN_IO, op.type, false))},
    {QAVREN_DEPTHWISE_CONV_2D, Inputs({8, 9, 11, 12, 14}), Present(kAny, 1),
     QAVREN_ROUTINE(MapConv2D(QAVREN_IO, op.type, false))},
    {QAVREN_DEPTH_TO_SPACE, Inputs({2, 3}), Present(kAny, 1),
     QAVREN_ROUTINE(MapDepthToSpace(QAVREN_IO))},
    {QAVREN_DEQUANTIZE, {}, Present(1, 1), QAVREN_ROUTINE(MapQuantizeOps(QAVREN_IO, op.type))},
    {QAVREN_FLOOR, {}, Present(1, 1), QAVREN_ROUTINE(MapFloor(QAVREN_IO))},
    {QAVREN_FULLY_CONNECTED, {}, Present(4, 1), QAVREN_ROUTINE(MapFullyConnected(QAVREN_IO))},
    {QAVREN_L2_NORMALIZATION, Inputs({1, 2}), Present(kAny, 1),
     QAVREN_ROUTINE(MapL2Norm(QAVREN_IO))},
    {QAVREN_L2_POOL_2D, Inputs({7, 8, 10, 11}), Present(kAny, 1),
     QAVREN_ROUTINE(MapPool2D(QAVREN_IO, op.type))},
    {QAVREN_LOGISTIC, {}, Present(1, 1), QAVREN_ROUTINE(MapActivation(QAVREN_IO, op.type))},
    {QAVREN_MAX_POOL_2D, Inputs({7, 8, 10, 11}), Present(kAny, 1),
     QAVREN_ROUTINE(MapPool2D(QAVREN_IO, op.type))},
    {QAVREN_MUL, {}, Present(3, 1), QAVREN_ROUTINE(MapElementWiseOp(QAVREN_IO, op.type))},
    {QAVREN_RELU, {}, Present(1, 1), QAVREN_ROUTINE(MapActivation(QAVREN_IO, op.type))},
    {QAVREN_RELU1, {}, Present(1, 1), QAVREN_ROUTINE(MapActivation(QAVREN_IO, op.type))},
    {QAVREN_RELU6, {}, Present(1, 1), QAVREN_ROUTINE(MapActivation(QAVREN_IO, op.type))},
    {QAVREN_RESHAPE, {}, Present(2, 1), QAVREN_ROUTINE(MapReshapeOps(QAVREN_IO))},
    {QAVREN_RESIZE_BILINEAR, Inputs({3, 4, 5, 6}), Present(kAny, 1),
     QAVREN_ROUTINE(MapResizeBilinear(QAVREN_IO))},
    {QAVREN_SOFTMAX, Inputs({2, 3}), Present(kAny, 1),
     QAVREN_ROUTINE(MapSoftMax(QAVREN_IO, op.type))},
    {QAVREN_SPACE_TO_DEPTH, Inputs({2, 3}), Present(kAny, 1),
     QAVREN_ROUTINE(MapSpaceToDepth(QAVREN_IO))},
    {QAVREN_TANH, {}, Present(1, 1), QAVREN_ROUTINE(MapActivation(QAVREN_IO, op.type))},
    {QAVREN_BATCH_TO_SPACE_ND, Inputs({2, 3}), Present(kAny, 1),
     QAVREN_ROUTINE(MapBatchToSpace(QAVREN_IO))},
    {QAVREN_DIV, {}, Present(3, 1), QAVREN_ROUTINE(MapElementWiseOp(QAVREN_IO, op.type))},
    {QAVREN_MEAN, {}, Present(3, 1), QAVREN_ROUTINE(MapMean(QAVREN_IO))},
    {QAVREN_PAD, {}, Present(2, 1), QAVREN_ROUTINE(MapPad(QAVREN_IO))},
    {QAVREN_SPACE_TO_BATCH_ND, Inputs({3, 4}), Present(kAny, 1),
     QAVREN_ROUTINE(MapSpaceToBatch(QAVREN_IO))},
    {QAVREN_SQUEEZE, {}, {Presence::Check::kFirst}, QAVREN_ROUTINE(MapReshapeOps(QAVREN_IO))},
    {QAVREN_STRIDED_SLICE, {}, Present(7, 1), QAVREN_ROUTINE(MapStridedSlice(QAVREN_IO))},
    {QAVREN_SUB, {}, Present(3, 1), QAVREN_ROUTINE(MapElementWiseOp(QAVREN_IO, op.type))},
    {QAVREN_TRANSPOSE, {}, {Presence::Check::kFirst}, QAVREN_ROUTINE(MapTranspose(QAVREN_IO))},
    {QAVREN_ABS, {}, Present(1, 1), QAVREN_ROUTINE(MapAbs(QAVREN_IO))},
    {QAVREN_ARGMAX, {}, Present(2, 1), QAVREN_ROUTINE(MapArgOps(QAVREN_IO, op.type))},
    {QAVREN_ARGMIN, {}, Present(2, 1), QAVREN_ROUTINE(MapArgOps(QAVREN_IO, op.type))},
    {QAVREN_AXIS_ALIGNED_BBOX_TRANSFORM,
     {},
     Present(4, 1),
     QAVREN_ROUTINE(MapBboxTransform(QAVREN_IO))},
    {QAVREN_BOX_WITH_NMS_LIMIT, Exactly(9, 4), {}, QAVREN_ROUTINE(MapBoxNmsLimit(QAVREN_IO))},
    {QAVREN_CAST, {}, Present(1, 1), QAVREN_ROUTINE(MapCast(QAVREN_IO))},
    {QAVREN_CHANNEL_SHUFFLE, {}, Present(3, 1), QAVREN_ROUTINE(MapChannelShuffle(QAVREN_IO))},
    {QAVREN_EQUAL, {}, Present(2, 1), QAVREN_ROUTINE(MapComparisonOp(QAVREN_IO, op.type))},
    {QAVREN_EXP, {}, Present(1, 1), QAVREN_ROUTINE(MapExp(QAVREN_IO))},
    {QAVREN_EXPAND_DIMS, {}, Present(2, 1), QAVREN_ROUTINE(MapReshapeOps(QAVREN_IO))},
    {QAVREN_GATHER, {}, Present(3, 1), QAVREN_ROUTINE(MapGather(QAVREN_IO))},
    {QAVREN_GREATER, {}, Present(2, 1), QAVREN_ROUTINE(MapComparisonOp(QAVREN_IO, op.type))},
    {QAVREN_GREATER_EQUAL, {}, Present(2, 1), QAVREN_ROUTINE(MapComparisonOp(QAVREN_IO, op.type))},
    {QAVREN_GROUPED_CONV_2D, Inputs({9, 12}), Present(kAny, 1),
     QAVREN_ROUTINE(MapConv2D(QAVREN_IO, op.type, false))},
    {QAVREN_HEATMAP_MAX_KEYPOINT,
     {},
     Present(3, 2),
     QAVREN_ROUTINE(MapHeatmapMaxKeypoint(QAVREN_IO))},
    {QAVREN_INSTANCE_NORMALIZATION, {}, Present(5, 1), QAVREN_ROUTINE(MapInstanceNorm(QAVREN_IO))},
    {QAVREN_LESS, {}, Present(2, 1), QAVREN_ROUTINE(MapComparisonOp(QAVREN_IO, op.type))},
    {QAVREN_LESS_EQUAL, {}, Present(2, 1), QAVREN_ROUTINE(MapComparisonOp(QAVREN_IO, op.type))},
    {QAVREN_LOGICAL_AND, {}, Present(2, 1), QAVREN_ROUTINE(MapLogicalOp(QAVREN_IO, op.type))},
    {QAVREN_LOGICAL_NOT, {}, Present(1, 1), QAVREN_ROUTINE(MapLogicalNot(QAVREN_IO))},
    {QAVREN_LOGICAL_OR, {}, Present(2, 1), QAVREN_ROUTINE(MapLogicalOp(QAVREN_IO, op.type))},
    {QAVREN_LOG_SOFTMAX, {}, Present(3, 1), QAVREN_ROUTINE(MapSoftMax(QAVREN_IO, op.type))},
    {QAVREN_MAXIMUM, {}, Present(2, 1), QAVREN_ROUTINE(MapElementWiseOp(QAVREN_IO, op.type))},
    {QAVREN_MINIMUM, {}, Present(2, 1), QAVREN_ROUTINE(MapElementWiseOp(QAVREN_IO, op.type))},
    {QAVREN_NEG, {}, Present(1, 1), QAVREN_ROUTINE(MapNeg(QAVREN_IO))},
    {QAVREN_NOT_EQUAL, {}, Present(2, 1), QAVREN_ROUTINE(MapComparisonOp(QAVREN_IO, op.type))},
    {QAVREN_PAD_V2, {}, Present(3, 1), QAVREN_ROUTINE(MapPadV2(QAVREN_IO))},
    {QAVREN_POW, {}, Present(2, 1), QAVREN_ROUTINE(MapPow(QAVREN_IO))},
    {QAVREN_PRELU, {}, Present(2, 1), QAVREN_ROUTINE(MapPRelu(QAVREN_IO))},
    {QAVREN_QUANTIZE, {}, Present(1, 1), QAVREN_ROUTINE(MapQuantizeOps(QAVREN_IO, op.type))},
    {QAVREN_QUANTIZED_16BIT_LSTM, {}, Present(15, 2), QAVREN_ROUTINE(MapQLSTM(QAVREN_IO))},
    {QAVREN_REDUCE_ANY, {}, Present(3, 1), QAVREN_ROUTINE(MapReduceOps(QAVREN_IO, op.type))},
    {QAVREN_REDUCE_MAX, {}, Present(3, 1), QAVREN_ROUTINE(MapReduceOps(QAVREN_IO, op.type))},
    {QAVREN_REDUCE_MIN, {}, Present(3, 1), QAVREN_ROUTINE(MapReduceOps(QAVREN_IO, op.type))},
    {QAVREN_REDUCE_SUM, {}, Present(3, 1), QAVREN_ROUTINE(MapReduceOps(QAVREN_IO, op.type))},
    {QAVREN_ROI_ALIGN, {}, Present(10, 1), QAVREN_ROUTINE(MapRoiAlign(QAVREN_IO))},
    {QAVREN_RSQRT, {}, Present(1, 1), QAVREN_ROUTINE(MapSqrtOps(QAVREN_IO, op.type))},
    {QAVREN_SELECT, {}, Present(3, 1), QAVREN_ROUTINE(MapSelect(QAVREN_IO))},
    {QAVREN_SLICE, {}, Present(3, 1), QAVREN_ROUTINE(MapSlice(QAVREN_IO))},
    {QAVREN_SPLIT, {}, {Presence::Check::kInputs, 3, 0}, QAVREN_ROUTINE(MapSplit(QAVREN_IO))},
    {QAVREN_SQRT, {}, Present(1, 1), QAVREN_ROUTINE(MapSqrtOps(QAVREN_IO, op.type))},
    {QAVREN_TILE, {}, Present(2, 1), QAVREN_ROUTINE(MapTile(QAVREN_IO))},
    {QAVREN_TOPK_V2, {}, Present(2, 2), QAVREN_ROUTINE(MapTopKV2(QAVREN_IO))},
    {QAVREN_TRANSPOSE_CONV_2D, Inputs({9, 11}), Present(kAny, 1),
     QAVREN_ROUTINE(MapTransposeConv2D(QAVREN_IO))},
    {QAVREN_RESIZE_NEAREST_NEIGHBOR, Inputs({4, 5, 6}), Present(kAny, 1),
     QAVREN_ROUTINE(MapResizeNearestNeighbor(QAVREN_IO))},
    {QAVREN_IF, AtLeast(3, 1), {}, QAVREN_ROUTINE(MapIf(QAVREN_IO))},
    {QAVREN_WHILE, AtLeast(3, 1), {}, QAVREN_ROUTINE(MapWhile(QAVREN_IO))},
    {QAVREN_ELU, {}, Present(2, 1), QAVREN_ROUTINE(MapElu(QAVREN_IO))},
    {QAVREN_HARD_SWISH, {}, Present(1, 1), QAVREN_ROUTINE(MapHardSwish(QAVREN_IO))},
    {QAVREN_FILL, {}, Present(2, 1), QAVREN_ROUTINE(MapFill(QAVREN_IO))},
    {kOperationByName,
     {},
     {},
     QAVREN_ROUTINE(MapExtension(QAVREN_IO, op.name, op.vendor, op.device))},
};

#undef QAVREN_IO
#undef QAVREN_ROUTINE

// Picks the way an operation is mapped: the table first, then the general extension path, and last
// an unknown layer or an error. Operand problems found by the table's checks are kInvalid in both
// modes, so tolerant mode does not hide a malformed operation.
MapResult ModelMapper::MapOperation(const Operation& operation, bool tolerant) {
    const std::string_view found = FindOperationName(operation.type);
    // Kept in a member because the helpers called by the routines, such as OutputShape and
    // BindFused, name the operation in their messages.
    mOperationName = found.empty() ? std::string_view("EXTENSION") : found;
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "MapOperation: " << mOperationName;
    }
    const Indexes inputs = operation.inputs;
    const Indexes outputs = operation.outputs;

    const auto* const entry =
        std::find_if(std::begin(kBuiltinOperations), std::end(kBuiltinOperations),
                     [&](const BuiltinEntry& e) { return e.type == operation.type; });
    if (entry != std::end(kBuiltinOperations)) {
        if (!entry->gate.Admits(inputs.size(), outputs.size())) {
            QAVREN_LOG(ERROR) << mOperationName << ": " << inputs.size() << " inputs and "
                              << outputs.size() << " outputs are not a form of it";
            return kInvalid;
        }
        const Presence& presence = entry->presence;
        // With kAny the expected count is the actual one, so the size comparison cannot fail and
        // only absence is tested; the Gate has already limited the count. ADD, with a fixed 3, is
        // refused here if it comes with two inputs.
        const size_t inputCount = presence.inputs == kAny ? inputs.size() : presence.inputs;
        switch (presence.check) {
            case Presence::Check::kNone:
                break;
            case Presence::Check::kInputs:
                if (!AreParametersPresent<false>(inputs, outputs, inputCount, 0, operation)) {
                    return kInvalid;
                }
                break;
            case Presence::Check::kBoth:
                if (!AreParametersPresent<true>(inputs, outputs, inputCount, presence.outputs,
                                                operation)) {
                    return kInvalid;
                }
                break;
            case Presence::Check::kFirst:
                // The second input may be absent, so only its slot is required. The counts are
                // tested first because the absence tests read element 0 of both lists.
                if (inputs.size() != 2 || outputs.size() != 1 || IsAbsent(inputs[0]) ||
                    IsAbsent(outputs[0])) {
                    QAVREN_LOG(ERROR)
                        << "Wrong input/output count or lifetime for " << mOperationName << " op.";
                    return kInvalid;
                }
                break;
        }
        return entry->routine(*this, operation);
    }

    // If the general path does not map the extension, its result is dropped and the operation is
    // treated like any other type without an entry.
    if (IsExtensionType(operation.type) &&
        MapGeneralOpration(inputs, outputs, operation) == kMapped) {
        return kMapped;
    }
    if (!tolerant) {
        QAVREN_LOG(ERROR) << "Unsupported operation: " << mOperationName;
        return kInvalid;
    }
    QAVREN_LOG(ERROR) << "MapUnknon: " << mOperationName;
    return MapUnknown(inputs, outputs);
}

// Runs last, since most outputs get their tensor only when their operation is mapped. An output
// may also name a graph input or a constant directly, because the same map holds those.
bool ModelMapper::SetOutputs() {
    const Subgraph& subgraph = GetSubgraph();
    for (size_t k = 0; k < subgraph.outputIndexes.size(); ++k) {
        qir::Tensor* const tensor = mTensorMap.Get(subgraph.outputIndexes[k]);
        if (tensor == nullptr) {
            QAVREN_LOG(ERROR) << "SetOutputs: nothing defines output " << k << " (operand "
                              << subgraph.outputIndexes[k] << ")";
            return false;
        }
        if (mBuilder.SetOutput(tensor, k, true) == nullptr) {
            return false;
        }
    }
    return true;
}

// Stands in for an operation that has no mapping: one unknown layer per output, all with the same
// operands, so that later operations still find a tensor for each result. If an output has no
// element type it stops with kNotSupported, with the outputs before it already defined.
MapResult ModelMapper::MapUnknown(Indexes inputs, Indexes outputs) {
    SmallVector<qir::Tensor*, 8> operands;
    for (const uint32_t index : inputs) {
        const QavrenOperandLifeTime lifetime = (*mOperands)[index].lifetime;
        qir::Tensor* const tensor = mTensorMap.Get(index);
        // Constants are left out. For an operation with one temporary and two constant inputs, the
        // layer takes the temporary alone.
        if (tensor != nullptr && (lifetime == QavrenOperandLifeTime::kTemporaryVariable ||
                                  lifetime == QavrenOperandLifeTime::kModelInput)) {
            operands.push_back(tensor);
        }
    }
    // If nothing was kept, the first input is used even when it is a constant, provided it has a
    // tensor, so that the layer does not stand without operands.
    if (operands.empty() && !inputs.empty() && mTensorMap.Get(inputs[0]) != nullptr) {
        operands.push_back(mTensorMap.Get(inputs[0]));
    }
    for (const uint32_t index : outputs) {
        const qir::Shape shape = ConvertToQIRShape(GetShape((*mOperands)[index]));
        if (shape.GetDataType().GetKind() == qir::DataType::Invalid) {
            QAVREN_LOG(INFO) << "MapUnknown does not support invalid shape.";
            return kNotSupported;
        }
        DefLayer(index, mBuilder.CreateUnknown(shape, operands));
    }
    return kMapped;
}

// The layout flag is optional and comes last in some forms of an operation: a position past the
// end means false, while a flag that is there has to be readable.
Expected<bool, MapResult> ModelMapper::IsNchwFormat(const OperandReader& in,
                                                    size_t position) const {
    if (position >= in.size()) {
        return false;
    }
    return in.Bool(position);
}

// True from rank 5 upwards, not from 4, if any input or output has that rank.
bool ModelMapper::Is4DPlusShape(Indexes inputs, Indexes outputs) const {
    const auto has5D = [this](Indexes indexes) {
        return std::any_of(indexes.begin(), indexes.end(), [this](uint32_t index) {
            return (*mOperands)[index].dimensions.size() >= 5;
        });
    };
    return has5D(inputs) || has5D(outputs);
}

// Looks at the first input and the first output only; an unknown extent in a later operand is not
// noticed.
bool ModelMapper::IsDynamicShape(Indexes inputs, Indexes outputs) const {
    const auto hasUnknown = [this](Indexes indexes) {
        if (indexes.empty()) {
            return false;
        }
        const std::vector<uint32_t>& dims = (*mOperands)[indexes[0]].dimensions;
        return std::find(dims.begin(), dims.end(), 0U) != dims.end();
    };
    return hasUnknown(inputs) || hasUnknown(outputs);
}

// Puts the activation behind the layer's first result, with the same output shape. It returns null
// for every other code, including QAVREN_FUSED_NONE, so callers must deal with that one
// beforehand.
qir::Layer* ModelMapper::HandleFuseCode(const qir::Shape& shape, qir::Layer* layer,
                                        int32_t fuseCode) {
    switch (fuseCode) {
        case QAVREN_FUSED_RELU:
            return mBuilder.CreateReLU(shape, layer->GetResult(0));
        case QAVREN_FUSED_RELU1:
            return mBuilder.CreateReLU1(shape, layer->GetResult(0));
        case QAVREN_FUSED_RELU6:
            return mBuilder.CreateReLU6(shape, layer->GetResult(0));
        default:
            return nullptr;
    }
}

// Last step of a routine that has a fuse code. Only the final layer is bound to the output
// operand: for an add with QAVREN_FUSED_RELU that is the ReLU, and the add is reached through its
// operand. The caller must have made sure that there is an output.
MapResult ModelMapper::BindFused(Indexes outputs, const qir::Shape& shape, qir::Layer* layer,
                                 int32_t fuseCode) {
    if (fuseCode != QAVREN_FUSED_NONE) {
        layer = HandleFuseCode(shape, layer, fuseCode);
        if (layer == nullptr) {
            QAVREN_LOG(ERROR) << mOperationName << ": fuse code " << fuseCode << " is unknown";
            return kInvalid;
        }
    }
    DefLayer(outputs[0], layer);
    return kMapped;
}

// Shape of the output at a position, or kNotSupported if the position is missing or the type has
// no element type. Routines call it before they bind to outputs[0], which covers the empty list as
// well.
Expected<qir::Shape, MapResult> ModelMapper::OutputShape(Indexes outputs, size_t position,
                                                         std::string_view routine) const {
    if (position >= outputs.size()) {
        QAVREN_LOG(INFO) << mOperationName << ": output " << position << " is missing";
        return kNotSupported;
    }
    qir::Shape shape = ConvertToQIRShape(GetShape((*mOperands)[outputs[position]]));
    if (shape.GetDataType().GetKind() == qir::DataType::Invalid) {
        QAVREN_LOG(INFO) << routine << " does not support invalid shape.";
        return kNotSupported;
    }
    return shape;
}

// Compares the extents an operation declares with those derived from its inputs. An extent of 0 on
// either side agrees with anything, and an empty list on either side says nothing and passes.
// Declared [1, 0, 8] fits derived [1, 4, 8], while [1, 5, 8] gives kInvalid.
MapResult ModelMapper::RequireDeclaredExtents(Indexes outputs, size_t position,
                                              ArrayRef<uint32_t> derived) const {
    const std::vector<uint32_t>& declared = (*mOperands)[outputs[position]].dimensions;
    const auto agree = [](uint32_t a, uint32_t b) { return a == 0 || b == 0 || a == b; };
    if (declared.empty() || derived.empty()) {
        return kMapped;
    }
    // The sizes are compared first because std::equal reads as many derived extents as there are
    // declared ones.
    if (declared.size() == derived.size() &&
        std::equal(declared.begin(), declared.end(), derived.begin(), agree)) {
        return kMapped;
    }
    QAVREN_LOG(WARNING) << kOutputShapeMismatch;
    QAVREN_LOG(ERROR) << mOperationName << ": output operand " << outputs[position]
                      << " is declared " << FormatExtents(declared) << " where its inputs give "
                      << FormatExtents(derived);
    return kInvalid;
}

// An output whose tensor is not the result of a layer has nothing to verify and is passed over.
bool ModelMapper::VerifyOutputLayers(Indexes outputs) const {
    for (const uint32_t index : outputs) {
        const auto* const result = qir::dyn_cast<qir::OpResult>(mTensorMap.Get(index));
        if (result != nullptr && !VerifyMappedLayers(*result->GetOwner())) {
            QAVREN_LOG(ERROR) << mOperationName << ": output operand " << index
                              << " does not fit the operation's inputs";
            return false;
        }
    }
    return true;
}

// Verifies the layer and, walking back through its operands, the others built for the same
// operation. For a fused add it starts at the activation and goes on to the add. It stops at
// layers of another location, which were verified when their own operation was mapped.
bool ModelMapper::VerifyMappedLayers(const qir::Layer& last) const {
    // A branch or body may call a graph that is mapped later: the module's check takes them.
    if (qir::isa<qir::IfLayer>(&last) || qir::isa<qir::WhileLayer>(&last)) {
        return true;
    }
    if (!last.Verify()) {
        return false;
    }
    for (size_t k = 0; k < last.GetNumOperands(); ++k) {
        const auto* const operand = qir::dyn_cast<qir::OpResult>(last.GetOperand(k));
        const bool isSameOperation =
            operand != nullptr && operand->GetOwner()->GetLocation() == last.GetLocation();
        if (isSameOperation && !VerifyMappedLayers(*operand->GetOwner())) {
            return false;
        }
    }
    return true;
}

// Keeps one entry per output, in order. An output without an element type appears as an invalid
// shape rather than ending the call, so the caller has to test the entries.
std::vector<qir::Shape> ModelMapper::OutputShapes(Indexes outputs) const {
    std::vector<qir::Shape> shapes;
    for (const uint32_t index : outputs) {
        shapes.push_back(ConvertToQIRShape(GetShape((*mOperands)[index])));
    }
    return shapes;
}

// The number of values must match the extents in dims; this is not tested here. At least one
// element is allocated, so an empty list still has storage behind it.
qir::Constant* ModelMapper::CreateInt32Constant(ArrayRef<int32_t> values, qir::Dimensions dims) {
    int32_t* const data =
        GetContext().GetAllocator().allocate<int32_t>(std::max<size_t>(1, values.size()));
    std::copy(values.begin(), values.end(), data);
    return qir::Constant::Create(GetContext(), qir::Shape(qir::DataType::Int32, std::move(dims)),
                                 data);
}

// A list of n values becomes a constant of rank 1 with extent n.
qir::Constant* ModelMapper::CreateInt32Vector(ArrayRef<int32_t> values) {
    return CreateInt32Constant(values, qir::Dimensions(static_cast<uint32_t>(values.size())));
}

// Copies the value into the context's allocator, so the caller's bytes need not last. A shape of
// 16 bytes with a value of 4 gets 16 zeroed bytes, the first 4 of which are then overwritten.
qir::Constant* ModelMapper::CopyConstant(const qir::Shape& shape, const void* bytes,
                                         size_t length) {
    // The constant reads as many bytes as its shape has: what the value lacks reads as zeros.
    const qir::Dimensions& dims = shape.GetDimensions();
    // A dynamic shape has no fixed size to fill up to, so the value's own length is used. Taking
    // the larger of the two otherwise keeps the memcpy within the allocation when the value is
    // longer than the shape.
    const size_t size =
        dims.IsDynamic() ? length : std::max<size_t>(length, shape.GetPhysicalSize());
    void* const copy = GetContext().GetAllocator().allocImpl(std::max<size_t>(size, 1));
    std::memset(copy, 0, size);
    std::memcpy(copy, bytes, length);
    return qir::Constant::Create(GetContext(), shape, copy);
}

}  // namespace qavren::adapter
