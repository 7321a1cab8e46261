/*
 * Declares the command-line options of the compiler and turns a cxxopts parse result into the
 * fields of CompilerOptions. The constructor runs three setup steps, which read the result through
 * count() and GetAs(). The difference between the two matters throughout: count() tells whether
 * the user gave an option, while GetAs() also returns a registered default. Without a parse
 * result, the setup steps are skipped and the fields keep their initial values.
 */
#include "qavren/target/CompilerOptions.h"

#include <algorithm>
#include <climits>
#include <typeinfo>

// The parser of integer options copies a string whose bounds GCC 12 cannot follow and warns of an
// overlap that cannot happen. Clang has no such warning.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <cxxopts.hpp>

#include "qavren/common/Logging.h"
#include "qavren/common/OptionRegistry.h"

namespace qavren::compiler {
namespace {

const OptionRegistry<OptionTraits> kCommonOptions{{
    {"arch", "Specify a list of target architecture names",
     cxxopts::value<std::vector<std::string>>(), "<name,...>"},
    {"platform", "Platform preference as hint for compilation", cxxopts::value<std::string>(),
     "<name>"},
    {"O,opt",
     "Specify which optimization level to use:\n"
     "[0]: no optimization\n"
     "[1]: enable basic optimization for fast codegen\n"
     "[2]: enable most optimizations\n"
     "[3]: enable -O2 with other optimizations that\n"
     "     take longer compilation time",
     cxxopts::value<uint8_t>()->default_value("2"), "<level>"},
    {"opt-bw", "Optimize for bandwidth", FlagValue()},
    {"opt-aggressive", "Enable optimizations that may lose accuracy", FlagValue()},
    {"relax-fp32", "Run fp32 models using fp16", FlagValue()},
    {"int8-to-uint8", "Convert data types from INT8 to UINT8", FlagValue()},
    {"l1-size-kb", "Hint the size of L1 memory", cxxopts::value<uint32_t>()->default_value("0"),
     "<size>"},
    {"l2-size-kb", "Hint the size of L2 memory", cxxopts::value<uint32_t>()->default_value("0"),
     "<size>"},
    {"suppress-input", "Suppress input data conversion", FlagValue()},
    {"suppress-output", "Suppress output data conversion", FlagValue()},
    {"gen-debug-info",
     "Produce debugging information in the DLA file. Runtime can work with this info for "
     "profiling",
     FlagValue()},
    {"show-exec-plan", "Show execution plan", FlagValue()},
    {"show-memory-summary", "Show memory allocation summary", FlagValue()},
}};

const OptionRegistry<UndocumentedOptionTraits> kUndocumentedOptions{{
    {"gen-usi", "Produce default user specific info and qir in user-given directory",
     cxxopts::value<std::string>(), "<dir>"},
    {"usi-file", "Path to USI file for compilation/exeuction hint", cxxopts::value<std::string>(),
     "<path>"},
    {"show-target-capability", "Show target capability", FlagValue()},
    {"disable-graph-bridging", "Disable graph bridging", FlagValue()},
    {"disable-gba", "Disable global buffer allocation", FlagValue()},
    {"intval-coloring-coverage", "Set coverage threshold for interval coloring",
     cxxopts::value<float>()->default_value("1"), "<value>"},
}};

/// An option that sets one flag when it is given.
struct Switch {
    const char* name;
    // A pointer to member, so one table can serve any CompilerOptions object; SetSwitches applies
    // it to the object it is given.
    bool CompilerOptions::*flag;
};

// Each name must match a registered option exactly. A misspelt one has a count of 0 and its flag
// would silently stay unset. "opt-bw" is handled apart because it also raises the optimization
// level.
const Switch kCommonSwitches[] = {
    {"opt-aggressive", &CompilerOptions::optAggressive},
    {"relax-fp32", &CompilerOptions::relaxFp32},
    {"int8-to-uint8", &CompilerOptions::int8ToUint8},
    {"suppress-input", &CompilerOptions::suppressInput},
    {"suppress-output", &CompilerOptions::suppressOutput},
    {"show-exec-plan", &CompilerOptions::showExecPlan},
    {"show-memory-summary", &CompilerOptions::showMemorySummary},
    {"gen-debug-info", &CompilerOptions::genDebugInfo},
};

/// The accelerator's switches, registered with its own options.
const Switch kProprietarySwitches[] = {
    {"use-sw-dilated-conv", &CompilerOptions::useSwDilatedConv},
    {"use-sw-deconv", &CompilerOptions::useSwDeconv},
    {"req-per-ch-conv", &CompilerOptions::reqPerChConv},
    {"trim-io-alignment", &CompilerOptions::trimIoAlignment},
};

constexpr uint8_t kHighestOptLevel = 3;

/// The size hint `kib` of the option `name` in bytes. One that does not fit 32 bits keeps the
/// largest whole number of KiB that does, rather than wrapping round to a small size.
uint32_t KibToBytes(const char* name, uint32_t kib) {
    // This is 4194303 KiB, or 4294966272 bytes. One KiB more would be 2^32 bytes, which wraps to 0
    // in 32 bits. An ordinary hint of 512 gives 524288.
    constexpr uint32_t kLargestKib = UINT32_MAX >> 10;
    if (kib > kLargestKib) {
        QAVREN_LOG(WARNING) << name << " " << kib << " does not fit 32 bits in bytes; using "
                            << (kLargestKib << 10) << " bytes";
        kib = kLargestKib;
    }
    return kib << 10;
}

}  // namespace

// Keeps the pointer and does not copy the result, so the parse result must outlive this object:
// later lookups and Serialize() still read it.
CompilerOptions::CompilerOptions(const cxxopts::ParseResult* result) : parseResult(result) {
    if (parseResult == nullptr) {
        return;
    }
    SetupCommonOptions();
    SetupUndocumentedOptions();
    SetupProprietary();
}

// The returned pointer refers into the parse result and must not be used after that is gone.
// cxxopts throws for a name it does not know, which becomes a null pointer here.
const cxxopts::OptionValue* CompilerOptions::operator[](const std::string& name) const {
    // The parser files every option that has no short name under the empty one.
    if (parseResult == nullptr || name.empty()) {
        return nullptr;
    }
    try {
        return &(*parseResult)[name];
    } catch (const cxxopts::exceptions::exception&) {
        return nullptr;
    }
}

template <typename T>
std::optional<T> CompilerOptions::GetAs(const std::string& name) const {
    const cxxopts::OptionValue* const value = (*this)[name];
    if (value == nullptr) {
        return std::nullopt;
    }
    try {
        // The type must be the one the option was registered with, as cxxopts does no conversion:
        // "opt" is registered as uint8_t, so reading it as uint32_t ends in the bad_cast branch.
        return value->as<T>();
    } catch (const std::bad_cast&) {
        QAVREN_LOG(FATAL) << "Option " << name << " is not of the type it is read as";
    } catch (const cxxopts::exceptions::exception&) {
        // Neither given nor defaulted.
    }
    return std::nullopt;
}

// The template's body is in this source file, so other sources can rely only on the types
// instantiated here. Reading an option as a new type needs another line.
template std::optional<bool> CompilerOptions::GetAs(const std::string&) const;
template std::optional<uint8_t> CompilerOptions::GetAs(const std::string&) const;
template std::optional<uint32_t> CompilerOptions::GetAs(const std::string&) const;
template std::optional<float> CompilerOptions::GetAs(const std::string&) const;
template std::optional<std::string> CompilerOptions::GetAs(const std::string&) const;
template std::optional<std::vector<std::string>> CompilerOptions::GetAs(const std::string&) const;

size_t CompilerOptions::count(const std::string& name) const {
    // The empty name is refused for the same reason as in the lookup above: it would match some
    // option without a short name.
    if (parseResult == nullptr || name.empty()) {
        return 0;
    }
    return parseResult->count(name);
}

bool CompilerOptions::HasTarget(TargetId id) const {
    return std::ranges::find(targets, id) != targets.end();
}

std::string CompilerOptions::Serialize() const {
    std::string text;
    if (parseResult == nullptr) {
        return text;
    }
    // arguments() lists what was given, in order, and leaves out defaults. cxxopts files an option
    // under its long name, so "-O 3" comes out as "--opt 3".
    for (const cxxopts::KeyValue& word : parseResult->arguments()) {
        if (!text.empty()) {
            text += ' ';
        }
        text += "--" + word.key() + " " + word.value();
    }
    return text;
}

namespace {

/// Sets the flag of every switch that was given.
template <size_t N>
void SetSwitches(CompilerOptions& options, const Switch (&switches)[N]) {
    for (const Switch& entry : switches) {
        // Goes by the count, so an option left out changes nothing; a flag that is already true is
        // not cleared.
        if (options.count(entry.name) != 0) {
            options.*entry.flag = true;
        }
    }
}

/// Sets `field` to the value of the option `name` when it was given.
template <typename T>
void SetIfGiven(const CompilerOptions& options, const std::string& name, T& field) {
    // Without this test a registered default would overwrite the field's initial value. T must be
    // the option's registered type, because GetAs reads it as exactly that.
    if (options.count(name) != 0) {
        field = options.GetAs<T>(name).value_or(field);
    }
}

}  // namespace

void CompilerOptions::SetupCommonOptions() {
    // The option table supplies 2 when no level is given, so the field's initial value counts only
    // if the lookup yields nothing.
    const uint8_t level = GetAs<uint8_t>("opt").value_or(optLevel);
    // Bandwidth optimization wins over an explicit level: "-O 0 --opt-bw" still gives level 3.
    // Otherwise a level above the highest is lowered to it, so 7 becomes 3.
    if (count("opt-bw") != 0) {
        optLevel = kHighestOptLevel;
        optBandwidth = true;
    } else {
        optLevel = std::min(level, kHighestOptLevel);
    }
    l1SizeBytes = KibToBytes("l1-size-kb", GetAs<uint32_t>("l1-size-kb").value_or(0));
    l2SizeBytes = KibToBytes("l2-size-kb", GetAs<uint32_t>("l2-size-kb").value_or(0));
    SetIfGiven(*this, "platform", platform);
    SetSwitches(*this, kCommonSwitches);
}

void CompilerOptions::SetupUndocumentedOptions() {
    if (count("show-target-capability") != 0) {
        showTargetCapability = true;
    }
    // This option clears a flag, so it cannot go into a Switch table, whose entries only set
    // theirs.
    if (count("disable-graph-bridging") != 0) {
        graphBridging = false;
    }
    intervalColoringCoverage =
        GetAs<float>("intval-coloring-coverage").value_or(intervalColoringCoverage);
}

void CompilerOptions::SetupProprietary() {
    // These options are not in the tables above. A name that was never registered has a count of
    // 0, and its field keeps its value.
    SetIfGiven(*this, "num-krix", numKrix);
    SetIfGiven(*this, "krix-bw", krixBandwidth);
    SetIfGiven(*this, "krix-freq", krixFrequency);
    SetSwitches(*this, kProprietarySwitches);
}

}  // namespace qavren::compiler

#pragma GCC diagnostic pop
