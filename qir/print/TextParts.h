#pragma once

// Pieces that the value printers and the layer printer share.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qavren/common/Geometry.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/LayerStorage.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir {

class Tensor;
class Value;

/// What precedes every tensor line of the dump.
inline constexpr std::string_view kTensorIndent = "            ";

/// An extent in decimal, a dynamic one as "?".
inline std::ostream& PrintExtent(std::ostream& out, uint32_t extent) {
    if (extent == Dimensions::kDynamic) {
        return out << '?';
    }
    return out << extent;
}

/// A layer attribute as the dumps show it: truth values as words, floats in their shortest form
/// that reads back the same, the lists of a store in braces, anything else in its stream form.
template <typename T>
void PrintAttributeValue(std::ostream& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out << (value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
        out << fmt::format("{}", value);
    } else if constexpr (std::is_same_v<T, std::vector<NNTesseract>> ||
                         std::is_same_v<T, std::vector<NNMultiplier>>) {
        out << fmt::format("{}", value);
    } else {
        out << value;
    }
}

/// Calls `visit` (attribute, value) for each attribute that the class keeps, in its list's order;
/// the values that its constructor computes from its operands are not its own.
template <typename Class, typename Visit>
void ForEachKeptAttribute(const Class& layer, Visit visit) {
    std::apply(
        [&](const auto&... attributes) {
            const auto one = [&](const auto& attribute) {
                if constexpr (std::decay_t<decltype(attribute)>::kRole !=
                              AttributeRole::kComputed) {
                    visit(attribute, layer.*attribute.member);
                }
            };
            (one(attributes), ...);
            (void)one;
        },
        Class::kAttributes);
}

/// The value has bytes for every element of its shape. A constant restored without its data has
/// none.
bool HoldsAllElements(const Value& value);

/// Elements [first, first + count) of a value that holds all its elements, each followed by a
/// space, in the form that its data type selects; for a type without one, a sentence that says so.
void PrintElements(std::ostream& out, const Value& value, size_t first, size_t count);

/// The constant printer for a constant that holds all its elements, else the tensor printer: a
/// layer's "constant" operand may be any tensor.
void PrintConstantOrTensor(std::ostream& out, const Tensor& tensor);

}  // namespace qavren::qir
