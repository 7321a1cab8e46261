#pragma once

#include <sstream>
#include <string>

namespace qavren::test {

/// What the value's stream operator writes.
template <typename T>
std::string ToString(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace qavren::test
