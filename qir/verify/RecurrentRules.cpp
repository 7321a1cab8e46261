/*
 * Checks the three recurrent kinds by walking their operands and results in a fixed order and
 * ending at the first condition that fails. The first kind is checked by operand index, almost
 * wholly for rank, with omitted operands let through where they are optional. The 16-bit quantised
 * kind is also checked by index, but for exact types and for one fixed scale and offset. The last
 * kind is checked by tensor name: a name is looked up in the layer's own tables, and the tensor
 * found goes to a predicate that puts that name in its records.
 */
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qavren/common/Logging.h"
#include "qir/verify/VerifyRules.h"

namespace qavren::qir::verify {
namespace {

// The fixed quantisation of the 16-bit quantised LSTM: inputs and outputs in steps of 2^-7
// around 128, cell states in steps of 2^-11.
constexpr float kActivationScale = 0.0078125f;
// With the scale above, a stored UInt8 of 0 stands for (0 - 128) / 128 = -1, and 255 for 127 / 128
// = 0.9921875.
constexpr int32_t kActivationOffset = 128;
// An Int16 at this scale spans -16 to just under 16, as 32767 / 2048 is about 15.9995. Both scales
// are powers of two, so a float holds them exactly and the checks can compare them with ==.
constexpr float kCellStateScale = 0.00048828125f;

// The two flags are the quantised bit and the asymmetric bit. A comparison with == covers both, so
// a plain Int16 is not kSymmetricInt16, and kSymmetricInt8 is not kAsymmetricInt8.
const DataType kFloat16(DataType::Float16);
const DataType kFloat32(DataType::Float32);
const DataType kSymmetricInt8(DataType::Int8, true, false);
const DataType kSymmetricInt16(DataType::Int16, true, false);
const DataType kSymmetricInt32(DataType::Int32, true, false);
const DataType kAsymmetricInt8(DataType::Int8, true, true);
const DataType kAsymmetricUInt8(DataType::UInt8, true, true);

bool IsRank2Or4(const Shape& shape) {
    return shape.GetRank() == 2 || shape.GetRank() == 4;
}

/// An omitted optional operand of an LSTM has no type.
bool IsOmitted(const Shape& shape) {
    return shape.GetDataType().GetValue() == 0;
}

// Holds a group of operands to one rank and stops at the first that differs. With isOptional an
// omitted operand passes before its rank is looked at; without it, an omitted operand has to show
// the rank like any other.
bool RequireLSTMRank(const LSTMLayer& layer, std::initializer_list<size_t> operands, size_t rank,
                     bool isOptional) {
    for (const size_t index : operands) {
        const Shape& shape = OperandShape(layer, index);
        if (!Require((isOptional && IsOmitted(shape)) || shape.GetRank() == rank,
                     kInputRankInvalid)) {
            return false;
        }
    }
    return true;
}

/// The clip operands are scalars of the input's floating type.
bool RequireLSTMClips(const LSTMLayer& layer) {
    const DataType input = OperandShape(layer, 0).GetDataType();
    for (const size_t index : {20, 21}) {
        const Shape& clip = OperandShape(layer, index);
        // Each half is an implication: a Float16 input demands Float16 clips, and a Float32 input
        // demands Float32 clips. For an input of another type both halves hold, and the rank alone
        // decides.
        const bool isTypeValid = (input != kFloat16 || clip.GetDataType() == kFloat16) &&
                                 (input != kFloat32 || clip.GetDataType() == kFloat32);
        if (!Require(isTypeValid, kInputTypeInvalid) ||
            !Require(clip.GetRank() == 0, kInputRankInvalid)) {
            return false;
        }
    }
    return true;
}

// The scale has to match to the last bit: one that was computed with a rounding error does not
// count as 2^-7.
bool HasActivationQuantization(const Shape& shape) {
    return shape.GetQuantParams().GetOffset() == kActivationOffset &&
           shape.GetQuantParams().GetScale() == kActivationScale;
}

// The offset is left out because the callers pair this test with a symmetric type.
bool HasCellStateScale(const Shape& shape) {
    return shape.GetQuantParams().GetScale() == kCellStateScale;
}

/// A state tensor of the 16-bit quantised LSTM: its type, a rank of 2 or 4, and its fixed
/// quantisation, whose failure has no record of its own.
bool RequireQLSTMState(const Shape& shape, DataType type, bool hasFixedQuantization,
                       std::string_view typeMessage, std::string_view rankMessage) {
    // The caller works out the flag before the call, whatever the tensor's type. It stands last
    // here so that a wrong type or rank still gets its record first.
    return Require(shape.GetDataType() == type, typeMessage) &&
           Require(IsRank2Or4(shape), rankMessage) && hasFixedQuantization;
}

/// A QLSTMV2 tensor, which the records name.
struct NamedTensor {
    // Neither member owns anything: the name views the string given to the lookup, here a literal,
    // and the tensor belongs to the graph.
    std::string_view name;
    const Tensor* tensor;

    const Shape& GetShape() const { return tensor->GetShape(); }
    // Absence is an Invalid tensor object in the operand's place, not a null pointer.
    bool IsAbsent() const { return isa<Invalid>(tensor); }

    // Inside this struct the name hides the free Require. The cause is appended to the tensor's
    // name as it stands, so it has to begin with a space: "Input" and " must be quantized." give
    // "Input must be quantized."
    bool Require(bool condition, std::string_view cause) const {
        if (!condition) {
            QAVREN_LOG(WARNING) << name << cause;
        }
        return condition;
    }
    bool RequireRank(size_t rank) const {
        return Require(GetShape().GetRank() == rank,
                       " rank should be equal to " + std::to_string(rank) + ".");
    }
};

// A position in a name table is used directly as the operand or result index, so the tables must
// keep the layer's order. Operands are searched first and would win if a name stood in both
// tables.
NamedTensor Named(const QLSTMV2Layer& layer, std::string_view name) {
    for (size_t index = 0; index < QLSTMV2Layer::kOperandNames.size(); ++index) {
        if (QLSTMV2Layer::kOperandNames[index] == name) {
            return {name, layer.GetOperand(index)};
        }
    }
    for (size_t index = 0; index < QLSTMV2Layer::kResultNames.size(); ++index) {
        if (QLSTMV2Layer::kResultNames[index] == name) {
            return {name, layer.GetResult(index)};
        }
    }
    // The names come from the literals in the check itself, so a miss means a misspelt literal and
    // not a bad graph; that is why it is FATAL and not a failed check.
    QAVREN_LOG(FATAL) << "No QLSTMV2 tensor is called " << name;
    return {};
}

// The quantised bit has its own test so that a plain Int8 tensor is reported as unquantised and
// not as the wrong kind. Scale and offset are free here, unlike in the 16-bit kind.
bool IsActivation(const NamedTensor& tensor) {
    const DataType type = tensor.GetShape().GetDataType();
    return tensor.RequireRank(2) && tensor.Require(type.IsQuantized(), " must be quantized.") &&
           tensor.Require(type == kAsymmetricInt8 || type == kAsymmetricUInt8,
                          " should be Asymm I8 or U8.");
}

/// A cell state of another scale is reported, and passes.
bool IsCellState(const NamedTensor& tensor) {
    const Shape& shape = tensor.GetShape();
    if (!tensor.RequireRank(2) ||
        !tensor.Require(shape.GetDataType().IsQuantized(), " must be quantized.") ||
        !tensor.Require(shape.GetDataType() == kSymmetricInt16, " should be Symm I16.")) {
        return false;
    }
    if (!HasCellStateScale(shape)) {
        QAVREN_LOG(WARNING) << tensor.name << " scale = " << shape.GetQuantParams().GetScale()
                            << ", it should be " << kCellStateScale;
    }
    return true;
}

bool IsWeight(const NamedTensor& tensor) {
    // The type is read before absence is tested, so this relies on an absent weight still being an
    // object with a shape.
    const DataType type = tensor.GetShape().GetDataType();
    return tensor.IsAbsent() ||
           (tensor.RequireRank(2) &&
            tensor.Require(type == kAsymmetricInt8 || type == kSymmetricInt8, " should be I8."));
}

/// The peephole and normalisation weights: one Int16 list.
bool IsInt16List(const NamedTensor& tensor) {
    return tensor.IsAbsent() || (tensor.RequireRank(1) &&
                                 tensor.Require(tensor.GetShape().GetDataType() == kSymmetricInt16,
                                                " should be Symm I16."));
}

// Only the element kind is compared, so a plain Int32 and a quantised Int32 both pass, where the
// other predicates compare the whole type.
bool IsBias(const NamedTensor& tensor) {
    return tensor.IsAbsent() ||
           (tensor.RequireRank(1) &&
            tensor.Require(tensor.GetShape().GetDataType().GetKind() == DataType::Int32,
                           " should be Int32."));
}

// Runs the check on the tensors in list order and stops at the first that fails, so the order of
// the names decides which fault gets reported.
template <typename Check>
bool AllAre(const QLSTMV2Layer& layer, std::initializer_list<std::string_view> names, Check check) {
    for (const std::string_view name : names) {
        if (!check(Named(layer, name))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Operands 0 to 25 are all read by index, so an omitted one must still hold its place in the list.
// The groups follow the operand order, with the clips at 20 and 21 between their neighbours, and a
// record therefore concerns the lowest faulty group. Apart from the clips, no element type is
// tested.
bool VerifyImpl(const LSTMLayer& layer) {
    constexpr bool kOptional = true;
    constexpr bool kRequired = false;
    if (!RequireLSTMRank(layer, {0}, 2, kRequired) || !RequireLSTMRank(layer, {1}, 2, kOptional) ||
        !RequireLSTMRank(layer, {2, 3, 4}, 2, kRequired) ||
        !RequireLSTMRank(layer, {5}, 2, kOptional) ||
        !RequireLSTMRank(layer, {6, 7, 8}, 2, kRequired) ||
        !RequireLSTMRank(layer, {9, 10, 11, 12}, 1, kOptional) ||
        !RequireLSTMRank(layer, {13, 14, 15}, 1, kRequired) ||
        !RequireLSTMRank(layer, {16}, 2, kOptional) ||
        !RequireLSTMRank(layer, {17}, 1, kOptional) ||
        !RequireLSTMRank(layer, {18, 19}, 2, kRequired) || !RequireLSTMClips(layer) ||
        !RequireLSTMRank(layer, {22, 23, 24, 25}, 1, kOptional)) {
        return false;
    }
    // Results have no optional form: each one present must be of rank 2.
    for (const OpResult& result : layer.GetResults()) {
        if (!Require(result.GetShape().GetRank() == 2, kOutputRankInvalid)) {
            return false;
        }
    }
    return true;
}

bool VerifyImpl(const QLSTMLayer& layer) {
    const Shape& input = OperandShape(layer, 0);
    // Offset and scale are tested one by one here so that each has its own record; the state
    // tensors below fold both into one silent flag.
    if (!Require(input.GetDataType().IsQuantized(), kInputTypeInvalid) ||
        !Require(input.GetDataType() == kAsymmetricUInt8, kInputTypeInvalid) ||
        !Require(IsRank2Or4(input), kInputRankInvalid) ||
        !Require(input.GetQuantParams().GetOffset() == kActivationOffset,
                 "Invalid input offset.") ||
        !Require(input.GetQuantParams().GetScale() == kActivationScale, "Invalid input scale.")) {
        return false;
    }
    // Operands 1 to 8 are asymmetric UInt8 matrices and 9 to 12 are symmetric Int32 lists: index 8
    // needs rank 2, index 9 needs rank 1.
    for (size_t index = 1; index <= 12; ++index) {
        const bool isWeight = index <= 8;
        const Shape& operand = OperandShape(layer, index);
        if (!Require(operand.GetDataType() == (isWeight ? kAsymmetricUInt8 : kSymmetricInt32),
                     kInputTypeInvalid) ||
            !Require(operand.GetRank() == (isWeight ? 2 : 1), kInputRankInvalid)) {
            return false;
        }
    }
    // Operands and results keep the same order, cell state first and output second. Swapping a
    // pair would test an Int16 state against the UInt8 rule.
    const Shape& cellState = OperandShape(layer, 13);
    const Shape& previousOutput = OperandShape(layer, 14);
    const Shape& newCellState = ResultShape(layer, 0);
    const Shape& output = ResultShape(layer, 1);
    return RequireQLSTMState(cellState, kSymmetricInt16, HasCellStateScale(cellState),
                             kInputTypeInvalid, kInputRankInvalid) &&
           RequireQLSTMState(previousOutput, kAsymmetricUInt8,
                             HasActivationQuantization(previousOutput), kInputTypeInvalid,
                             kInputRankInvalid) &&
           Require(output.GetDataType().IsQuantized(), kOutputTypeInvalid) &&
           RequireQLSTMState(newCellState, kSymmetricInt16, HasCellStateScale(newCellState),
                             kOutputTypeInvalid, kOutputRankInvalid) &&
           RequireQLSTMState(output, kAsymmetricUInt8, HasActivationQuantization(output),
                             kOutputTypeInvalid, kOutputRankInvalid);
}

// The activations and cell states come first and must be present, since their predicates have no
// way out for an absent tensor. The weights, lists and biases after them may each be absent.
bool VerifyImpl(const QLSTMV2Layer& layer) {
    return AllAre(layer, {"Input", "PrevOutput"}, IsActivation) &&
           IsCellState(Named(layer, "PrevCellState")) &&
           IsActivation(Named(layer, "OutputState")) &&
           IsCellState(Named(layer, "OutputCellState")) && IsActivation(Named(layer, "Output")) &&
           AllAre(layer,
                  {"Input2ForgetWeight", "Input2CellWeight", "Input2OutputWeight",
                   "Recurrent2ForgetWeight", "Recurrent2CellWeight", "Recurrent2OutputWeight",
                   "Input2InputWeight", "Recurrent2InputWeight", "ProjectionWeight"},
                  IsWeight) &&
           AllAre(layer, {"Cell2InputWeight", "Cell2ForgetWeight", "Cell2OutputWeight"},
                  IsInt16List) &&
           AllAre(layer,
                  {"ForgetGateBias", "CellGateBias", "OutputGateBias", "InputGateBias",
                   "ProjectionBias"},
                  IsBias) &&
           AllAre(layer, {"InNormWeight", "ForgetNormWeight", "CellNormWeight", "OutNormWeight"},
                  IsInt16List);
}

}  // namespace qavren::qir::verify
