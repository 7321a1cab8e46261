#include "qavren/common/Logging.h"

#include <cstdlib>

#include "qavren/platform/AndroidLog.h"

namespace qavren {
namespace {

using platform::LogPriority;

constexpr char kTag[] = "qavren";

/// By severity.
constexpr LogPriority kPriorities[] = {
    LogPriority::kVerbose, LogPriority::kDebug, LogPriority::kInfo,  LogPriority::kWarning,
    LogPriority::kError,   LogPriority::kFatal, LogPriority::kFatal,
};

}  // namespace

LoggerBase::LoggerBase(LogSeverity severity, const char* /*file*/, unsigned /*line*/)
    : mSeverity(severity) {}

LoggerBase::~LoggerBase() {
    if (mSeverity == LogSeverity::kFatal) {
        std::abort();
    }
}

std::ostream& LoggerBase::stream() {
    if (WouldLog()) {
        return mText;
    }
    // One for each thread: even a stream that keeps no text keeps its width and flags.
    thread_local NullStream discarded;
    return discarded;
}

void LoggerBase::WriteToAndroidLog() const {
    const LogPriority priority = kPriorities[static_cast<size_t>(mSeverity)];
    __android_log_write(static_cast<int>(priority), kTag, mText.str().c_str());
}

AndroidLogger::~AndroidLogger() {
    if (WouldLog()) {
        WriteToAndroidLog();
    }
}

FatalLogger::FatalLogger(const char* file, unsigned line)
    : LoggerBase(LogSeverity::kFatal, file, line) {}

FatalLogger::~FatalLogger() {
    WriteToAndroidLog();
    std::abort();
}

}  // namespace qavren
