#pragma once

// Parsing of option words such as "--num-krix=2" with the process-wide parser, whose option
// tables the registrars of OptionRegistry.h fill at load. Read the values with cxxopts.

#include <string>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Expected.h"

namespace cxxopts {
class ParseResult;
}  // namespace cxxopts

namespace qavren {

class Options {
public:
    /// Parses `arguments`, whose first word is the program name. Words that name no registered
    /// option stay in the result and are otherwise ignored. A value that does not convert, a
    /// missing argument or a malformed word ends the process with exit status 1 after the
    /// parser's message has gone to standard error. An empty list parses as one that holds only
    /// the program name. Thread-safe.
    static cxxopts::ParseResult Parse(ArrayRef<const char*> arguments);

    /// Like Parse, but returns the parser's message where Parse would end the process.
    static Expected<cxxopts::ParseResult, std::string> TryParse(ArrayRef<const char*> arguments);

    /// The help text of every group in the parser's order; the group "undocumented" only when
    /// `all` is set.
    static std::string Usage(bool all);
};

}  // namespace qavren
