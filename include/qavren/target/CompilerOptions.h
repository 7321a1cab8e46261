#pragma once

// The compile options: the option words of one environment in the form that the compiler and the
// targets read. Their tables are registered with the process-wide parser at load, in the default
// group, the group "undocumented" and the group "krix".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qavren/target/TargetId.h"

namespace cxxopts {
class OptionValue;
class ParseResult;
}  // namespace cxxopts

namespace qavren::compiler {

/// Built once per environment from its parse result, or without one, and then only read.
class CompilerOptions {
public:
    /// How the buffer-mapper builder places tensors in memory, when it is not left to choose.
    enum class BufferMapping : uint8_t {
        None,
        NoReuse,
        Greedy,
        GreedyBitmapL1Pool,  ///< Greedy, with a bitmap pool for L1 unless there are two KRIX cores.
        IntervalColoring,
        AlsoGreedy,  ///< Maps as Greedy does.
    };

    /// The defaults below; with a parse result, then the options it holds. The result is not
    /// owned and must outlive the options and every copy of them.
    explicit CompilerOptions(const cxxopts::ParseResult* result = nullptr);

    /// Copies every field; the copy reads the same parse result.
    CompilerOptions(const CompilerOptions&) = default;
    CompilerOptions& operator=(const CompilerOptions&) = default;
    ~CompilerOptions() = default;

    /// The parsed value of the option `name`, its default included; null without a parse result
    /// and for a name that the parser does not know. Read it through GetAs.
    const cxxopts::OptionValue* operator[](const std::string& name) const;

    /// The value of the option `name`: empty where operator[] is null, and for an option that was
    /// not given and has no default. Defined for bool, uint8_t, uint32_t, float, std::string and
    /// std::vector<std::string>; asking for another type than the option's is fatal.
    template <typename T>
    std::optional<T> GetAs(const std::string& name) const;

    /// How often the option `name` was given; 0 without a parse result.
    size_t count(const std::string& name) const;

    bool HasTarget(TargetId id) const;

    /// Appends a kind that the target registry knows and the options do not hold yet; refuses
    /// any other with an ERROR. Defined by the compiler, which owns the registry.
    bool AddTarget(TargetId id);

    /// The override when there is one, else the bridging target's choice for these options.
    /// Defined by the compiler.
    TargetId GetGraphBridgingTarget() const;

    /// The option words as the parse result recorded them, in its order: "--" and the option's
    /// name, a blank and its value, the words separated by blanks. Empty without a parse result.
    std::string Serialize() const;

    const cxxopts::ParseResult* parseResult = nullptr;
    /// In the order they were added. QVM only when added: the target list adds it itself.
    std::vector<TargetId> targets;
    std::string platform = "default";
    std::string usiName = "modelUSI";
    /// The hint file. No option fills it; hints are verified only when it is set.
    std::string usiPath;
    uint32_t l1SizeBytes = 0;
    uint32_t l2SizeBytes = 0;
    uint32_t krixFrequency = 960;      ///< MHz.
    uint32_t krixBandwidth = 10240;    ///< MB/s, to external memory.
    uint32_t onChipBandwidth = 22016;  ///< MB/s. No option sets it.
    float intervalColoringCoverage = 1.0F;
    /// Overrides the choice of the target that compiles bridging graphs.
    std::optional<TargetId> graphBridgingTarget;
    uint8_t numKrix = 1;
    bool genDebugInfo = false;
    bool int8ToUint8 = false;
    bool useSwDilatedConv = false;
    bool useSwDeconv = false;
    bool showExecPlan = false;
    bool showTargetCapability = false;
    bool relaxFp32 = false;
    bool showMemorySummary = false;
    bool suppressInput = false;
    bool suppressOutput = false;
    bool reqPerChConv = false;
    bool trimIoAlignment = false;
    bool optBandwidth = false;
    bool optAggressive = false;
    bool graphBridging = true;
    bool deadCodeElimination = true;                    ///< No option clears it.
    bool genDefaultUsiOnly = false;                     ///< No option sets it.
    uint8_t optLevel = 2;                               ///< 0 to 3.
    BufferMapping bufferMapping = BufferMapping::None;  ///< No option sets it.

private:
    void SetupCommonOptions();
    void SetupUndocumentedOptions();
    void SetupProprietary();
};

}  // namespace qavren::compiler
