/*
 * Prints a StaticString through its view, without building a std::string.
 */
#include "qavren/common/StaticString.h"

#include <ostream>

namespace qavren {

std::ostream& operator<<(std::ostream& out, const StaticString& text) {
    return out << text.view();
}

}  // namespace qavren
