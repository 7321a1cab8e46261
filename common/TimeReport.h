#pragma once

// The lines of a timing report and where they go.

#include <fstream>
#include <sstream>
#include <string>

namespace qavren {

/// Appends a time cell to `text`: "," first unless `text` is empty, then the value, and its
/// percentage of `reference` unless the reference is about 0.
void AppendPrintVal(double value, double reference, std::string& text);

/// One line of a report, written when it is destroyed: to the file at `logPath` when the path is
/// not empty, else to the log at INFO.
class Reporter {
public:
    /// `logPath` must outlive the reporter.
    explicit Reporter(const std::string& logPath) : mLogPath(logPath) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter();

    std::ostream& stream() { return mText; }

private:
    const std::string& mLogPath;
    std::ostringstream mText;
};

/// Appends one line to a file when it is destroyed; creates the file when it cannot be opened for
/// appending. A file that cannot be opened at all loses the line.
class ProfileLogger {
public:
    explicit ProfileLogger(const std::string& path);
    ProfileLogger(const ProfileLogger&) = delete;
    ProfileLogger& operator=(const ProfileLogger&) = delete;
    ~ProfileLogger();

    std::ostream& stream() { return mText; }

private:
    const std::string mPath;
    std::ostringstream mText;
    std::ofstream mFile;
};

}  // namespace qavren
