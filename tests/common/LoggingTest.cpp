/*
 * Drives the logging macros, the AndroidLogger class and WriteLogRecord, and compares what reaches
 * the log with an expected priority, tag and text. Records that leave the process alive are read
 * back from a LogCapture, which must exist before the first write. Fatal records end the process,
 * so they run as death tests, matched by the signal and by the child's error output.
 */
#include "qavren/common/Logging.h"

#include "qavren/common/LogRecord.h"

#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

namespace qavren {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The priorities 4 to 7 are Android's info, warn, error and fatal. The macros put the severity
// word before the text, while a directly built AndroidLogger writes its text bare. A macro with
// nothing streamed into it still gives a record.
TEST(Logging, ARecordIsItsSeverityWordAndItsText) {
    const LogCapture log;

    QAVREN_LOG(INFO) << "one " << 1;
    QAVREN_LOG(WARNING) << "two";
    QAVREN_LOG(ERROR);
    AndroidLogger(LogSeverity::kFatalWithoutAbort, "file", 1).stream() << "still alive";

    EXPECT_THAT(log.Records(), ElementsAre(LogCapture::Record{4, "qavren", "INFO: one 1"},
                                           LogCapture::Record{5, "qavren", "WARNING: two"},
                                           LogCapture::Record{6, "qavren", "ERROR: "},
                                           LogCapture::Record{7, "qavren", "still alive"}));
}

TEST(Logging, RecordsBelowInfoAreDroppedWithoutFailingTheStream) {
    const LogCapture log;

    for (const LogSeverity severity : {LogSeverity::kVerbose, LogSeverity::kDebug}) {
        AndroidLogger record(severity, "file", 1);
        EXPECT_TRUE(record.stream() << "text " << 42);
    }

    EXPECT_THAT(log.Lines(), ElementsAre());
}

TEST(Logging, AWrittenRecordSaysWhetherTheLogsFilterLetItThrough) {
    {
        const LogCapture log;
        EXPECT_TRUE(WriteLogRecord(LogSeverity::kError, "one"));
        EXPECT_THAT(log.Records(), ElementsAre(LogCapture::Record{6, "qavren", "ERROR: one"}));
    }
    struct Case {
        LogSeverity severity;
        const char* filters;
        bool written;
    };
    // A filter naming the tag or the wildcard sets the lowest priority let through: "*:w" stops
    // info and passes warning. The last case fails although "qavren:v" admits it, because debug
    // lies below the info floor.
    const Case kCases[] = {
        {LogSeverity::kError, "qavren:e", true},  {LogSeverity::kError, "qavren:s", false},
        {LogSeverity::kInfo, "*:w", false},       {LogSeverity::kWarning, "*:w", true},
        {LogSeverity::kDebug, "qavren:v", false},
    };
    for (const Case& testCase : kCases) {
        const test::ScopedEnv filters("ANDROID_LOG_TAGS", testCase.filters);
        EXPECT_EQ(WriteLogRecord(testCase.severity, "a line"), testCase.written)
            << testCase.filters;
    }
}

TEST(Logging, ACheckThatHoldsEvaluatesItsOperandsOnceAndItsMessageNever) {
    int evaluations = 0;

    // Had this message been evaluated, the count would reach 2 here, and the next check would
    // compare 3 with 2 and abort.
    QAVREN_CHECK(++evaluations == 1) << ++evaluations;
    QAVREN_CHECK_EQ(++evaluations, 2) << ++evaluations;

    EXPECT_EQ(evaluations, 2);
}

TEST(LoggingDeathTest, FatalRecordsAndFailedChecksAreWrittenBeforeTheAbort) {
    const auto aborted = ::testing::KilledBySignal(SIGABRT);
    const int size = 3;

    EXPECT_EXIT(QAVREN_LOG(FATAL) << "the end", aborted, HasSubstr("qavren: FATAL: the end\n"));
    EXPECT_EXIT(AndroidLogger(LogSeverity::kFatal, "file", 1).stream() << "plain", aborted,
                HasSubstr("qavren: plain\n"));
    EXPECT_EXIT(QAVREN_CHECK(size < 2) << "why", aborted,
                HasSubstr("qavren: Check failed: size < 2 why\n"));
    // The comparing form prints both operands as text and as values. The space before the line end
    // stays even when no message follows.
    EXPECT_EXIT(QAVREN_CHECK_LE(size + 1, 2), aborted,
                HasSubstr("qavren: Check failed: size + 1 <= 2 (size + 1=4, 2=2) \n"));
}

}  // namespace
}  // namespace qavren
