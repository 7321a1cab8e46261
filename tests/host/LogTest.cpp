#include <cerrno>
#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "qavren/platform/AndroidLog.h"
#include "tests/support/ScopedEnv.h"

namespace qavren {
namespace {

using test::ScopedEnv;

struct FilterCase {
    std::optional<std::string> filters;
    int priority;
    const char* tag;
    const char* shown;  // null when the record is filtered out
};

TEST(HostLog, WritesTheRecordsThatTheTagFiltersLetThrough) {
    // clang-format off
    const FilterCase kCases[] = {
        // filters           priority tag       shown
        {std::nullopt,       4,       "qavren", "I qavren: text\n"},
        {std::nullopt,       3,       "qavren", nullptr},
        {"",                 7,       "qavren", "F qavren: text\n"},
        {"*:v",              2,       "qavren", "V qavren: text\n"},
        {"*:s",              7,       "qavren", nullptr},
        {"qavren:e",         5,       "qavren", nullptr},
        {"qavren:E",         6,       "qavren", "E qavren: text\n"},
        {"qavren:d *:s",     3,       "qavren", "D qavren: text\n"},
        {"*:s qavren:w",     5,       "qavren", "W qavren: text\n"},
        {"*:e qavren:v",     4,       "other",  nullptr},
        {"qavr:v qavren2:v", 3,       "qavren", nullptr},
        {"qavren:x",         4,       "qavren", "I qavren: text\n"},
        {std::nullopt,       9,       "qavren", "? qavren: text\n"},
    };
    // clang-format on

    for (const FilterCase& testCase : kCases) {
        SCOPED_TRACE(testCase.filters.value_or("(unset)") + " " +
                     std::to_string(testCase.priority));
        const ScopedEnv filters("ANDROID_LOG_TAGS", testCase.filters);

        ::testing::internal::CaptureStderr();
        const int result = __android_log_write(testCase.priority, testCase.tag, "text");
        const std::string written = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(written, testCase.shown != nullptr ? testCase.shown : "");
        EXPECT_EQ(result, testCase.shown != nullptr ? 1 : -EPERM);
    }
}

TEST(HostLog, RefusesARecordWithoutTagOrText) {
    EXPECT_EQ(__android_log_write(4, nullptr, "text"), -EINVAL);
    EXPECT_EQ(__android_log_write(4, "qavren", nullptr), -EINVAL);
}

}  // namespace
}  // namespace qavren
