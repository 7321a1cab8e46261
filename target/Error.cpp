/*
 * Prints an error as its entry in a name table indexed by code; a code outside the table prints as
 * its number.
 */
#include "qavren/target/Error.h"

#include <iterator>
#include <ostream>

namespace qavren::compiler {

std::ostream& operator<<(std::ostream& out, Error error) {
    const int code = static_cast<Error::Code>(error);
    if (code < 0 || code >= static_cast<int>(std::size(Error::kErrorNames))) {
        return out << code;
    }
    return out << Error::kErrorNames[code];
}

}  // namespace qavren::compiler
