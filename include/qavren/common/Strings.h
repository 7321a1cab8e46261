#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qavren {

/// Cuts `text` at every character of `delimiters`, which must not be empty. Empty parts are kept,
/// so n cuts give n + 1 parts.
std::vector<std::string> Split(std::string_view text, std::string_view delimiters);

bool StartsWith(std::string_view text, std::string_view prefix);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix, bool caseSensitive = true);
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);

}  // namespace qavren
