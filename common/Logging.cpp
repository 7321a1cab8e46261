/*
 * Sends log text to the Android log under one tag. A logger gathers text through stream(), and its
 * destructor writes it, so a message goes out when the logger dies. Severity serves as the index
 * into both tables, and fatal loggers end the process.
 */
#include "qavren/common/Logging.h"

#include "qavren/common/LogRecord.h"

#include <cstdlib>
#include <string>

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

/// By severity, the word that begins a record.
constexpr const char* kSeverityWords[] = {
    "VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL", "FATAL",
};

}  // namespace

bool WriteLogRecord(LogSeverity severity, const std::string& text) {
    // Fatal and below-info records are refused here, before severity is used as an index.
    if (severity < LogSeverity::kInfo || severity > LogSeverity::kError) {
        return false;
    }
    const auto index = static_cast<size_t>(severity);
    const std::string record = std::string(kSeverityWords[index]) + ": " + text;
    // A positive result means that the record was written.
    return __android_log_write(static_cast<int>(kPriorities[index]), kTag, record.c_str()) > 0;
}

LoggerBase::LoggerBase(LogSeverity severity, const char* /*file*/, unsigned /*line*/)
    : mSeverity(severity) {}

// Runs after the derived destructor, so a fatal AndroidLogger can still write its text before the
// abort.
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

// Writes without asking WouldLog, and aborts before the base destructor is reached.
FatalLogger::~FatalLogger() {
    WriteToAndroidLog();
    std::abort();
}

}  // namespace qavren
