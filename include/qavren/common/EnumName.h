#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace qavren {
namespace detail {

template <auto kEnumerator>
constexpr std::string_view EnumeratorName() {
    // The compiler writes "... kEnumerator = ns::Enum::Name]", or "... = (ns::Enum)7]" for a value
    // that has no name.
    constexpr std::string_view kMarker = "kEnumerator = ";
    std::string_view text = __PRETTY_FUNCTION__;
    text.remove_prefix(text.find(kMarker) + kMarker.size());
    text = text.substr(0, text.find_first_of(";]"));

    const std::string_view name = text.substr(text.find_last_of(":)") + 1);
    const bool isNumber = name.front() == '-' || (name.front() >= '0' && name.front() <= '9');
    return isNumber ? std::string_view() : name;
}

template <typename Enum, size_t... kValues>
constexpr auto EnumeratorNames(std::index_sequence<kValues...>) {
    return std::array{EnumeratorName<static_cast<Enum>(kValues)>()...};
}

}  // namespace detail

/// The enumerator's name as written in the source. Empty for a value that has no name or lies
/// outside [0, kLimit).
template <size_t kLimit = 32, typename Enum>
std::string_view EnumName(Enum value) {
    static constexpr auto kNames =
        detail::EnumeratorNames<Enum>(std::make_index_sequence<kLimit>());
    const auto index = static_cast<size_t>(value);
    return index < kLimit ? kNames[index] : std::string_view();
}

}  // namespace qavren
