#pragma once

// Small services that the adapter's parts share: the debug mask, result codes of failed runs,
// and the texts of dump names and options.

#include <cstdint>
#include <string>

namespace qavren::adapter {

/// The bits of `debugFlags`. Records that a bit switches on are written at INFO.
enum DebugFlag : uint32_t {
    kDebugModel = 1,      ///< Model building, extension types and the model's graph dump.
    kDebugCompile = 2,    ///< Options, mapping, extension validation and target choice.
    kDebugExecution = 4,  ///< Runs, fences, events, bindings, quality of service and reports.
    kDebugMemory = 16,    ///< Pool mapping, memory bindings and dma-buf cache flushes.
};

/// The adapter's debug mask: written once when the library loads, read afterwards.
extern uint32_t debugFlags;

inline bool IsDebugEnabled(DebugFlag flag) {
    return (debugFlags & flag) != 0;
}

/// Sets `debugFlags` from the debug level switch, unless the build type is "user".
void InitDebugMask();

/// The result code of a failed run from its status word: an output buffer too small (bit 3)
/// gives QAVREN_OUTPUT_BUFFER_TOO_SMALL, else a time-out (bit 0) QAVREN_INFERENCE_TIMEOUT, else
/// QAVREN_OPERATION_FAILED. Never QAVREN_SUCCESS.
int GetInferenceErrorCode(uint32_t status);

/// The local date and time as "2024_03_07_09_05_01", for names of dumps and reports.
std::string GetCurrDataTime();

/// The decimal text of `value`, with "0" in front up to `width` characters.
std::string NumberFormat(int value, int width);

/// Echoes an option that the caller switched on ("Enabling --<option>"), with kDebugCompile.
void PrintUserOption(const std::string& option);

/// The text after the first "=" of an option such as "--cache=/tmp"; empty, after an ERROR
/// record, when there is none.
std::string GetValueAfterEqualSign(const std::string& option);

}  // namespace qavren::adapter
