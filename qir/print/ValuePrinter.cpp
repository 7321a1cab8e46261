/*
 * Writes tensors, constants, shapes, quantization parameters and pitches as dump text. A constant
 * goes through HoldsAllElements first; only if its bytes cover its shape does PrintElements walk
 * them, handing the address of each element to PrintAs, and otherwise it is printed like a plain
 * tensor. A tensor prints its label and then its shape, which adds scale and offset for quantized
 * types. PrintElements checks no bounds itself, so its callers need the answer of HoldsAllElements
 * first.
 */
#include <cstdint>
#include <ostream>
#include <sstream>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Unaligned.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/print/Printing.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

constexpr std::string_view kNoElementPrinter = "Printer for this data type is not implemented";

/// Calls `print(element)` with the element at `bytes`, read as the type that the printed form
/// of `dataType` needs; false, calling nothing, for a type without one. The whole byte decides
/// first, then the element size.
template <typename Print>
bool PrintAs(DataType dataType, const uint8_t* bytes, Print print) {
    switch (dataType.GetValue()) {
        case DataType::UInt8:
            // Widened because a stream writes a uint8_t or int8_t as a character. Byte 0xFF prints
            // as 255 here and as -1 for Int8.
            print(static_cast<unsigned>(*bytes));
            return true;
        case DataType::Int8:
            print(static_cast<int>(static_cast<int8_t>(*bytes)));
            return true;
        case DataType::Float16:
            print(static_cast<float>(Float16::FromBits(LoadUnaligned<uint16_t>(bytes))));
            return true;
        case DataType::Float32:
            print(LoadUnaligned<float>(bytes));
            return true;
        case DataType::Double:
            print(LoadUnaligned<double>(bytes));
            return true;
        default:
            break;
    }
    // A type not named above prints its stored bits as an unsigned integer of the same width; a
    // size other than 1, 2, 4 or 8 has no printed form.
    switch (dataType.GetSize()) {
        case 1:
            print(static_cast<unsigned>(*bytes));
            return true;
        case 2:
            print(LoadUnaligned<uint16_t>(bytes));
            return true;
        case 4:
            print(LoadUnaligned<uint32_t>(bytes));
            return true;
        case 8:
            print(LoadUnaligned<uint64_t>(bytes));
            return true;
        default:
            return false;
    }
}

template <typename T>
void PrintJoined(std::ostream& out, ArrayRef<T> values) {
    for (size_t index = 0; index < values.size(); ++index) {
        out << (index == 0 ? "" : ",") << values[index];
    }
}

template <typename Element>
std::string FormatListOf(ArrayRef<Element> elements) {
    std::ostringstream out;
    out << '{';
    for (size_t index = 0; index < elements.size(); ++index) {
        out << (index == 0 ? "" : ", ") << elements[index];
        // Tested after the element is written, so the cut falls behind it and the closing brace
        // still follows.
        if (index + 1 == kMaxPrintedElements) {
            out << kElidedElements;
            break;
        }
    }
    out << '}';
    return out.str();
}

}  // namespace

bool HoldsAllElements(const Value& value) {
    const uint32_t size = value.GetDataSize();
    // Keeps a zero divisor out of the division below. PrintElements handles such a type without
    // touching the bytes.
    if (size == 0) {
        return true;
    }
    const ArrayRef<uint8_t> bytes = value.GetRawData();
    // Dividing the byte count, not multiplying the element count, keeps a huge shape from
    // overflowing. Six elements of 4 bytes: 24 / 4 = 6 passes, 23 / 4 = 5 does not.
    return bytes.data() != nullptr &&
           value.GetShape().GetDimensions().GetSize() <= bytes.size() / size;
}

void PrintElements(std::ostream& out, const Value& value, size_t first, size_t count) {
    const DataType dataType = value.GetShape().GetDataType();
    const uint32_t size = dataType.GetSize();
    const uint8_t* const bytes = value.GetRawData().data();
    for (size_t index = first; index < first + count; ++index) {
        const bool printed = size != 0 && PrintAs(dataType, bytes + index * size,
                                                  [&](auto element) { out << element << ' '; });
        if (!printed) {
            out << kNoElementPrinter;
            return;
        }
    }
}

void PrintConstantOrTensor(std::ostream& out, const Tensor& tensor) {
    if (const auto* const constant = dyn_cast<Constant>(&tensor)) {
        out << *constant;
    } else {
        out << tensor;
    }
}

std::string FormatList(ArrayRef<NNTesseract> elements) {
    return FormatListOf(elements);
}

std::string FormatList(ArrayRef<NNMultiplier> elements) {
    return FormatListOf(elements);
}

std::ostream& operator<<(std::ostream& out, const Tensor& tensor) {
    return out << '[' << Printing::PrettyTensor(tensor) << "]\n"
               << kTensorIndent << tensor.GetShape();
}

std::ostream& operator<<(std::ostream& out, const Constant& constant) {
    if (!HoldsAllElements(constant)) {
        // The cast selects the Tensor overload; without it this operator would call itself without
        // end.
        return out << static_cast<const Tensor&>(constant);
    }
    const uint64_t count = constant.GetShape().GetDimensions().GetSize();
    out << '[';
    // Handled here because PrintElements writes nothing at all when the count is zero, not even
    // the sentence about the type.
    if (constant.GetDataSize() == 0) {
        out << kNoElementPrinter;
    } else {
        PrintElements(out, constant, 0, count);
    }
    return out << ']';
}

std::ostream& operator<<(std::ostream& out, const Shape& shape) {
    out << static_cast<const BasicShape&>(shape);
    if (shape.GetDataType().IsQuantized()) {
        out << shape.GetQuantParams();
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const BasicShape& shape) {
    if (shape.GetDataType().GetKind() == DataType::Invalid) {
        return out << "<invalid>";
    }
    return out << shape.GetDataType() << shape.GetDimensions();
}

std::ostream& operator<<(std::ostream& out, const Dimensions& dimensions) {
    out << '<';
    for (size_t index = 0; index < dimensions.GetRank(); ++index) {
        // Extents 1, dynamic and 3 print as "<1 x ? x 3>"; rank zero prints "<>".
        PrintExtent(out << (index == 0 ? "" : " x "), dimensions.GetDims()[index]);
    }
    return out << '>';
}

std::ostream& operator<<(std::ostream& out, Dimensions::Index index) {
    constexpr std::string_view kLetters = "NHWC";
    // Indexing a string_view is unchecked, and the cast turns a negative index into a huge one
    // that fails here too.
    QAVREN_CHECK_LT(static_cast<size_t>(index), kLetters.size());
    return out << kLetters[index];
}

std::ostream& operator<<(std::ostream& out, const QuantParams& quantParams) {
    // Scale and offset are tested separately, so one may be a list on its own line while the other
    // stays inline.
    if (quantParams.HasScalePerChannel()) {
        out << '\n' << kTensorIndent << "Per-channel Scale:";
        PrintJoined(out, quantParams.GetScales());
    } else {
        out << " scale:" << quantParams.GetScale();
    }
    if (quantParams.HasOffsetPerChannel()) {
        out << '\n' << kTensorIndent << "Per-channel Offset:";
        PrintJoined(out, quantParams.GetOffsets());
    } else {
        out << " offset:" << quantParams.GetOffset();
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Pitch& pitch) {
    if (!pitch.IsValid()) {
        return out << "<invalid>";
    }
    // In 64 bits: the product of three extents overflows 32.
    const uint64_t channel = pitch.channel;
    // With channel 16, width 10 and height 5 the row is 160 and the output is "(H:800, W:160,
    // C:16)".
    const uint64_t row = channel * pitch.width;
    return out << "(H:" << row * pitch.height << ", W:" << row << ", C:" << channel << ")";
}

std::ostream& operator<<(std::ostream& out, IOLink link) {
    return out << link.mLinkId;
}

}  // namespace qavren::qir
