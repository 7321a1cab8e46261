/*
 * Scans the text once from left to right, writing a hash sign for the digits after each id label
 * and copying every other character.
 */
#include "tests/support/WithoutIds.h"

#include <cctype>
#include <string_view>

namespace qavren::test {

std::string WithoutIds(const std::string& text) {
    constexpr std::string_view kId = "TensorId: ";
    std::string result;
    for (size_t index = 0; index < text.size();) {
        if (text.compare(index, kId.size(), kId) == 0) {
            result += "TensorId: #";
            index += kId.size();
            // The cast matters because isdigit is undefined for negative char values.
            while (index < text.size() && std::isdigit(static_cast<unsigned char>(text[index]))) {
                ++index;
            }
        } else {
            result += text[index++];
        }
    }
    return result;
}

}  // namespace qavren::test
