/*
 * Checks how debug switches are read from environment variables and system properties, and how the
 * text becomes a boolean, a number or a string. One table ties each accessor to its two names, and
 * a single loop runs it through unset, property set, variable set over property, and variable set
 * alone. Further tables feed texts to the parsing functions through one made-up switch, with the
 * other source unset so that it cannot interfere. The last test compares the printed option
 * listing as a whole.
 */
#include "qavren/common/DynamicOptions.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <variant>

#include <gmock/gmock.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedProperty.h"

namespace qavren {
namespace {

using test::ScopedEnv;
using test::ScopedProperty;
using Value = std::variant<bool, uint64_t, std::string>;

constexpr char kProperty[] = "debug.test.Switch";
constexpr char kVariable[] = "TEST_SWITCH";

// One row of the table: an accessor wrapped so that switches of three result types fit in one
// array, with the two names it is expected to read.
struct Switch {
    // Builds a new DynamicOptions on each call, so a read reflects the environment and properties
    // at that moment.
    std::function<Value()> read;
    const char* property;
    const char* variable;
    Value onValue;  ///< What the text "1" reads as.
};

// The three overloads are chosen by the accessor's return type. Each stores its "on" value as
// exactly that type, so the comparison checks the variant's alternative as well as its content.
Switch Of(bool (DynamicOptions::*accessor)() const, const char* property, const char* variable) {
    return {[accessor] { return Value(std::invoke(accessor, DynamicOptions())); }, property,
            variable, true};
}

Switch Of(uint64_t (DynamicOptions::*accessor)() const, const char* property,
          const char* variable) {
    // The explicit uint64_t picks the numeric alternative of the variant; a plain int 1 would not
    // name one of its types.
    return {[accessor] { return Value(std::invoke(accessor, DynamicOptions())); }, property,
            variable, uint64_t{1}};
}

Switch Of(std::string (DynamicOptions::*accessor)() const, const char* property,
          const char* variable) {
    return {[accessor] { return Value(std::invoke(accessor, DynamicOptions())); }, property,
            variable, std::string("1")};
}

TEST(DynamicOptions, EachSwitchReadsItsVariableOverItsProperty) {
    using D = DynamicOptions;
    const Switch switches[] = {
        Of(&D::AdapterGraphDumpPath, "debug.qavren.adapter.AdapterGraphDumpPath",
           "TVXNN_ADAPTER_GRAPH_DUMP_PATH"),
        Of(&D::AdapterDlaDumpPath, "debug.qavren.adapter.AdapterDlaDumpPath",
           "TVXNN_ADAPTER_DLA_DUMP_PATH"),
        Of(&D::AdapterConfigTarget, "debug.qavren.adapter.AdapterConfigTarget",
           "TVXNN_ADAPTER_CONFIG_TARGET"),
        Of(&D::AdapterCompilerOptions, "debug.qavren.adapter.AdapterCompilerOptions",
           "TVXNN_ADAPTER_COMPILER_OPTIONS"),
        Of(&D::AdapterShowExecPlan, "debug.qavren.adapter.AdapterShowExecPlan",
           "TVXNN_ADAPTER_SHOW_EXEC_PLAN"),
        Of(&D::AdapterZovTcmSizeKb, "debug.qavren.adapter.AdapterZovTcmSizeKb",
           "TVXNN_ADAPTER_ZOV_TCM_SIZE_KB"),
        Of(&D::AdapterKrixCoreNum, "debug.qavren.adapter.AdapterKrixCoreNum",
           "TVXNN_ADAPTER_KRIX_CORE_NUM"),
        Of(&D::AdapterSetDebugLevel, "debug.qavren.adapter.AdapterSetDebugLevel",
           "TVXNN_ADAPTER_SET_DEBUG_LEVEL"),
        Of(&D::ClProfle, "debug.qavren.gpu.ClProfle", "TVXNN_GPU_XELQ_CL_PROFILE"),
        Of(&D::ClFinish, "debug.qavren.gpu.ClFinish", "TVXNN_GPU_XELQ_CL_FINISH"),
        Of(&D::XelqDumpDir, "debug.qavren.gpu.XelqDumpDir", "TVXNN_GPU_XELQ_DUMP_DIR"),
        Of(&D::ClTuningMode, "debug.qavren.gpu.ClTuningMode", "TVXNN_GPU_ARMNN_CL_TUNING_MODE"),
        Of(&D::ClTunerFilePath, "debug.qavren.gpu.ClTunerFilePath",
           "TVXNN_GPU_ARMNN_CL_TUNER_FILE_PATH"),
        Of(&D::EnableDebugger, "debug.qavren.runtime.EnableDebugger", "TVXNN_ENABLE_DEBUGGER"),
        Of(&D::EnableMultiKRIX, "debug.qavren.runtime.EnableMultiKRIX",
           "TVXNN_KRIX_ENABLE_MULTI_CORE"),
        Of(&D::EnableProfiler, "debug.qavren.runtime.EnableProfiler", "TVXNN_ENABLE_PROFILER"),
        Of(&D::PerOpProfile, "debug.qavren.runtime.PerOpProfile", "TVXNN_PER_OP_PROFILE"),
        Of(&D::ProfilerLogPath, "debug.qavren.runtime.ProfilerLogPath", "TVXNN_PROFILER_LOG_PATH"),
        Of(&D::EnableIntervalColoringRemapper,
           "debug.qavren.runtime.EnableIntervalColoringRemapper", "TVXNN_KRIX_ENABLE_ICREMAPPER"),
        Of(&D::EnableBitmapRemapper, "debug.qavren.runtime.EnableBitmapRemapper",
           "TVXNN_ENABLE_BITMAP_REMAPPER"),
    };

    for (const Switch& entry : switches) {
        // All rows share the same assertions, so the variable's name is added to failure messages
        // to tell them apart.
        SCOPED_TRACE(entry.variable);
        // The default is the value-initialized form of the same type: false for a boolean, 0 for a
        // number and an empty string for text. A switch with another default would need its own
        // column in the table.
        const Value off = std::visit([](auto on) { return Value(decltype(on){}); }, entry.onValue);
        // A variable inherited from the shell that runs the tests would hide the property, so it
        // is removed before the first read.
        const ScopedEnv unset(entry.variable, std::nullopt);
        EXPECT_EQ(entry.read(), off);
        {
            const ScopedProperty property(entry.property, "1");
            EXPECT_EQ(entry.read(), entry.onValue);

            // Set, even to nothing, the variable wins.
            const ScopedEnv empty(entry.variable, "");
            EXPECT_EQ(entry.read(), off);
        }
        // Declared after the inner block has closed, so this read relies on the variable and not
        // on the property set there.
        const ScopedEnv on(entry.variable, "1");
        EXPECT_EQ(entry.read(), entry.onValue);
    }
}

TEST(DynamicOptions, BooleansAreTheTenWordsInLowerCase) {
    // With the property unset, the variable is the one source of text for both calls in the loop.
    const ScopedProperty property(kProperty, std::nullopt);
    // A recognized word gives the same result whichever default is passed, so its two columns
    // agree. Other text yields the default, so the columns differ: "TRUE" and "2" read as false
    // with default false and as true with default true.
    const struct {
        const char* text;
        bool whenDefaultOff;
        bool whenDefaultOn;
    } cases[] = {
        {"1", true, true},     {"y", true, true},       {"yes", true, true},   {"on", true, true},
        {"true", true, true},  {"0", false, false},     {"n", false, false},   {"no", false, false},
        {"off", false, false}, {"false", false, false}, {"TRUE", false, true}, {"YES", false, true},
        {"2", false, true},    {"", false, true},       {" on", false, true},
    };
    for (const auto& entry : cases) {
        const ScopedEnv variable(kVariable, entry.text);
        EXPECT_EQ(property_get_bool(kProperty, kVariable, false), entry.whenDefaultOff)
            << '"' << entry.text << '"';
        EXPECT_EQ(property_get_bool(kProperty, kVariable, true), entry.whenDefaultOn)
            << '"' << entry.text << '"';
    }
}

TEST(DynamicOptions, NumbersAreDecimalOrHexadecimal) {
    // The texts mark the limits of the parser. A leading zero does not mean octal, so "010" is 10;
    // parsing stops at the first character that does not fit, so "12abc" is 12; and text without
    // digits gives 0, not the default.
    const struct {
        const char* text;
        int64_t value;
        // Differs from the signed column for negative input: "-5" becomes 0 and does not wrap to a
        // huge unsigned number.
        uint64_t positive;
    } cases[] = {
        // text                    int    positive
        {"0x10", 16, 16},
        {"0X1f", 31, 31},
        {"010", 10, 10},
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"-5", -5, 0},
        {"0", 0, 0},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", 77, 77},  // out of range: the default
        {"", 77, 77},
    };
    const ScopedProperty property(kProperty, std::nullopt);
    for (const auto& entry : cases) {
        const ScopedEnv variable(kVariable, entry.text);
        // No row parses to 77, so seeing that number means that the default was used. This tells
        // "abc", which reads as 0, from 9223372036854775808, which is one past INT64_MAX and falls
        // back.
        EXPECT_EQ(DynamicOptions().GetInt(kProperty, kVariable, 77), entry.value) << entry.text;
        EXPECT_EQ(DynamicOptions().GetPositiveInt(kProperty, kVariable, 77), entry.positive)
            << entry.text;
    }
}

TEST(DynamicOptions, AnEmptyOrAbsentPropertyGivesTheDefault) {
    // A set variable takes precedence over the property, so it has to be absent for the property
    // to be consulted at all.
    const ScopedEnv variable(kVariable, std::nullopt);

    EXPECT_EQ(property_get(kProperty, kVariable, "fallback"), "fallback");
    {
        const ScopedProperty empty(kProperty, "");
        EXPECT_EQ(property_get(kProperty, kVariable, "fallback"), "fallback");
    }
    const ScopedProperty unnamed("", "value");
    EXPECT_EQ(property_get("", kVariable, "fallback"), "fallback");
    // Null is accepted for both names and leads straight to the default.
    EXPECT_EQ(property_get(nullptr, nullptr, "fallback"), "fallback");
}

TEST(DebugOptionsPrinter, PrintsTheFixedValues) {
    // Both printers write to one stream, so the comparison also fixes the order of the sections.
    std::ostringstream out;
    DebugOptionsPrinter().PrintBuildInfo(out);
    DebugOptionsPrinter().PrintCurrentOptions(out);

    // The text is matched exactly, including the space after the equals sign of an entry without a
    // value. Adding, renaming or reordering an option, or changing a fixed value, means updating
    // this string.
    EXPECT_EQ(out.str(),
              "Build info:\n"
              " └ DebugBuild = false\n"
              "Common options:\n"
              " ├ TVXNN_DUMP_DEBUG_INFO = false\n"
              " ├ TVXNN_ENABLE_BACKTRACE = false\n"
              " ├ TVXNN_FORCE_MAP_IO = false\n"
              " ├ TVXNN_ENABLE_INFERENCE_LOG = false\n"
              " ├ TVXNN_ENABLE_RIZIZE_DEBUGGER = false\n"
              " ├ TVXNN_LOG_LEVEL = 2\n"
              " ├ TVXNN_HEX_PATH = \n"
              " ├ TVXNN_AOT_PATH = \n"
              "Platform options:\n"
              " ├ L1_BASE = \n"
              " ├ TVXNN_KRIX_CYCLES_PER_US = 788\n"
              " ├ L1_SIZE_KB = \n"
              " ├ L2_SIZE_KB = 0\n"
              " ├ TVXNN_MEMORY_CYCLES_PER_US = 3733\n"
              " ├ TVXNN_MEMORY_DELAY_IN_CYCLE = 135\n"
              " ├ TVXNN_MEMORY_CEILING_BYTES_PER_US = 10240\n"
              "TFLITECPU options:\n"
              " ├ TVXNN_TFLITE_CPU_ENABLE_ONLY = false\n");
}

}  // namespace
}  // namespace qavren
