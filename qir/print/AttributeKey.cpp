// A layer's attributes as the bytes of a memo's key, from its class's attribute list.

#include <array>
#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qavren/qir/layers/Layers.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

template <typename T>
void AppendBytes(const T& value, std::string& key) {
    const auto bytes = std::bit_cast<std::array<char, sizeof(T)>>(value);
    key.append(bytes.data(), bytes.size());
}

/// The text of an attribute as the dumps show it, through one stream for every key of the
/// thread: setting up a stream costs more than most attributes take to write.
template <typename T>
std::string_view AttributeText(const T& value) {
    thread_local std::ostringstream text;
    text.str(std::string());
    PrintAttributeValue(text, value);
    return text.view();
}

/// A value whose bytes alone tell it: whole numbers, enumerations, records of them without
/// padding, and the bits of a float, which tell it at least as finely as its shortest text.
template <typename T>
constexpr bool kTellsByBytes =
    std::is_integral_v<T> || std::is_enum_v<T> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::has_unique_object_representations_v<T>;

/// Bytes behind their count, so that where they end never depends on what follows.
void AppendSized(std::string_view bytes, std::string& key) {
    AppendBytes(static_cast<uint64_t>(bytes.size()), key);
    key.append(bytes);
}

/// Its bytes where they tell it, else its text behind the text's length, so that the key of one
/// attribute never runs into the next.
template <typename T>
void AppendAttribute(const T& value, std::string& key) {
    if constexpr (kTellsByBytes<T>) {
        AppendBytes(value, key);
    } else {
        AppendSized(AttributeText(value), key);
    }
}

template <typename Class>
void AppendAttributeKeyImpl(const Class& layer, std::string& key) {
    ForEachKeptAttribute(layer,
                         [&](const auto&, const auto& value) { AppendAttribute(value, key); });
    // A custom layer's operation is its names and data, which no attribute list holds.
    if constexpr (std::is_base_of_v<CustomLayerBase, Class>) {
        AppendSized(layer.mOpName, key);
        AppendSized(layer.mVendorName, key);
        AppendSized(layer.mTargetName, key);
        const std::vector<uint8_t>& data = layer.mOpData;
        AppendSized({reinterpret_cast<const char*>(data.data()), data.size()}, key);
    }
}

}  // namespace

void Layer::AppendAttributeKey(std::string& key) const {
    dispatch(*this, [&](const auto& layer) { AppendAttributeKeyImpl(layer, key); });
}

}  // namespace qavren::qir
