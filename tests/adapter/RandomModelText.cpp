/*
 * Renders a random model as text: a header, one line per input, one line per operation and a
 * closing list of outputs. ToString walks the model's operands and operations and leaves the
 * wording to small helpers that turn codes into names and constants into their first values.
 * Operands are named by their index in the operand table, so a %5 on one line and a %5 on another
 * are the same operand.
 */
#include "tests/adapter/RandomModel.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "qavren/common/Float16.h"

namespace qavren::test {
namespace {

// A code outside the list is printed with its number, so the text still tells such types apart.
std::string TypeName(int32_t type) {
    switch (type) {
        case QAVREN_TENSOR_FLOAT32:
            return "f32";
        case QAVREN_TENSOR_FLOAT16:
            return "f16";
        case QAVREN_TENSOR_INT32:
            return "i32";
        case QAVREN_FLOAT32:
            return "float";
        case QAVREN_FLOAT16:
            return "half";
        case QAVREN_INT32:
            return "int";
        default:
            return "type " + std::to_string(type);
    }
}

std::string DimsText(const std::vector<uint32_t>& dims) {
    std::string text = "[";
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(dims[axis]);
    }
    return text + "]";
}

// Multiplies the extents, starting from 1: [2, 3] gives 6, a zero extent gives 0, and an empty
// list gives 1, which is how a scalar counts as one element in ValueText.
size_t ElementCount(const std::vector<uint32_t>& dims) {
    size_t count = 1;
    for (const uint32_t extent : dims) {
        count *= extent;
    }
    return count;
}

/// The elements of a constant as text, the first few of a long one.
std::string ValueText(const RandomModel::Operand& operand) {
    constexpr size_t kShown = 4;
    const size_t count = ElementCount(operand.dims);
    std::ostringstream text;
    text << '{';
    // Of 6 elements this prints four and the end adds the ellipsis; exactly 4 are printed in full;
    // with none the text is {}.
    for (size_t index = 0; index < std::min(count, kShown); ++index) {
        text << (index == 0 ? "" : ", ");
        switch (operand.type) {
            case QAVREN_TENSOR_INT32:
            case QAVREN_INT32: {
                int32_t value = 0;
                // The value is a run of raw bytes, so the offset is in bytes and the element is
                // copied out, which asks no alignment of the buffer.
                std::memcpy(&value, operand.value.data() + 4 * index, 4);
                text << value;
                break;
            }
            case QAVREN_TENSOR_FLOAT16:
            case QAVREN_FLOAT16: {
                uint16_t bits = 0;
                std::memcpy(&bits, operand.value.data() + 2 * index, 2);
                // The bits are widened to float so that the number itself is printed: 0x3C00 shows
                // as 1, not as 15360.
                text << static_cast<float>(Float16::FromBits(bits));
                break;
            }
            // Whatever is not named above is read as 4-byte floats, so a new type of another width
            // needs a case of its own.
            default: {
                float value = 0;
                std::memcpy(&value, operand.value.data() + 4 * index, 4);
                text << value;
                break;
            }
        }
    }
    text << (count > kShown ? ", ...}" : "}");
    return text.str();
}

}  // namespace

const char* OperationName(int32_t code) {
    switch (code) {
        case QAVREN_ADD:
            return "ADD";
        case QAVREN_SUB:
            return "SUB";
        case QAVREN_MUL:
            return "MUL";
        case QAVREN_DIV:
            return "DIV";
        case QAVREN_MAXIMUM:
            return "MAXIMUM";
        case QAVREN_MINIMUM:
            return "MINIMUM";
        case QAVREN_RELU:
            return "RELU";
        case QAVREN_RELU1:
            return "RELU1";
        case QAVREN_RELU6:
            return "RELU6";
        case QAVREN_LOGISTIC:
            return "LOGISTIC";
        case QAVREN_TANH:
            return "TANH";
        case QAVREN_HARD_SWISH:
            return "HARD_SWISH";
        case QAVREN_ELU:
            return "ELU";
        case QAVREN_ABS:
            return "ABS";
        case QAVREN_NEG:
            return "NEG";
        case QAVREN_CONV_2D:
            return "CONV_2D";
        case QAVREN_DEPTHWISE_CONV_2D:
            return "DEPTHWISE_CONV_2D";
        case QAVREN_AVERAGE_POOL_2D:
            return "AVERAGE_POOL_2D";
        case QAVREN_MAX_POOL_2D:
            return "MAX_POOL_2D";
        case QAVREN_L2_POOL_2D:
            return "L2_POOL_2D";
        case QAVREN_FULLY_CONNECTED:
            return "FULLY_CONNECTED";
        case QAVREN_CONCATENATION:
            return "CONCATENATION";
        case QAVREN_RESHAPE:
            return "RESHAPE";
        case QAVREN_TRANSPOSE:
            return "TRANSPOSE";
        case QAVREN_SOFTMAX:
            return "SOFTMAX";
        case QAVREN_PAD:
            return "PAD";
        case QAVREN_MEAN:
            return "MEAN";
        default:
            return "?";
    }
}

const char* PrecisionName(Precision precision) {
    switch (precision) {
        case Precision::kFloat32:
            return "float32";
        case Precision::kRelaxed:
            return "float32 relaxed to float16";
        case Precision::kFloat16:
            return "float16";
    }
    return "?";
}

std::string RandomModel::ToString() const {
    std::ostringstream text;
    // An operation's input takes one of three forms: %3 for an operand without a stored value, the
    // bare number for a constant scalar, and type, extents and values for a constant tensor, as in
    // f32[2]{1, 0.5}.
    const auto name = [&](uint32_t index) -> std::string {
        const Operand& operand = mOperands[index];
        if (operand.value.empty()) {
            return "%" + std::to_string(index);
        }
        if (operand.dims.empty()) {
            const std::string braced = ValueText(operand);
            // A scalar has one element, so ValueText gives {7} with no ellipsis, and dropping the
            // first and last character leaves 7.
            return braced.substr(1, braced.size() - 2);
        }
        return TypeName(operand.type) + DimsText(operand.dims) + ValueText(operand);
    };
    text << PrecisionName(mPrecision) << ", " << mOperations.size() << " operations\n";
    for (const uint32_t input : mInputs) {
        text << "%" << input << " = input : " << TypeName(mOperands[input].type)
             << DimsText(mOperands[input].dims) << '\n';
    }
    for (const Operation& operation : mOperations) {
        // The line is named after the first output, so an operation must have at least one.
        const Operand& result = mOperands[operation.outputs.front()];
        text << "%" << operation.outputs.front() << " = " << OperationName(operation.code) << '(';
        for (size_t index = 0; index < operation.inputs.size(); ++index) {
            text << (index == 0 ? "" : ", ") << name(operation.inputs[index]);
        }
        text << ") : " << TypeName(result.type) << DimsText(result.dims) << '\n';
    }
    text << "outputs:";
    for (const uint32_t output : mOutputs) {
        text << " %" << output;
    }
    return text.str();
}

}  // namespace qavren::test
