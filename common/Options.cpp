#include "qavren/common/Options.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/OptionRegistry.h"

namespace qavren {
namespace {

/// What the parser does when it is built without exceptions.
[[noreturn]] void ExitWithMessage(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(EXIT_FAILURE);
}

/// A flag whose words are read by FlagValue's rule; read as a flag, as the parser's own is.
class Flag final : public cxxopts::values::standard_value<bool> {
public:
    std::shared_ptr<cxxopts::Value> clone() const override { return std::make_shared<Flag>(*this); }

    void parse(const std::string& text) const override { *m_store = Read(text); }
    void parse() const override { *m_store = Read(m_default_value); }

private:
    static bool Read(const std::string& text) {
        if (text == "t" || text == "T" || text == "true" || text == "True" || text == "1") {
            return true;
        }
        if (text == "f" || text == "F" || text == "false" || text == "False" || text == "0") {
            return false;
        }
        cxxopts::throw_or_mimic<cxxopts::exceptions::incorrect_argument_type>(text);
        return false;
    }
};

}  // namespace

std::shared_ptr<cxxopts::Value> FlagValue() {
    return std::make_shared<Flag>();
}

CxxOpt::CxxOpt() : cxxopts::Options("", "") {
    set_width(80);
    allow_unrecognised_options();
}

CxxOpt& OptionRegistryImpl::GetImpl() {
    static CxxOpt parser;
    return parser;
}

void OptionRegistryImpl::AddOptions(const std::string& group,
                                    std::initializer_list<cxxopts::Option> options) {
    try {
        GetImpl().add_options(group, options);
    } catch (const std::exception& error) {
        ExitWithMessage(error.what());
    }
}

cxxopts::ParseResult Options::Parse(ArrayRef<const char*> arguments) {
    Expected<cxxopts::ParseResult, std::string> result = TryParse(arguments);
    if (!result) {
        ExitWithMessage(result.error());
    }
    return *std::move(result);
}

Expected<cxxopts::ParseResult, std::string> Options::TryParse(ArrayRef<const char*> arguments) {
    QAVREN_CHECK_LE(arguments.size(), size_t{INT_MAX});
    // The parser reads words from the second on until it meets the count, so a count of zero
    // would never stop it. An empty list has no program name and no option words: it parses as
    // the list that holds only an empty program name, which gives every option its default.
    static constexpr const char* kNoOptions[] = {""};
    if (arguments.empty()) {
        arguments = ArrayRef<const char*>(kNoOptions);
    }
    // A result has no move constructor, only a move assignment: the parser's result is moved
    // into the one that is returned, never copied.
    Expected<cxxopts::ParseResult, std::string> result{cxxopts::ParseResult()};
    try {
        *result = OptionRegistryImpl::GetImpl().parse(static_cast<int>(arguments.size()),
                                                      arguments.data());
    } catch (const std::exception& error) {
        result = std::string(error.what());
    }
    return result;
}

std::string Options::Usage(bool all) {
    const CxxOpt& parser = OptionRegistryImpl::GetImpl();
    std::vector<std::string> groups = parser.groups();
    if (!all) {
        const auto hidden = std::ranges::find(groups, UndocumentedOptionTraits::kGroupName);
        if (hidden != groups.end()) {
            groups.erase(hidden);
            // No list at all would ask for every group, the hidden one too. The default group is
            // absent then, and asking for it adds nothing to the usage line.
            if (groups.empty()) {
                groups.emplace_back();
            }
        }
    }
    return parser.help(groups);
}

}  // namespace qavren
