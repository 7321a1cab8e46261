/*
 * Holds small helpers for the adapter: the debug mask, the mapping of inference status bits to
 * result codes, and the formatting and parsing of text.
 */
#include "qavren/adapter/Utils.h"

#include <ctime>

#include "qavren/Qavren.h"
#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"

namespace qavren::adapter {

uint32_t debugFlags = 0;

void InitDebugMask() {
    debugFlags = 0;
    // Release builds for users keep the debug records off whatever the switch says.
    if (property_get("ro.build.type", nullptr, "") != "user") {
        debugFlags = static_cast<uint32_t>(DynamicOptions().AdapterSetDebugLevel());
    }
}

// The status is a set of bits, and a too small output outranks a timeout: 9 has both bits and
// gives QAVREN_OUTPUT_BUFFER_TOO_SMALL. With neither bit, even for 0, the result is
// QAVREN_OPERATION_FAILED.
int GetInferenceErrorCode(uint32_t status) {
    constexpr uint32_t kTimedOut = 1;
    constexpr uint32_t kOutputTooSmall = 8;
    const int code = (status & kOutputTooSmall) != 0 ? QAVREN_OUTPUT_BUFFER_TOO_SMALL
                     : (status & kTimedOut) != 0     ? QAVREN_INFERENCE_TIMEOUT
                                                     : QAVREN_OPERATION_FAILED;
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "Cause: " << status << ", result: " << code;
    }
    return code;
}

std::string NumberFormat(int value, int width) {
    std::string text = std::to_string(value);
    // Pads but never cuts: with width 2, 7 becomes "07" and 123 stays "123".
    if (static_cast<int>(text.size()) < width) {
        text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    }
    return text;
}

std::string GetCurrDataTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets. The fixed widths make
    // names sort by time, as in "2024_03_05_09_07_02".
    return std::to_string(local.tm_year + 1900) + "_" + NumberFormat(local.tm_mon + 1, 2) + "_" +
           NumberFormat(local.tm_mday, 2) + "_" + NumberFormat(local.tm_hour, 2) + "_" +
           NumberFormat(local.tm_min, 2) + "_" + NumberFormat(local.tm_sec, 2);
}

void PrintUserOption(const std::string& option) {
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "Enabling --" << option;
    }
}

std::string GetValueAfterEqualSign(const std::string& option) {
    const size_t equal = option.find('=');
    if (equal == std::string::npos || equal + 1 == option.size()) {
        QAVREN_LOG(ERROR) << "Cannot get value from this option: " << option;
        return "";
    }
    // Only the first equal sign splits, so "a=b=c" gives "b=c".
    return option.substr(equal + 1);
}

}  // namespace qavren::adapter
