#pragma once

// Static registration of option tables into the process-wide parser. Each source file that owns
// options declares one registrar at namespace scope:
//
//     const OptionRegistry<KRIXOptionTraits> kOptions{{
//         {"num-krix", "Number of KRIX cores", cxxopts::value<int>()->default_value("1"), "N"},
//     }};

#include <initializer_list>
#include <memory>
#include <string>

#include <cxxopts.hpp>

namespace qavren {

/// What cxxopts::value<bool>() gives, default "false" and implicit "true", and what it accepts:
/// "t", "T", "true", "True" or "1" for true, "f", "F", "false", "False" or "0" for false, and
/// no other word, with the parser's own error. The words are compared as they stand, where the
/// parser matches regular expressions: it reads the default of every flag on every parse.
std::shared_ptr<cxxopts::Value> FlagValue();

/// The process-wide parser: no program name or description, help wrapped at 80 columns, and words
/// that name no option are left in the parse result.
class CxxOpt : public cxxopts::Options {
public:
    CxxOpt();
};

/// Owner of the process-wide parser.
class OptionRegistryImpl {
public:
    /// Created on first use, from any thread, and destroyed at exit. Complete once the library's
    /// static initialisers have run; read-only after that.
    static CxxOpt& GetImpl();

    /// Adds `options` to the help group `group`. A malformed name or one that is already
    /// registered ends the process with exit status 1 after the message has gone to standard
    /// error.
    static void AddOptions(const std::string& group,
                           std::initializer_list<cxxopts::Option> options);
};

/// Adds one option table to the group `Traits::kGroupName` when it is constructed.
template <typename Traits>
class OptionRegistry {
public:
    OptionRegistry(std::initializer_list<cxxopts::Option> options) {
        OptionRegistryImpl::AddOptions(Traits::kGroupName, options);
    }
};

/// The default group: compiler options and the options of target-independent passes.
struct OptionTraits {
    static constexpr char kGroupName[] = "";
};

/// Left out of the usage text unless all groups are asked for.
struct UndocumentedOptionTraits {
    static constexpr char kGroupName[] = "undocumented";
};

/// The graph optimizer.
struct GraphiteOptionTraits {
    static constexpr char kGroupName[] = "gqo";
};

/// The GPU compiler.
struct GPUOptionTraits {
    static constexpr char kGroupName[] = "gpu";
};

/// The GPU device, which shares the GPU compiler's group.
struct GPUDeviceOptionTraits {
    static constexpr char kGroupName[] = "gpu";
};

/// The accelerator.
struct KRIXOptionTraits {
    static constexpr char kGroupName[] = "krix";
};

}  // namespace qavren
