/*
 * Looks up settings by two names, an environment variable first and a system property second, and
 * falls back to the caller's default. The Boolean and integer readers parse the text that
 * `property_get` finds, and the methods of `DynamicOptionsBase` forward to these functions.
 * Nothing is cached, so each call sees the current settings. Apart from that, constant tables of
 * option names and values, grouped into sections, feed the printer.
 */
#include "qavren/common/DynamicOptions.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "qavren/platform/SystemProperties.h"

namespace qavren {
namespace {

std::string ReadSystemProperty(const char* name) {
    // A null or empty name is never looked up. It gives the same empty text as a property that is
    // absent.
    const prop_info* const info =
        name != nullptr && *name != '\0' ? __system_property_find(name) : nullptr;
    std::string value;
    if (info != nullptr) {
        // The callback has no captures, as a plain function pointer requires, so the result
        // travels through the cookie.
        __system_property_read_callback(
            info,
            [](void* cookie, const char* /*name*/, const char* text, uint32_t /*serial*/) {
                *static_cast<std::string*>(cookie) = text;
            },
            &value);
    }
    return value;
}

// Matched exactly, case included: "TRUE" is in neither list and leaves the default in force.
constexpr std::string_view kTrueWords[] = {"1", "y", "yes", "on", "true"};
constexpr std::string_view kFalseWords[] = {"0", "n", "no", "off", "false"};

template <size_t kCount>
bool IsOneOf(std::string_view word, const std::string_view (&words)[kCount]) {
    for (const std::string_view candidate : words) {
        if (word == candidate) {
            return true;
        }
    }
    return false;
}

// Names and values as the printer shows them; the lookups below do not read these tables.
constexpr DebugOptions::Entry kCommonOptions[] = {
    {"TVXNN_DUMP_DEBUG_INFO", "false"},
    {"TVXNN_ENABLE_BACKTRACE", "false"},
    {"TVXNN_FORCE_MAP_IO", "false"},
    {"TVXNN_ENABLE_INFERENCE_LOG", "false"},
    {"TVXNN_ENABLE_RIZIZE_DEBUGGER", "false"},
    {"TVXNN_LOG_LEVEL", "2"},
    {"TVXNN_HEX_PATH", ""},
    {"TVXNN_AOT_PATH", ""},
};

constexpr DebugOptions::Entry kPlatformOptions[] = {
    {"L1_BASE", ""},
    {"TVXNN_KRIX_CYCLES_PER_US", "788"},
    {"L1_SIZE_KB", ""},
    {"L2_SIZE_KB", "0"},
    {"TVXNN_MEMORY_CYCLES_PER_US", "3733"},
    {"TVXNN_MEMORY_DELAY_IN_CYCLE", "135"},
    {"TVXNN_MEMORY_CEILING_BYTES_PER_US", "10240"},
};

constexpr DebugOptions::Entry kTfliteCpuOptions[] = {
    {"TVXNN_TFLITE_CPU_ENABLE_ONLY", "false"},
};

}  // namespace

std::string property_get(const char* property, const char* variable, const char* defaultValue) {
    // A variable that is set wins even when it is empty: the property is then not consulted, and
    // the Boolean and integer readers fall back to their default.
    if (const char* value = variable != nullptr ? std::getenv(variable) : nullptr) {
        return value;
    }
    std::string value = ReadSystemProperty(property);
    if (!value.empty()) {
        return value;
    }
    // A null default becomes empty text, since a string must not be built from a null pointer.
    return defaultValue != nullptr ? defaultValue : "";
}

bool property_get_bool(const char* property, const char* variable, bool defaultValue) {
    const std::string text = property_get(property, variable, "");
    // The empty default matches neither list, so unset and unknown words both end at
    // `defaultValue`.
    if (IsOneOf(text, kTrueWords)) {
        return true;
    }
    if (IsOneOf(text, kFalseWords)) {
        return false;
    }
    return defaultValue;
}

int64_t property_get_int(const char* property, const char* variable, int64_t defaultValue) {
    const std::string text = property_get(property, variable, "");
    if (text.empty()) {
        return defaultValue;
    }
    // Only a leading 0x or 0X selects base 16: "0x1F" is 31, while "010" is decimal 10 and not
    // octal.
    const bool isHexadecimal =
        text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // `strtoll` sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise discard a good value.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, isHexadecimal ? 16 : 10);
    return errno == ERANGE ? defaultValue : value;
}

bool DynamicOptionsBase::IsEnabled(const char* property, const char* variable,
                                   bool defaultValue) const {
    return property_get_bool(property, variable, defaultValue);
}

int64_t DynamicOptionsBase::GetInt(const char* property, const char* variable,
                                   int64_t defaultValue) const {
    return property_get_int(property, variable, defaultValue);
}

uint64_t DynamicOptionsBase::GetPositiveInt(const char* property, const char* variable,
                                            uint64_t defaultValue) const {
    // Zero and negative values all come back as 0: "-5" gives 0, not the default. The default
    // takes the same path, so one beyond the int64_t range turns negative in the cast and also
    // gives 0.
    const int64_t value = property_get_int(property, variable, static_cast<int64_t>(defaultValue));
    return value < 1 ? 0 : static_cast<uint64_t>(value);
}

std::string DynamicOptionsBase::GetString(const char* property, const char* variable,
                                          const char* defaultValue) const {
    return property_get(property, variable, defaultValue);
}

// The order here is the order of printing, and the bound must agree with the declaration in the
// class.
const DebugOptions::Section DebugOptions::kSections[3] = {
    {"Common options:", kCommonOptions},
    {"Platform options:", kPlatformOptions},
    {"TFLITECPU options:", kTfliteCpuOptions},
};

void DebugOptionsPrinter::PrintBuildInfo(std::ostream& out) const {
    out << "Build info:\n"
        << " └ DebugBuild = " << (DebugOptions::kDebugBuild ? "true" : "false") << '\n';
}

void DebugOptionsPrinter::PrintBuildInfo() const {
    PrintBuildInfo(std::cout);
}

// Writes each section's title and then its entries, with the values held in the tables.
void DebugOptionsPrinter::PrintCurrentOptions(std::ostream& out) const {
    for (const DebugOptions::Section& section : DebugOptions::kSections) {
        out << section.title << '\n';
        for (const DebugOptions::Entry& entry : section.entries) {
            out << " ├ " << entry.name << " = " << entry.value << '\n';
        }
    }
}

void DebugOptionsPrinter::PrintCurrentOptions() const {
    PrintCurrentOptions(std::cout);
}

}  // namespace qavren
