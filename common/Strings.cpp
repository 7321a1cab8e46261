/*
 * Splits text and tests its prefixes and suffixes; ignoring case works byte by byte.
 */
#include "qavren/common/Strings.h"

#include <algorithm>
#include <cctype>

#include "qavren/common/Logging.h"

namespace qavren {
namespace {

bool EqualsIgnoreCase(std::string_view left, std::string_view right) {
    // std::tolower is undefined for negative char values, hence the unsigned parameters.
    return std::ranges::equal(left, right, [](unsigned char first, unsigned char second) {
        return std::tolower(first) == std::tolower(second);
    });
}

}  // namespace

std::vector<std::string> Split(std::string_view text, std::string_view delimiters) {
    QAVREN_CHECK_NE(delimiters.size(), 0U);

    std::vector<std::string> parts;
    while (true) {
        const size_t cut = text.find_first_of(delimiters);
        // Empty parts are kept: "a,,b" cut at "," gives "a", "" and "b", and empty text gives one
        // empty part.
        parts.emplace_back(text.substr(0, cut));
        if (cut == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(cut + 1);
    }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal.
    return EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWith(std::string_view text, std::string_view suffix, bool caseSensitive) {
    return caseSensitive ? text.ends_with(suffix) : EndsWithIgnoreCase(text, suffix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    // The size test keeps the subtraction from wrapping below zero.
    return text.size() >= suffix.size() &&
           EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace qavren
