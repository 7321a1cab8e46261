#pragma once

// Debug switches: a system property, overridden by an environment variable. They are read anew
// at every call, from any thread.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace qavren {

/// The value of the variable `variable` when it is set, even to the empty text; else that of the
/// property `property` when it is not empty; else `defaultValue`. Either name may be null.
std::string property_get(const char* property, const char* variable, const char* defaultValue);

/// "1", "y", "yes", "on", "true" are true and "0", "n", "no", "off", "false" false, in exactly
/// these letters; any other text gives `defaultValue`.
bool property_get_bool(const char* property, const char* variable, bool defaultValue);

/// Decimal, or hexadecimal after "0x" or "0X"; reading stops at the first other character, and
/// a text without digits is 0. An empty text or one out of range gives `defaultValue`.
int64_t property_get_int(const char* property, const char* variable, int64_t defaultValue);

/// The typed readers of the switches.
class DynamicOptionsBase {
public:
    bool IsEnabled(const char* property, const char* variable, bool defaultValue) const;
    int64_t GetInt(const char* property, const char* variable, int64_t defaultValue) const;

    /// Anything below 1 reads as 0.
    uint64_t GetPositiveInt(const char* property, const char* variable,
                            uint64_t defaultValue) const;

    std::string GetString(const char* property, const char* variable,
                          const char* defaultValue) const;
};

/// One accessor per switch, such as `DynamicOptions().EnableProfiler()`.
class DynamicOptions : public DynamicOptionsBase {
public:
#define QAVREN_SWITCH(accessor, kind, property, variable) \
    QAVREN_SWITCH_##kind(accessor, property, variable)
#define QAVREN_SWITCH_Bool(accessor, property, variable) \
    bool accessor() const {                              \
        return IsEnabled(property, variable, false);     \
    }
#define QAVREN_SWITCH_PositiveInt(accessor, property, variable) \
    uint64_t accessor() const {                                 \
        return GetPositiveInt(property, variable, 0);           \
    }
#define QAVREN_SWITCH_String(accessor, property, variable) \
    std::string accessor() const {                         \
        return GetString(property, variable, "");          \
    }
#include "qavren/common/DynamicOptions.def"
#undef QAVREN_SWITCH_String
#undef QAVREN_SWITCH_PositiveInt
#undef QAVREN_SWITCH_Bool
#undef QAVREN_SWITCH
};

/// The counterpart of DebugOptionsPrinter for the switches, which have no printed form.
class DynamicOptionsPrinter {
public:
    void PrintCurrentOptions() const {}
};

/// The readers of the build's fixed debug values. They behave as those of the switches.
class DebugOptionsBase : public DynamicOptionsBase {};

/// Debug values fixed when the library is built: no variable or property changes them.
class DebugOptions : public DebugOptionsBase {
public:
    struct Entry {
        const char* name;
        const char* value;  ///< As printed: "false", a number, or empty.
    };

    struct Section {
        const char* title;
        std::span<const Entry> entries;
    };

    static constexpr bool kDebugBuild = false;

    /// The values, by section, in the order they are printed.
    static const Section kSections[3];
};

/// Prints the build's fixed debug values, by default to standard output.
class DebugOptionsPrinter {
public:
    void PrintBuildInfo(std::ostream& out) const;
    void PrintBuildInfo() const;
    void PrintCurrentOptions(std::ostream& out) const;
    void PrintCurrentOptions() const;
};

}  // namespace qavren
